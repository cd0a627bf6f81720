/*
 * Counts bytes handed to a reader and not yet taken, under one mutex. add raises the count; remove
 * and clear lower it and release every parked waiter once the count is back within the limit. room
 * suspends a coroutine until then, parking it as a callback that posts its handler to its own
 * executor.
 */
#include "support/outflow.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvik {

namespace asio = boost::asio;

void Outflow::add(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    outstanding_ += bytes;
}

void Outflow::remove(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    // Clamped, so removing more than is outstanding leaves zero instead of wrapping around.
    outstanding_ -= bytes < outstanding_ ? bytes : outstanding_;
    wake_if_room(lock);
}

void Outflow::clear() {
    std::unique_lock lock(mutex_);
    outstanding_ = 0;
    wake_if_room(lock);
}

std::size_t Outflow::outstanding() const {
    std::lock_guard lock(mutex_);
    return outstanding_;
}

void Outflow::wake_if_room(std::unique_lock<std::mutex>& lock) {
    if (outstanding_ > limit_ || waiters_.empty()) return;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    // The waiters are moved out first and the lock is dropped, so the callbacks run without the
    // mutex held.
    lock.unlock();
    for (auto& wake : waiters) wake();
}

asio::awaitable<void> Outflow::room() {
    if (outstanding() <= limit_) co_return;
    constexpr auto token = asio::use_awaitable;
    co_await asio::async_initiate<decltype(token), void()>(
        [](auto handler, Outflow* self) {
            // Always resumed through the waiter's own executor, never inside
            // the remove() of whoever made room.
            auto ex = asio::get_associated_executor(handler, asio::system_executor());
            UniqueFunction<void()> wake = [h = std::move(handler), ex]() mutable {
                asio::post(ex, std::move(h));
            };
            std::unique_lock lock(self->mutex_);
            // Checked again under the lock because remove may have made room after the unlocked
            // check in room(); parking now would wait for a wake-up that has already passed.
            if (self->outstanding_ <= self->limit_) {
                lock.unlock();
                wake();
                return;
            }
            self->waiters_.push_back(std::move(wake));
        },
        token, this);
}

}  // namespace quorvik
