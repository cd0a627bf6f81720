#pragma once
// Registry of named child processes (agents the user starts, the MCP bridge,
// local agent runtimes) with the captured output of each.
//
// The registry is a service behind its own lock (Processes); every operation
// expects the caller to hold it. Nothing here blocks a thread: each child's
// two output streams are read on the runtime's io_context, its exit is awaited
// there too (and the child reaped), and a stop is an awaitable that completes
// once the child's whole process group is gone. The entry of a child that has
// ended holds no descriptor: its pid and exit code stay as values.

#include "platform/process.hpp"
#include "support/expected.hpp"
#include "support/locked.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvik {

inline constexpr std::size_t LOG_MAX_LINES = 1000;
// A child's output line is kept up to this many bytes; the rest of the line is
// dropped and the kept part ends in kLineCutMarker.
inline constexpr std::size_t LINE_MAX_BYTES = 64 * 1024;
inline constexpr std::string_view kLineCutMarker = " [line cut: longer than 65536 bytes]";
// The log holds at most this many bytes of lines as well: the oldest go first.
inline constexpr std::size_t LOG_MAX_BYTES = 4 * 1024 * 1024;

// How long a stopped process group gets to end after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{3000};

enum class AgentStatus : std::uint8_t { Running = 0, Stopped = 1 };

// The last LOG_MAX_LINES lines of a child's output (at most LOG_MAX_BYTES in
// all), each behind its stream tag. Shared between the registry entry and the
// child's two readers.
class ProcessLog {
  public:
    void append(std::string_view tag, std::string_view line);
    // The last `n` lines, oldest first.
    std::vector<std::string> tail(std::uint64_t n) const;

  private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
};

struct ProcessStatus {
    std::optional<std::int32_t> exit_code;
    bool running = false;
    std::vector<std::string> logs;
};

struct RegistryListItem {
    std::string name;
    AgentStatus status = AgentStatus::Running;
    std::uint32_t pid = 0;
};

using EnvMap = std::map<std::string, std::string>;

// The arguments of /bin/sh for a registry command: without `args`, "-c" and
// the command line exactly as given; with them, "-c" and `command "$@"`, each
// argument reaching the program as one word that the shell never parses.
std::vector<std::string> shell_command_line(const std::string& command,
                                            const std::vector<std::string>& args);

// What a caller may hook into a child's life. Each runs on the runtime.
struct ProcessHooks {
    // Every captured line as it is logged, with its stream tag.
    std::function<void(std::string_view tagged_line)> on_line;
    // When the child has ended, with its exit code.
    std::function<void(int exit_code)> on_exit;
    // Before a stop signals the entry's processes.
    std::function<void()> on_stop;
};

class ProcessRegistry {
  public:
    ProcessRegistry() = default;
    ProcessRegistry(const ProcessRegistry&) = delete;
    ProcessRegistry& operator=(const ProcessRegistry&) = delete;
    // Children are left running when the registry goes (at program exit).
    ~ProcessRegistry();

    // Runs `command` as a command line of the system's shell (see
    // shell_command_line for how `args` join it), in a process group of its
    // own, stdout and stderr captured. An entry of the same name is stopped
    // first. `handover` is what the shell finds on descriptor 3 (see
    // SpawnRequest::handover); a command that begins with "exec" then leaves
    // no shell holding it. Returns the child's pid or an error text.
    boost::asio::awaitable<Expected<std::uint32_t>> process_start(
        std::string name, std::string command, std::vector<std::string> args,
        std::optional<EnvMap> env, ProcessHooks hooks = {},
        std::optional<std::string> handover = std::nullopt);

    // Removes the entry and stops its whole process group (SIGTERM, then
    // SIGKILL after kStopGrace); does nothing for an unknown name.
    boost::asio::awaitable<void> process_stop(std::string name);

    bool process_is_running(const std::string& name);
    ProcessStatus process_status(const std::string& name);
    // The last `n` lines, or the error "Agent '{name}' not found".
    Expected<std::vector<std::string>> process_logs(const std::string& name, std::uint64_t n) const;
    std::vector<RegistryListItem> registry_list_entries() const;

    struct Child;  // shared with the child's readers and its exit watcher

  private:
    struct ManagedProcess {
        std::shared_ptr<Child> child;
        std::shared_ptr<ProcessLog> logs;
        AgentStatus status = AgentStatus::Running;
        std::function<void()> on_stop;
    };

    std::unordered_map<std::string, ManagedProcess> entries_;
};

// The registry as a service: commands lock it for their whole work.
using Processes = Locked<ProcessRegistry>;

}  // namespace quorvik
