#include "platform/paths.hpp"
#include "platform/system_info.hpp"
#include "support/log.hpp"
#include "ws_client/envelope.hpp"
#include "ws_client/server_tasks.hpp"

namespace quorvik {

using boost::asio::awaitable;

namespace {

json property(const char* type, const char* description) {
    return {{"description", description}, {"type", type}};
}

json function(const char* name, const char* description, json properties, json required) {
    return {{"description", description},
            {"name", name},
            {"parameters",
             {{"properties", std::move(properties)},
              {"required", std::move(required)},
              {"type", "object"}}}};
}

json builtin_groups() {
    json shell = {
        {"description", "Execute shell commands on the user's desktop computer"},
        {"functions", json::array({function(
                          "run_shell",
                          "Execute a shell command and return stdout/stderr. Use this when the "
                          "user asks to run commands on their computer.",
                          {{"command", property("string", "The shell command to execute")},
                           {"timeout", property("integer", "Timeout in seconds (default: 30)")}},
                          json::array({"command"}))})},
        {"name", "shell"},
    };
    json filesystem = {
        {"description", "Read, write, and list files on the user's desktop computer"},
        {"functions",
         json::array({
             function("read_file", "Read the contents of a file on the user's computer",
                      {{"path", property("string", "Absolute path to the file")}},
                      json::array({"path"})),
             function("write_file", "Write content to a file on the user's computer",
                      {{"path", property("string", "Absolute path to the file")},
                       {"content", property("string", "Content to write")}},
                      json::array({"path", "content"})),
             function("list_directory",
                      "List files and directories in a path on the user's computer",
                      {{"path", property("string", "Absolute path to the directory")}},
                      json::array({"path"})),
             function(
                 "send_file", "Send a file from the user's computer as a downloadable attachment.",
                 {{"path", property("string", "Absolute path to the file on the user's computer")}},
                 json::array({"path"})),
         })},
        {"name", "filesystem"},
    };
    return json::array({std::move(shell), std::move(filesystem)});
}

std::string text_or(const json& record, const char* key, const char* fallback) {
    if (record.is_object()) {
        auto it = record.find(key);
        if (it != record.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
}

}  // namespace

std::vector<json> mcp_tools_to_tool_defs(const std::string& server,
                                         const std::vector<json>& tools) {
    std::vector<json> defs;
    defs.reserve(tools.size());
    for (const auto& tool : tools) {
        std::string name = text_or(tool, "name", "unknown");
        std::string description = text_or(tool, "description", "");
        json schema = nullptr;
        if (tool.is_object()) {
            auto it = tool.find("inputSchema");
            if (it != tool.end()) schema = *it;
        }
        json properties = json::object();
        properties["server"] = {{"const", server}, {"type", "string"}};
        properties["tool"] = {{"const", name}, {"type", "string"}};
        properties["arguments"] = std::move(schema);
        json parameters = json::object();
        parameters["properties"] = std::move(properties);
        parameters["required"] = json::array({"server", "tool", "arguments"});
        parameters["type"] = "object";
        json def = json::object();
        def["description"] = name + ": " + description;
        def["name"] = "call_mcp_tool";
        def["parameters"] = std::move(parameters);
        def["timeout"] = 60000;
        defs.push_back(std::move(def));
    }
    return defs;
}

json build_register_payload(const std::vector<json>& tools, const std::string& hostname) {
    // Groups in the order in which each server first appears in the list.
    std::vector<std::pair<std::string, std::vector<json>>> groups;
    for (const auto& tool : tools) {
        std::string server = text_or(tool, "server", "unknown");
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const auto& g) { return g.first == server; });
        if (it == groups.end()) {
            groups.emplace_back(server, std::vector<json>{});
            it = std::prev(groups.end());
        }
        it->second.push_back(tool);
    }
    json manifests = builtin_groups();
    for (const auto& [server, server_tools] : groups) {
        json group = json::object();
        group["description"] =
            "MCP Server: " + server + " (" + std::to_string(server_tools.size()) + " tools)";
        group["functions"] = mcp_tools_to_tool_defs(server, server_tools);
        group["name"] = "mcp-" + server;
        group["visibility"] = "private";
        manifests.push_back(std::move(group));
    }
    json payload = json::object();
    payload["arch"] = platform_arch_name();
    payload["hostname"] = hostname;
    payload["os"] = platform_os_name();
    payload["skillManifests"] = std::move(manifests);
    return payload;
}

awaitable<SendResult> send_desktop_register(WsWriter writer, const std::vector<json>& tools) {
    // Asked afresh for every message.
    std::string hostname = host_name().value_or("unknown");
    json payload = build_register_payload(tools, hostname);
    std::size_t manifests = payload["skillManifests"].size();
    std::string text = make_envelope("desktop.register", std::move(payload));
    if (auto sent = co_await writer->send_in_turn(std::move(text)); !sent)
        co_return unexpected("Failed to send desktop.register: " + sent.error());
    log_line("[WsClient] desktop.register sent with " + std::to_string(manifests) +
             " skill manifests (" + std::to_string(manifests - 2) + " MCP)");
    co_return SendResult{};
}

}  // namespace quorvik
