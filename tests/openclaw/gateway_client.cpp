/*
 * Implements the gateway client over a blocking Boost.Beast WebSocket on TCP to 127.0.0.1.
 * `connect` waits for the gateway's "connect.challenge" event, sends a "connect" request and keeps
 * the response's payload as `hello_`. `chat` sends "chat.send" and reads frames until the
 * session's ending "chat" event or a refusal arrives. `Socket` owns the `io_context` and the
 * stream. Every wait goes through `read_until`, which shares one deadline across the frames it
 * reads and drops each frame its predicate rejects.
 */
#include "openclaw/gateway_client.hpp"

#include <sys/socket.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>
#include <thread>

namespace quorvik::test {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct GatewayClient::Socket {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};

    // Each read gives up after this long without a byte.
    void set_read_timeout(std::chrono::milliseconds limit) {
        // The milliseconds are split into whole seconds and microseconds: 2500 ms gives tv_sec 2
        // and tv_usec 500000.
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
        ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    json read_frame() {
        boost::beast::flat_buffer buffer;
        ws.read(buffer);
        auto text = boost::beast::buffers_to_string(buffer.data());
        auto parsed = parse_json(text);
        // Text that does not parse as JSON comes back as a null json, so the predicates in
        // `read_until` see null rather than an exception.
        return parsed ? *parsed : json();
    }

    // One WebSocket message holds one frame, serialised by `dump_json`.
    void send(const json& frame) { ws.write(asio::buffer(dump_json(frame))); }

    // Frames until `done` accepts one, or `deadline`.
    template <typename F>
    json read_until(F done, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            // The time left is worked out again before each read, so the read time-out shrinks as
            // frames arrive. With a 90 s deadline and 30 s already spent, the next read gets 60000
            // ms.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The deadline is checked only between frames.
            if (left <= 0ms) throw std::runtime_error("no awaited frame from the gateway in time");
            set_read_timeout(left);
            json frame = read_frame();
            if (done(frame)) return frame;
        }
    }
};

namespace {

// This is the envelope of every request. Replies are matched to it by `id`, as "res" frames.
json request(const std::string& id, const std::string& method, json params) {
    return {{"type", "req"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

std::string error_text(const json& response) {
    const json& error = response.value("error", json::object());
    // With {"error":{"code":"UNAVAILABLE","message":"x"}} this gives "UNAVAILABLE: x". With no
    // error member both parts are empty, leaving ": ".
    return error.value("code", std::string()) + ": " + error.value("message", std::string());
}

// The text of the parts of a message's content.
std::string content_text(const json& message) {
    std::string text;
    // A message that is not an object, or whose content is not an array, yields the empty string.
    if (!message.is_object() || !message.contains("content") || !message["content"].is_array())
        return text;
    // Parts of type "text" are joined in their order with no separator, and other parts are
    // skipped.
    for (const auto& part : message["content"])
        if (part.value("type", "") == "text") text += part.value("text", "");
    return text;
}

}  // namespace

GatewayClient::GatewayClient(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}
GatewayClient::~GatewayClient() {
    // The TCP socket is closed through the error_code overload, so the destructor does not throw.
    // No WebSocket close frame is sent.
    boost::system::error_code ec;
    socket_->ws.next_layer().close(ec);
}

std::unique_ptr<GatewayClient> GatewayClient::connect(std::uint16_t port, const std::string& token,
                                                      std::chrono::seconds ready_within) {
    // One deadline covers every attempt and every read inside an attempt.
    auto deadline = std::chrono::steady_clock::now() + ready_within;
    for (;;) {
        // Each attempt builds a fresh Socket, and one whose answer was refused is destroyed at the
        // end of its iteration.
        auto socket = std::make_unique<Socket>();
        tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
        // `connect` and `handshake` are called without an error_code, so a failure there throws
        // out of `connect` instead of being retried. Only an "UNAVAILABLE" answer leads to another
        // attempt.
        socket->ws.next_layer().connect(at);
        socket->ws.handshake("127.0.0.1:" + std::to_string(port), "/");
        // The challenge must arrive before "connect" is sent. Its content is not used.
        socket->read_until(
            [](const json& f) { return f.value("event", "") == "connect.challenge"; }, deadline);
        json params = {{"minProtocol", 3},
                       {"maxProtocol", 3},
                       {"role", "operator"},
                       {"scopes", {"operator.admin", "operator.write"}},
                       {"auth", {{"token", token}}},
                       {"client",
                        {{"id", "gateway-client"},
                         {"platform", "desktop"},
                         {"mode", "backend"},
                         {"version", "0.1.0"}}}};
        socket->send(request("connect-1", "connect", std::move(params)));
        // Event frames that arrive before the "connect-1" response are read and dropped.
        json answer = socket->read_until(
            [](const json& f) {
                return f.value("type", "") == "res" && f.value("id", "") == "connect-1";
            },
            deadline);
        if (answer.value("ok", false)) {
            // The constructor is private, so `std::make_unique` cannot reach it.
            std::unique_ptr<GatewayClient> client(new GatewayClient(std::move(socket)));
            client->hello_ = answer.value("payload", json::object());
            return client;
        }
        // "gateway starting; retry shortly": for a few seconds after /health is 200.
        bool starting = answer.value("error", json::object()).value("code", "") == "UNAVAILABLE";
        // Any other refusal code, or an "UNAVAILABLE" answer after the deadline, ends the loop
        // with an exception carrying the code and message.
        if (!starting || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("connect refused: " + error_text(answer));
        // Attempts are spaced 250 ms apart.
        std::this_thread::sleep_for(250ms);
    }
}

std::string GatewayClient::chat(const std::string& session, const std::string& message,
                                std::chrono::seconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    // Each call sends a fresh v4 UUID as the idempotency key.
    json params = {{"sessionKey", session},
                   {"message", message},
                   {"idempotencyKey", new_uuid_v4()},
                   {"timeoutMs", 120000}};
    socket_->send(request("chat-1", "chat.send", std::move(params)));
    // The session's events may name it either bare or with the "agent:main:" prefix, so both keys
    // are accepted.
    const std::string qualified = "agent:main:" + session;
    json end = socket_->read_until(
        [&](const json& f) {
            // Only a failed "chat-1" response ends the wait. A successful acknowledgement is read
            // and dropped like any other frame.
            if (f.value("type", "") == "res" && f.value("id", "") == "chat-1" &&
                !f.value("ok", false))
                return true;
            if (f.value("event", "") != "chat" || !f.contains("payload")) return false;
            const json& p = f["payload"];
            std::string key = p.value("sessionKey", "");
            if (key != session && key != qualified) return false;
            std::string state = p.value("state", "");
            // A run that ends without a message is not the reply.
            return state == "error" || state == "aborted" ||
                   (state == "final" && p.contains("message"));
        },
        deadline);
    // A "res" frame here can only be the refusal matched above.
    if (end.value("type", "") == "res")
        throw std::runtime_error("chat.send refused: " + error_text(end));
    const json& p = end["payload"];
    // The "error" and "aborted" states throw with the event's errorMessage. Only "final" reaches
    // the return.
    if (p.value("state", "") != "final")
        throw std::runtime_error("chat ended with " + p.value("state", "") + ": " +
                                 p.value("errorMessage", ""));
    return content_text(p["message"]);
}

}  // namespace quorvik::test
