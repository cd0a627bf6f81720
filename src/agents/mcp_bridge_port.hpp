#pragma once

#include <atomic>
#include <cstdint>

namespace quorvik {

// Port of the running local MCP bridge on 127.0.0.1; 0 while none runs. Read
// afresh, without a lock, by every user.
inline std::atomic<std::uint16_t> MCP_BRIDGE_PORT{0};

}  // namespace quorvik
