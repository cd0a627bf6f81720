#pragma once
// The read loop and the tasks it starts. None of them touches AppState or the
// client: they hold the connection's writer.

#include "ipc/invocation.hpp"
#include "skill_executor/skill_executor.hpp"
#include "support/json.hpp"
#include "ws_client/pending_connect.hpp"
#include "ws_client/ws_client.hpp"
#include "ws_client/ws_connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace quorvik {

boost::asio::awaitable<void> ws_read_loop(WsWriter connection, std::shared_ptr<Channel> events,
                                          std::shared_ptr<PendingConnect> pending,
                                          std::shared_ptr<ReadLoopControl> control,
                                          ToolServices services);

boost::asio::awaitable<void> ws_run_desktop_command(ToolServices services, std::string command,
                                                    std::string command_id, json args,
                                                    WsWriter writer);

// Starts the sync of one server list: it waits behind the sync that runs, in
// the place of any older list still waiting.
void start_mcp_local_sync(json payload, WsWriter writer, ToolServices services);

// Entries of "mcp-config.json" from the server's list.
json mcp_servers_to_json(const json& servers);

// The name an MCP server gets locally: what follows the second hyphen, if any.
std::string mcp_entry_name(const json& server_name);

// "desktop.register" with the built-in groups and one group per MCP server.
boost::asio::awaitable<SendResult> send_desktop_register(WsWriter writer,
                                                         const std::vector<json>& tools);
json build_register_payload(const std::vector<json>& tools, const std::string& hostname);
std::vector<json> mcp_tools_to_tool_defs(const std::string& server, const std::vector<json>& tools);

}  // namespace quorvik
