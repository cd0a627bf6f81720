// Page commands that go through the connection's client: connect, disconnect,
// status, chat, vault and remote skills. Each holds the client lock for its
// whole operation, send included.
#include "commands/commands.hpp"
#include "support/log.hpp"

namespace quorvik::commands {

namespace {

CommandOutcome answer(const SendResult& result) {
    return result ? CommandOutcome::error(*result) : CommandOutcome::null();
}

}  // namespace

awaitable<CommandOutcome> connect_server(AppState& state, ConnectArgs args,
                                         std::shared_ptr<Channel> on_event) {
    log_command("connect_server called (mode: " + args.mode + ")");
    auto client = state.client;
    auto guard = co_await client->mutex.lock();
    ConnectParams params{std::move(args.url),         std::move(args.mode),
                         std::move(args.auth_token),  std::move(args.api_key),
                         std::move(args.model),       std::move(args.pelmo_url),
                         std::move(args.pelmo_token), std::move(args.agent_url),
                         std::move(args.agent_token), std::move(args.agent_protocol),
                         std::move(on_event)};
    auto outcome = co_await client->value.connect(std::move(params));
    if (auto* result = std::get_if<ConnectResult>(&outcome)) {
        log_command("connect_server result: Ok(" + debug_form(*result) + ")");
        co_return CommandOutcome::value(to_json(*result));
    }
    const auto& error = std::get<std::string>(outcome);
    log_command("connect_server result: Err(" + debug_string(error) + ")");
    co_return CommandOutcome::error(error);
}

awaitable<CommandOutcome> disconnect_server(AppState& state) {
    log_command("disconnect_server called");
    auto client = state.client;
    auto guard = co_await client->mutex.lock();
    log_command(std::string("disconnect_server: was_connected=") +
                (client->value.connected ? "true" : "false"));
    co_await client->value.disconnect();
    co_return CommandOutcome::null();
}

awaitable<CommandOutcome> get_connection_status(AppState& state) {
    auto client = state.client;
    auto guard = co_await client->mutex.lock();
    co_return CommandOutcome::value(json(client->value.connected));
}

awaitable<CommandOutcome> send_message(AppState& state, std::string conversation_id,
                                       std::string content, std::vector<ChatMessage> history,
                                       OptText model, std::optional<bool> compare_mode,
                                       std::optional<json> attachments) {
    auto client = state.client;
    auto guard = co_await client->mutex.lock();
    co_return answer(co_await client->value.send_chat(std::move(conversation_id),
                                                      std::move(content), history, std::move(model),
                                                      compare_mode, std::move(attachments)));
}

awaitable<CommandOutcome> stop_generation(AppState& state) {
    auto client = state.client;
    auto guard = co_await client->mutex.lock();
    co_return answer(co_await client->value.stop_chat());
}

awaitable<CommandOutcome> send_vault_password(AppState& state, std::string password,
                                              OptText confirm_password, bool is_setup) {
    auto client = state.client;
    auto guard = co_await client->mutex.lock();
    co_return answer(co_await client->value.send_vault_password(
        std::move(password), std::move(confirm_password), is_setup));
}

awaitable<CommandOutcome> request_skill_list(AppState& state) {
    auto client = state.client;
    auto guard = co_await client->mutex.lock();
    co_return answer(co_await client->value.request_skill_list());
}

awaitable<CommandOutcome> request_skill_library(AppState& state) {
    auto client = state.client;
    auto guard = co_await client->mutex.lock();
    co_return answer(co_await client->value.request_skill_library());
}

awaitable<CommandOutcome> request_skill_config(AppState& state, std::string skill_name) {
    auto client = state.client;
    auto guard = co_await client->mutex.lock();
    co_return answer(co_await client->value.request_skill_config(std::move(skill_name)));
}

awaitable<CommandOutcome> set_skill_config(AppState& state, std::string skill_name, json config) {
    auto client = state.client;
    auto guard = co_await client->mutex.lock();
    co_return answer(
        co_await client->value.set_skill_config(std::move(skill_name), std::move(config)));
}

awaitable<CommandOutcome> toggle_skill(AppState& state, std::string name, bool enabled) {
    auto client = state.client;
    auto guard = co_await client->mutex.lock();
    co_return answer(co_await client->value.toggle_skill(std::move(name), enabled));
}

awaitable<CommandOutcome> install_skill(AppState& state, std::string name, OptText agent_type) {
    auto client = state.client;
    auto guard = co_await client->mutex.lock();
    co_return answer(co_await client->value.install_skill(std::move(name), std::move(agent_type)));
}

awaitable<CommandOutcome> uninstall_skill(AppState& state, std::string name, OptText agent_type) {
    auto client = state.client;
    auto guard = co_await client->mutex.lock();
    co_return answer(
        co_await client->value.uninstall_skill(std::move(name), std::move(agent_type)));
}

}  // namespace quorvik::commands
