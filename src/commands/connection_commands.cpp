// Page commands of the connection: connect, disconnect, status, chat, vault
// and remote skills. Each but the status query waits for the client's turn
// and keeps it for its whole operation, send included; a connect or
// disconnect that waits too long for it ends the send that holds it up (a
// server that reads nothing). The server's plain requests come from one
// table: each argument goes under its payload key, unchanged.
#include "commands/chat_history.hpp"
#include "commands/commands.hpp"
#include "support/log.hpp"
#include "ws_client/ws_client.hpp"

#include <functional>
#include <vector>

namespace quorvik::commands {

namespace {

using boost::asio::awaitable;
using OptText = std::optional<std::string>;

CommandOutcome answer(const SendResult& result) {
    return result ? CommandOutcome::null() : CommandOutcome::error(result.error());
}

// Holds the client's turn for the whole connect: the answer wait and the
// registration that follows included.
awaitable<CommandOutcome> connect_server(ipc::Turn<ClientService> client, ConnectParams params) {
    log_command("connect_server called (mode: " + params.mode + ")");
    std::optional<StuckSendBreaker> breaker(std::in_place, client.value.active);
    auto guard = co_await client.lock();
    breaker.reset();
    auto outcome = co_await client.value.connect(std::move(params));
    if (outcome) {
        log_command("connect_server result: Ok(" + debug_form(*outcome) + ")");
        co_return CommandOutcome::value(to_json(*outcome));
    }
    log_command("connect_server result: Err(" + debug_string(outcome.error()) + ")");
    co_return CommandOutcome::error(std::move(outcome).error());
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

// --- the plain requests ---

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// Reads one argument into the payload; the reader's rejection when it cannot.
using PayloadField = std::function<std::optional<std::string>(ipc::Call&, json&)>;

// The argument `kind` reads goes under `payload_key`; an absent optional one
// leaves the key out.
template <typename Kind>
PayloadField to(std::string_view payload_key, Kind kind) {
    return [payload_key, kind](ipc::Call& call, json& payload) -> std::optional<std::string> {
        auto value = kind.read(call);
        if (!value) return std::move(value).error();
        if constexpr (is_optional<typename Kind::value_type>::value) {
            if (*value) payload[payload_key] = std::move(**value);
        } else {
            payload[payload_key] = std::move(*value);
        }
        return std::nullopt;
    };
}

// The arguments of a plain request, read in order into its payload.
struct PayloadArg {
    using value_type = json;
    std::vector<PayloadField> fields;
    Expected<json> read(ipc::Call& call) const {
        json payload = json::object();
        for (const auto& field : fields)
            if (auto error = field(call, payload)) return unexpected(std::move(*error));
        return payload;
    }
};

struct PlainRequest {
    std::string_view command;
    std::string_view type;  // of the envelope
    std::vector<PayloadField> fields;
};

std::vector<PlainRequest> plain_requests() {
    using namespace ipc;
    return {
        {"stop_generation", "chat.stop", {}},
        {"send_vault_password",
         "vault.password",
         {to("password", text("password")), to("confirmPassword", opt_text("confirmPassword")),
          to("isSetup", boolean("isSetup"))}},
        {"request_skill_list", "skill.list.request", {}},
        {"request_skill_library", "skill.library.request", {}},
        {"request_skill_config", "skill.config.get", {to("skillName", text("skillName"))}},
        {"set_skill_config",
         "skill.config.set",
         {to("skillName", text("skillName")), to("config", value("config"))}},
        {"toggle_skill",
         "skill.toggle",
         {to("skillName", text("name")), to("enabled", boolean("enabled"))}},
        {"install_skill",
         "skill.install",
         {to("skillName", text("name")), to("agentType", opt_text("agentType"))}},
        {"uninstall_skill",
         "skill.uninstall",
         {to("skillName", text("name")), to("agentType", opt_text("agentType"))}},
    };
}

awaitable<CommandOutcome> send_request(ipc::Turn<ClientService> client, std::string_view type,
                                       json payload) {
    auto guard = co_await client.lock();
    co_return answer(co_await client.value.send_envelope(type, std::move(payload)));
}

}  // namespace

void add_connection_commands(ipc::Router& router) {
    using namespace ipc;
    using P = ConnectParams;
    auto client = service<ClientService>();
    router.add(
        "connect_server", connect_server, client,
        record<P>(field(&P::url, text("url")), field(&P::mode, text("mode")),
                  field(&P::auth_token, opt_text("authToken")),
                  field(&P::api_key, opt_text("apiKey")), field(&P::model, opt_text("model")),
                  field(&P::pelmo_url, opt_text("pelmoUrl")),
                  field(&P::pelmo_token, opt_text("pelmoToken")),
                  field(&P::agent_url, opt_text("agentUrl")),
                  field(&P::agent_token, opt_text("agentToken")),
                  field(&P::agent_protocol, opt_text("agentProtocol")),
                  field(&P::on_event, channel("onEvent"))));
    router.add("disconnect_server", disconnect_server, client);
    router.add("get_connection_status", get_connection_status, client);
    router.add("send_message", send_message, client, text("conversationId"), text("content"),
               chat_history("history"), opt_text("model"), opt_bool("compareMode"),
               opt_json_list("attachments"));
    for (auto& request : plain_requests()) {
        router.add(
            request.command,
            [type = request.type](Turn<ClientService> client, json payload) {
                return send_request(std::move(client), type, std::move(payload));
            },
            client, PayloadArg{std::move(request.fields)});
    }
}

void add_commands(ipc::Router& router) {
    add_connection_commands(router);
    add_file_commands(router);
    add_skill_folder_commands(router);
    add_http_commands(router);
}

}  // namespace quorvik::commands
