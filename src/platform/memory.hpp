#pragma once
// The process's own memory.

#include <cstddef>

namespace quorvik {

// Hands memory that the allocator holds free back to the system: after a
// rare large message, the megabytes it took in passing are not kept.
void give_back_free_memory();

// Messages from this size on are followed by give_back_free_memory().
inline constexpr std::size_t kLargeMessageBytes = 4 * 1024 * 1024;

}  // namespace quorvik
