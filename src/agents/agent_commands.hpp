#pragma once
// The page commands of the local agent runtimes, registered next to their
// handlers: the user's agent processes, the MCP bridge, and the OpenClaw and
// pelmo runtimes. Those that need the process registry lock it (Processes)
// for their whole work.

#include "ipc/router.hpp"

namespace quorvik::agents {

void add_commands(ipc::Router& router);

// Parts of add_commands, one per family.
void add_agent_process_commands(ipc::Router& router);
void add_openclaw_setup_commands(ipc::Router& router);
void add_openclaw_gateway_commands(ipc::Router& router);

}  // namespace quorvik::agents
