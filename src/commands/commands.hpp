#pragma once
// Bodies of the page commands of the connection, chat, vault, skill, file and
// HTTP families. Arguments arrive already read and checked by the dispatcher.

#include "app/app_state.hpp"
#include "app/invocation.hpp"
#include "ws_client/chat_message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvik::commands {

using boost::asio::awaitable;
using OptText = std::optional<std::string>;

struct ConnectArgs {
    std::string url;
    std::string mode;
    OptText auth_token, api_key, model, pelmo_url, pelmo_token, agent_url, agent_token,
        agent_protocol;
};

// Connection and chat (server connection).
awaitable<CommandOutcome> connect_server(AppState& state, ConnectArgs args,
                                         std::shared_ptr<Channel> on_event);
awaitable<CommandOutcome> disconnect_server(AppState& state);
awaitable<CommandOutcome> get_connection_status(AppState& state);
awaitable<CommandOutcome> send_message(AppState& state, std::string conversation_id,
                                       std::string content, std::vector<ChatMessage> history,
                                       OptText model, std::optional<bool> compare_mode,
                                       std::optional<json> attachments);
awaitable<CommandOutcome> stop_generation(AppState& state);
awaitable<CommandOutcome> send_vault_password(AppState& state, std::string password,
                                              OptText confirm_password, bool is_setup);
awaitable<CommandOutcome> request_skill_list(AppState& state);
awaitable<CommandOutcome> request_skill_library(AppState& state);
awaitable<CommandOutcome> request_skill_config(AppState& state, std::string skill_name);
awaitable<CommandOutcome> set_skill_config(AppState& state, std::string skill_name, json config);
awaitable<CommandOutcome> toggle_skill(AppState& state, std::string name, bool enabled);
awaitable<CommandOutcome> install_skill(AppState& state, std::string name, OptText agent_type);
awaitable<CommandOutcome> uninstall_skill(AppState& state, std::string name, OptText agent_type);

// Files and uploads.
awaitable<CommandOutcome> pick_and_upload_files(ShellServices& shell, std::string server_url,
                                                OptText auth_token);
awaitable<CommandOutcome> upload_local_file(std::string path, std::string server_url,
                                            OptText auth_token);
awaitable<CommandOutcome> download_file(std::string url, std::string file_name);
awaitable<CommandOutcome> save_url_to_file(ShellServices& shell, std::string url,
                                           std::string default_filename, std::string filter_name,
                                           std::vector<std::string> filter_extensions);

// Local skill folders.
awaitable<CommandOutcome> import_skill_local(std::string source_path, std::string user_id);
awaitable<CommandOutcome> save_skill_md_local(std::string content, std::string user_id);
awaitable<CommandOutcome> clawhub_uninstall(std::string slug, std::string user_id);

// HTTP for the page.
awaitable<CommandOutcome> http_fetch(std::string url, std::string method, OptText body,
                                     OptText auth_token);
awaitable<CommandOutcome> fetch_image_bytes(std::string url);

}  // namespace quorvik::commands
