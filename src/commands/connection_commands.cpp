// Page commands that go through the connection's client: connect, disconnect,
// status, chat, vault and remote skills. Each holds the client lock for its
// whole operation, send included; a disconnect that waits too long for it
// ends the send that holds it (a server that reads nothing).
#include "commands/chat_history.hpp"
#include "commands/commands.hpp"
#include "support/log.hpp"
#include "ws_client/ws_client.hpp"

namespace quorvik::commands {

namespace {

using boost::asio::awaitable;
using OptText = std::optional<std::string>;

CommandOutcome answer(const SendResult& result) {
    return result ? CommandOutcome::null() : CommandOutcome::error(result.error());
}

awaitable<CommandOutcome> disconnect_server(ipc::Turn<ClientService> client) {
    log_command("disconnect_server called");
    std::optional<StuckSendBreaker> breaker(std::in_place, client.value.active);
    auto guard = co_await client.lock();
    breaker.reset();
    log_command(std::string("disconnect_server: was_connected=") +
                (client.value.connected ? "true" : "false"));
    co_await client.value.disconnect();
    co_return CommandOutcome::null();
}

// Reads the flag without waiting for the client's turn: a connect holds it up
// to its answer's bound, and a status query has nothing to wait for.
awaitable<CommandOutcome> get_connection_status(ipc::Turn<ClientService> client) {
    co_return CommandOutcome::value(json(client.value.connected.load()));
}

awaitable<CommandOutcome> send_message(ipc::Turn<ClientService> client, std::string conversation_id,
                                       std::string content, std::vector<ChatMessage> history,
                                       OptText model, std::optional<bool> compare_mode,
                                       std::optional<json> attachments) {
    auto guard = co_await client.lock();
    json payload = json::object();
    payload["conversationId"] = std::move(conversation_id);
    payload["content"] = std::move(content);
    payload["history"] = chat_messages_to_json(history);
    if (model) payload["model"] = std::move(*model);
    if (compare_mode.value_or(false)) payload["compareMode"] = true;
    if (attachments) payload["attachments"] = std::move(*attachments);
    co_return answer(co_await client.value.send_envelope("chat.send", std::move(payload)));
}

awaitable<CommandOutcome> stop_generation(ipc::Turn<ClientService> client) {
    auto guard = co_await client.lock();
    co_return answer(co_await client.value.stop_chat());
}

awaitable<CommandOutcome> send_vault_password(ipc::Turn<ClientService> client, std::string password,
                                              OptText confirm_password, bool is_setup) {
    auto guard = co_await client.lock();
    co_return answer(co_await client.value.send_vault_password(
        std::move(password), std::move(confirm_password), is_setup));
}

awaitable<CommandOutcome> request_skill_list(ipc::Turn<ClientService> client) {
    auto guard = co_await client.lock();
    co_return answer(co_await client.value.request_skill_list());
}

awaitable<CommandOutcome> request_skill_library(ipc::Turn<ClientService> client) {
    auto guard = co_await client.lock();
    co_return answer(co_await client.value.request_skill_library());
}

awaitable<CommandOutcome> request_skill_config(ipc::Turn<ClientService> client,
                                               std::string skill_name) {
    auto guard = co_await client.lock();
    co_return answer(co_await client.value.request_skill_config(std::move(skill_name)));
}

awaitable<CommandOutcome> set_skill_config(ipc::Turn<ClientService> client, std::string skill_name,
                                           json config) {
    auto guard = co_await client.lock();
    co_return answer(
        co_await client.value.set_skill_config(std::move(skill_name), std::move(config)));
}

awaitable<CommandOutcome> toggle_skill(ipc::Turn<ClientService> client, std::string name,
                                       bool enabled) {
    auto guard = co_await client.lock();
    co_return answer(co_await client.value.toggle_skill(std::move(name), enabled));
}

awaitable<CommandOutcome> install_skill(ipc::Turn<ClientService> client, std::string name,
                                        OptText agent_type) {
    auto guard = co_await client.lock();
    co_return answer(co_await client.value.install_skill(std::move(name), std::move(agent_type)));
}

awaitable<CommandOutcome> uninstall_skill(ipc::Turn<ClientService> client, std::string name,
                                          OptText agent_type) {
    auto guard = co_await client.lock();
    co_return answer(co_await client.value.uninstall_skill(std::move(name), std::move(agent_type)));
}

}  // namespace

void add_connection_commands(ipc::Router& router) {
    using namespace ipc;
    auto client = service<ClientService>();
    router.add("send_message", send_message, client, text("conversationId"), text("content"),
               chat_history("history"), opt_text("model"), opt_bool("compareMode"),
               opt_json_list("attachments"));
    router.add("toggle_skill", toggle_skill, client, text("name"), boolean("enabled"));
    router.add("install_skill", install_skill, client, text("name"), opt_text("agentType"));
    router.add("stop_generation", stop_generation, client);
    router.add("uninstall_skill", uninstall_skill, client, text("name"), opt_text("agentType"));
    router.add("set_skill_config", set_skill_config, client, text("skillName"), value("config"));
    router.add("disconnect_server", disconnect_server, client);
    router.add("request_skill_list", request_skill_list, client);
    router.add("send_vault_password", send_vault_password, client, text("password"),
               opt_text("confirmPassword"), boolean("isSetup"));
    router.add("request_skill_config", request_skill_config, client, text("skillName"));
    router.add("get_connection_status", get_connection_status, client);
    router.add("request_skill_library", request_skill_library, client);
}

void add_commands(ipc::Router& router) {
    add_connection_commands(router);
    add_file_commands(router);
    add_skill_folder_commands(router);
    add_http_commands(router);
}

}  // namespace quorvik::commands
