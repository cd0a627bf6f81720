#include "ws_client/ws_commands.hpp"

#include "support/log.hpp"
#include "ws_client/ws_client.hpp"

namespace quorvik {

namespace {

using boost::asio::awaitable;
using OptText = std::optional<std::string>;

// Holds the client lock for the whole connect: the answer wait and the
// registration that follows included. Waiting too long for it ends a send of
// the old connection that holds it (a server that reads nothing).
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

}  // namespace

void add_connection_client_commands(ipc::Router& router) {
    using namespace ipc;
    using P = ConnectParams;
    router.add(
        "connect_server", connect_server, service<ClientService>(),
        record<P>(field(&P::url, text("url")), field(&P::mode, text("mode")),
                  field(&P::auth_token, opt_text("authToken")),
                  field(&P::api_key, opt_text("apiKey")), field(&P::model, opt_text("model")),
                  field(&P::pelmo_url, opt_text("pelmoUrl")),
                  field(&P::pelmo_token, opt_text("pelmoToken")),
                  field(&P::agent_url, opt_text("agentUrl")),
                  field(&P::agent_token, opt_text("agentToken")),
                  field(&P::agent_protocol, opt_text("agentProtocol")),
                  field(&P::on_event, channel("onEvent"))));
}

}  // namespace quorvik
