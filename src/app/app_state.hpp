#pragma once
// AppState: the program's services, created once by the setup hook and kept
// until exit. The router hands each command the one service it declares
// (ipc::service<T>()); the client and the process registry sit behind locks of
// their own, and no command locks both. No other mutable state is
// process-wide.

#include "agents/mcp_bridge.hpp"
#include "agents/openclaw_gateway.hpp"
#include "app/process_control.hpp"
#include "ipc/managed.hpp"
#include "process_manager/process_registry.hpp"
#include "skill_executor/upload_server_info.hpp"
#include "updater/updater.hpp"
#include "ws_client/ws_client.hpp"

#include <memory>

namespace quorvik {

struct AppState {
    // The local MCP bridge: its port, generation and the client of its routes.
    std::shared_ptr<agents::McpBridge> mcp_bridge = std::make_shared<agents::McpBridge>();
    // Where send_file uploads to, set by every successful connect.
    std::shared_ptr<UploadSlot> upload_slot = std::make_shared<UploadSlot>();
    // The connection's client, behind the client lock.
    std::shared_ptr<ClientService> client =
        std::make_shared<ClientService>(ToolServices{mcp_bridge, upload_slot});
    // The registry of agent processes, behind the processes lock.
    std::shared_ptr<Processes> processes = std::make_shared<Processes>();
    // The local OpenClaw gateway: the port its stop looks at.
    std::shared_ptr<agents::OpenClawGateway> openclaw_gateway =
        std::make_shared<agents::OpenClawGateway>();
    // The updater and the process plugin, from the application configuration;
    // the carrier that runs the program sets them (absent: their commands
    // answer with the state error).
    std::shared_ptr<updater::Updater> updater;
    std::shared_ptr<ProcessControl> process_control;
    // Room for the service still to come, managed the same way: the Python
    // agent.

    // Hands every service to the router's managed state.
    void manage(ipc::ManagedState& state) const {
        state.manage(mcp_bridge);
        state.manage(upload_slot);
        state.manage(client);
        state.manage(processes);
        state.manage(openclaw_gateway);
        if (updater) state.manage(updater);
        if (process_control) state.manage(process_control);
    }
};

}  // namespace quorvik
