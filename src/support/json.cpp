#include "support/json.hpp"

#include "support/text.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <chrono>
#include <cstdio>
#include <vector>

namespace quorvik {

namespace {

// A string's content: the text between its quotes.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// One pass over a JSON text, strings skipped: its nesting depth and, when
// `long_from` is given, where its strings of at least that many bytes are.
int scan_json(std::string_view text, std::size_t long_from, std::vector<Span>* long_strings) {
    int depth = 0;
    int max_depth = 0;
    bool in_string = false;
    bool escaped = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
                if (long_strings && i - start >= long_from) long_strings->push_back({start, i});
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                start = i + 1;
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

}  // namespace

int json_nesting_depth(std::string_view text) {
    return scan_json(text, 0, nullptr);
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

// The value of a string's content under the lexer's own rules: JSON's
// escapes, UTF-16 pairs joined and no lone half, no control character,
// well-formed UTF-8. False where the lexer would refuse the text.
bool decode_string(std::string_view raw, std::string& out) {
    out.clear();
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        std::size_t j = i;
        while (j < raw.size()) {
            auto c = static_cast<unsigned char>(raw[j]);
            if (c == '\\' || c < 0x20 || c >= 0x80) break;
            ++j;
        }
        out.append(raw.data() + i, j - i);
        i = j;
        if (i == raw.size()) break;
        auto c = static_cast<unsigned char>(raw[i]);
        if (c < 0x20) return false;
        if (c >= 0x80) {
            char32_t cp = 0;
            std::size_t length = 0;
            if (!decode_utf8_char(raw.substr(i), cp, length)) return false;
            out.append(raw.data() + i, length);
            i += length;
            continue;
        }
        if (i + 1 >= raw.size()) return false;
        char escape = raw[i + 1];
        i += 2;
        switch (escape) {
            case '"':
            case '\\':
            case '/':
                out.push_back(escape);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                int unit = hex4(raw, i);
                if (unit < 0) return false;
                i += 4;
                char32_t cp = static_cast<char32_t>(unit);
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (i + 6 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u') return false;
                    int low = hex4(raw, i + 2);
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
                    i += 6;
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    return false;
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

// Strings from this size on are read here, not by nlohmann's lexer: the lexer
// keeps each token twice while it reads it (the value, and the raw text for
// its error messages), each in a buffer that grows by doubling, so a long
// text cost about four times its size.
constexpr std::size_t kLongStringBytes = 1 << 20;

// The long strings of one parse, found beforehand.
struct LongStrings {
    std::string_view text;
    std::vector<Span> spans;
    std::optional<std::size_t> entered;  // the one the lexer just read
};

// Feeds the lexer the text as it is, except that each long string's content
// is skipped: the lexer sees an empty string, and the builder takes the value
// from LongStrings.
class SkippingInput {
  public:
    using char_type = char;
    explicit SkippingInput(LongStrings& strings) : strings_(&strings) {}

    std::char_traits<char>::int_type get_character() {
        const auto& spans = strings_->spans;
        if (next_ < spans.size() && pos_ == spans[next_].begin) {
            pos_ = spans[next_].end;  // the closing quote
            strings_->entered = next_++;
        }
        if (pos_ >= strings_->text.size()) return std::char_traits<char>::eof();
        return std::char_traits<char>::to_int_type(strings_->text[pos_++]);
    }

  private:
    LongStrings* strings_;
    std::size_t pos_ = 0;
    std::size_t next_ = 0;
};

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
    explicit DomBuilder(json& root, LongStrings* long_strings = nullptr)
        : root_(root), long_strings_(long_strings) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
    bool string(json::string_t& v) { return take_long(v) && put(std::move(v)); }
    bool binary(json::binary_t& v) { return put(std::move(v)); }
    bool start_object(std::size_t) {
        put(json::value_t::object);
        stack_.push_back(last_);
        return true;
    }
    bool key(json::string_t& k) {
        if (!take_long(k)) return false;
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
    // A long string the input skipped: its value, decoded here.
    bool take_long(json::string_t& v) {
        if (!long_strings_ || !long_strings_->entered) return true;
        const Span& span = long_strings_->spans[*long_strings_->entered];
        long_strings_->entered.reset();
        return decode_string(long_strings_->text.substr(span.begin, span.end - span.begin), v);
    }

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
    LongStrings* long_strings_;
};

}  // namespace

std::optional<json> parse_json(std::string_view text) {
    LongStrings long_strings{text, {}, {}};
    if (scan_json(text, kLongStringBytes, &long_strings.spans) > kMaxJsonDepth) return std::nullopt;
    json value;
    DomBuilder builder(value, &long_strings);
    if (long_strings.spans.empty()) {
        if (!json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
        return value;
    }
    nlohmann::detail::parser<json, SkippingInput> parser(SkippingInput(long_strings), nullptr, true,
                                                         false);
    if (!parser.sax_parse(&builder, true)) return std::nullopt;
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
