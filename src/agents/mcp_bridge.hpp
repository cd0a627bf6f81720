#pragma once

#include "agents/mcp_bridge_port.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvik::agents {

// The port announced in the bridge's captured output: the first line of its
// standard output that reads "MCP_BRIDGE_PORT=<port>" with a 16-bit number.
std::optional<std::uint16_t> find_bridge_port(const std::vector<std::string>& lines);

}  // namespace quorvik::agents
