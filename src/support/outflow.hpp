#pragma once
// Bytes handed to a slower reader (the page) and not yet taken by it. A
// producer that can wait (the connection's read loop) asks for room before it
// hands more over; while the reader is behind by more than the limit it waits,
// and so does whatever feeds it (the server, held back by TCP). One item may
// take the total past the limit: the limit bounds the backlog, not the items.

#include "support/unique_function.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <mutex>
#include <vector>

namespace quorvik {

// How far the page may fall behind the connection's events before the read
// loop waits: the backlog towards the page stays within this, plus the one
// message that crossed it (at most kMaxMessageBytes).
inline constexpr std::size_t kPageBacklogBytes = 16 * 1024 * 1024;

class Outflow {
  public:
    explicit Outflow(std::size_t limit) : limit_(limit) {}
    Outflow(const Outflow&) = delete;
    Outflow& operator=(const Outflow&) = delete;

    // Bytes handed over, and bytes the reader has taken (or that went void).
    void add(std::size_t bytes);
    void remove(std::size_t bytes);
    // Everything outstanding went void (the reader is gone or starts afresh).
    void clear();

    std::size_t outstanding() const;
    std::size_t limit() const { return limit_; }

    // Completes at once while the backlog is within the limit, otherwise once
    // it falls back within it.
    boost::asio::awaitable<void> room();

  private:
    void wake_if_room(std::unique_lock<std::mutex>& lock);

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t outstanding_ = 0;
    std::vector<UniqueFunction<void()>> waiters_;
};

}  // namespace quorvik
