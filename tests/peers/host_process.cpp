/*
 * Starts the host binary named by QUORVIK_HOST with its three standard streams on pipes, and runs
 * one reader thread per output pipe that splits the bytes into lines. Standard output lines are
 * parsed as JSON and sorted into replies (matched later by id), channel messages (kept as raw
 * text) or, when unparsable, log lines; standard error lines all become log lines. The three
 * queues and the end flags share one mutex, and every change notifies one condition variable that
 * each wait method blocks on with a bound. Commands go the other way through send_raw on the stdin
 * pipe, and close_and_wait ends the host before the destructor joins the readers.
 */
#include "peers/host_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

// The runner's own environment, copied into the child below.
extern char** environ;

namespace quorvik::test {

// The runner's ASAN_OPTIONS are kept after the added option: with ASAN_OPTIONS=detect_leaks=0 set,
// the host gets "verify_asan_link_order=0:detect_leaks=0".
std::vector<std::pair<std::string, std::string>> preloading(const char* library) {
    std::string asan_options = "verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan_options += std::string(":") + given;
    return {{"LD_PRELOAD", library}, {"ASAN_OPTIONS", asan_options}};
}

HostProcess::HostProcess(std::vector<std::string> args,
                         std::vector<std::pair<std::string, std::string>> env, bool read_logs) {
    const char* host = std::getenv("QUORVIK_HOST");
    if (!host) throw std::runtime_error("QUORVIK_HOST is not set");
    int in[2], out[2], err[2];
    // With O_CLOEXEC the parent's ends are not inherited by the host; only the dup2 copies on 0, 1
    // and 2 survive the exec.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These actions run in the child before exec: the read end of `in` becomes its stdin, the
    // write ends of `out` and `err` its stdout and stderr.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // argv[0] is the host path itself, followed by the caller's arguments.
    std::vector<std::string> argv_s{host};
    for (auto& a : args) argv_s.push_back(a);
    std::vector<char*> argv;
    // The char pointers point into argv_s, which stays unchanged and alive until posix_spawn has
    // copied them.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    // An inherited entry is dropped when its name equals a key in `env`, matched as "key=" so that
    // LD_PRELOAD does not drop LD_PRELOAD_X; the overrides are then appended. With env
    // {LD_PRELOAD, x}, the inherited "LD_PRELOAD=..." goes and "LD_PRELOAD=x" is added.
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool overridden = false;
        for (auto& [k, v] : env)
            if (entry.substr(0, k.size() + 1) == k + "=") overridden = true;
        if (!overridden) env_s.emplace_back(entry);
    }
    for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The signals that the host sets itself start at their defaults, as from
    // a desktop: one that this test runner ignores would stay ignored across
    // exec and hide what the host does about it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    // The default set only takes effect in the child because of the POSIX_SPAWN_SETSIGDEF flag set
    // next.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawn(&pid_, host, &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    // The parent then closes the child's pipe ends: while it held a write end of stdout or stderr,
    // the readers would never see end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns an error number; nonzero means no child was started.
    if (rc != 0) throw std::runtime_error("cannot start quorvik-host");
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
    out_thread_ = std::thread([this] { read_stdout(); });
    if (read_logs) {
        err_thread_ = std::thread([this] { read_stderr(); });
    } else {
        ::close(std::exchange(stderr_fd_, -1));
        stderr_ended_ = true;
    }
}

// The host is reaped (or killed after 5 s) first, so the readers can reach end of file before they
// are joined.
HostProcess::~HostProcess() {
    close_and_wait(5s);
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    // The read ends are closed only after the readers are joined, so no reader is left reading a
    // closed descriptor.
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

namespace {
// Calls on_line for each newline-ended line without its '\n', and once more at end of file for a
// trailing partial line. Reads "a\nb" then "c\n" yield "a", then "bc". A read error other than
// EINTR ends the loop like end of file.
template <typename F>
void read_lines(int fd, F on_line) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t pos;
        while ((pos = buffer.find('\n')) != std::string::npos) {
            on_line(buffer.substr(0, pos));
            buffer.erase(0, pos + 1);
        }
    }
    if (!buffer.empty()) on_line(buffer);
}
}  // namespace

void HostProcess::read_stdout() {
    read_lines(stdout_fd_, [this](std::string line) {
        // A channel message may itself be as deep as the limit, and one level
        // more in the line: what lies deeper is not read here anyway.
        auto parsed = parse_json(line, JsonExcess::Null);
        std::lock_guard lk(mutex_);
        // Parsing happens before the lock is taken, which keeps the critical section short; an
        // unparsable line is kept as a log line instead of being lost.
        if (!parsed) {
            logs_.push_back("[test] unparsable host output: " + line);
        } else if (parsed->contains("channel")) {
            // {"channel":N,"message":<text>}: keep <text> byte for byte.
            auto start = line.find("\"message\":") + 10;
            channel_messages_.emplace_back((*parsed)["channel"].get<std::uint32_t>(),
                                           line.substr(start, line.size() - start - 1));
        } else {
            (*parsed)["_raw"] = line;
            replies_.push_back(std::move(*parsed));
        }
        cv_.notify_all();
    });
    // Set only after the last line has been queued, so close_and_wait sees every reply once the
    // flag is true.
    std::lock_guard lk(mutex_);
    stdout_ended_ = true;
    cv_.notify_all();
}

void HostProcess::read_stderr() {
    read_lines(stderr_fd_, [this](std::string line) {
        std::lock_guard lk(mutex_);
        logs_.push_back(std::move(line));
        cv_.notify_all();
    });
    std::lock_guard lk(mutex_);
    stderr_ended_ = true;
    cv_.notify_all();
}

void HostProcess::send_raw(std::string line) {
    // The host reads one message per line, so each message ends with a newline.
    line.push_back('\n');
    // A host that has died fails the test that writes to it (the throw below)
    // instead of ending the whole run by SIGPIPE: this thread holds the signal
    // back and takes it.
    sigset_t broken_pipe, old;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    // The mask is per thread; a write to a pipe with no reader then fails with EPIPE instead of
    // killing the process. A return of 0 is also taken as closed.
    pthread_sigmask(SIG_BLOCK, &broken_pipe, &old);
    std::size_t off = 0;
    bool closed = false;
    while (off < line.size() && !closed) {
        ssize_t n = ::write(stdin_fd_, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        closed = n <= 0;
        if (!closed) off += static_cast<std::size_t>(n);
    }
    if (closed) {
        timespec no_wait{};
        // A zero timeout takes the pending SIGPIPE at once, so restoring the mask next does not
        // deliver it.
        sigtimedwait(&broken_pipe, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (closed) throw std::runtime_error("host stdin closed");
}

int HostProcess::send(std::string_view cmd, const json& args, bool bytes) {
    int id;
    {
        std::lock_guard lk(mutex_);
        // Ids start at 1 and are handed out under the mutex, so concurrent senders never get the
        // same id.
        id = next_id_++;
    }
    json msg = {{"id", id}, {"cmd", cmd}, {"args", args}};
    if (bytes) msg["bytes"] = true;
    send_raw(dump_json(msg));
    return id;
}

std::optional<json> HostProcess::wait_reply(int id, std::chrono::milliseconds timeout) {
    return wait_reply(json(id), timeout);
}

// Each wake-up scans all queued replies, so replies can be awaited in any order; the match is
// removed, so each reply is returned at most once. A reply that is already queued is returned
// without waiting.
std::optional<json> HostProcess::wait_reply(const json& id, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mutex_);
    std::optional<json> found;
    cv_.wait_for(lk, timeout, [&] {
        for (auto it = replies_.begin(); it != replies_.end(); ++it) {
            if ((*it)["id"] == id) {
                found = std::move(*it);
                replies_.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

json HostProcess::call(std::string_view cmd, const json& args, std::chrono::milliseconds timeout) {
    int id = send(cmd, args);
    auto reply = wait_reply(id, timeout);
    // A time-out reply has no "ok", so ok_of on it throws with the reply in the message.
    if (!reply) return json{{"timeout", true}};
    return *reply;
}

std::optional<json> HostProcess::next_channel_message(std::uint32_t channel,
                                                      std::chrono::milliseconds timeout) {
    auto raw = next_channel_raw(channel, timeout);
    if (!raw) return std::nullopt;
    return parse_json(*raw);
}

std::optional<std::string> HostProcess::next_channel_raw(std::uint32_t channel,
                                                         std::chrono::milliseconds timeout) {
    std::unique_lock lk(mutex_);
    std::optional<std::string> found;
    // Takes the oldest queued message of this channel; messages of other channels stay queued.
    cv_.wait_for(lk, timeout, [&] {
        for (auto it = channel_messages_.begin(); it != channel_messages_.end(); ++it) {
            if (it->first == channel) {
                found = std::move(it->second);
                channel_messages_.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

// Counts without removing anything.
std::size_t HostProcess::pending_channel_messages(std::uint32_t channel) {
    std::lock_guard lk(mutex_);
    std::size_t n = 0;
    for (auto& m : channel_messages_)
        if (m.first == channel) ++n;
    return n;
}

std::vector<std::string> HostProcess::log_lines() {
    std::lock_guard lk(mutex_);
    // Returns a copy taken under the lock.
    return logs_;
}

std::optional<std::string> HostProcess::wait_for_log(std::string_view needle,
                                                     std::chrono::milliseconds timeout) {
    std::unique_lock lk(mutex_);
    std::optional<std::string> found;
    // Log lines are never removed, so the same needle finds the same earliest line again at once.
    cv_.wait_for(lk, timeout, [&] {
        for (auto& l : logs_) {
            if (l.find(needle) != std::string::npos) {
                found = l;
                return true;
            }
        }
        return false;
    });
    return found;
}

int HostProcess::close_and_wait(std::chrono::milliseconds timeout) {
    // A second call, such as the destructor's after a test's own call, returns the stored code
    // without touching the pid again.
    if (exited_) return exit_code_;
    // Closing stdin gives the host end of file on its input.
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Polls every 10 ms; past the deadline the host is killed and reaped with a blocking wait,
        // and that path returns without waiting for the readers.
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            exited_ = true;
            exit_code_ = -1;
            return exit_code_;
        }
        std::this_thread::sleep_for(10ms);
    }
    exited_ = true;
    // A host ended by a signal also gives -1, the same as one that had to be killed.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The readers take a moment to drain the pipes after the exit. A child
    // that kept the host's streams would hold them open: the bound keeps that
    // from hanging the test, whose own checks then tell what is missing.
    std::unique_lock lk(mutex_);
    cv_.wait_for(lk, 10s, [&] { return stdout_ended_ && stderr_ended_; });
    return exit_code_;
}

json ok_of(const json& reply) {
    if (!reply.contains("ok"))
        throw std::runtime_error("expected success, got " + dump_json(reply));
    return reply["ok"];
}

std::string err_of(const json& reply) {
    // A reply with no "err" gives "", including a time-out reply.
    if (!reply.contains("err")) return "";
    return reply["err"].get<std::string>();
}

}  // namespace quorvik::test
