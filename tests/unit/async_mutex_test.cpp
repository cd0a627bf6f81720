#include "support/async_mutex.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorvik {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, GrantsInRequestOrder) {
    asio::io_context ioc;
    AsyncMutex mutex;
    std::vector<int> order;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder);
    for (int i = 0; i < 5; ++i) {
        asio::co_spawn(
            ioc,
            [](AsyncMutex& m, std::vector<int>& out, int n) -> asio::awaitable<void> {
                auto g = co_await m.lock();
                out.push_back(n);
                co_await sleep_for(1ms);  // hold it across a suspension
            }(mutex, order, i),
            asio::detached);
        ioc.run_for(1ms);  // each waiter queues before the next one starts
    }
    EXPECT_EQ(mutex.waiting(), 5u);
    holder.reset();
    ioc.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfter) {
    AsyncMutex mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(mutex.try_lock());
    first->unlock();
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesQueueAndLockStaysUsable) {
    asio::io_context ioc;
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    bool timed_out = false;
    bool later_got_it = false;
    asio::co_spawn(
        ioc,
        [](AsyncMutex& m, bool& timed_out) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
            auto r = co_await (m.lock() || t.async_wait(asio::use_awaitable));
            timed_out = r.index() == 1;
        }(mutex, timed_out),
        asio::detached);
    // Until the timer has won, however slowly this machine runs it.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !timed_out && std::chrono::steady_clock::now() < deadline;)
        ioc.run_one_for(10ms);
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(mutex.waiting(), 0u);
    holder.reset();
    EXPECT_FALSE(mutex.is_locked());  // nobody kept it
    asio::co_spawn(
        ioc,
        [](AsyncMutex& m, bool& got) -> asio::awaitable<void> {
            auto g = co_await m.lock();
            got = true;
        }(mutex, later_got_it),
        asio::detached);
    ioc.restart();
    ioc.run();
    EXPECT_TRUE(later_got_it);
}

// The race the mutex must survive: the lock is handed over in the same instant
// as the waiter is cancelled. The Guard reaches the discarded result and must
// release the mutex, not lose it.
TEST(AsyncMutex, HandOverRacingCancellationDoesNotLoseTheLock) {
    for (int round = 0; round < 200; ++round) {
        asio::io_context ioc;
        AsyncMutex mutex;
        auto holder = mutex.try_lock();
        asio::co_spawn(
            ioc,
            [](AsyncMutex& m) -> asio::awaitable<void> {
                asio::steady_timer t(co_await asio::this_coro::executor, 0ms);
                co_await (m.lock() || t.async_wait(asio::use_awaitable));
            }(mutex),
            asio::detached);
        ioc.poll();      // waiter queued, timer due
        holder.reset();  // hand-over queued at the same moment as the timer fires
        ioc.run();
        EXPECT_FALSE(mutex.is_locked()) << "round " << round;
        EXPECT_EQ(mutex.waiting(), 0u);
    }
}

// A ticket keeps the place it took, whenever it is waited on: tickets and
// lock requests are served in the order they were made.
TEST(AsyncMutex, TicketsKeepTheirPlaceInTheQueue) {
    asio::io_context ioc;
    AsyncMutex mutex;
    std::vector<std::string> order;
    auto first = mutex.reserve();  // free: it has the mutex already
    EXPECT_TRUE(mutex.is_locked());
    auto second = mutex.reserve();
    asio::co_spawn(
        ioc,
        [](AsyncMutex& m, std::vector<std::string>& out) -> asio::awaitable<void> {
            auto g = co_await m.lock();
            out.push_back("lock");
        }(mutex, order),
        asio::detached);
    ioc.poll();
    auto fourth = mutex.reserve();
    auto dropped = mutex.reserve();
    EXPECT_EQ(mutex.waiting(), 4u);
    dropped = AsyncMutex::Ticket();  // gives its place up
    EXPECT_EQ(mutex.waiting(), 3u);
    // Waited on in the reverse order of their making.
    auto wait_on = [&](AsyncMutex::Ticket& t, std::string name) {
        asio::co_spawn(
            ioc,
            [](AsyncMutex::Ticket t, std::vector<std::string>& out,
               std::string name) -> asio::awaitable<void> {
                auto g = co_await t.wait();
                out.push_back(name);
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }(std::move(t), order, std::move(name)),
            asio::detached);
    };
    wait_on(fourth, "fourth");
    wait_on(second, "second");
    wait_on(first, "first");
    ioc.run();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "lock", "fourth"}));
    EXPECT_FALSE(mutex.is_locked());
}

// A ticket dropped without being waited on passes the mutex on, whether it
// had come to it already or was still waiting for it.
TEST(AsyncMutex, ADroppedTicketNeverKeepsTheMutex) {
    AsyncMutex mutex;
    {
        auto held = mutex.reserve();
        auto queued = mutex.reserve();
    }
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_EQ(mutex.waiting(), 0u);
    {
        auto held = mutex.reserve();
        auto queued = mutex.reserve();
        held = AsyncMutex::Ticket();  // the mutex comes to the queued one and waits there
        EXPECT_TRUE(mutex.is_locked());
    }
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ManyThreadsKeepMutualExclusion) {
    asio::io_context ioc;
    AsyncMutex mutex;
    int inside = 0, max_inside = 0, done = 0;
    for (int i = 0; i < 200; ++i) {
        asio::co_spawn(
            ioc,
            [](AsyncMutex& m, int& inside, int& max_inside, int& done) -> asio::awaitable<void> {
                auto g = co_await m.lock();
                ++inside;
                max_inside = std::max(max_inside, inside);
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                --inside;
                ++done;
            }(mutex, inside, max_inside, done),
            asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(done, 200);
    EXPECT_EQ(max_inside, 1);
}

}  // namespace
}  // namespace quorvik
