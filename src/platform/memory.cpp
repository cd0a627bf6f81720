/*
 * Returns the allocator's free heap memory to the system.
 */
#include "platform/memory.hpp"

#include <malloc.h>

namespace quorvik {

void give_back_free_memory() {
    ::malloc_trim(0);
}

}  // namespace quorvik
