#include "support/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace quorvik {

namespace asio = boost::asio;

void AsyncMutex::enqueue(std::shared_ptr<Waiter> waiter) {
    std::unique_lock lk(mutex_);
    if (!locked_) {
        // Released between the first check and now.
        locked_ = true;
        lk.unlock();
        (*waiter->handler)({}, Guard(this));
        return;
    }
    queue_.push_back(std::move(waiter));
}

void AsyncMutex::cancel_waiter(const std::shared_ptr<Waiter>& waiter) {
    std::unique_lock lk(mutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (*it == waiter) {
            queue_.erase(it);
            lk.unlock();
            (*waiter->handler)(asio::error::operation_aborted, Guard());
            return;
        }
    }
    // Not queued any more: the mutex was already handed to it; its Guard will release.
}

void AsyncMutex::release() {
    std::unique_lock lk(mutex_);
    if (queue_.empty()) {
        locked_ = false;
        return;
    }
    auto next = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    // Ownership passes directly to the next waiter; locked_ stays true.
    (*next->handler)({}, Guard(this));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lk(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto [ec, guard] = co_await async_lock(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    co_return std::move(guard);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lk(mutex_);
    return locked_;
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lk(mutex_);
    return queue_.size();
}

}  // namespace quorvik
