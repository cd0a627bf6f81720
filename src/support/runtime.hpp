#pragma once
// The asynchronous runtime: one io_context run by a few worker threads for
// tasks, and an elastic pool of threads for blocking work (file I/O, child
// process runs, HTTP transfers) so that no worker thread ever blocks.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/unique_function.hpp"

namespace quorvik {

namespace asio = boost::asio;
using asio::awaitable;

// Threads are started on demand and end after a minute without work.
class BlockingPool {
  public:
    explicit BlockingPool(std::size_t max_threads = 256);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void submit(UniqueFunction<void()> job);

  private:
    void worker();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<UniqueFunction<void()>> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t max_threads_;
    bool stopping_ = false;
    std::condition_variable done_cv_;
};

class Runtime {
  public:
    explicit Runtime(unsigned workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return ioc_; }
    asio::io_context::executor_type executor() { return ioc_.get_executor(); }
    // One thread of its own for the server connection's socket: its frames are
    // read and written without hopping between threads, which keeps the
    // latency of every event low and even.
    asio::io_context::executor_type connection_executor() { return connection_ioc_.get_executor(); }
    BlockingPool& blocking() { return pool_; }

    void stop();

  private:
    asio::io_context ioc_;
    asio::io_context connection_ioc_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> connection_work_;
    std::vector<std::thread> threads_;
    BlockingPool pool_;
};

// The process-wide runtime, started on first use.
Runtime& runtime();

template <typename R>
awaitable<R> run_blocking_job(UniqueFunction<R()> job) {
    using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
    auto ex = co_await asio::this_coro::executor;
    Slot slot = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                              void(std::exception_ptr, Slot)>(
        [&job, ex](auto handler) {
            runtime().blocking().submit(
                [job = std::move(job), ex, h = std::move(handler)]() mutable {
                    std::exception_ptr error;
                    Slot result{};
                    try {
                        if constexpr (std::is_void_v<R>) {
                            job();
                        } else {
                            result.emplace(job());
                        }
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto hex = asio::get_associated_executor(h, ex);
                    asio::post(hex, [h = std::move(h), error, r = std::move(result)]() mutable {
                        std::move(h)(error, std::move(r));
                    });
                });
        },
        asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*slot);
}

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with the result (or rethrows what fn threw).
//
// Deliberately not a coroutine itself: g++ 12 copies a closure (or any
// aggregate) that is passed as a prvalue to a coroutine's by-value parameter
// bit by bit, which corrupts captured strings. Here the closure lands in an
// ordinary parameter and reaches the coroutine type-erased, as an xvalue.
template <typename F>
awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    UniqueFunction<std::invoke_result_t<F>()> job(std::move(fn));
    return run_blocking_job(std::move(job));
}

}  // namespace quorvik
