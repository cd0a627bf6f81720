// libFuzzer target: one incoming text frame through parse, classify and the
// page event, as the read loop does it.
#include "ws_client/envelope.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    quorvik::IncomingMessage m = quorvik::classify_incoming(text);
    switch (m.kind) {
        case quorvik::IncomingKind::Forward:
            (void)quorvik::make_ui_event(m.type, m.payload);
            break;
        case quorvik::IncomingKind::Error:
            (void)quorvik::server_error_message(m.payload);
            (void)quorvik::make_ui_event("error", m.payload);
            break;
        default:
            break;
    }
    // What the plain reading takes whole, the frame's reading takes the same.
    if (auto plain = quorvik::parse_json(text)) {
        auto read = quorvik::parse_json(text, quorvik::JsonExcess::Null);
        if (!read || *read != *plain) __builtin_trap();
    }
    // However deep the frame, what is passed on stays within the limit.
    if (quorvik::json_nesting_depth(quorvik::dump_json(m.payload)) > quorvik::kMaxJsonDepth)
        __builtin_trap();
    return 0;
}
