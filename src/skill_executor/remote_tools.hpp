#pragma once
// The tools that reach beyond this computer: send_file (upload to the
// platform server) and call_mcp_tool (through the local MCP bridge).

#include "skill_executor/skill_executor.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace quorvik {

inline constexpr std::uint64_t SEND_FILE_MAX_BYTES = 5 * 1024 * 1024;

boost::asio::awaitable<ToolResult> send_file(const UploadSlot& slot, json args);
boost::asio::awaitable<ToolResult> call_mcp_tool(const agents::McpBridge& bridge, json args);

}  // namespace quorvik
