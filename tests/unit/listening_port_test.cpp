// An agent's port: who listens there, and a stop that ends the agent's own
// listener but leaves another program on the same port running.
#include "agents/listening_port.hpp"

#include "peers/processes.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quorvik::test {
namespace {

namespace fs = std::filesystem;

// Listens on a free loopback port, prints it and waits.
constexpr const char* kListener = R"PY(#!/usr/bin/env python3
import signal, socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
signal.pause()
)PY";

// Runs one program as a child whose standard output is a pipe, and learns the port it listens on
// from the first number that program prints.
class Listening {
  public:
    explicit Listening(const fs::path& program) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // fscanf blocks until the child prints its port or closes its output. If execl fails, the
        // child's _exit(127) closes the pipe, so port_ stays 0, which every test checks before
        // going on.
        FILE* in = ::fdopen(out[0], "r");
        unsigned p = 0;
        if (std::fscanf(in, "%u", &p) == 1) port_ = static_cast<std::uint16_t>(p);
        // This also closes out[0]; the child has already printed all it ever prints.
        std::fclose(in);
    }
    // Kills and reaps the child, so no test leaves a listener or a zombie behind. The check skips
    // this when pipe or fork failed.
    ~Listening() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // True once it has ended (reaped here, so a zombie does not count as alive).
    bool ended() {
        int status;
        // With WNOHANG, waitpid returns pid_ only when the child has exited, and reaps it then.
        // The alive() check covers a child that an earlier call has already reaped.
        return ::waitpid(pid_, &status, WNOHANG) == pid_ || !alive(pid_);
    }

  private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// The file name becomes part of the listener's command line when the script runs through its
// shebang. That name is what the tests' predicates match on, so two copies of one script stay told
// apart. owner_all replaces the permissions, making the file executable by its owner.
fs::path script(const TempDir& dir, const std::string& name) {
    fs::path p = dir.path() / name;
    std::ofstream(p) << kListener;
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

TEST(ListeningPort, ProgramNamesAreWholeLastPathComponents) {
    struct Case {
        std::vector<std::string> argv;
        bool matches;
    } cases[] = {
        {{"openclaw"}, true},
        {{"/usr/bin/node", "/home/u/.npm-global/bin/openclaw", "gateway"}, true},
        {{"/opt/openclaw-old/bin/node"}, false},
        {{"python3", "-m", "http.server"}, false},
        {{"openclaw2"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        // The fields are pid, own user and command line, as in the gateway test below.
        agents::Listener l{1, true, c.argv};
        EXPECT_EQ(agents::runs_program(l, "openclaw"), c.matches) << testing::PrintToString(c.argv);
    }
}

TEST(ListeningPort, FindsTheListenerAndNothingOnPortZero) {
    TempDir dir;
    Listening agent(script(dir, "fakeagent"));
    ASSERT_NE(agent.port(), 0);
    EXPECT_EQ(agents::find_listening_pid(agent.port()), static_cast<std::uint32_t>(agent.pid()));
    EXPECT_EQ(agents::find_listening_pid(0), std::nullopt);
}

TEST(ListeningPort, AStopEndsTheAgentAndLeavesAnotherProgramRunning) {
    TempDir dir;
    Listening agent(script(dir, "fakeagent"));
    Listening other(script(dir, "someone-else"));
    ASSERT_NE(agent.port(), 0);
    ASSERT_NE(other.port(), 0);
    auto is_agent = [](const agents::Listener& l) { return agents::runs_program(l, "fakeagent"); };

    LogCapture log;
    // Only the agent's own listener is ended. Its exit is awaited with eventually(), because it
    // may not be over when the call returns.
    auto ended = agents::kill_listening_processes(agent.port(), is_agent);
    EXPECT_EQ(ended, std::vector<std::uint32_t>{static_cast<std::uint32_t>(agent.pid())});
    EXPECT_TRUE(eventually([&] { return agent.ended(); }));

    EXPECT_TRUE(agents::kill_listening_processes(other.port(), is_agent).empty());
    EXPECT_FALSE(other.ended());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[Commands] Port " + std::to_string(other.port()) +
                            " is held by another program"),
              std::string::npos)
        << lines[0];
}

// listened_only_by holds when every listener on the port is the given pid or one of its
// descendants. Port 0, pid 0 and a port with no listener at all give false.
TEST(ListeningPort, HeldOnlyByWhatWasStartedCountsItsDescendants) {
    TempDir dir;
    Listening agent(script(dir, "fakeagent"));
    Listening other(script(dir, "someone-else"));
    ASSERT_NE(agent.port(), 0);
    ASSERT_NE(other.port(), 0);
    auto pid = static_cast<std::uint32_t>(agent.pid());
    EXPECT_TRUE(agents::listened_only_by(agent.port(), pid));
    // This test started both: each is its descendant.
    EXPECT_TRUE(agents::listened_only_by(agent.port(), static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(agents::listened_only_by(other.port(), pid));
    EXPECT_FALSE(agents::listened_only_by(0, pid));
    EXPECT_FALSE(agents::listened_only_by(agent.port(), 0));
    // A listener that has gone: nothing listens, so nothing is ours either.
    std::uint16_t port = other.port();
    ::kill(other.pid(), SIGKILL);
    // The listener must have been reaped and its socket gone before the port is checked again.
    ASSERT_TRUE(eventually([&] { return other.ended(); }));
    EXPECT_FALSE(agents::listened_only_by(port, static_cast<std::uint32_t>(::getpid())));
}

}  // namespace
}  // namespace quorvik::test
