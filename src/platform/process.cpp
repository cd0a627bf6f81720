#include "platform/process.hpp"
#include "platform/descriptor.hpp"

#include "platform/os_error.hpp"
#include "platform/process_group.hpp"
#include "support/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

extern char** environ;

namespace quorvik {

namespace asio = boost::asio;

namespace {

int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// What a pipe takes without a reader, also for a user whose pipes are over
// their limit: one page.
constexpr std::size_t kHandoverMaxBytes = 4096;

struct Fds {
    int fds[2] = {-1, -1};
    ~Fds() {
        for (int fd : fds) close_descriptor(fd);
    }
};

}  // namespace

// --- the handle ---

// A child's end is told by its pidfd, which the reactor reports as an edge,
// once, and forgets when no wait is queued at that moment: a child that ends
// between a look at it and the queued wait would never be seen. So every wait
// is bounded and followed by another look; the edge only makes it quick, and
// a missed one costs at most the longest bound.
constexpr std::chrono::milliseconds kFirstLook{10};
constexpr std::chrono::milliseconds kLongestLook{1000};

namespace {

// For the watch over leaders that ended before their group: reaps the leader
// when its group is `empty`; true once it is reaped, or its handle is gone.
using Settle = std::function<bool(bool empty)>;
void watch_group(pid_t group, Settle settle);

}  // namespace

struct ProcessHandle::Impl : std::enable_shared_from_this<Impl> {
    pid_t pid;
    bool leads_group;
    // Every look, reap and signal: a signal never crosses the reap that frees the id.
    std::mutex mutex;
    int pidfd;  // -1 where the kernel has no pidfds, or once let go; owned by `ended`
    std::optional<asio::posix::stream_descriptor> ended;  // wait()'s alone
    std::optional<int> exit_code;                         // once a look saw the end
    bool reaped = false;
    bool watched = false;  // handed to watch_group()

    Impl(asio::any_io_executor executor, pid_t p, int fd, bool group)
        : pid(p), leads_group(group), pidfd(fd) {
        if (fd >= 0) ended.emplace(std::move(executor), fd);
    }

    ~Impl() {
        close_pidfd();
        // A leader kept for its group: nobody signals through this handle any more.
        if (exit_code && !reaped) reap();
    }

    // The end is known: the pidfd has nothing more to tell.
    void close_pidfd() {
        {
            std::lock_guard lock(mutex);
            pidfd = -1;
        }
        if (ended) close_descriptor(ended->release());
        ended.reset();
    }

    // The exit code once the child has ended, without waiting. The first look
    // that sees the end reaps the child, unless it leads a group in which
    // something still runs: the id of an unreaped child, which is its group's
    // too, goes to no other process, so the group can still be signalled. Such
    // a leader goes to watch_group(), which reaps it once nothing of its group
    // runs any more; group_runs() does too when it finds that first, and so
    // does the handle's end.
    std::optional<int> look() {
        std::lock_guard lock(mutex);
        if (exit_code) return exit_code;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) return std::nullopt;
            reaped = true;  // not ours to reap any more: someone else did
            return exit_code = -1;
        }
        if (info.si_pid == 0) return std::nullopt;
        exit_code = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
        if (!leads_group || !process_group_alive(pid)) {
            reap();
        } else if (!watched) {
            watched = true;
            watch_group(pid, [self = weak_from_this()](bool empty) {
                auto leader = self.lock();
                return !leader || leader->settle(empty);
            });
        }
        return exit_code;
    }

    // For watch_group(), once the leader has ended: reaps it when its group
    // has been seen `empty`. True when it is reaped.
    bool settle(bool empty) {
        std::lock_guard lock(mutex);
        if (!reaped && empty) reap();
        return reaped;
    }

    bool group_runs() {
        std::lock_guard lock(mutex);
        if (reaped) return false;
        bool runs = process_group_alive(pid);
        if (!runs && exit_code) reap();
        return runs;
    }

    // With the mutex held, once the child has ended.
    void reap() {
        int status = 0;
        ::waitpid(pid, &status, WNOHANG);
        reaped = true;
    }

    bool send(int sig, bool group) {
        std::lock_guard lock(mutex);
        if (reaped) return false;
        ::kill(group ? -pid : pid, sig);
        return true;
    }
};

namespace {

// Leaders that ended while something of their group still ran, kept unreaped
// so that their id stays their group's. Nothing tells when such a group
// empties: the output pipes end before it when the rest of the group closed
// them, and never when a process that left the group holds them. So the watch
// looks after waits from kFirstLook growing to kLongestLook (short again when
// a leader joins), and reaps every leader whose group has no running process
// left; with none left it ends.
//
// A look over all processes reads each one's stat, milliseconds among
// thousands of processes: a group keeps the process that such a look found
// running in it as its witness, and while that one still runs there, one
// stat tells that the group does. Looks over all processes take at most a
// tenth of the watch's time.
struct WatchedGroup {
    pid_t group;
    pid_t witness = 0;  // a process of the group that ran at the last look over all
    Settle settle;
};

struct GroupWatch {
    std::mutex mutex;
    std::vector<WatchedGroup> groups;
    bool running = false;
    bool joined = false;  // a leader joined since the last look
};

GroupWatch& group_watch() {
    // Never destroyed, as the runtime that runs the watch is not.
    static GroupWatch* watch = new GroupWatch;
    return *watch;
}

// One look; the groups whose leader is reaped or gone leave `groups`.
void look_at_groups(std::vector<WatchedGroup>& groups) {
    std::erase_if(groups, [](const WatchedGroup& g) { return g.settle(false); });
    bool witnessed = std::all_of(groups.begin(), groups.end(), [](const WatchedGroup& g) {
        return g.witness > 0 && process_runs_in_group(g.witness, g.group);
    });
    if (witnessed) return;
    // Where the processes cannot be looked at, every leader waits for its
    // handle to go: reaped on a guess, it would let a stop miss its group.
    auto running = running_process_groups();
    if (!running) return;
    std::erase_if(groups, [&](WatchedGroup& g) {
        auto member = running->find(g.group);
        if (member == running->end()) return g.settle(true);
        g.witness = member->second;
        return false;
    });
}

asio::awaitable<void> watch_groups(GroupWatch& watch) {
    using clock = std::chrono::steady_clock;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto wait = kFirstLook;
    for (;;) {
        timer.expires_after(wait);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        std::vector<WatchedGroup> groups;
        {
            std::lock_guard lock(watch.mutex);
            groups.swap(watch.groups);
            watch.joined = false;
        }
        auto began = clock::now();
        look_at_groups(groups);
        auto least = std::chrono::ceil<std::chrono::milliseconds>((clock::now() - began) * 10);
        std::lock_guard lock(watch.mutex);
        watch.groups.insert(watch.groups.end(), std::make_move_iterator(groups.begin()),
                            std::make_move_iterator(groups.end()));
        if (watch.groups.empty()) {
            watch.running = false;
            co_return;
        }
        wait = std::max(watch.joined ? kFirstLook : std::min(wait * 2, kLongestLook), least);
    }
}

void watch_group(pid_t group, Settle settle) {
    GroupWatch& watch = group_watch();
    {
        std::lock_guard lock(watch.mutex);
        watch.groups.push_back({group, 0, std::move(settle)});
        watch.joined = true;
        if (std::exchange(watch.running, true)) return;
    }
    asio::co_spawn(runtime().executor(), watch_groups(watch), asio::detached);
}

asio::awaitable<void> race_edge_and_time(asio::posix::stream_descriptor* edge,
                                         std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await (edge->async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

// Waits until `edge` reports readiness or `limit` passes, whichever is first.
asio::awaitable<void> edge_or_time(asio::posix::stream_descriptor* edge,
                                   std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    if (!edge) {
        asio::steady_timer timer(ex, limit);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    // The two waits end on a strand of their own: on the runtime's several
    // threads both could end at once, each cancelling the other meanwhile.
    co_await asio::co_spawn(asio::make_strand(ex), race_edge_and_time(edge, limit),
                            asio::use_awaitable);
}

}  // namespace

ProcessHandle::ProcessHandle(asio::any_io_executor executor, int pid, int pidfd, bool leads_group)
    : impl_(std::make_shared<Impl>(std::move(executor), pid, pidfd, leads_group)) {}
ProcessHandle::~ProcessHandle() = default;
ProcessHandle::ProcessHandle(ProcessHandle&&) noexcept = default;

std::uint32_t ProcessHandle::id() const {
    return static_cast<std::uint32_t>(impl_->pid);
}

asio::awaitable<int> ProcessHandle::wait() {
    auto look = kFirstLook;
    for (;;) {
        if (auto code = impl_->look()) {
            impl_->close_pidfd();
            co_return *code;
        }
        co_await edge_or_time(impl_->ended ? &*impl_->ended : nullptr, look);
        look = std::min(look * 2, kLongestLook);
    }
}

asio::awaitable<bool> ProcessHandle::ended_within(std::chrono::milliseconds limit) {
    using clock = std::chrono::steady_clock;
    auto ex = co_await asio::this_coro::executor;
    auto deadline = clock::now() + limit;
    // A descriptor of its own: wait() may be waiting on the handle's meanwhile.
    std::optional<asio::posix::stream_descriptor> edge;
    {
        std::lock_guard lock(impl_->mutex);
        if (int fd = impl_->pidfd >= 0 ? ::fcntl(impl_->pidfd, F_DUPFD_CLOEXEC, 0) : -1; fd >= 0)
            edge.emplace(ex, fd);
    }
    auto look = kFirstLook;
    for (;;) {
        if (impl_->look()) co_return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) co_return false;
        co_await edge_or_time(edge ? &*edge : nullptr, std::min(look, left));
        look = std::min(look * 2, kLongestLook);
    }
}

bool ProcessHandle::signal(int sig) {
    return impl_->send(sig, false);
}

bool ProcessHandle::signal_group(int sig) {
    return impl_->send(sig, true);
}

bool ProcessHandle::group_runs() {
    return impl_->group_runs();
}

// --- spawning ---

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

Expected<Child> spawn_process(boost::asio::any_io_executor executor, const SpawnRequest& request) {
    // A NUL would silently cut an argument or a variable short in the child.
    auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    bool nul = has_nul(request.program) || (request.cwd && has_nul(*request.cwd));
    for (const auto& a : request.args) nul = nul || has_nul(a);
    for (const auto& [k, v] : request.env_set) nul = nul || has_nul(k) || has_nul(v);
    if (nul) return unexpected("nul byte found in provided data");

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
    if (!program) return unexpected("program not found");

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

    Fds out_pipe, err_pipe, handover_pipe;
    if (request.capture_output) {
        if (::pipe2(out_pipe.fds, O_CLOEXEC) != 0 || ::pipe2(err_pipe.fds, O_CLOEXEC) != 0)
            return unexpected(os_error_text(errno));
    }
    if (request.handover) {
        // Written whole before the child starts, and the writing end closed:
        // the child reads the text and then the pipe's end, with nobody left
        // who could write more.
        const std::string& text = *request.handover;
        if (text.size() > kHandoverMaxBytes) return unexpected("handover text too long");
        if (::pipe2(handover_pipe.fds, O_CLOEXEC) != 0) return unexpected(os_error_text(errno));
        ssize_t written =
            text.empty() ? 0 : ::write(handover_pipe.fds[1], text.data(), text.size());
        if (written < 0) return unexpected(os_error_text(errno));
        if (static_cast<std::size_t>(written) != text.size())
            return unexpected("handover text too long");
        close_descriptor(std::exchange(handover_pipe.fds[1], -1));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (request.stdin_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (request.capture_output) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe.fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe.fds[1], 2);
    }
    // Last, once descriptors 1 and 2 have been taken from where they were. A
    // dup2 clears close-on-exec, on this one alone.
    if (request.handover)
        posix_spawn_file_actions_adddup2(&actions, handover_pipe.fds[0], kHandoverDescriptor);
    if (request.cwd) posix_spawn_file_actions_addchdir_np(&actions, request.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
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
    if (rc != 0) return unexpected(os_error_text(rc));

    Child child{ProcessHandle(executor, pid, open_pidfd(pid), request.new_process_group),
                std::nullopt, std::nullopt};
    if (request.capture_output) {
        child.out.emplace(executor, std::exchange(out_pipe.fds[0], -1));
        child.err.emplace(executor, std::exchange(err_pipe.fds[0], -1));
    }
    return child;
}

std::string shell_quote(std::string_view text) {
    // Inside single quotes nothing is special but the quote itself, which
    // closes, is escaped and reopens: ' -> '\''.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

void reap_in_background(ProcessHandle handle) {
    auto reap = [](ProcessHandle h) -> asio::awaitable<void> { co_await h.wait(); };
    asio::co_spawn(runtime().executor(), reap(std::move(handle)), asio::detached);
}

asio::awaitable<void> stop_process_group(ProcessHandle& leader, std::chrono::milliseconds grace) {
    using clock = std::chrono::steady_clock;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    // Polls until the group has no running process left or `deadline` passes.
    auto gone_by = [&](clock::time_point deadline) -> asio::awaitable<bool> {
        while (leader.group_runs()) {
            if (clock::now() >= deadline) co_return false;
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return true;
    };
    auto deadline = clock::now() + grace;
    // A reaped leader left nothing running in its group, and its id may be a
    // stranger's by now.
    if (!leader.signal_group(SIGTERM)) co_return;
    bool leader_ended = co_await leader.ended_within(grace);
    // Also when the leader ended already: what it started may still run.
    bool gone = leader_ended && co_await gone_by(deadline);
    if (!gone && leader.group_runs()) {
        leader.signal_group(SIGKILL);
        // SIGKILL is not refused, but the processes need a moment to go.
        co_await gone_by(clock::now() + std::chrono::seconds(2));
    }
    if (!leader_ended) {
        leader.signal(SIGKILL);  // in case it left the group
        co_await leader.ended_within(std::chrono::seconds(2));
    }
}

}  // namespace quorvik
