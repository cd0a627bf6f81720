// The user's own agent processes: thin commands over the process registry.
#include "agents/agent_commands.hpp"

#include "support/runtime.hpp"

namespace quorvik::agents {

namespace {

const char* agent_status_text(AgentStatus status) {
    return status == AgentStatus::Running ? "running" : "stopped";
}

}  // namespace

awaitable<CommandOutcome> list_agents(AppState& state) {
    auto processes = state.processes;
    auto guard = co_await processes->mutex.lock();
    ordered_json list = ordered_json::array();
    for (const auto& item : processes->value.registry_list_entries()) {
        ordered_json info;
        info["name"] = item.name;
        info["status"] = agent_status_text(item.status);
        info["pid"] = item.pid;
        list.push_back(std::move(info));
    }
    co_return CommandOutcome::value(list);
}

awaitable<CommandOutcome> launch_agent(AppState& state, std::string name, std::string command,
                                       std::vector<std::string> args) {
    auto processes = state.processes;
    auto guard = co_await processes->mutex.lock();
    ProcessRegistry& registry = processes->value;
    // Starting may first stop an earlier process of that name, which can take
    // its grace period: keep the worker threads free meanwhile.
    auto started = co_await run_blocking(
        [&] { return registry.process_start(name, command, args, std::nullopt); });
    if (auto* error = std::get_if<std::string>(&started))
        co_return CommandOutcome::error(std::move(*error));
    co_return CommandOutcome::value(json(std::get<std::uint32_t>(started)));
}

awaitable<CommandOutcome> stop_agent(AppState& state, std::string name) {
    auto processes = state.processes;
    auto guard = co_await processes->mutex.lock();
    ProcessRegistry& registry = processes->value;
    co_await run_blocking([&] { registry.process_stop(name); });
    co_return CommandOutcome::null();
}

awaitable<CommandOutcome> get_agent_logs(AppState& state, std::string name,
                                         std::optional<std::uint64_t> lines) {
    auto processes = state.processes;
    auto guard = co_await processes->mutex.lock();
    auto logs = processes->value.process_logs(name, lines.value_or(100));
    if (auto* error = std::get_if<std::string>(&logs))
        co_return CommandOutcome::error(std::move(*error));
    co_return CommandOutcome::value(json(std::get<std::vector<std::string>>(logs)));
}

}  // namespace quorvik::agents
