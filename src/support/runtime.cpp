/*
 * Implements an elastic thread pool for blocking jobs and a runtime with two io_contexts, one run
 * by 2 to 4 worker threads and one by a single connection thread. Work guards keep both contexts
 * running while idle; stop() drops the guards, stops both contexts and joins every thread.
 */
#include "support/runtime.hpp"

#include <chrono>

namespace quorvik {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lk(mutex_);
    stopping_ = true;
    cv_.notify_all();
    // Workers are detached and use this object's members, so the destructor waits until each one
    // has left its loop.
    done_cv_.wait(lk, [&] { return threads_ == 0; });
}

void BlockingPool::submit(UniqueFunction<void()> job) {
    std::unique_lock lk(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ > 0) {
        cv_.notify_one();
        return;
    }
    if (threads_ < max_threads_) {
        ++threads_;
        std::thread(&BlockingPool::worker, this).detach();
    }
}

void BlockingPool::worker() {
    std::unique_lock lk(mutex_);
    for (;;) {
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            job();
            // Destroys the job and its captures before the lock is taken again.
            job = {};
            lk.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        bool woke =
            cv_.wait_for(lk, std::chrono::seconds(60), [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (!woke) break;
    }
    --threads_;
    done_cv_.notify_all();
}

Runtime::Runtime(unsigned workers) {
    if (workers == 0) {
        unsigned hw = std::thread::hardware_concurrency();
        // With workers 0, the hardware count is clamped to 2..4: one core gives 2, eight give 4.
        workers = hw < 2 ? 2 : (hw > 4 ? 4 : hw);
    }
    work_.emplace(ioc_.get_executor());
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { ioc_.run(); });
    connection_work_.emplace(connection_ioc_.get_executor());
    threads_.emplace_back([this] { connection_ioc_.run(); });
}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    work_.reset();
    connection_work_.reset();
    ioc_.stop();
    connection_ioc_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

Runtime& runtime() {
    // Never destroyed: at exit, threads still blocked in outside work (an HTTP
    // transfer without a time-out) must not hold the process up.
    static Runtime* instance = new Runtime;
    return *instance;
}

}  // namespace quorvik
