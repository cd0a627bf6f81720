#include "platform/process.hpp"

#include "platform/os_error.hpp"
#include "support/runtime.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace quorvik {

namespace {

int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

struct Fds {
    int fds[2] = {-1, -1};
    ~Fds() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::string> find_program(std::string_view name, std::string_view path_value) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        if (is_executable_file(p)) return p;
        return std::nullopt;
    }
    std::size_t start = 0;
    while (start <= path_value.size()) {
        std::size_t end = path_value.find(':', start);
        if (end == std::string_view::npos) end = path_value.size();
        std::string_view dir = path_value.substr(start, end - start);
        std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
        candidate += "/";
        candidate += name;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

int exit_code_from_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

std::variant<ChildProcess, std::string> spawn_process(const SpawnRequest& request) {
    // A NUL would silently cut an argument or a variable short in the child.
    auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    bool nul = has_nul(request.program) || (request.cwd && has_nul(*request.cwd));
    for (const auto& a : request.args) nul = nul || has_nul(a);
    for (const auto& [k, v] : request.env_set) nul = nul || has_nul(k) || has_nul(v);
    if (nul) return std::string("nul byte found in provided data");

    // Environment: inherited, with the requested variables replaced or added.
    std::vector<std::string> env_storage;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [k, v] : request.env_set) {
            if (entry.size() > k.size() && entry.substr(0, k.size()) == k &&
                entry[k.size()] == '=') {
                replaced = true;
                break;
            }
        }
        if (!replaced) env_storage.emplace_back(entry);
    }
    std::string path_value;
    if (const char* p = std::getenv("PATH")) path_value = p;
    for (const auto& [k, v] : request.env_set) {
        env_storage.push_back(k + "=" + v);
        if (k == "PATH") path_value = v;
    }
    auto program = find_program(request.program, path_value);
    if (!program) return std::string("program not found");

    std::vector<char*> envp;
    envp.reserve(env_storage.size() + 1);
    for (auto& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_storage;
    argv_storage.reserve(request.args.size() + 1);
    argv_storage.push_back(request.program);
    for (const auto& a : request.args) argv_storage.push_back(a);
    std::vector<char*> argv;
    for (auto& s : argv_storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    Fds out_pipe, err_pipe;
    if (request.capture_output) {
        if (::pipe2(out_pipe.fds, O_CLOEXEC) != 0 || ::pipe2(err_pipe.fds, O_CLOEXEC) != 0)
            return os_error_text(errno);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (request.stdin_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (request.capture_output) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe.fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe.fds[1], 2);
    }
    if (request.cwd) posix_spawn_file_actions_addchdir_np(&actions, request.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (request.new_process_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return os_error_text(rc);

    ChildProcess child;
    child.pid = pid;
    child.pidfd = open_pidfd(pid);
    if (request.capture_output) {
        child.out_fd = std::exchange(out_pipe.fds[0], -1);
        child.err_fd = std::exchange(err_pipe.fds[0], -1);
    }
    return child;
}

boost::asio::awaitable<int> wait_for_exit(pid_t pid, int pidfd) {
    int status = 0;
    if (pidfd >= 0) {
        boost::asio::posix::stream_descriptor fd(co_await boost::asio::this_coro::executor, pidfd);
        boost::system::error_code ec;
        co_await fd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        // No pidfd (old kernel): wait on the blocking pool instead.
        status = co_await run_blocking([pid] {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            return st;
        });
    }
    co_return exit_code_from_status(status);
}

ExitQuery try_reap(pid_t pid) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return {ExitQuery::State::Running, 0};
    if (r < 0) return {ExitQuery::State::Failed, 0};
    return {ExitQuery::State::Exited, exit_code_from_status(status)};
}

namespace {

// Waits until the pidfd reports the end of its process, at most `timeout`.
bool wait_readable(int pidfd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd p{pidfd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// True while a process of the group runs. Zombies do not count: an orphan's
// zombie lingers where the system's init does not reap.
bool group_alive(pid_t pgid) {
    if (::kill(-pgid, 0) != 0 && errno != EPERM) return false;
    DIR* proc = ::opendir("/proc");
    if (!proc) return true;
    bool alive = false;
    char path[sizeof("/proc//stat") + sizeof(dirent::d_name)];
    char buf[512];
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) continue;
        buf[n] = '\0';
        // "pid (comm) state ppid pgrp ..."; comm may hold blanks and parentheses.
        const char* close_paren = std::strrchr(buf, ')');
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (!close_paren || std::sscanf(close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3)
            continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') {
            alive = true;
            break;
        }
    }
    ::closedir(proc);
    return alive;
}

// Polls until the group has no running process left or `deadline` passes.
bool wait_group_gone(pid_t pgid, std::chrono::steady_clock::time_point deadline) {
    while (group_alive(pgid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int reap_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exit_code_from_status(status);
}

}  // namespace

int stop_process_group(pid_t pid, int pidfd, std::chrono::milliseconds grace) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + grace;
    ::kill(-pid, SIGTERM);
    bool leader_ended = pidfd >= 0 ? wait_readable(pidfd, grace) : false;
    int code = -1;
    bool gone = false;
    if (leader_ended) {
        // The leader is a zombie until reaped and still counts as a member.
        code = reap_blocking(pid);
        gone = wait_group_gone(pid, deadline);
    }
    if (!gone && group_alive(pid)) {
        ::kill(-pid, SIGKILL);
        // SIGKILL is not refused, but the processes need a moment to go.
        wait_group_gone(pid, clock::now() + std::chrono::seconds(2));
    }
    if (!leader_ended) {
        ::kill(pid, SIGKILL);  // in case it left the group
        code = reap_blocking(pid);
    }
    return code;
}

void reap_in_background(pid_t pid, int pidfd) {
    boost::asio::co_spawn(
        runtime().executor(),
        [](pid_t p, int fd) -> boost::asio::awaitable<void> { co_await wait_for_exit(p, fd); }(
                                pid, pidfd),
        boost::asio::detached);
}

}  // namespace quorvik
