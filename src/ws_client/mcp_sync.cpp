/*
 * Handles the server's mcp.local.sync frame. start_mcp_local_sync takes the servers array and
 * queues it on the bridge. Syncs run one at a time, and a newer list replaces one still waiting.
 * Each sync writes the entries to a private ~/.quorvik/mcp-config.json, asks a running MCP bridge
 * to reload, discovers its tools, and registers them with the server through
 * send_desktop_register. Failures end the sync and are only logged, exceptions included.
 */
#include "agents/mcp_bridge.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "support/async_mutex.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "ws_client/server_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quorvik {

namespace asio = boost::asio;
using asio::awaitable;

// Drops everything up to and including the second '-'. So "a-b-github" gives "github" and
// "x-y-z-w" gives "z-w". "a-b" has no second '-' and stays whole, "a-b-" gives "", and a
// non-string gives "".
std::string mcp_entry_name(const json& server_name) {
    if (!server_name.is_string()) return "";
    const auto& name = server_name.get_ref<const std::string&>();
    auto first = name.find('-');
    if (first == std::string::npos) return name;
    auto second = name.find('-', first + 1);
    if (second == std::string::npos) return name;
    return name.substr(second + 1);
}

// A server that is not an object yields an entry whose fields are all null and whose name is "".
json mcp_servers_to_json(const json& servers) {
    json entries = json::array();
    for (const auto& server : servers) {
        auto member = [&](const char* key) -> json {
            if (!server.is_object()) return nullptr;
            auto it = server.find(key);
            return it == server.end() ? json(nullptr) : *it;
        };
        json entry = json::object();
        entry["args"] = member("args");
        entry["command"] = member("command");
        entry["env"] = member("env");
        entry["name"] = mcp_entry_name(member("name"));
        entries.push_back(std::move(entry));
    }
    return entries;
}

namespace {

using StepResult = std::optional<std::string>;  // error text ends the task

// Every step runs in order, and a returned text stops the rest. A missing home directory or a
// failed write ends the sync before the bridge is touched.
awaitable<StepResult> run_sync(json servers, WsWriter writer, agents::McpBridge& bridge) {
    log_line("[WsClient] mcp.local.sync: " + std::to_string(servers.size()) + " server(s)");

    auto home = home_dir();
    if (!home) co_return std::string("Cannot find home directory");
    json entries = mcp_servers_to_json(servers);
    std::string dir = *home + "/.quorvik";
    std::string path = dir + "/mcp-config.json";
    // Server entries carry keys in "env": the file is private to the user.
    auto write = [&]() -> StepResult {
        if (auto made = create_private_folder(dir); !made)
            return "Failed to create config dir: " + made.error();
        if (auto written = write_private_file(dir, "mcp-config.json", dump_json_pretty(entries));
            !written)
            return "Failed to write mcp-config.json: " + written.error();
        return std::nullopt;
    };
    // The folder and file work runs on the blocking pool, keeping it off the executor that reads
    // frames.
    auto written = co_await run_blocking(std::move(write));
    if (written) co_return written;
    log_line("[WsClient] Wrote " + std::to_string(entries.size()) + " server(s) to " + path);

    // An empty list registers no tools with the server and never touches the bridge.
    if (entries.empty()) {
        auto sent = co_await send_desktop_register(writer, {});
        if (!sent) co_return std::move(sent).error();
        co_return std::nullopt;
    }

    agents::BridgeEndpoint endpoint = bridge.endpoint();
    // Port 0 means the bridge is not running. The sync ends without error, leaving the written
    // file for the bridge to pick up.
    if (endpoint.port == 0) {
        log_line("[WsClient] MCP bridge not running, tools will be registered after bridge starts");
        co_return std::nullopt;
    }
    auto reloaded = co_await agents::McpBridge::reload(endpoint);
    // A reload that could not be sent is only logged; any other outcome is logged with its status.
    // In every case tool discovery still follows.
    if (!reloaded && reloaded.error().stage == HttpError::Stage::Send) {
        log_line("[WsClient] MCP bridge reload failed: " + reloaded.error().message);
    } else {
        // The status comes from the response, or from the error when the request failed after
        // sending.
        long status = reloaded ? reloaded->status : reloaded.error().status;
        if (status >= 200 && status <= 299) {
            log_line("[WsClient] MCP bridge reloaded successfully");
        } else {
            log_line("[WsClient] MCP bridge reload returned status " + status_with_reason(status));
        }
    }

    // The bridge has 10 seconds to list its tools. An error or a non-JSON answer ends the sync
    // quietly, with no registration and no sync error.
    auto tools = co_await agents::McpBridge::tools(std::move(endpoint), std::chrono::seconds(10));
    if (tools.error) {
        log_line("[WsClient] Failed to discover tools: " + *tools.error);
        co_return std::nullopt;
    }
    if (tools.not_json) co_return std::nullopt;
    log_line("[WsClient] Discovered " + std::to_string(tools.tools.size()) +
             " MCP tools after reload");
    // Only a failed registration is reported as a sync error here.
    auto sent = co_await send_desktop_register(writer, tools.tools);
    if (!sent) co_return std::move(sent).error();
    co_return std::nullopt;
}

void log_sync_error(const std::string& error) {
    log_line("[WsClient] mcp.local.sync error: " + error);
}

}  // namespace

// `turn` holds this sync's place until it ends.
awaitable<void> ws_handle_mcp_local_sync(json servers, WsWriter writer,
                                         std::shared_ptr<agents::McpBridge> bridge,
                                         [[maybe_unused]] AsyncMutex::Guard turn,
                                         std::size_t superseded) {
    // superseded counts the lists replaced while this one waited, so it is logged once and not per
    // list.
    if (superseded > 0)
        log_line("[WsClient] mcp.local.sync: " + std::to_string(superseded) +
                 " older server list(s) superseded by a newer one");
    StepResult error;
    // A thrown exception becomes error text, so a failing step only logs and never escapes the
    // detached coroutine.
    try {
        error = co_await run_sync(std::move(servers), std::move(writer), *bridge);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) log_sync_error(*error);
}

// A payload that is not an object, or that has no servers array, is logged and nothing is queued.
void start_mcp_local_sync(json payload, WsWriter writer, ToolServices services) {
    json servers;
    if (payload.is_object()) {
        auto it = payload.find("servers");
        if (it != payload.end() && it->is_array()) servers = std::move(*it);
    }
    // A frame without a list supersedes none.
    if (!servers.is_array()) {
        log_sync_error("Missing servers array");
        return;
    }
    // Lists wait for their turn in the order they arrived, and a newer one
    // takes the place of the one waiting: a sync that hangs on the bridge
    // holds back one list, not every one sent meanwhile.
    auto bridge = services.bridge;
    // bridge is captured so it outlives the queue call. The turn guard moves into the coroutine,
    // which holds the place until it ends. The coroutine is detached, so results appear only in
    // the log.
    bridge->queue_sync([servers = std::move(servers), writer = std::move(writer), bridge](
                           AsyncMutex::Guard turn, std::size_t superseded) mutable {
        asio::co_spawn(runtime().executor(),
                       ws_handle_mcp_local_sync(std::move(servers), std::move(writer),
                                                std::move(bridge), std::move(turn), superseded),
                       asio::detached);
    });
}

}  // namespace quorvik
