#pragma once
// Threads with a stack of a given size.

#include "support/expected.hpp"

#include <cstddef>
#include <functional>

namespace quorvik {

// Runs `body` on a new thread with a stack of `stack_size` bytes and waits for
// it. Fails, with the system's error in its debug form, when the thread cannot
// be made.
Expected<void> run_on_thread_with_stack(std::size_t stack_size, std::function<void()> body);

}  // namespace quorvik
