#include "ws_client/envelope.hpp"

#include <array>

namespace quorvik {

namespace {

// About the size of a value's compact text (exact when no text in it needs
// escapes), for reserving it up front.
std::size_t text_size_hint(const json& value) {
    std::size_t n = 2;
    switch (value.type()) {
        case json::value_t::string:
            return value.get_ref<const json::string_t&>().size() + 2;
        case json::value_t::object:
            for (auto it = value.begin(); it != value.end(); ++it)
                n += it.key().size() + 4 + text_size_hint(*it);
            return n;
        case json::value_t::array:
            for (const auto& item : value) n += 1 + text_size_hint(item);
            return n;
        default:
            return 24;
    }
}

}  // namespace

std::string make_envelope(std::string_view type, json payload) {
    // Filled in place, not from a braced list: that would copy the payload.
    json envelope = json::object();
    envelope["id"] = new_uuid_v4();
    envelope["payload"] = std::move(payload);
    envelope["timestamp"] = now_millis();
    envelope["type"] = type;
    // Written into room made beforehand: a text that grows by doubling holds
    // its old half on top of the new one at every step.
    std::string out;
    out.reserve(text_size_hint(envelope) + 16);
    nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                              json::error_handler_t::replace);
    writer.dump(envelope, false, false, 0);
    return out;
}

std::string make_pong() {
    json pong = {{"id", new_uuid_v4()}, {"timestamp", now_millis()}, {"type", "pong"}};
    return dump_json(pong);
}

namespace {
constexpr std::array<std::string_view, 11> kForwarded = {
    "chat.chunk",
    "chat.done",
    "skill.start",
    "skill.result",
    "push.message",
    "vault.locked",
    "vault.unlocked",
    "vault.password.request",
    "skill.list.response",
    "skill.config.response",
    "skill.library.response",
};
}  // namespace

IncomingMessage classify_incoming(std::string_view text) {
    IncomingMessage m;
    m.size = text.size();
    // A value nested too deep or a number out of range, in a field that its
    // receiver may never read, must not cost the frame its type and the fields
    // it needs: such a value arrives as null. Half of a surrogate pair (the
    // other half in the next frame) would cost the whole frame; it shows as
    // U+FFFD instead.
    auto parsed = parse_json(text, JsonExcess::Null, LoneSurrogates::Replace);
    if (!parsed) return m;
    if (parsed->is_object()) {
        auto type = parsed->find("type");
        if (type != parsed->end() && type->is_string()) m.type = type->get<std::string>();
        auto payload = parsed->find("payload");
        if (payload != parsed->end()) m.payload = std::move(*payload);
    }
    if (m.type == "ping") {
        m.kind = IncomingKind::Ping;
    } else if (m.type == "connected") {
        m.kind = IncomingKind::Connected;
    } else if (m.type == "error") {
        m.kind = IncomingKind::Error;
    } else if (m.type == "mcp.local.sync") {
        m.kind = IncomingKind::McpLocalSync;
    } else if (m.type == "desktop.command") {
        m.kind = IncomingKind::DesktopCommand;
    } else {
        for (auto t : kForwarded) {
            if (m.type == t) {
                m.kind = IncomingKind::Forward;
                break;
            }
        }
    }
    return m;
}

std::string make_ui_event(std::string_view type, const json& payload, std::size_t size_hint) {
    std::string out;
    out.reserve(size_hint + type.size() + 32);
    out += "{\"payload\":";
    nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                              json::error_handler_t::replace);
    writer.dump(payload, false, false, 0);
    out += ",\"type\":";
    writer.dump(json(type), false, false, 0);
    out += "}";
    return out;
}

std::string server_error_message(const json& payload) {
    if (payload.is_object()) {
        auto m = payload.find("message");
        if (m != payload.end() && m->is_string()) return m->get<std::string>();
    }
    return "Unknown error";
}

}  // namespace quorvik
