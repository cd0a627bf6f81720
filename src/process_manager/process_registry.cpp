#include "process_manager/process_registry.hpp"

#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace quorvik {

namespace {

constexpr const char* kStdoutTag = "[stdout] ";
constexpr const char* kStderrTag = "[stderr] ";

// `line` without its "\n"; a "\r" before that "\n" goes too.
void add_line(ProcessLog& log, const char* tag, std::string_view line, bool ended) {
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that is not valid UTF-8 is dropped: the log holds text only.
    if (!is_valid_utf8(line)) return;
    log.append(tag, line);
}

// Reads one output stream of a child to its end, line by line.
void read_lines(int fd, std::shared_ptr<ProcessLog> log, const char* tag) {
    char buffer[8192];
    std::string pending;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = chunk.find('\n', start)) != std::string_view::npos;
             start = nl + 1) {
            std::string_view piece = chunk.substr(start, nl - start);
            if (pending.empty()) {
                add_line(*log, tag, piece, true);
            } else {
                pending.append(piece);
                add_line(*log, tag, pending, true);
                pending.clear();
            }
        }
        pending.append(chunk.substr(start));
    }
    if (!pending.empty()) add_line(*log, tag, pending, false);
    ::close(fd);
}

void start_reader(int fd, const std::shared_ptr<ProcessLog>& log, const char* tag) {
    try {
        std::thread(read_lines, fd, log, tag).detach();
    } catch (const std::system_error& e) {
        // Without a reader the child would block on a full pipe; closing our
        // end makes its writes fail instead.
        log_line(std::string("[ProcessRegistry] cannot start an output reader: ") + e.what());
        ::close(fd);
    }
}

}  // namespace

void ProcessLog::append(const char* tag, std::string_view line) {
    std::string entry;
    entry.reserve(std::char_traits<char>::length(tag) + line.size());
    entry.append(tag).append(line);
    std::lock_guard lock(mutex_);
    if (lines_.size() >= LOG_MAX_LINES) lines_.pop_front();
    lines_.push_back(std::move(entry));
}

std::vector<std::string> ProcessLog::tail(std::uint64_t n) const {
    std::lock_guard lock(mutex_);
    std::size_t start = n >= lines_.size() ? 0 : lines_.size() - static_cast<std::size_t>(n);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(start), lines_.end()};
}

ProcessRegistry::ManagedProcess::ManagedProcess(ManagedProcess&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      pidfd(std::exchange(other.pidfd, -1)),
      exit_code(other.exit_code),
      logs(std::move(other.logs)),
      status(other.status),
      on_stop(std::move(other.on_stop)) {}

ProcessRegistry::ManagedProcess::~ManagedProcess() {
    if (pidfd >= 0) ::close(pidfd);
}

std::variant<std::uint32_t, std::string> ProcessRegistry::process_start(
    const std::string& name, const std::string& command, const std::vector<std::string>& args,
    const std::optional<EnvMap>& env, std::function<void()> on_stop) {
    process_stop(name);

    // The command text is a command line of the shell, as the user typed it;
    // the arguments follow it as positional parameters, so none of them is
    // ever parsed by the shell.
    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", command + " \"$@\"", "sh"};
    request.args.insert(request.args.end(), args.begin(), args.end());
    if (env) request.env_set.assign(env->begin(), env->end());
    request.capture_output = true;
    request.new_process_group = true;

    auto spawned = spawn_process(request);
    if (auto* error = std::get_if<std::string>(&spawned)) return std::move(*error);
    auto& child = std::get<ChildProcess>(spawned);

    ManagedProcess entry;
    entry.pid = child.pid;
    entry.pidfd = child.pidfd;
    entry.logs = std::make_shared<ProcessLog>();
    entry.on_stop = std::move(on_stop);
    start_reader(child.out_fd, entry.logs, kStdoutTag);
    start_reader(child.err_fd, entry.logs, kStderrTag);
    auto pid = static_cast<std::uint32_t>(child.pid);
    entries_.emplace(name, std::move(entry));
    return pid;
}

void ProcessRegistry::process_stop(const std::string& name) {
    auto node = entries_.extract(name);
    if (node.empty()) return;
    ManagedProcess& entry = node.mapped();
    if (entry.on_stop) entry.on_stop();
    // Also when the leader was reaped already: what it started may still run.
    stop_process_group(entry.pid, entry.pidfd, kStopGrace);
}

ExitQuery ProcessRegistry::ManagedProcess::query_exit() {
    if (exit_code) return {ExitQuery::State::Exited, *exit_code};
    ExitQuery q = try_reap(pid);
    if (q.state == ExitQuery::State::Exited) {
        // Reaped now: the code is kept, as nobody can ask the system again.
        exit_code = q.exit_code;
        status = AgentStatus::Stopped;
    }
    return q;
}

bool ProcessRegistry::process_is_running(const std::string& name) {
    auto it = entries_.find(name);
    return it != entries_.end() && it->second.query_exit().state == ExitQuery::State::Running;
}

ProcessStatus ProcessRegistry::process_status(const std::string& name) {
    ProcessStatus result;
    auto it = entries_.find(name);
    if (it == entries_.end()) return result;
    result.logs = it->second.logs->tail(50);
    ExitQuery q = it->second.query_exit();
    if (q.state == ExitQuery::State::Running) {
        result.running = true;
        return result;
    }
    if (q.state == ExitQuery::State::Exited) result.exit_code = q.exit_code;
    entries_.erase(it);
    return result;
}

std::variant<std::vector<std::string>, std::string> ProcessRegistry::process_logs(
    const std::string& name, std::uint64_t n) const {
    auto it = entries_.find(name);
    if (it == entries_.end()) return "Agent '" + name + "' not found";
    return it->second.logs->tail(n);
}

std::vector<RegistryListItem> ProcessRegistry::registry_list_entries() const {
    std::vector<RegistryListItem> items;
    items.reserve(entries_.size());
    for (const auto& [name, entry] : entries_)
        items.push_back({name, entry.status, static_cast<std::uint32_t>(entry.pid)});
    return items;
}

int ProcessRegistry::process_exit_fd(const std::string& name) const {
    auto it = entries_.find(name);
    if (it == entries_.end() || it->second.pidfd < 0) return -1;
    return ::fcntl(it->second.pidfd, F_DUPFD_CLOEXEC, 0);
}

}  // namespace quorvik
