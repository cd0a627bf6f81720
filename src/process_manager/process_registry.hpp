#pragma once
// Registry of named child processes (agents the user starts, the MCP bridge,
// local agent runtimes) with the captured output of each.
//
// Every operation is synchronous and expects the caller to hold the registry's
// lock (AppState.processes). process_start and process_stop may block for a
// few seconds; run them on the blocking pool.

#include "platform/process.hpp"

#include <sys/types.h>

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
#include <unordered_map>
#include <variant>
#include <vector>

namespace quorvik {

inline constexpr std::size_t LOG_MAX_LINES = 1000;

// How long a stopped process group gets to end after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{3000};

enum class AgentStatus : std::uint8_t { Running = 0, Stopped = 1 };

// The last LOG_MAX_LINES lines of a child's output, each behind its stream tag.
// Shared between the registry entry and the child's two reader threads.
class ProcessLog {
  public:
    void append(const char* tag, std::string_view line);
    // The last `n` lines, oldest first.
    std::vector<std::string> tail(std::uint64_t n) const;

  private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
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

class ProcessRegistry {
  public:
    ProcessRegistry() = default;
    ProcessRegistry(const ProcessRegistry&) = delete;
    ProcessRegistry& operator=(const ProcessRegistry&) = delete;

    // Runs `command` as a command line of the system's shell with each of
    // `args` appended as one further argument (never re-parsed), in a process
    // group of its own, stdout and stderr captured. An entry of the same name
    // is stopped first. `on_stop` runs before the entry's processes are
    // signalled by a later stop. Returns the child's pid or an error text.
    std::variant<std::uint32_t, std::string> process_start(const std::string& name,
                                                           const std::string& command,
                                                           const std::vector<std::string>& args,
                                                           const std::optional<EnvMap>& env,
                                                           std::function<void()> on_stop = {});

    // Children are left running when the registry goes (at program exit).

    // Removes the entry and stops its whole process group (SIGTERM, then
    // SIGKILL after kStopGrace); does nothing for an unknown name.
    void process_stop(const std::string& name);

    bool process_is_running(const std::string& name);
    ProcessStatus process_status(const std::string& name);
    // The last `n` lines, or the error "Agent '{name}' not found".
    std::variant<std::vector<std::string>, std::string> process_logs(const std::string& name,
                                                                     std::uint64_t n) const;
    std::vector<RegistryListItem> registry_list_entries() const;

    // A new descriptor that becomes readable when the entry's child ends (the
    // caller closes it); -1 for an unknown name.
    int process_exit_fd(const std::string& name) const;

  private:
    struct ManagedProcess {
        pid_t pid = -1;
        int pidfd = -1;
        std::optional<int> exit_code;  // once reaped
        std::shared_ptr<ProcessLog> logs;
        AgentStatus status = AgentStatus::Running;
        std::function<void()> on_stop;

        ManagedProcess() = default;
        ManagedProcess(ManagedProcess&& other) noexcept;
        ManagedProcess& operator=(ManagedProcess&&) = delete;
        ~ManagedProcess();

        // Whether the child has ended, without waiting.
        ExitQuery query_exit();
    };

    std::unordered_map<std::string, ManagedProcess> entries_;
};

}  // namespace quorvik
