#pragma once
// Page commands of the local agent runtimes. Those that need the process
// registry lock AppState.processes for their whole work.

#include "app/app_state.hpp"
#include "app/invocation.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvik::agents {

using boost::asio::awaitable;
using OptText = std::optional<std::string>;
using OptPort = std::optional<std::uint16_t>;

struct PelmoInstallArgs {
    std::string provider, api_key, model;
    OptPort port;
    OptText base_url;
};

struct OpenClawInstallArgs {
    std::string provider, api_key, model;
    OptPort port;
    OptText registry, base_url, user_id;
};

struct OpenClawConfigArgs {
    std::string provider, api_key, model;
    OptText base_url, user_id;
};

awaitable<CommandOutcome> stop_agent(AppState& state, std::string name);
awaitable<CommandOutcome> list_agents(AppState& state);
awaitable<CommandOutcome> launch_agent(AppState& state, std::string name, std::string command,
                                       std::vector<std::string> args);
awaitable<CommandOutcome> get_agent_logs(AppState& state, std::string name,
                                         std::optional<std::uint64_t> lines);
awaitable<CommandOutcome> start_mcp_bridge(AppState& state);
awaitable<CommandOutcome> stop_mcp_bridge(AppState& state);
awaitable<CommandOutcome> install_pelmo(PelmoInstallArgs args);
awaitable<CommandOutcome> install_openclaw(OpenClawInstallArgs args,
                                           std::shared_ptr<Channel> on_progress);
awaitable<CommandOutcome> upgrade_openclaw(OptText registry);
awaitable<CommandOutcome> update_local_openclaw_config(OpenClawConfigArgs args);
awaitable<CommandOutcome> check_local_openclaw_installed(std::string user_id);
awaitable<CommandOutcome> check_openclaw_prerequisites();
awaitable<CommandOutcome> start_local_openclaw(AppState& state, OptPort port, OptText user_id);
awaitable<CommandOutcome> stop_local_openclaw(AppState& state);
awaitable<CommandOutcome> get_local_openclaw_status(AppState& state, OptPort port);
awaitable<CommandOutcome> check_pelmo_prerequisites();
awaitable<CommandOutcome> install_python_for_pelmo();
awaitable<CommandOutcome> check_local_pelmo_installed();
awaitable<CommandOutcome> start_local_pelmo(AppState& state, OptPort port);
awaitable<CommandOutcome> stop_local_pelmo(AppState& state, OptPort port);
awaitable<CommandOutcome> get_local_pelmo_status(AppState& state, OptPort port);

}  // namespace quorvik::agents
