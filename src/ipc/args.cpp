/*
 * Pulls typed arguments out of a page command's JSON object by key and turns any mismatch into the
 * single error text the page receives. Each reader fetches the key through find, which refuses
 * every key when the call carried a bytes payload. It then checks the JSON kind and range and
 * moves or copies the value into the caller's output. Failures go through reject, which keeps only
 * the first, so a handler can read all its keys and report the earliest problem. The optional
 * readers share one helper that treats absent and null alike.
 */
#include "ipc/args.hpp"

#include "support/text.hpp"

#include <limits>

namespace quorvik {

namespace {
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
}

// Gives the words for each JSON kind, used after "invalid type:" or "invalid value:". A boolean
// shows as "boolean `true`", and numbers show their dump_json text in backquotes.
std::string describe_unexpected(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "unit value";
        case json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + dump_json(value) + "`";
        case json::value_t::number_float:
            return "floating point `" + dump_json(value) + "`";
        case json::value_t::string:
            return "string " + debug_string(value.get_ref<const std::string&>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

bool ArgReader::reject(std::string_view key, std::string_view reason) {
    // Later rejections are dropped, so the message names the first bad key. The false return lets
    // callers write return reject(...).
    if (error_.empty()) {
        error_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                 "`: " + std::string(reason);
    }
    return false;
}

bool ArgReader::missing(std::string_view key) {
    return reject(key,
                  "command " + std::string(command_) + " missing required key " + std::string(key));
}

json* ArgReader::find(std::string_view key, bool& failed) {
    failed = false;
    // A bytes payload has no keyed arguments, so every key fails here, even an optional one.
    if (bytes_payload_) {
        failed = true;
        reject(key, "command " + std::string(command_) + " expected a value for key " +
                        std::string(key) + " but the IPC call used a bytes payload");
        return nullptr;
    }
    // Arguments that are not an object count as having no keys: required reads report missing, and
    // optional reads come back empty.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    if (it == args_.end()) return nullptr;
    return &*it;
}

template <typename T, typename Read>
bool ArgReader::optional(std::string_view key, std::optional<T>& out, Read read) {
    bool failed;
    json* v = find(key, failed);
    if (failed) return false;
    // Null counts as absent here, unlike value(), which takes a null it finds.
    if (!v || v->is_null()) {
        out.reset();
        return true;
    }
    return read(*v);
}

bool ArgReader::text(std::string_view key, std::string& out) {
    bool failed;
    json* v = find(key, failed);
    if (failed) return false;
    if (!v) return missing(key);
    if (!v->is_string()) return reject(key, invalid_type(*v, "a string"));
    out = std::move(v->get_ref<std::string&>());
    return true;
}

bool ArgReader::opt_text(std::string_view key, std::optional<std::string>& out) {
    return optional(key, out, [&](json& v) {
        if (!v.is_string()) return reject(key, invalid_type(v, "a string"));
        out = std::move(v.get_ref<std::string&>());
        return true;
    });
}

bool ArgReader::boolean(std::string_view key, bool& out) {
    bool failed;
    json* v = find(key, failed);
    if (failed) return false;
    if (!v) return missing(key);
    if (!v->is_boolean()) return reject(key, invalid_type(*v, "a boolean"));
    out = v->get<bool>();
    return true;
}

bool ArgReader::opt_bool(std::string_view key, std::optional<bool>& out) {
    return optional(key, out, [&](json& v) {
        if (!v.is_boolean()) return reject(key, invalid_type(v, "a boolean"));
        out = v.get<bool>();
        return true;
    });
}

namespace {

// Reads an unsigned integer no larger than max; sets reason on failure.
bool read_unsigned(const json& v, std::uint64_t max, std::string_view expected, std::uint64_t& out,
                   std::string& reason) {
    // For opt_u16, 70000 is above the maximum of 65535 and is reported as an invalid value, not an
    // invalid type.
    if (v.is_number_unsigned()) {
        std::uint64_t n = v.get<std::uint64_t>();
        if (n > max) {
            reason =
                "invalid value: " + describe_unexpected(v) + ", expected " + std::string(expected);
            return false;
        }
        out = n;
        return true;
    }
    if (v.is_number_integer()) {  // negative
        reason = "invalid value: " + describe_unexpected(v) + ", expected " + std::string(expected);
        return false;
    }
    // Anything else, such as a string or a float, is the wrong kind and goes through invalid_type.
    reason = invalid_type(v, expected);
    return false;
}

}  // namespace

bool ArgReader::opt_u16(std::string_view key, std::optional<std::uint16_t>& out) {
    return optional(key, out, [&](json& v) {
        std::uint64_t n = 0;
        std::string reason;
        if (!read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16", n, reason))
            return reject(key, reason);
        out = static_cast<std::uint16_t>(n);
        return true;
    });
}

bool ArgReader::opt_u64(std::string_view key, std::optional<std::uint64_t>& out) {
    return optional(key, out, [&](json& v) {
        std::uint64_t n = 0;
        std::string reason;
        if (!read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", n, reason))
            return reject(key, reason);
        out = n;
        return true;
    });
}

bool ArgReader::u32(std::string_view key, std::uint32_t& out) {
    bool failed;
    const json* v = find(key, failed);
    if (failed) return false;
    if (!v) return missing(key);
    std::uint64_t n = 0;
    std::string reason;
    if (!read_unsigned(*v, std::numeric_limits<std::uint32_t>::max(), "u32", n, reason))
        return reject(key, reason);
    out = static_cast<std::uint32_t>(n);
    return true;
}

bool ArgReader::i32(std::string_view key, std::int32_t& out) {
    bool failed;
    const json* v = find(key, failed);
    if (failed) return false;
    if (!v) return missing(key);
    // is_number_integer also holds for unsigned numbers, so both are checked against the i32
    // bounds, and an unsigned value is read as uint64 for the upper check. Thus -5 and 2147483647
    // fit, and 2147483648 does not.
    bool fits = v->is_number_integer() && v->get<std::int64_t>() >= INT32_MIN &&
                (v->is_number_unsigned() ? v->get<std::uint64_t>() <= INT32_MAX
                                         : v->get<std::int64_t>() <= INT32_MAX);
    if (!fits) {
        if (v->is_number_integer())
            return reject(key, "invalid value: " + describe_unexpected(*v) + ", expected i32");
        return reject(key, invalid_type(*v, "i32"));
    }
    // Inside the range, reading as int64 and narrowing keeps the value exact.
    out = static_cast<std::int32_t>(v->get<std::int64_t>());
    return true;
}

bool ArgReader::text_list(std::string_view key, std::vector<std::string>& out) {
    bool failed;
    json* v = find(key, failed);
    if (failed) return false;
    if (!v) return missing(key);
    if (!v->is_array()) return reject(key, invalid_type(*v, "a sequence"));
    // out is cleared first. If an item is not a string, the items before it stay in out and the
    // error names that item's kind.
    out.clear();
    out.reserve(v->size());
    for (const auto& item : *v) {
        if (!item.is_string()) return reject(key, invalid_type(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return true;
}

bool ArgReader::opt_json_list(std::string_view key, std::optional<json>& out) {
    return optional(key, out, [&](json& v) {
        if (!v.is_array()) return reject(key, invalid_type(v, "a sequence"));
        // The array is moved out whole; its items are not checked.
        out = std::move(v);
        return true;
    });
}

bool ArgReader::value(std::string_view key, json& out) {
    bool failed;
    json* v = find(key, failed);
    if (failed) return false;
    if (!v) return missing(key);
    // Any value, null included, is taken; only an absent key counts as missing.
    out = std::move(*v);
    return true;
}

std::optional<std::uint32_t> parse_channel_ref(std::string_view text) {
    // Only the exact prefix is accepted, and the rest goes to parse_unsigned, so "__CHANNEL__:42"
    // yields whatever parse_unsigned gives for "42".
    if (text.substr(0, kChannelPrefix.size()) != kChannelPrefix) return std::nullopt;
    return parse_unsigned<std::uint32_t>(text.substr(kChannelPrefix.size()));
}

bool ArgReader::channel(std::string_view key, std::uint32_t& out) {
    bool failed;
    json* v = find(key, failed);
    if (failed) return false;
    if (!v) return missing(key);
    if (!v->is_string()) return reject(key, invalid_type(*v, "a string"));
    const auto& s = v->get_ref<const std::string&>();
    auto id = parse_channel_ref(s);
    // A non-string gets the invalid-type message. A wrong prefix and a rest that parse_unsigned
    // refuses both end here, with one message naming the expected format.
    if (!id) {
        return reject(key, "invalid channel value `" + s + "`, expected a string in the `" +
                               std::string(kChannelPrefix) + "ID` format");
    }
    out = *id;
    return true;
}

}  // namespace quorvik
