#include "process_manager/process_registry.hpp"

#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvik {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStdoutTag = "[stdout] ";
constexpr std::string_view kStderrTag = "[stderr] ";

}  // namespace

// What the child's readers and its exit watcher share with the entry.
struct ProcessRegistry::Child {
    ProcessHandle handle;
    std::shared_ptr<ProcessLog> logs;
    std::function<void(std::string_view)> on_line;
    std::function<void(int)> on_exit;
    mutable std::mutex mutex;
    std::optional<int> exit_code;  // once the watcher has reaped the child

    std::optional<int> ended() const {
        std::lock_guard lock(mutex);
        return exit_code;
    }

    // `line` without its "\n"; a "\r" before that "\n" goes too.
    void add_line(std::string_view tag, std::string_view line, bool ended) {
        if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A line that is not valid UTF-8 is dropped: the log holds text only.
        if (!is_valid_utf8(line)) return;
        logs->append(tag, line);
        if (on_line) {
            std::string tagged;
            tagged.reserve(tag.size() + line.size());
            tagged.append(tag).append(line);
            on_line(tagged);
        }
    }
};

namespace {

// Reads one output stream of a child to its end, line by line.
asio::awaitable<void> read_lines(std::shared_ptr<ProcessRegistry::Child> child,
                                 asio::readable_pipe pipe, std::string_view tag);

}  // namespace

std::vector<std::string> shell_command_line(const std::string& command,
                                            const std::vector<std::string>& args) {
    // Alone, the command line runs exactly as it was typed: a loop that ends
    // in "done", an "if" that ends in "fi" or a trailing "# comment" included.
    if (args.empty()) return {"-c", command};
    // The arguments follow it as positional parameters, so none of them is
    // ever parsed by the shell; the command is then a program and its words.
    std::vector<std::string> out{"-c", command + " \"$@\"", "sh"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

void ProcessLog::append(std::string_view tag, std::string_view line) {
    std::string entry;
    entry.reserve(tag.size() + line.size());
    entry.append(tag).append(line);
    std::lock_guard lock(mutex_);
    bytes_ += entry.size();
    lines_.push_back(std::move(entry));
    while (lines_.size() > LOG_MAX_LINES || (bytes_ > LOG_MAX_BYTES && lines_.size() > 1)) {
        bytes_ -= lines_.front().size();
        lines_.pop_front();
    }
}

std::vector<std::string> ProcessLog::tail(std::uint64_t n) const {
    std::lock_guard lock(mutex_);
    std::size_t start = n >= lines_.size() ? 0 : lines_.size() - static_cast<std::size_t>(n);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(start), lines_.end()};
}

ProcessRegistry::~ProcessRegistry() = default;

asio::awaitable<Expected<std::uint32_t>> ProcessRegistry::process_start(
    std::string name, std::string command, std::vector<std::string> args, std::optional<EnvMap> env,
    ProcessHooks hooks, std::optional<std::string> handover) {
    co_await process_stop(name);

    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = shell_command_line(command, args);
    if (env) request.env_set.assign(env->begin(), env->end());
    request.capture_output = true;
    request.new_process_group = true;
    request.handover = std::move(handover);

    auto executor = runtime().executor();
    auto spawned = spawn_process(executor, request);
    if (!spawned) co_return unexpected(std::move(spawned).error());

    auto child = std::make_shared<Child>(std::move(spawned->handle));
    child->logs = std::make_shared<ProcessLog>();
    child->on_line = std::move(hooks.on_line);
    child->on_exit = std::move(hooks.on_exit);
    std::uint32_t pid = child->handle.id();
    asio::co_spawn(executor, read_lines(child, std::move(*spawned->out), kStdoutTag),
                   asio::detached);
    asio::co_spawn(executor, read_lines(child, std::move(*spawned->err), kStderrTag),
                   asio::detached);
    auto watch = [](std::shared_ptr<Child> c) -> asio::awaitable<void> {
        int code = co_await c->handle.wait();
        {
            std::lock_guard lock(c->mutex);
            c->exit_code = code;
        }
        if (c->on_exit) c->on_exit(code);
    };
    asio::co_spawn(executor, watch(child), asio::detached);

    ManagedProcess entry{child, child->logs, AgentStatus::Running, std::move(hooks.on_stop)};
    entries_.insert_or_assign(std::move(name), std::move(entry));
    co_return pid;
}

asio::awaitable<void> ProcessRegistry::process_stop(std::string name) {
    auto node = entries_.extract(name);
    if (node.empty()) co_return;
    ManagedProcess& entry = node.mapped();
    if (entry.on_stop) entry.on_stop();
    // Also when the leader has ended already: what it started may still run.
    co_await stop_process_group(entry.child->handle, kStopGrace);
}

bool ProcessRegistry::process_is_running(const std::string& name) {
    auto it = entries_.find(name);
    if (it == entries_.end()) return false;
    if (!it->second.child->ended()) return true;
    it->second.status = AgentStatus::Stopped;
    return false;
}

ProcessStatus ProcessRegistry::process_status(const std::string& name) {
    ProcessStatus result;
    auto it = entries_.find(name);
    if (it == entries_.end()) return result;
    result.logs = it->second.logs->tail(50);
    auto code = it->second.child->ended();
    if (!code) {
        result.running = true;
        return result;
    }
    result.exit_code = *code;
    entries_.erase(it);
    return result;
}

Expected<std::vector<std::string>> ProcessRegistry::process_logs(const std::string& name,
                                                                 std::uint64_t n) const {
    auto it = entries_.find(name);
    if (it == entries_.end()) return unexpected("Agent '" + name + "' not found");
    return it->second.logs->tail(n);
}

std::vector<RegistryListItem> ProcessRegistry::registry_list_entries() const {
    std::vector<RegistryListItem> items;
    items.reserve(entries_.size());
    for (const auto& [name, entry] : entries_)
        items.push_back({name, entry.status, entry.child->handle.id()});
    return items;
}

namespace {

// Splits a child's output into lines. A line longer than LINE_MAX_BYTES is
// logged as soon as it reaches the cap, cut on a character boundary and
// marked, and the rest of it is dropped up to its end: memory stays bounded
// however long a line runs (a progress bar redrawn with "\r", a binary dump).
class LineSplitter {
  public:
    LineSplitter(ProcessRegistry::Child& child, std::string_view tag) : child_(child), tag_(tag) {}

    void feed(std::string_view chunk) {
        while (!chunk.empty()) {
            std::size_t nl = chunk.find('\n');
            std::string_view piece = chunk.substr(0, nl);
            chunk = nl == std::string_view::npos ? std::string_view() : chunk.substr(nl + 1);
            bool ends = nl != std::string_view::npos;
            if (!cutting_) take(piece, ends);
            if (ends) cutting_ = false;
        }
    }

    // The end of the stream: what is left counts as a last line.
    void finish() {
        if (!pending_.empty()) emit(pending_, false);
        pending_.clear();
    }

  private:
    void take(std::string_view piece, bool ends) {
        if (pending_.size() + piece.size() > LINE_MAX_BYTES) {
            pending_.append(piece.substr(0, LINE_MAX_BYTES + 1 - pending_.size()));
            std::string cut(utf8_prefix(pending_, LINE_MAX_BYTES));
            cut.append(kLineCutMarker);
            emit(cut, false);
            pending_.clear();
            cutting_ = !ends;
            return;
        }
        if (!ends) {
            pending_.append(piece);
        } else if (pending_.empty()) {
            emit(piece, true);
        } else {
            pending_.append(piece);
            emit(pending_, true);
            pending_.clear();
        }
    }

    void emit(std::string_view line, bool ended) { child_.add_line(tag_, line, ended); }

    ProcessRegistry::Child& child_;
    std::string_view tag_;
    std::string pending_;
    bool cutting_ = false;  // dropping the rest of a line that was cut
};

asio::awaitable<void> read_lines(std::shared_ptr<ProcessRegistry::Child> child,
                                 asio::readable_pipe pipe, std::string_view tag) {
    char buffer[8192];
    LineSplitter lines(*child, tag);
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
        lines.feed(std::string_view(buffer, n));
        if (ec) break;  // the end of the stream (or a read error: nothing more comes)
    }
    lines.finish();
}

}  // namespace

}  // namespace quorvik
