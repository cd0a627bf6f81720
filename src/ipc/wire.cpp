#include "ipc/wire.hpp"

#include <utility>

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

json id_of(const json& message) {
    if (!message.is_object()) return nullptr;
    auto id = message.find("id");
    return id == message.end() ? json() : *id;
}

bool is_call(const json& message) {
    if (!message.is_object()) return false;
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return false;
    // A "bytes" that says neither yes nor no makes the call unreadable as a whole.
    auto bytes = message.find("bytes");
    return bytes == message.end() || bytes->is_boolean() || bytes->is_null();
}

// Keeps the plain values that lie directly in the outer object, read as far
// as the text goes; what is nested deeper is read past, never built.
class TopMembers {
  public:
    json members = json::object();
    std::optional<std::string> error;  // the reader's own words, where it stopped

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
    bool string(json::string_t& v) { return put(std::move(v)); }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return open(); }
    bool key(json::string_t& k) {
        if (depth_ == 1) key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return depth_ > 0 && open(); }
    bool end_array() { return close(); }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        // "[json.exception.parse_error.101] parse error at ...": the part after the tag.
        std::string_view what = e.what();
        auto tag_end = what.find("] ");
        error = std::string(tag_end == std::string_view::npos ? what : what.substr(tag_end + 2));
        return false;
    }

  private:
    bool open() {
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    template <typename Value>
    bool put(Value&& v) {
        if (depth_ == 1) members[key_] = json(std::forward<Value>(v));
        return true;
    }

    int depth_ = 0;
    std::string key_;
};

}  // namespace

Expected<WireCall, NoCall> parse_wire_call(std::string_view text) {
    // A page's string may hold a lone half of a surrogate pair, which
    // JSON.stringify writes as its escape: it reads as U+FFFD.
    if (auto parsed = parse_json(text, JsonExcess::Refuse, LoneSurrogates::Replace)) {
        if (!is_call(*parsed)) return unexpected(NoCall{id_of(*parsed)});
        return from_object(*parsed);
    }
    // Too deep to take whole, or no JSON from some point on: the plain values
    // directly in the call object (up to that point) are kept, so that a call
    // whose id and name came before it still gets its answer. Read with its
    // lone surrogates mended, as above, or the reading would stop at the
    // first of them.
    auto mended = replace_lone_surrogate_escapes(text);
    std::string_view readable = mended ? std::string_view(*mended) : text;
    TopMembers top;
    json::sax_parse(readable.begin(), readable.end(), &top);
    if (!is_call(top.members)) return unexpected(NoCall{id_of(top.members)});
    WireCall call = from_object(top.members);
    call.args = json::object();
    call.unreadable = top.error ? *top.error : "recursion limit exceeded";
    return call;
}

}  // namespace quorvik::ipc
