#include "app/dispatch.hpp"

#include "agents/agent_commands.hpp"
#include "app/args.hpp"
#include "commands/commands.hpp"
#include "platform/opener.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <cctype>
#include <exception>
#include <unordered_map>

namespace quorvik {

namespace {

using boost::asio::awaitable;

struct Call {
    ArgReader args;
    ShellServices& shell;
    AppState* state;
};

using Handler = awaitable<CommandOutcome> (*)(Call&);

struct Command {
    std::string_view name;
    bool takes_state;
    Handler run;
};

CommandOutcome rejected(const Call& c) {
    return CommandOutcome::error(c.args.error());
}

#define REJECTED co_return rejected(c)

// --- the commands, in the table's order (length of the name, then alphabetical) ---

awaitable<CommandOutcome> cmd_http_fetch(Call& c) {
    std::string url, method;
    std::optional<std::string> body, token;
    if (!(c.args.text("url", url) && c.args.text("method", method) &&
          c.args.opt_text("body", body) && c.args.opt_text("authToken", token)))
        REJECTED;
    co_return co_await commands::http_fetch(std::move(url), std::move(method), std::move(body),
                                            std::move(token));
}

awaitable<CommandOutcome> cmd_stop_agent(Call& c) {
    std::string name;
    if (!c.args.text("name", name)) REJECTED;
    co_return co_await agents::stop_agent(*c.state, std::move(name));
}

awaitable<CommandOutcome> cmd_list_agents(Call& c) {
    co_return co_await agents::list_agents(*c.state);
}

awaitable<CommandOutcome> cmd_launch_agent(Call& c) {
    std::string name, command;
    std::vector<std::string> args;
    if (!(c.args.text("name", name) && c.args.text("command", command) &&
          c.args.text_list("args", args)))
        REJECTED;
    co_return co_await agents::launch_agent(*c.state, std::move(name), std::move(command),
                                            std::move(args));
}

awaitable<CommandOutcome> cmd_send_message(Call& c) {
    std::string conversation_id, content;
    std::vector<ChatMessage> history;
    std::optional<std::string> model;
    std::optional<bool> compare_mode;
    std::optional<json> attachments;
    if (!(c.args.text("conversationId", conversation_id) && c.args.text("content", content) &&
          c.args.chat_history("history", history) && c.args.opt_text("model", model) &&
          c.args.opt_bool("compareMode", compare_mode) &&
          c.args.opt_json_list("attachments", attachments)))
        REJECTED;
    co_return co_await commands::send_message(
        *c.state, std::move(conversation_id), std::move(content), std::move(history),
        std::move(model), compare_mode, std::move(attachments));
}

awaitable<CommandOutcome> cmd_toggle_skill(Call& c) {
    std::string name;
    bool enabled = false;
    if (!(c.args.text("name", name) && c.args.boolean("enabled", enabled))) REJECTED;
    co_return co_await commands::toggle_skill(*c.state, std::move(name), enabled);
}

awaitable<CommandOutcome> cmd_download_file(Call& c) {
    std::string url, file_name;
    if (!(c.args.text("url", url) && c.args.text("fileName", file_name))) REJECTED;
    co_return co_await commands::download_file(std::move(url), std::move(file_name));
}

awaitable<CommandOutcome> cmd_install_pelmo(Call& c) {
    agents::PelmoInstallArgs a;
    if (!(c.args.text("provider", a.provider) && c.args.text("apiKey", a.api_key) &&
          c.args.text("model", a.model) && c.args.opt_u16("port", a.port) &&
          c.args.opt_text("baseUrl", a.base_url)))
        REJECTED;
    co_return co_await agents::install_pelmo(std::move(a));
}

awaitable<CommandOutcome> cmd_install_skill(Call& c) {
    std::string name;
    std::optional<std::string> agent_type;
    if (!(c.args.text("name", name) && c.args.opt_text("agentType", agent_type))) REJECTED;
    co_return co_await commands::install_skill(*c.state, std::move(name), std::move(agent_type));
}

awaitable<CommandOutcome> cmd_connect_server(Call& c) {
    commands::ConnectArgs a;
    std::uint32_t channel_id = 0;
    if (!(c.args.text("url", a.url) && c.args.text("mode", a.mode) &&
          c.args.opt_text("authToken", a.auth_token) && c.args.opt_text("apiKey", a.api_key) &&
          c.args.opt_text("model", a.model) && c.args.opt_text("pelmoUrl", a.pelmo_url) &&
          c.args.opt_text("pelmoToken", a.pelmo_token) &&
          c.args.opt_text("agentUrl", a.agent_url) &&
          c.args.opt_text("agentToken", a.agent_token) &&
          c.args.opt_text("agentProtocol", a.agent_protocol) &&
          c.args.channel("onEvent", channel_id)))
        REJECTED;
    co_return co_await commands::connect_server(*c.state, std::move(a),
                                                c.shell.channel(channel_id));
}

awaitable<CommandOutcome> cmd_get_agent_logs(Call& c) {
    std::string name;
    std::optional<std::uint64_t> lines;
    if (!(c.args.text("name", name) && c.args.opt_u64("lines", lines))) REJECTED;
    co_return co_await agents::get_agent_logs(*c.state, std::move(name), lines);
}

awaitable<CommandOutcome> cmd_stop_generation(Call& c) {
    co_return co_await commands::stop_generation(*c.state);
}

awaitable<CommandOutcome> cmd_stop_mcp_bridge(Call& c) {
    co_return co_await agents::stop_mcp_bridge(*c.state);
}

awaitable<CommandOutcome> cmd_uninstall_skill(Call& c) {
    std::string name;
    std::optional<std::string> agent_type;
    if (!(c.args.text("name", name) && c.args.opt_text("agentType", agent_type))) REJECTED;
    co_return co_await commands::uninstall_skill(*c.state, std::move(name), std::move(agent_type));
}

awaitable<CommandOutcome> cmd_install_openclaw(Call& c) {
    agents::OpenClawInstallArgs a;
    std::uint32_t channel_id = 0;
    if (!(c.args.text("provider", a.provider) && c.args.text("apiKey", a.api_key) &&
          c.args.text("model", a.model) && c.args.opt_u16("port", a.port) &&
          c.args.opt_text("registry", a.registry) && c.args.opt_text("baseUrl", a.base_url) &&
          c.args.opt_text("userId", a.user_id) && c.args.channel("onProgress", channel_id)))
        REJECTED;
    co_return co_await agents::install_openclaw(std::move(a), c.shell.channel(channel_id));
}

awaitable<CommandOutcome> cmd_save_url_to_file(Call& c) {
    std::string url, default_filename, filter_name;
    std::vector<std::string> extensions;
    if (!(c.args.text("url", url) && c.args.text("defaultFilename", default_filename) &&
          c.args.text("filterName", filter_name) &&
          c.args.text_list("filterExtensions", extensions)))
        REJECTED;
    co_return co_await commands::save_url_to_file(c.shell, std::move(url),
                                                  std::move(default_filename),
                                                  std::move(filter_name), std::move(extensions));
}

awaitable<CommandOutcome> cmd_set_skill_config(Call& c) {
    std::string skill_name;
    json config;
    if (!(c.args.text("skillName", skill_name) && c.args.value("config", config))) REJECTED;
    co_return co_await commands::set_skill_config(*c.state, std::move(skill_name),
                                                  std::move(config));
}

awaitable<CommandOutcome> cmd_start_mcp_bridge(Call& c) {
    co_return co_await agents::start_mcp_bridge(*c.state);
}

awaitable<CommandOutcome> cmd_stop_local_pelmo(Call& c) {
    std::optional<std::uint16_t> port;
    if (!c.args.opt_u16("port", port)) REJECTED;
    co_return co_await agents::stop_local_pelmo(*c.state, port);
}

awaitable<CommandOutcome> cmd_upgrade_openclaw(Call& c) {
    std::optional<std::string> registry;
    if (!c.args.opt_text("registry", registry)) REJECTED;
    co_return co_await agents::upgrade_openclaw(std::move(registry));
}

awaitable<CommandOutcome> cmd_clawhub_uninstall(Call& c) {
    std::string slug, user_id;
    if (!(c.args.text("slug", slug) && c.args.text("userId", user_id))) REJECTED;
    co_return co_await commands::clawhub_uninstall(std::move(slug), std::move(user_id));
}

awaitable<CommandOutcome> cmd_disconnect_server(Call& c) {
    co_return co_await commands::disconnect_server(*c.state);
}

awaitable<CommandOutcome> cmd_fetch_image_bytes(Call& c) {
    std::string url;
    if (!c.args.text("url", url)) REJECTED;
    co_return co_await commands::fetch_image_bytes(std::move(url));
}

awaitable<CommandOutcome> cmd_start_local_pelmo(Call& c) {
    std::optional<std::uint16_t> port;
    if (!c.args.opt_u16("port", port)) REJECTED;
    co_return co_await agents::start_local_pelmo(*c.state, port);
}

awaitable<CommandOutcome> cmd_upload_local_file(Call& c) {
    std::string path, server_url;
    std::optional<std::string> token;
    if (!(c.args.text("path", path) && c.args.text("serverUrl", server_url) &&
          c.args.opt_text("authToken", token)))
        REJECTED;
    co_return co_await commands::upload_local_file(std::move(path), std::move(server_url),
                                                   std::move(token));
}

awaitable<CommandOutcome> cmd_import_skill_local(Call& c) {
    std::string source_path, user_id;
    if (!(c.args.text("sourcePath", source_path) && c.args.text("userId", user_id))) REJECTED;
    co_return co_await commands::import_skill_local(std::move(source_path), std::move(user_id));
}

awaitable<CommandOutcome> cmd_request_skill_list(Call& c) {
    co_return co_await commands::request_skill_list(*c.state);
}

awaitable<CommandOutcome> cmd_save_skill_md_local(Call& c) {
    std::string content, user_id;
    if (!(c.args.text("content", content) && c.args.text("userId", user_id))) REJECTED;
    co_return co_await commands::save_skill_md_local(std::move(content), std::move(user_id));
}

awaitable<CommandOutcome> cmd_send_vault_password(Call& c) {
    std::string password;
    std::optional<std::string> confirm;
    bool is_setup = false;
    if (!(c.args.text("password", password) && c.args.opt_text("confirmPassword", confirm) &&
          c.args.boolean("isSetup", is_setup)))
        REJECTED;
    co_return co_await commands::send_vault_password(*c.state, std::move(password),
                                                     std::move(confirm), is_setup);
}

awaitable<CommandOutcome> cmd_stop_local_openclaw(Call& c) {
    co_return co_await agents::stop_local_openclaw(*c.state);
}

awaitable<CommandOutcome> cmd_request_skill_config(Call& c) {
    std::string skill_name;
    if (!c.args.text("skillName", skill_name)) REJECTED;
    co_return co_await commands::request_skill_config(*c.state, std::move(skill_name));
}

awaitable<CommandOutcome> cmd_start_local_openclaw(Call& c) {
    std::optional<std::uint16_t> port;
    std::optional<std::string> user_id;
    if (!(c.args.opt_u16("port", port) && c.args.opt_text("userId", user_id))) REJECTED;
    co_return co_await agents::start_local_openclaw(*c.state, port, std::move(user_id));
}

awaitable<CommandOutcome> cmd_get_connection_status(Call& c) {
    co_return co_await commands::get_connection_status(*c.state);
}

awaitable<CommandOutcome> cmd_pick_and_upload_files(Call& c) {
    std::string server_url;
    std::optional<std::string> token;
    if (!(c.args.text("serverUrl", server_url) && c.args.opt_text("authToken", token))) REJECTED;
    co_return co_await commands::pick_and_upload_files(c.shell, std::move(server_url),
                                                       std::move(token));
}

awaitable<CommandOutcome> cmd_request_skill_library(Call& c) {
    co_return co_await commands::request_skill_library(*c.state);
}

awaitable<CommandOutcome> cmd_get_local_pelmo_status(Call& c) {
    std::optional<std::uint16_t> port;
    if (!c.args.opt_u16("port", port)) REJECTED;
    co_return co_await agents::get_local_pelmo_status(*c.state, port);
}

awaitable<CommandOutcome> cmd_install_python_for_pelmo(Call&) {
    co_return co_await agents::install_python_for_pelmo();
}

awaitable<CommandOutcome> cmd_check_pelmo_prerequisites(Call&) {
    co_return co_await agents::check_pelmo_prerequisites();
}

awaitable<CommandOutcome> cmd_get_local_openclaw_status(Call& c) {
    std::optional<std::uint16_t> port;
    if (!c.args.opt_u16("port", port)) REJECTED;
    co_return co_await agents::get_local_openclaw_status(*c.state, port);
}

awaitable<CommandOutcome> cmd_check_local_pelmo_installed(Call&) {
    co_return co_await agents::check_local_pelmo_installed();
}

awaitable<CommandOutcome> cmd_check_openclaw_prerequisites(Call&) {
    co_return co_await agents::check_openclaw_prerequisites();
}

awaitable<CommandOutcome> cmd_update_local_openclaw_config(Call& c) {
    agents::OpenClawConfigArgs a;
    if (!(c.args.text("provider", a.provider) && c.args.text("apiKey", a.api_key) &&
          c.args.text("model", a.model) && c.args.opt_text("baseUrl", a.base_url) &&
          c.args.opt_text("userId", a.user_id)))
        REJECTED;
    co_return co_await agents::update_local_openclaw_config(std::move(a));
}

awaitable<CommandOutcome> cmd_check_local_openclaw_installed(Call& c) {
    std::string user_id;
    if (!c.args.text("userId", user_id)) REJECTED;
    co_return co_await agents::check_local_openclaw_installed(std::move(user_id));
}

#undef REJECTED

// The two commands answered at once, on the calling (GTK) thread.
constexpr std::string_view kOpenUrl = "open_url";
constexpr std::string_view kFrontendLog = "frontend_log";

constexpr std::array<Command, 43> kTaskCommands{{
    {"http_fetch", false, cmd_http_fetch},
    {"stop_agent", true, cmd_stop_agent},
    {"list_agents", true, cmd_list_agents},
    {"launch_agent", true, cmd_launch_agent},
    {"send_message", true, cmd_send_message},
    {"toggle_skill", true, cmd_toggle_skill},
    {"download_file", false, cmd_download_file},
    {"install_pelmo", false, cmd_install_pelmo},
    {"install_skill", true, cmd_install_skill},
    {"connect_server", true, cmd_connect_server},
    {"get_agent_logs", true, cmd_get_agent_logs},
    {"stop_generation", true, cmd_stop_generation},
    {"stop_mcp_bridge", true, cmd_stop_mcp_bridge},
    {"uninstall_skill", true, cmd_uninstall_skill},
    {"install_openclaw", false, cmd_install_openclaw},
    {"save_url_to_file", false, cmd_save_url_to_file},
    {"set_skill_config", true, cmd_set_skill_config},
    {"start_mcp_bridge", true, cmd_start_mcp_bridge},
    {"stop_local_pelmo", true, cmd_stop_local_pelmo},
    {"upgrade_openclaw", false, cmd_upgrade_openclaw},
    {"clawhub_uninstall", false, cmd_clawhub_uninstall},
    {"disconnect_server", true, cmd_disconnect_server},
    {"fetch_image_bytes", false, cmd_fetch_image_bytes},
    {"start_local_pelmo", true, cmd_start_local_pelmo},
    {"upload_local_file", false, cmd_upload_local_file},
    {"import_skill_local", false, cmd_import_skill_local},
    {"request_skill_list", true, cmd_request_skill_list},
    {"save_skill_md_local", false, cmd_save_skill_md_local},
    {"send_vault_password", true, cmd_send_vault_password},
    {"stop_local_openclaw", true, cmd_stop_local_openclaw},
    {"request_skill_config", true, cmd_request_skill_config},
    {"start_local_openclaw", true, cmd_start_local_openclaw},
    {"get_connection_status", true, cmd_get_connection_status},
    {"pick_and_upload_files", false, cmd_pick_and_upload_files},
    {"request_skill_library", true, cmd_request_skill_library},
    {"get_local_pelmo_status", true, cmd_get_local_pelmo_status},
    {"install_python_for_pelmo", false, cmd_install_python_for_pelmo},
    {"check_pelmo_prerequisites", false, cmd_check_pelmo_prerequisites},
    {"get_local_openclaw_status", true, cmd_get_local_openclaw_status},
    {"check_local_pelmo_installed", false, cmd_check_local_pelmo_installed},
    {"check_openclaw_prerequisites", false, cmd_check_openclaw_prerequisites},
    {"update_local_openclaw_config", false, cmd_update_local_openclaw_config},
    {"check_local_openclaw_installed", false, cmd_check_local_openclaw_installed},
}};

const Command* find_task_command(std::string_view name) {
    static const auto table = [] {
        std::unordered_map<std::string_view, const Command*> m;
        for (const auto& c : kTaskCommands) m.emplace(c.name, &c);
        return m;
    }();
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second;
}

awaitable<void> run_task(const Command* command, Invocation inv, ShellServices* shell,
                         AppState* state) {
    CommandOutcome outcome;
    try {
        if (command->takes_state && !state) {
            outcome = CommandOutcome::error("state not managed for field `state` on command `" +
                                            std::string(command->name) + "`");
        } else {
            Call call{ArgReader(command->name, inv.args, inv.bytes_payload), *shell, state};
            outcome = co_await command->run(call);
        }
    } catch (const std::exception& e) {
        // No exception leaves a task: the page always gets its one answer.
        outcome = CommandOutcome::error(std::string("internal error: ") + e.what());
    }
    inv.reply->answer(std::move(outcome));
}

// \w of the opener rule: a letter, digit or underscore, in any script.
bool starts_with_word_char(std::string_view s, std::size_t& length) {
    char32_t cp = 0;
    if (!decode_utf8_char(s, cp, length)) return false;
    if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) || cp == '_';
    return !is_unicode_space(cp);
}

}  // namespace

bool is_openable_url(std::string_view url) {
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (url.substr(0, prefix.size()) != prefix) continue;
        std::string_view rest = url.substr(prefix.size());
        std::size_t length = 0;
        if (!starts_with_word_char(rest, length)) return false;
        std::string_view after = rest.substr(length);
        // ".+" needs one more character that is not a line break.
        return !after.empty() && after[0] != '\n';
    }
    return false;
}

std::string command_not_found(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

bool is_command_name(std::string_view name) {
    return name == kOpenUrl || name == kFrontendLog || find_task_command(name) != nullptr;
}

bool dispatch_invoke(Invocation inv, ShellServices& shell, AppState* state) {
    if (inv.command == kOpenUrl) {
        ArgReader args(kOpenUrl, inv.args, inv.bytes_payload);
        std::string url;
        if (!args.text("url", url)) {
            inv.reply->answer(CommandOutcome::error(args.error()));
        } else if (!is_openable_url(url)) {
            inv.reply->answer(CommandOutcome::error(
                "Refused to open URL: only http, https, mailto and tel links are opened"));
        } else if (auto error = open_with_default_handler(url)) {
            inv.reply->answer(CommandOutcome::error(*error));
        } else {
            inv.reply->answer(CommandOutcome::null());
        }
        return true;
    }
    if (inv.command == kFrontendLog) {
        ArgReader args(kFrontendLog, inv.args, inv.bytes_payload);
        std::string msg;
        if (!args.text("msg", msg)) {
            inv.reply->answer(CommandOutcome::error(args.error()));
        } else {
            log_line("[Frontend] " + msg);
            inv.reply->answer(CommandOutcome::null());
        }
        return true;
    }
    const Command* command = find_task_command(inv.command);
    if (!command) return false;
    boost::asio::co_spawn(runtime().executor(), run_task(command, std::move(inv), &shell, state),
                          boost::asio::detached);
    return true;
}

}  // namespace quorvik
