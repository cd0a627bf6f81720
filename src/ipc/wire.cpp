#include "ipc/wire.hpp"

namespace quorvik::ipc {

namespace {

WireCall from_object(json& message) {
    WireCall call;
    if (auto id = message.find("id"); id != message.end()) call.id = std::move(*id);
    call.command = message["cmd"].get<std::string>();
    if (auto args = message.find("args"); args != message.end() && !args->is_null())
        call.args = std::move(*args);
    if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_boolean())
        call.bytes = bytes->get<bool>();
    if (auto origin = message.find("origin"); origin != message.end() && origin->is_object())
        call.origin = std::move(*origin);
    return call;
}

bool is_call(const json& message) {
    if (!message.is_object()) return false;
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return false;
    // A "bytes" that says neither yes nor no makes the call unreadable as a whole.
    auto bytes = message.find("bytes");
    return bytes == message.end() || bytes->is_boolean() || bytes->is_null();
}

}  // namespace

std::optional<WireCall> parse_wire_call(std::string_view text) {
    if (auto parsed = parse_json(text)) {
        if (!is_call(*parsed)) return std::nullopt;
        return from_object(*parsed);
    }
    if (json_nesting_depth(text) <= kMaxJsonDepth) return std::nullopt;  // not JSON at all
    // Too deep to take whole: keep what lies directly in the call object (its
    // id and name), drop the deeper values unread, and answer from those.
    auto keep_top = [](int depth, json::parse_event_t event, json&) {
        return depth < 1 || (depth == 1 && event != json::parse_event_t::object_start &&
                             event != json::parse_event_t::array_start);
    };
    json top = json::parse(text.begin(), text.end(), keep_top, /*allow_exceptions=*/false);
    if (top.is_discarded() || !is_call(top)) return std::nullopt;
    WireCall call = from_object(top);
    call.args = json::object();
    call.unreadable = "recursion limit exceeded";
    return call;
}

}  // namespace quorvik::ipc
