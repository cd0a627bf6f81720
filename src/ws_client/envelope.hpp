#pragma once
// The wire format of the connection: outgoing envelopes, the pong, and the
// incoming path (parse, classify, page event). Kept free of sockets so that it
// can be fuzzed on its own.

#include "support/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvik {

// {"id","payload","timestamp","type"} as compact JSON.
std::string make_envelope(std::string_view type, json payload);

// {"id","timestamp","type":"pong"}: the one message without a payload.
std::string make_pong();

// What the read loop does with one incoming text frame.
enum class IncomingKind {
    Ping,
    Connected,
    Error,
    Forward,  // one of the eleven event types
    McpLocalSync,
    DesktopCommand,
    Drop,  // not JSON, no text type, or an unknown type
};

struct IncomingMessage {
    IncomingKind kind = IncomingKind::Drop;
    std::string type;      // "" when the message has no text "type"
    json payload;          // null when absent
    std::size_t size = 0;  // of the message's text
};

IncomingMessage classify_incoming(std::string_view text);

// {"payload":...,"type":...} for the page's event channel, written in one
// piece: `size_hint` (the message's own size) is reserved up front, so that a
// large event is not copied while it grows.
std::string make_ui_event(std::string_view type, const json& payload, std::size_t size_hint = 0);

// "message" of an "error" payload, or "Unknown error".
std::string server_error_message(const json& payload);

}  // namespace quorvik
