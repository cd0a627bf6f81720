#pragma once
// The desktop tools: what the platform server may run on the user's computer.

#include "support/expected.hpp"
#include "support/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace quorvik {

namespace agents {
class McpBridge;
}
class UploadSlot;

// A tool's JSON result, or its error text.
using ToolResult = Expected<json>;

// The services that the tools reach: the MCP bridge (call_mcp_tool) and the
// upload server's slot (send_file).
struct ToolServices {
    std::shared_ptr<agents::McpBridge> bridge;
    std::shared_ptr<UploadSlot> upload;
};

// Runs the named tool with its arguments; completes when the tool has finished
// or its own time-out passed. Never throws.
boost::asio::awaitable<ToolResult> skill_executor_execute(const ToolServices& services,
                                                          std::string function, json args);

}  // namespace quorvik
