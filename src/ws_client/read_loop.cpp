#include "platform/memory.hpp"
#include "skill_executor/skill_executor.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "ws_client/envelope.hpp"
#include "ws_client/server_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quorvik {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Hands the answer to a waiting connect. Returns false when no connect waited
// (the slot was already empty).
awaitable<bool> complete_pending(PendingConnect& pending, ConnectAnswer answer) {
    auto guard = co_await pending.mutex.lock();
    if (!pending.sender) co_return false;
    auto sender = std::move(*pending.sender);
    pending.sender.reset();
    sender.send(std::move(answer));
    co_return true;
}

std::string text_member(const json& payload, const char* key) {
    if (payload.is_object()) {
        auto it = payload.find(key);
        if (it != payload.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

}  // namespace

awaitable<void> ws_read_loop(WsWriter connection, std::shared_ptr<Channel> events,
                             std::shared_ptr<PendingConnect> pending,
                             std::shared_ptr<ReadLoopControl> control, ToolServices services) {
    const auto aborted = [&] { return control->aborted.load(); };
    auto push = [&](std::string event) {
        // A page that went away (reloaded) refuses the event; the loop goes on.
        if (events && !aborted()) events->send(std::move(event));
    };
    // The end of a connection that never came up is told by its connect alone.
    auto report_end = [&](std::string event) {
        if (auto now = control->end.ended(std::move(event))) push(std::move(*now));
    };
    log_line("[WsClient] Read loop started");
    for (;;) {
        WsReadResult item = co_await connection->read();
        if (aborted()) co_return;  // the client closed this connection itself: silence
        if (item.kind == WsReadResult::Kind::Eof) {
            connection->mark_ended();
            log_line("[WsClient] Stream ended");
            report_end(make_ui_event("disconnected", {{"reason", "stream_ended"}}));
            break;
        }
        if (item.kind == WsReadResult::Kind::Error) {
            connection->mark_ended();
            log_line("[WsClient] Read error: " + item.error_debug);
            report_end(make_ui_event("disconnected", {{"reason", "error: " + item.error_display}}));
            break;
        }
        if (item.kind == WsReadResult::Kind::Closed) {
            connection->mark_ended();
            log_line("[WsClient] Close frame: " + item.close_debug);
            report_end(make_ui_event("disconnected", {{"reason", "server_close"}}));
            break;
        }
        if (item.kind == WsReadResult::Kind::Binary) {
            connection->release_read_buffer();
            continue;
        }

        IncomingMessage message = classify_incoming(item.text);
        connection->release_read_buffer();
        switch (message.kind) {
            case IncomingKind::Ping:
                // Never dropped (a lost pong can cost the connection) and never
                // waited for: it goes right after the frame being written.
                connection->queue_pong();
                break;
            case IncomingKind::Connected:
                log_line("[WsClient] Server confirmed connection");
                co_await complete_pending(*pending, std::move(message.payload));
                break;
            case IncomingKind::Error: {
                std::string text = server_error_message(message.payload);
                log_line("[WsClient] Server error: " + text);
                if (!co_await complete_pending(*pending, text)) {
                    if (events) co_await events->room();
                    push(make_ui_event("error", message.payload));
                }
                break;
            }
            case IncomingKind::Forward: {
                // A page that reads slowly holds the reading back (and the
                // server with it) instead of letting the backlog grow.
                if (events) co_await events->room();
                std::string event = make_ui_event(message.type, message.payload, message.size);
                message.payload = nullptr;  // the text is all the page gets
                push(std::move(event));
                if (message.size >= kLargeMessageBytes) give_back_free_memory();
                break;
            }
            case IncomingKind::McpLocalSync:
                start_mcp_local_sync(std::move(message.payload), connection, services);
                break;
            case IncomingKind::DesktopCommand: {
                std::string command_id = text_member(message.payload, "commandId");
                std::string command = text_member(message.payload, "command");
                json args = nullptr;
                if (message.payload.is_object()) {
                    auto it = message.payload.find("args");
                    if (it != message.payload.end()) args = std::move(*it);
                }
                log_line("[WsClient] desktop.command: " + command + " (id=" + command_id + ")");
                // Started on the connection's own strand: a small file tool
                // then answers without leaving this thread; the dispatcher
                // moves every other tool to the worker threads itself.
                asio::co_spawn(
                    connection->strand(),
                    ws_run_desktop_command(services, std::move(command), std::move(command_id),
                                           std::move(args), connection),
                    asio::detached);
                break;
            }
            case IncomingKind::Drop:
                break;
        }
        if (aborted()) co_return;
    }
    // The "disconnected" event is out; now let go, in this order.
    pending.reset();
    connection.reset();
    events.reset();
}

awaitable<void> ws_run_desktop_command(ToolServices services, std::string command,
                                       std::string command_id, json args, WsWriter writer) {
    ToolResult result =
        co_await skill_executor_execute(services, std::move(command), std::move(args));
    json payload = json::object();
    payload["commandId"] = std::move(command_id);
    if (result) {
        payload["data"] = std::move(*result);
        payload["success"] = true;
    } else {
        payload["error"] = std::move(result).error();
        payload["success"] = false;
    }
    std::string text = make_envelope("desktop.result", std::move(payload));
    // The result waits for the writer: dropping it would leave the server waiting
    // for an answer that never comes. A failed send (socket gone) is ignored.
    (void)co_await writer->send_in_turn(std::move(text));
}

}  // namespace quorvik
