#include "skill_executor/remote_tools.hpp"

#include "agents/mcp_bridge.hpp"
#include "platform/files.hpp"
#include "skill_executor/tool_args.hpp"
#include "skill_executor/upload.hpp"
#include "skill_executor/upload_server_info.hpp"
#include "support/charset.hpp"
#include "support/log.hpp"

#include <chrono>
#include <cstdio>

namespace quorvik {

namespace {

using namespace std::chrono_literals;

std::string too_large_text(std::uint64_t size) {
    char mb[64];
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(size) / 1048576.0);
    return std::string("File too large (") + mb + "MB). Maximum is 5MB.";
}

std::string string_or(const json& answer, const char* key, std::string fallback) {
    if (answer.is_object()) {
        auto it = answer.find(key);
        if (it != answer.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
}

std::uint64_t size_or(const json& answer, std::uint64_t fallback) {
    if (!answer.is_object()) return fallback;
    auto it = answer.find("size");
    if (it == answer.end()) return fallback;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return fallback;
}

}  // namespace

boost::asio::awaitable<ToolResult> send_file(const UploadSlot& slot, json args) {
    const std::string* path = string_arg(args, "path");
    if (!path) co_return unexpected("Missing 'path' argument");
    log_line("[SkillExecutor] send_file: " + *path);

    auto info = file_info(*path);
    if (!info) co_return unexpected("File not found: " + *path);
    if (!info->is_regular) co_return unexpected("Not a file: " + *path);
    auto again = file_info(*path);
    if (!again) co_return unexpected("Failed to read file metadata: " + again.error());
    if (again->size > SEND_FILE_MAX_BYTES) co_return unexpected(too_large_text(again->size));
    auto server = slot.current();
    if (!server) co_return unexpected("Server connection info not available. Please reconnect.");

    auto opened = open_regular_file(*path);
    if (!opened) co_return unexpected("Failed to read file: " + opened.error());
    // It may have grown since it was measured; the limit is what bounds memory.
    std::uint64_t size = opened->size;
    if (size > SEND_FILE_MAX_BYTES) co_return unexpected(too_large_text(size));

    std::string file_name = last_path_component(*path).value_or("");
    std::string mime_type = mime_type_for_extension(*path);
    // Named, not a braced temporary in the co_await: g++ 12 copies those
    // bytewise into the callee's frame.
    UploadSource source{std::move(opened->file), size, file_name, mime_type};
    auto outcome = co_await upload_exchange(server->base, server->token, std::move(source),
                                            std::chrono::milliseconds(30s));
    if (!outcome) co_return unexpected(std::move(outcome).error());
    const json& answer = *outcome;

    std::string id = string_or(answer, "id", "");
    std::string url = string_or(answer, "url", "");
    std::string name = string_or(answer, "name", file_name);
    std::uint64_t answered_size = size_or(answer, size);
    std::string chosen_type = string_or(answer, "mimeType", mime_type);
    log_line("[SkillExecutor] send_file uploaded: " + file_name + " -> " + url);

    json attachment = json::object();
    attachment["id"] = id;
    attachment["mimeType"] = chosen_type;
    attachment["name"] = name;
    attachment["type"] = chosen_type.rfind("image/", 0) == 0 ? "image" : "file";
    attachment["url"] = url;
    json result = json::object();
    result["_attachments"] = json::array({std::move(attachment)});
    result["filename"] = name;
    result["size"] = answered_size;
    result["uploaded"] = true;
    result["url"] = url;
    co_return result;
}

boost::asio::awaitable<ToolResult> call_mcp_tool(const agents::McpBridge& bridge, json args) {
    agents::BridgeEndpoint endpoint = bridge.endpoint();
    if (endpoint.port == 0) co_return unexpected("MCP bridge is not running");
    const std::string* server = string_arg(args, "server");
    if (!server) co_return unexpected("Missing 'server' argument");
    const std::string* tool = string_arg(args, "tool");
    if (!tool) co_return unexpected("Missing 'tool' argument");
    json arguments = any_arg(args, "arguments");
    log_line("[SkillExecutor] call_mcp_tool: " + *server + "/" + *tool);

    json body = json::object();
    body["arguments"] = std::move(arguments);
    body["server"] = *server;
    body["tool"] = *tool;
    auto result = co_await agents::McpBridge::call(std::move(endpoint), dump_json(body));
    if (!result) {
        const HttpError& error = result.error();
        if (error.stage == HttpError::Stage::Send)
            co_return unexpected("MCP bridge request failed: " + error.message);
        co_return unexpected("Failed to read MCP response: " + error.message);
    }
    // Whatever the status: an error answer with a body is passed on like a success.
    const auto& response = *result;
    auto content_type = response.header("content-type");
    std::string text = decode_body_text(
        response.body,
        content_type ? std::optional<std::string_view>(*content_type) : std::nullopt);
    if (auto parsed = parse_json(text)) co_return std::move(*parsed);
    json wrapped = json::object();
    wrapped["result"] = std::move(text);
    co_return wrapped;
}

}  // namespace quorvik
