#pragma once
// Shared pieces of the desktop-tool tests: calling the dispatcher as the
// connection's task does, with the services the tools reach.

#include "agents/mcp_bridge.hpp"
#include "skill_executor/skill_executor.hpp"
#include "skill_executor/upload_server_info.hpp"
#include "support/test_support.hpp"

#include <string>

namespace quorvik::test {

// The services of the tools in this test process: the bridge's port and the
// upload slot, as a connect would fill them.
inline const ToolServices& tool_services() {
    static const ToolServices services{std::make_shared<agents::McpBridge>(),
                                       std::make_shared<UploadSlot>()};
    return services;
}
inline agents::McpBridge& bridge() {
    return *tool_services().bridge;
}
inline UploadSlot& upload_slot() {
    return *tool_services().upload;
}

// Runs the tool on the runtime and waits for its answer.
inline ToolResult call_tool(std::string function, json args) {
    try {
        return run(skill_executor_execute(tool_services(), std::move(function), std::move(args)));
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        return unexpected("<no answer>");
    }
}

inline json ok(const ToolResult& r) {
    if (!r) {
        ADD_FAILURE() << "tool failed: " << r.error();
        return nullptr;
    }
    return *r;
}

inline std::string err(const ToolResult& r) {
    if (r) {
        ADD_FAILURE() << "expected an error, got " << r->dump();
        return {};
    }
    return r.error();
}

}  // namespace quorvik::test
