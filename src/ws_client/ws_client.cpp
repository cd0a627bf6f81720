#include "ws_client/ws_client.hpp"

#include "agents/mcp_bridge.hpp"
#include "platform/memory.hpp"
#include "skill_executor/upload_server_info.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "ws_client/envelope.hpp"
#include "ws_client/server_tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvik {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

ordered_json to_json(const ConnectResult& result) {
    ordered_json out = ordered_json::object();
    out["session_id"] = result.session_id;
    out["device_id"] = result.device_id;
    out["skills"] = result.skills;
    return out;
}

namespace {
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_string(items[i]);
    }
    return out + "]";
}

json optional_text(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}
}  // namespace

std::string debug_form(const ConnectResult& result) {
    return "ConnectResult { session_id: " + debug_string(result.session_id) +
           ", device_id: " + debug_string(result.device_id) +
           ", skills: " + debug_list(result.skills) + " }";
}

std::optional<std::string> EndReport::ended(std::string event) {
    std::lock_guard lock(mutex_);
    if (verdict_ == Verdict::Up) return event;
    if (verdict_ == Verdict::Pending) kept_ = std::move(event);
    return std::nullopt;
}

std::optional<std::string> EndReport::up() {
    std::lock_guard lock(mutex_);
    verdict_ = Verdict::Up;
    return std::exchange(kept_, std::nullopt);
}

void EndReport::failed() {
    std::lock_guard lock(mutex_);
    verdict_ = Verdict::Failed;
    kept_.reset();
}

void ReadTask::abort() {
    control->aborted = true;
    asio::post(strand, [c = control] { c->signal.emit(asio::cancellation_type::terminal); });
}

void ActiveConnection::set(WsWriter connection, std::shared_ptr<ReadLoopControl> control) {
    std::lock_guard lock(mutex_);
    connection_ = connection;
    control_ = std::move(control);
}

void ActiveConnection::clear() {
    std::lock_guard lock(mutex_);
    connection_.reset();
    control_.reset();
}

void ActiveConnection::end_if_sending() {
    std::lock_guard lock(mutex_);
    auto connection = connection_.lock();
    if (!connection || !connection->sending()) return;
    log_line("[WsClient] Ending a send the server does not take");
    if (control_) control_->aborted = true;
    connection->abort();
}

StuckSendBreaker::StuckSendBreaker(std::shared_ptr<ActiveConnection> active)
    : timer_(std::make_shared<asio::steady_timer>(runtime().executor(), kStuckSendGrace)) {
    timer_->async_wait([active = std::move(active)](boost::system::error_code ec) {
        if (!ec) active->end_if_sending();
    });
}

StuckSendBreaker::~StuckSendBreaker() {
    timer_->cancel();
}

std::string upload_base_from_ws_url(std::string url) {
    auto replace_all = [&](std::string_view from, std::string_view to) {
        for (std::size_t pos = 0; (pos = url.find(from, pos)) != std::string::npos;
             pos += to.size())
            url.replace(pos, from.size(), to);
    };
    replace_all("wss://", "https://");
    replace_all("ws://", "http://");
    while (url.size() >= 3 && url.compare(url.size() - 3, 3, "/ws") == 0)
        url.resize(url.size() - 3);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

awaitable<void> WsClient::disconnect() {
    log_line("[WsClient] Disconnecting...");
    active->clear();
    if (services.upload) services.upload->end_connection();
    auto task = std::exchange(read_task, std::nullopt);
    // From here on the loop sends the page nothing, however it ends.
    if (task) task->control->aborted = true;
    if (auto w = std::exchange(writer, nullptr)) {
        // Only a writer that is free at once gets a close frame; a send in
        // progress is not waited for: the connection ends under it. Nor is
        // the server's answer to the close: the handshake finishes (or is cut
        // off at its bound) in the background, and ends the read loop's read.
        if (auto guard = w->write_mutex().try_lock()) {
            co_await w->send_close();
        } else {
            w->abort();
        }
    }
    if (task) task->abort();
    connected = false;
    session_id.reset();
}

awaitable<Expected<ConnectResult>> WsClient::connect(ConnectParams params) {
    co_await disconnect();
    log_line("[WsClient] Connecting to: " + params.url);
    auto opened = co_await WsConnection::open(params.url);
    if (auto* error = std::get_if<std::string>(&opened)) co_return unexpected(*error);
    log_line("[WsClient] WebSocket TCP connected");
    writer = std::get<std::shared_ptr<WsConnection>>(std::move(opened));

    std::string device_id = "desktop-" + new_uuid_v4();
    json payload = {
        {"agentProtocol", optional_text(params.agent_protocol)},
        {"agentToken", optional_text(params.agent_token)},
        {"agentUrl", optional_text(params.agent_url)},
        {"apiKey", optional_text(params.api_key)},
        {"authToken", optional_text(params.auth_token)},
        {"deviceId", device_id},
        {"mode", params.mode},
        {"model", optional_text(params.model)},
        {"pelmoToken", optional_text(params.pelmo_token)},
        {"pelmoUrl", optional_text(params.pelmo_url)},
    };
    std::string connect_text = make_envelope("connect", std::move(payload));

    auto answers = std::make_shared<ConnectAnswerChannel>(runtime().executor(), 1);
    auto pending = std::make_shared<PendingConnect>();
    pending->sender.emplace(answers);
    // Nothing reads the socket before the loop starts, so the answer cannot be
    // missed. The loop starts once "connect" has been handed to the socket: a
    // server that closes at once then reads as a closed connection, not as a
    // failed send of a frame it did receive.
    SendResult sent = co_await writer->send_in_turn(std::move(connect_text));
    auto control = std::make_shared<ReadLoopControl>();
    read_task = ReadTask{control, writer->strand()};
    active->set(writer, control);
    asio::co_spawn(writer->strand(),
                   ws_read_loop(writer, params.on_event, std::move(pending), control, services),
                   asio::bind_cancellation_slot(control->signal.slot(), asio::detached));
    if (!sent) {
        control->end.failed();
        co_return unexpected(std::move(sent).error());
    }
    log_line("[WsClient] CONNECT message sent (mode: " + params.mode + ")");

    asio::steady_timer timer(co_await asio::this_coro::executor, kConnectReplyTimeout);
    auto outcome = co_await (answers->async_receive(asio::as_tuple(use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(use_awaitable)));
    // The receiving end goes away whatever happened; a late answer is lost.
    answers->close();

    if (outcome.index() == 1) {
        log_line("[WsClient] Connection timeout (15s)");
        control->end.failed();
        co_await disconnect();
        co_return unexpected("Connection timeout: server did not respond within 15 seconds");
    }
    auto [ec, answer] = std::get<0>(std::move(outcome));
    if (ec) {
        log_line("[WsClient] Connection channel dropped");
        control->end.failed();
        co_await disconnect();
        co_return unexpected("Connection failed: server closed connection");
    }
    if (auto* rejection = std::get_if<std::string>(&answer)) {
        log_line("[WsClient] Server rejected: " + *rejection);
        // The server's close that follows its refusal is part of the refusal.
        control->end.failed();
        co_await disconnect();
        co_return unexpected(*rejection);
    }
    const json& accepted = std::get<json>(answer);

    ConnectResult result;
    result.device_id = device_id;
    if (accepted.is_object()) {
        auto sid = accepted.find("sessionId");
        if (sid != accepted.end() && sid->is_string()) result.session_id = sid->get<std::string>();
        auto skills = accepted.find("skills");
        if (skills != accepted.end() && skills->is_array()) {
            for (const auto& s : *skills)
                if (s.is_string()) result.skills.push_back(s.get<std::string>());
        }
    }
    connected = true;
    session_id = result.session_id;
    log_line("[WsClient] Connected! sessionId=" + result.session_id +
             ", skills=" + debug_list(result.skills));
    // A server that confirmed and closed at once: the loop saw the end before
    // the connection was up, and left its report to this point.
    if (auto ended = control->end.up(); ended && !control->aborted && params.on_event)
        params.on_event->send(std::move(*ended));

    if (auto registered = co_await register_desktop(); !registered)
        log_line("[WsClient] Failed to send desktop.register: " + registered.error());

    std::string base = upload_base_from_ws_url(params.url);
    services.upload->set(base, params.auth_token);
    log_line("[WsClient] Server info set for file upload: " + base);
    co_return result;
}

awaitable<SendResult> WsClient::register_desktop() {
    if (!writer) co_return unexpected("Not connected");
    std::vector<json> tools;
    if (auto endpoint = services.bridge->endpoint(); endpoint.port != 0) {
        auto answer = co_await agents::McpBridge::tools(std::move(endpoint), kBridgeToolsTimeout);
        tools = std::move(answer.tools);  // empty on any failure; nothing logged
    }
    co_return co_await send_desktop_register(writer, tools);
}

awaitable<SendResult> WsClient::send_envelope(std::string_view type, json payload) {
    if (!writer) co_return unexpected("Not connected");
    // Built before waiting for the writer: the timestamp is the time of building.
    std::string text = make_envelope(type, std::move(payload));
    bool large = text.size() >= kLargeMessageBytes;
    WsWriter w = writer;
    auto sent = co_await w->send_in_turn(std::move(text));
    if (large) give_back_free_memory();
    co_return sent;
}

}  // namespace quorvik
