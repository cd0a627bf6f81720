/*
 * Implements the queue behind the FIFO coroutine mutex. locked_ and queue_ are guarded by the
 * std::mutex, and a release hands ownership straight to the front waiter while locked_ stays true.
 * Waiters come either from initiate or from reserve. A ticket that reaches the front before anyone
 * waits on it parks the mutex in its granted flag.
 */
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

// initiate calls this after finding the mutex taken and dropping the lock. The re-check covers a
// release in between, which would otherwise leave this waiter queued behind a free mutex.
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
    if (!next->handler) {
        // A ticket nobody waits on yet: the mutex waits with it.
        next->granted = true;
        return;
    }
    lk.unlock();
    // Ownership passes directly to the next waiter; locked_ stays true.
    (*next->handler)({}, Guard(this));
}

AsyncMutex::Ticket AsyncMutex::reserve() {
    auto waiter = std::make_shared<Waiter>();
    // A free mutex is granted to the ticket at once and parked in its flag; otherwise the ticket
    // queues behind every earlier request.
    std::lock_guard lk(mutex_);
    if (!locked_) {
        locked_ = true;
        waiter->granted = true;
    } else {
        queue_.push_back(waiter);
    }
    return Ticket(this, std::move(waiter));
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::Ticket::wait() {
    AsyncMutex* owner = std::exchange(owner_, nullptr);
    auto waiter = std::move(waiter_);
    // A ticket that was already waited on or dropped has no owner, so waiting on it again throws
    // invalid_argument.
    if (!owner) throw boost::system::system_error(asio::error::invalid_argument);
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec, guard] = co_await asio::async_initiate<decltype(token), Signature>(
        [](auto handler, AsyncMutex* mutex, std::shared_ptr<Waiter> w) {
            std::unique_lock lk(mutex->mutex_);
            // granted is read under the same lock that release uses. So the ticket either takes
            // the parked mutex here, or installs its handler before release can reach it.
            if (w->granted) {
                w->granted = false;
                lk.unlock();
                erase(std::move(handler))({}, Guard(mutex));
                return;
            }
            // Still in the queue: release() completes it when its turn comes.
            w->handler.emplace(erase(std::move(handler)));
        },
        token, owner, waiter);
    if (ec) throw boost::system::system_error(ec);
    co_return std::move(guard);
}

void AsyncMutex::Ticket::drop() {
    AsyncMutex* owner = std::exchange(owner_, nullptr);
    auto waiter = std::move(waiter_);
    if (!owner) return;
    std::unique_lock lk(owner->mutex_);
    // A ticket already holding the parked mutex passes it on through release; a ticket still
    // queued just leaves the queue.
    if (waiter->granted) {
        waiter->granted = false;
        lk.unlock();
        owner->release();
        return;
    }
    owner->queue_.remove(waiter);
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
