#include "support/json.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <chrono>
#include <cstdio>
#include <vector>

namespace quorvik {

int json_nesting_depth(std::string_view text) {
    int depth = 0;
    int max_depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > max_depth) max_depth = depth;
                break;
            case ']':
            case '}':
                --depth;
                break;
            default:
                break;
        }
    }
    return max_depth;
}

namespace {

// The value of four hex digits at `at`, or -1.
int hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace

std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text) {
    std::optional<std::string> out;
    auto replace = [&](std::size_t at) {
        if (!out) out.emplace(text);
        out->replace(at, 6, "\\ufffd");
    };
    // A backslash is only valid inside a string, so every escape is seen here.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '\\') continue;
        if (text[i + 1] != 'u') {
            ++i;  // an escaped character: "\\" must not start another escape
            continue;
        }
        int unit = hex4(text, i + 2);
        if (unit < 0) continue;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            bool paired = i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                          hex4(text, i + 8) >= 0xDC00 && hex4(text, i + 8) <= 0xDFFF;
            if (paired) {
                i += 11;
                continue;
            }
            replace(i);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            replace(i);
        }
        i += 5;
    }
    return out;
}

namespace {

// Builds the value the way nlohmann's own DOM parser does, except that texts
// and keys take over the lexer's buffer instead of copying it: a long text is
// then held once, not twice.
class DomBuilder {
  public:
    explicit DomBuilder(json& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
    bool string(json::string_t& v) { return put(std::move(v)); }
    bool binary(json::binary_t& v) { return put(std::move(v)); }
    bool start_object(std::size_t) {
        put(json::value_t::object);
        stack_.push_back(last_);
        return true;
    }
    bool key(json::string_t& k) {
        slot_ = &(*stack_.back())[std::move(k)];
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        put(json::value_t::array);
        stack_.push_back(last_);
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

  private:
    template <typename Value>
    bool put(Value&& v) {
        if (stack_.empty()) {
            root_ = json(std::forward<Value>(v));
            last_ = &root_;
        } else if (stack_.back()->is_array()) {
            stack_.back()->push_back(json(std::forward<Value>(v)));
            last_ = &stack_.back()->back();
        } else {
            *slot_ = json(std::forward<Value>(v));
            last_ = slot_;
        }
        return true;
    }

    json& root_;
    std::vector<json*> stack_;
    json* slot_ = nullptr;
    json* last_ = nullptr;
};

}  // namespace

std::optional<json> parse_json(std::string_view text) {
    if (json_nesting_depth(text) > kMaxJsonDepth) return std::nullopt;
    json value;
    DomBuilder builder(value);
    if (!json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
    return value;
}

std::string dump_json(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dump_json(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string dump_json_pretty(const json& value) {
    return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string debug_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::uint64_t now_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string new_uuid_v4() {
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

}  // namespace quorvik
