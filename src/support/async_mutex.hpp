#pragma once
// A FIFO mutex for Asio coroutines. Asio has none of its own.
//
// lock() grants the mutex strictly in the order in which it was requested and
// completes with a Guard that owns it. Cancelling a waiting lock() removes the
// waiter from the queue; if the mutex was handed over at the same instant, the
// Guard still reaches the completion and its destructor passes the mutex on,
// so a cancelled or discarded lock() can never leave the mutex held.
//
// reserve() takes a place in the queue now and waits for it later: a Ticket
// keeps the order of the moment it was made, whenever its holder gets round to
// waiting on it.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "support/unique_function.hpp"

namespace quorvik {

class AsyncMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const { return owner_ != nullptr; }
        explicit operator bool() const { return owns_lock(); }
        void unlock() {
            if (owner_) std::exchange(owner_, nullptr)->release();
        }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        AsyncMutex* owner_ = nullptr;
    };

    using Signature = void(boost::system::error_code, Guard);

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Takes the mutex if it is free, without waiting.
    std::optional<Guard> try_lock();

    // Waits for the mutex in FIFO order. Completes with operation_aborted (and an
    // empty Guard) when cancelled while still waiting.
    template <typename CompletionToken = boost::asio::use_awaitable_t<>>
    auto async_lock(CompletionToken&& token = {}) {
        return boost::asio::async_initiate<CompletionToken, Signature>(
            [this](auto handler) { initiate(std::move(handler)); }, token);
    }

    // For coroutines: waits and returns the Guard; throws system_error when cancelled.
    boost::asio::awaitable<Guard> lock();

    class Ticket;
    // A place in the queue, taken now (FIFO with every lock request).
    Ticket reserve();

    bool is_locked() const;
    std::size_t waiting() const;

  private:
    struct Waiter;
    // The waiter's completion, type-erased; calling it clears the cancellation slot
    // and posts the completion to the handler's own executor.
    using Handler = UniqueFunction<void(boost::system::error_code, Guard)>;

    template <typename H>
    void initiate(H handler);
    void enqueue(std::shared_ptr<Waiter> waiter);
    void cancel_waiter(const std::shared_ptr<Waiter>& waiter);
    void release();
    template <typename H>
    static Handler erase(H handler);

    mutable std::mutex mutex_;
    bool locked_ = false;
    std::list<std::shared_ptr<Waiter>> queue_;
};

struct AsyncMutex::Waiter {
    std::optional<Handler> handler;
    // A reserved place that reached the front before anyone waited on it: the
    // mutex is parked here until its ticket is waited on or dropped.
    bool granted = false;
};

// A reserved place in the queue. Dropping it gives the place up, or passes the
// mutex on when it had already come to this ticket.
class AsyncMutex::Ticket {
  public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), waiter_(std::move(other.waiter_)) {}
    Ticket& operator=(Ticket&& other) noexcept {
        if (this != &other) {
            drop();
            owner_ = std::exchange(other.owner_, nullptr);
            waiter_ = std::move(other.waiter_);
        }
        return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { drop(); }

    explicit operator bool() const { return owner_ != nullptr; }

    // Waits for this ticket's turn; the ticket is used up.
    boost::asio::awaitable<Guard> wait();

  private:
    friend class AsyncMutex;
    Ticket(AsyncMutex* owner, std::shared_ptr<Waiter> waiter)
        : owner_(owner), waiter_(std::move(waiter)) {}
    void drop();

    AsyncMutex* owner_ = nullptr;
    std::shared_ptr<Waiter> waiter_;
};

template <typename H>
void AsyncMutex::initiate(H handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter>();
    {
        std::unique_lock lk(mutex_);
        if (!locked_) {
            locked_ = true;
            lk.unlock();
            erase(std::move(handler))({}, Guard(this));
            return;
        }
    }
    if (slot.is_connected()) {
        std::weak_ptr<Waiter> weak = waiter;
        slot.assign([this, weak](boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            if (auto w = weak.lock()) cancel_waiter(w);
        });
    }
    waiter->handler.emplace(erase(std::move(handler)));
    enqueue(std::move(waiter));
}

template <typename H>
AsyncMutex::Handler AsyncMutex::erase(H handler) {
    return [h = std::move(handler)](boost::system::error_code ec, Guard guard) mutable {
        // The slot must not call back once the operation is complete; when we are
        // completing because of that very slot, its handler is running and stays.
        if (!ec) boost::asio::get_associated_cancellation_slot(h).clear();
        auto ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
        // Always post: completing inline would run the waiter inside the releasing
        // task's unlock().
        boost::asio::post(ex, [h = std::move(h), ec, g = std::move(guard)]() mutable {
            std::move(h)(ec, std::move(g));
        });
    };
}

}  // namespace quorvik
