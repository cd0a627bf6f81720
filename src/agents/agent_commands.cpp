// The user's own agent processes: thin commands over the process registry.
#include "agents/agent_commands.hpp"

#include "agents/mcp_bridge.hpp"
#include "agents/pelmo.hpp"
#include "process_manager/process_registry.hpp"

namespace quorvik::agents {

namespace {

using boost::asio::awaitable;

// Every status other than Running is reported as "stopped".
const char* agent_status_text(AgentStatus status) {
    return status == AgentStatus::Running ? "running" : "stopped";
}

// Each command awaits the registry lock first and keeps the guard until co_return, so work on the
// registry by different page commands never interleaves, even across the awaits inside
// process_start and process_stop.
awaitable<CommandOutcome> list_agents(ipc::Turn<Processes> processes) {
    auto guard = co_await processes.lock();
    ordered_json list = ordered_json::array();
    // One object per registry entry, in the order the registry gives them; with no entries the
    // page gets an empty array.
    for (const auto& item : processes.value.registry_list_entries()) {
        ordered_json info;
        info["name"] = item.name;
        info["status"] = agent_status_text(item.status);
        info["pid"] = item.pid;
        list.push_back(std::move(info));
    }
    co_return CommandOutcome::value(list);
}

awaitable<CommandOutcome> launch_agent(ipc::Turn<Processes> processes, std::string name,
                                       std::string command, std::vector<std::string> args) {
    auto guard = co_await processes.lock();
    auto started = co_await processes.value.process_start(std::move(name), std::move(command),
                                                          std::move(args), std::nullopt);
    // A failed start is passed to the page as the registry's own error; a successful one goes back
    // as the JSON form of what process_start returned.
    if (!started) co_return CommandOutcome::error(std::move(started).error());
    co_return CommandOutcome::value(json(*started));
}

awaitable<CommandOutcome> stop_agent(ipc::Turn<Processes> processes, std::string name) {
    auto guard = co_await processes.lock();
    // The result of process_stop is not looked at, so the page always gets null once the stop has
    // been awaited.
    co_await processes.value.process_stop(std::move(name));
    co_return CommandOutcome::null();
}

awaitable<CommandOutcome> get_agent_logs(ipc::Turn<Processes> processes, std::string name,
                                         std::optional<std::uint64_t> lines) {
    auto guard = co_await processes.lock();
    // When the page sends no "lines", the last 100 lines are asked for.
    auto logs = processes.value.process_logs(name, lines.value_or(100));
    if (!logs) co_return CommandOutcome::error(std::move(logs).error());
    co_return CommandOutcome::value(json(std::move(*logs)));
}

}  // namespace

void add_agent_process_commands(ipc::Router& router) {
    using namespace ipc;
    // Each registration gives the command name, its handler and one argument source per handler
    // parameter, in parameter order: service<Processes>() supplies the registry turn, and the
    // others read named fields of the command's args.
    router.add("stop_agent", stop_agent, service<Processes>(), text("name"));
    router.add("list_agents", list_agents, service<Processes>());
    router.add("launch_agent", launch_agent, service<Processes>(), text("name"), text("command"),
               text_list("args"));
    router.add("get_agent_logs", get_agent_logs, service<Processes>(), text("name"),
               opt_u64("lines"));
}

void add_commands(ipc::Router& router) {
    // Registers every family of agent commands on the one router.
    add_agent_process_commands(router);
    add_mcp_bridge_commands(router);
    add_openclaw_setup_commands(router);
    add_openclaw_gateway_commands(router);
    add_pelmo_install_commands(router);
    add_pelmo_runtime_commands(router);
}

}  // namespace quorvik::agents
