// How the program learns that a child has ended, whatever the moment it ends
// relative to the look at it and the wait that follows.

#include "platform/process.hpp"

#include "support/runtime.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quorvik::test {
namespace {

using namespace std::chrono_literals;

Child spawn(const std::string& command) {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", command};
    auto spawned = spawn_process(runtime().executor(), request);
    if (!spawned) throw std::runtime_error(spawned.error());
    return std::move(*spawned);
}

// Until the child is a zombie, looked at without reaping it.
bool ended_unreaped(pid_t pid) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms)) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return true;
    }
    return false;
}

// Its pidfd became readable before anything waited: the one edge the reactor
// reports may be spent by then, and a look of no time must still see the end.
TEST(ProcessHandle, AChildThatEndedBeforeAnyWaitIsSeenAtOnce) {
    for (int i = 0; i < 20; ++i) {
        Child child = spawn("exit 3");
        ASSERT_TRUE(ended_unreaped(static_cast<pid_t>(child.handle.id())));
        EXPECT_TRUE(run(child.handle.ended_within(0ms))) << i;
        EXPECT_TRUE(run(child.handle.ended_within(50ms))) << i;
        EXPECT_EQ(run(child.handle.wait()), 3);
    }
}

TEST(ProcessHandle, ARunningChildIsNotEndedUntilItEnds) {
    Child child = spawn("exec sleep 60");
    EXPECT_FALSE(run(child.handle.ended_within(0ms)));
    EXPECT_FALSE(run(child.handle.ended_within(100ms)));
    ::kill(static_cast<pid_t>(child.handle.id()), SIGTERM);
    EXPECT_TRUE(run(child.handle.ended_within(60'000ms)));
    EXPECT_EQ(run(child.handle.wait()), -SIGTERM);
}

// Children ending at every moment around their waits, many at once: each wait
// ends, with its own child's code.
TEST(ProcessHandle, EveryOneOfManyShortChildrenIsSeenEnding) {
    constexpr int kChildren = 100;
    std::vector<Child> children;
    for (int i = 0; i < kChildren; ++i) children.push_back(spawn("exit " + std::to_string(i)));
    std::vector<std::future<int>> codes;
    for (auto& child : children)
        codes.push_back(boost::asio::co_spawn(runtime().executor(), child.handle.wait(),
                                              boost::asio::use_future));
    for (int i = 0; i < kChildren; ++i) {
        ASSERT_EQ(codes[i].wait_for(120s), std::future_status::ready) << "child " << i;
        EXPECT_EQ(codes[i].get(), i);
    }
}

}  // namespace
}  // namespace quorvik::test
