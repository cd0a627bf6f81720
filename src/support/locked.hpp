#pragma once
// A service behind its own FIFO async mutex: commands lock the one they need.

#include "support/async_mutex.hpp"

#include <utility>

namespace quorvik {

template <typename T>
struct Locked {
    using value_type = T;

    template <typename... Args>
    explicit Locked(Args&&... args) : value(std::forward<Args>(args)...) {}

    AsyncMutex mutex;
    T value;
};

}  // namespace quorvik
