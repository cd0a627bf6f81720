// Listeners by port and the forced end of a process tree, with real
// listeners: IPv4 and IPv6 loopback, a port and port + 2 in two processes,
// a UDP socket and a connection on the same port, a process that rewrote its
// command line, a tree with a child and a daemonised grandchild, and (as root)
// another user's listener.
#include "platform/listeners.hpp"

#include "peers/processes.hpp"
#include "platform/process.hpp"
#include "support/runtime.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorvik::test {
namespace {

namespace fs = std::filesystem;

// Opens the sockets its arguments name, prints "ready <port>..." and waits.
// An argument is "tcp|udp|connect,HOST,PORT"; PORT "=" is the first socket's
// port, "+2" the first's plus two. "--child" first runs the rest in a child
// (and "--daemon" in a grandchild whose parent exits), holding nothing itself.
constexpr const char* kListenerScript = R"PY(
import os, signal, socket, subprocess, sys
args = sys.argv[1:]
if args and args[0] == "--child":
    subprocess.Popen([sys.executable, sys.argv[0]] + args[1:])
    signal.pause()
if args and args[0] == "--daemon":
    if os.fork() > 0:
        os._exit(0)
    args = args[1:]
held, ports, first = [], [], None
for item in args:
    kind, host, port = item.split(",")
    p = first if port == "=" else first + 2 if port == "+2" else int(port)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    if kind == "connect":
        s = socket.create_connection((host, p))
    else:
        s = socket.socket(family, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
        s.bind((host, p))
        if kind == "tcp":
            s.listen()
    held.append(s)
    ports.append(s.getsockname()[1])
    first = ports[0]
print("ready", *ports, flush=True)
signal.pause()
)PY";

class Child {
  public:
    Child(const std::string& program, std::vector<std::string> args, bool group = false) {
        SpawnRequest request;
        request.program = program;
        request.args = std::move(args);
        request.capture_output = true;
        request.new_process_group = group;
        auto spawned = spawn_process(runtime().executor(), request);
        if (!spawned) {
            ADD_FAILURE() << spawned.error();
            return;
        }
        pid_ = static_cast<pid_t>(spawned->handle.id());
        // Its own descriptor: the pipe object goes, the test reads on.
        out_fd_ = ::fcntl(spawned->out->native_handle(), F_DUPFD_CLOEXEC, 0);
        handle_.emplace(std::move(spawned->handle));
    }
    // A child of another user (only possible as root).
    explicit Child(uid_t uid, const std::string& program, const std::vector<std::string>& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
                ::_exit(97);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execvp(program.c_str(), argv.data());
            ::_exit(98);
        }
        ::close(out[1]);
        pid_ = pid;
        out_fd_ = out[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // The first line of its standard output ("" when it ended without one).
    std::string first_line() {
        std::string line;
        char c;
        pollfd p{out_fd_, POLLIN, 0};
        while (::poll(&p, 1, 20000) > 0 && ::read(out_fd_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::optional<ProcessHandle> handle_;  // its pidfd, closed when the child goes
};

// The ports of a "ready ..." line; empty when the sockets could not be opened.
std::vector<std::uint16_t> ready_ports(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    std::vector<std::uint16_t> ports;
    if (!(in >> word) || word != "ready") return ports;
    unsigned port;
    while (in >> port) ports.push_back(static_cast<std::uint16_t>(port));
    return ports;
}

std::vector<pid_t> pids_of(const std::vector<PortListener>& listeners) {
    std::vector<pid_t> pids;
    for (const auto& l : listeners) pids.push_back(l.pid);
    return pids;
}

bool contains(const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

class ListenersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("listeners-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        script_ = (dir_ / "listener.py").string();
        std::ofstream(script_) << kListenerScript;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<Child> listener(std::vector<std::string> sockets, bool group = false) {
        sockets.insert(sockets.begin(), script_);
        return std::make_unique<Child>("python3", std::move(sockets), group);
    }

    fs::path dir_;
    std::string script_;
};

TEST_F(ListenersTest, FindsAProcessListeningOnIpv4AndIpv6Once) {
    auto a = listener({"tcp,127.0.0.1,0", "tcp,::1,="});
    auto ports = ready_ports(a->first_line());
    ASSERT_EQ(ports.size(), 2u);
    ASSERT_EQ(ports[0], ports[1]);

    auto found = find_port_listeners(ports[0]);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, a->pid());
    EXPECT_EQ(found[0].uid, ::getuid());
    EXPECT_TRUE(is_own_process(found[0]));
    ASSERT_EQ(found[0].command_line.size(), 4u);
    EXPECT_EQ(found[0].command_line[1], script_);
    EXPECT_EQ(found[0].command_line[2], "tcp,127.0.0.1,0");
    EXPECT_EQ(found[0].command_line[3], "tcp,::1,=");
}

TEST_F(ListenersTest, MatchesTheExactPortAndTheListenStateOnly) {
    // a: listens on P; b: on P + 2; c: UDP on P and a connection to P.
    std::unique_ptr<Child> a, b;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 10 && !b; ++attempt) {
        a = listener({"tcp,127.0.0.1,0", "tcp,::1,="});
        auto ports = ready_ports(a->first_line());
        ASSERT_EQ(ports.size(), 2u);
        if (ports[0] > 65533) continue;
        port = ports[0];
        auto candidate = listener({"tcp,127.0.0.1," + std::to_string(port + 2)});
        if (!ready_ports(candidate->first_line()).empty()) b = std::move(candidate);
    }
    ASSERT_TRUE(b) << "no free port + 2 found";
    auto c = listener(
        {"udp,127.0.0.1," + std::to_string(port), "connect,127.0.0.1," + std::to_string(port)});
    ASSERT_EQ(ready_ports(c->first_line()).size(), 2u);

    EXPECT_EQ(pids_of(find_port_listeners(port)), std::vector<pid_t>{a->pid()});
    EXPECT_EQ(pids_of(find_port_listeners(port + 2)), std::vector<pid_t>{b->pid()});
    struct Case {
        const char* what;
        unsigned port;
    };
    const Case others[] = {
        {"port + 1", port + 1u},
        {"the port's leading digits", port / 10u},
        {"the port's trailing digits", port % 10000u},
        {"port * 10 (when it fits)", port * 10u <= 65535u ? port * 10u : 1u},
        {"the port read as hex digits",
         static_cast<unsigned>(std::strtoul(std::to_string(port).c_str(), nullptr, 16) & 0xFFFF)},
    };
    for (const auto& other : others) {
        if (other.port == port || other.port == port + 2u) continue;
        auto pids = pids_of(find_port_listeners(static_cast<std::uint16_t>(other.port)));
        for (pid_t pid : {a->pid(), b->pid(), c->pid()})
            EXPECT_FALSE(contains(pids, pid)) << other.what << " (" << other.port << ")";
    }
    EXPECT_TRUE(find_port_listeners(0).empty());
}

TEST_F(ListenersTest, ReportsACommandLineTheProgramRewrote) {
    // As a node program that sets its title: the rest of argv's area is NULs.
    Child node("node", {"-e",
                        "process.title = 'agent-title';"
                        "require('net').createServer().listen(0, '127.0.0.1', function () {"
                        "  console.log('ready ' + this.address().port) })"});
    auto ports = ready_ports(node.first_line());
    ASSERT_EQ(ports.size(), 1u);
    auto found = find_port_listeners(ports[0]);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].command_line, std::vector<std::string>{"agent-title"});
}

TEST_F(ListenersTest, ForceEndEndsTheProcessAndItsChildrenOnly) {
    auto tree = listener({"--child", "tcp,127.0.0.1,0"});
    auto other = listener({"tcp,127.0.0.1,0"});
    auto ports = ready_ports(tree->first_line());
    ASSERT_EQ(ports.size(), 1u);
    ASSERT_EQ(ready_ports(other->first_line()).size(), 1u);

    auto found = find_port_listeners(ports[0]);
    ASSERT_EQ(found.size(), 1u);
    pid_t grandchild_listener = found[0].pid;
    ASSERT_NE(grandchild_listener, tree->pid());  // the child holds the socket

    auto ended = force_end_process_tree(tree->pid());
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0], tree->pid());
    EXPECT_EQ(ended[1], grandchild_listener);
    EXPECT_FALSE(alive(tree->pid()));
    EXPECT_FALSE(alive(grandchild_listener));
    EXPECT_TRUE(find_port_listeners(ports[0]).empty());
    EXPECT_TRUE(alive(other->pid()));
}

TEST_F(ListenersTest, ForceEndReachesADaemonisedMemberOfTheGroupItLeads) {
    // The listener's parent exits, so only the process group still ties it to
    // the process that started it.
    auto leader = listener({"--child", "--daemon", "tcp,127.0.0.1,0"}, /*group=*/true);
    auto ports = ready_ports(leader->first_line());
    ASSERT_EQ(ports.size(), 1u);
    auto found = find_port_listeners(ports[0]);
    ASSERT_EQ(found.size(), 1u);
    pid_t daemon = found[0].pid;

    auto ended = force_end_process_tree(leader->pid());
    EXPECT_TRUE(contains(ended, daemon));
    EXPECT_FALSE(alive(daemon));
    EXPECT_TRUE(find_port_listeners(ports[0]).empty());
}

TEST_F(ListenersTest, LeavesAnotherUsersListenerAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    const uid_t nobody = 65534;
    fs::permissions(dir_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(script_, fs::perms::others_read, fs::perm_options::add);
    Child foreign(nobody, "python3", {script_, "tcp,127.0.0.1,0"});
    auto ports = ready_ports(foreign.first_line());
    ASSERT_EQ(ports.size(), 1u);

    auto found = find_port_listeners(ports[0]);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, foreign.pid());
    EXPECT_EQ(found[0].uid, nobody);
    EXPECT_FALSE(is_own_process(found[0]));
    EXPECT_TRUE(force_end_process_tree(foreign.pid()).empty());
    EXPECT_TRUE(alive(foreign.pid()));
}

TEST(IsSameOrDescendant, FollowsParentLinksUpwardsOnly) {
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    pid_t self = ::getpid();
    EXPECT_TRUE(is_same_or_descendant(self, self));
    EXPECT_TRUE(is_same_or_descendant(child, self));
    EXPECT_FALSE(is_same_or_descendant(self, child));
    EXPECT_FALSE(is_same_or_descendant(1, self));
    EXPECT_FALSE(is_same_or_descendant(child, 0));
    EXPECT_FALSE(is_same_or_descendant(0, self));
    ::kill(child, SIGKILL);
    int status;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(is_same_or_descendant(child, self));
}

TEST(ForceEndProcessTree, RefusesItselfAndPidsThatDoNotRun) {
    EXPECT_TRUE(force_end_process_tree(::getpid()).empty());
    EXPECT_TRUE(force_end_process_tree(0).empty());
    EXPECT_TRUE(force_end_process_tree(-1).empty());
    // A pid beyond the kernel's range names no process.
    EXPECT_TRUE(force_end_process_tree(0x7FFFFFF0).empty());
}

}  // namespace
}  // namespace quorvik::test
