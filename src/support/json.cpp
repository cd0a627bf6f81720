#include "support/json.hpp"

#include "support/text.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <vector>

namespace quorvik {

namespace {

// A part of the text that the lexer does not see as it is: a long string's
// content (the text between its quotes), or a number that reads as null.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool null = false;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether `token` is a JSON number beyond a double's range, which the lexer
// reads as infinity and refuses the whole text for. The lexer's own strtod
// follows the locale's decimal point; from_chars does not.
bool overflowing_number(std::string_view token) {
    std::size_t i = token.size() > 0 && token[0] == '-' ? 1 : 0;
    const std::size_t int_begin = i;
    if (i < token.size() && token[i] == '0') {
        ++i;
    } else {
        while (i < token.size() && is_digit(token[i])) ++i;
    }
    const std::size_t int_end = i;
    if (int_end == int_begin) return false;
    std::size_t frac_begin = i;
    std::size_t frac_end = i;
    if (i < token.size() && token[i] == '.') {
        frac_begin = ++i;
        while (i < token.size() && is_digit(token[i])) ++i;
        frac_end = i;
        if (frac_end == frac_begin) return false;
    }
    bool has_exponent = false;
    bool negative_exponent = false;
    long long exponent = 0;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        has_exponent = true;
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-'))
            negative_exponent = token[i++] == '-';
        const std::size_t exp_begin = i;
        for (; i < token.size() && is_digit(token[i]); ++i)
            exponent = std::min(exponent * 10 + (token[i] - '0'), 1'000'000'000LL);
        if (i == exp_begin) return false;
    }
    if (i != token.size()) return false;  // not a number: the lexer refuses it itself
    // A double holds every integer of up to 308 digits.
    if (!has_exponent && int_end - int_begin <= 308) return false;
    double value = 0;
    if (std::from_chars(token.data(), token.data() + token.size(), value).ec !=
        std::errc::result_out_of_range)
        return false;
    // Out of range is also too close to 0, which the lexer reads as 0: tell
    // the two apart by the decimal exponent of the first digit that is not 0.
    long long magnitude = negative_exponent ? -exponent : exponent;
    std::size_t first = int_begin;
    while (first < int_end && token[first] == '0') ++first;
    if (first < int_end) {
        magnitude += static_cast<long long>(int_end - first) - 1;
    } else {
        first = frac_begin;
        while (first < frac_end && token[first] == '0') ++first;
        if (first == frac_end) return false;  // 0
        magnitude -= static_cast<long long>(first - frac_begin) + 1;
    }
    return magnitude > 0;
}

// The length of the word at `at` that Python's json module writes for a
// number JSON has no form for, or 0. What follows it is the lexer's to judge:
// "NaNx" is read as "nullx", which it refuses.
std::size_t non_finite_word(std::string_view text, std::size_t at) {
    const char c = text[at];
    if (c != 'N' && c != 'I' && c != '-') return 0;
    for (std::string_view word : {"NaN", "Infinity", "-Infinity"})
        if (text.substr(at, word.size()) == word) return word.size();
    return 0;
}

// One pass over a JSON text, strings skipped: its nesting depth and, when
// `spans` is given, where its strings of at least `long_from` bytes are and,
// with `find_excess`, its numbers beyond a double's range and its NaN,
// Infinity and -Infinity.
int scan_json(std::string_view text, std::size_t long_from, std::vector<Span>* spans,
              bool find_excess = false) {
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
                if (spans && i - start >= long_from) spans->push_back({start, i});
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
                if (!find_excess || !spans) break;
                if (std::size_t length = non_finite_word(text, i)) {
                    spans->push_back({i, i + length, true});
                    i += length - 1;
                } else if (c == '-' || is_digit(c)) {
                    // The whole run that could belong to the number; one that
                    // is not a number is left for the lexer to refuse.
                    std::size_t end = i + 1;
                    while (end < text.size() &&
                           (is_digit(text[end]) || text[end] == '.' || text[end] == 'e' ||
                            text[end] == 'E' || text[end] == '+' || text[end] == '-'))
                        ++end;
                    if (overflowing_number(text.substr(i, end - i)))
                        spans->push_back({i, end, true});
                    i = end - 1;
                }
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

// The spans of one parse, found beforehand.
struct LongStrings {
    std::string_view text;
    std::vector<Span> spans;
    std::optional<std::size_t> entered;  // the long string the lexer just read
};

// Feeds the lexer the text as it is, except for the spans: a long string's
// content is skipped, so the lexer sees an empty string and the builder takes
// the value from LongStrings; a number out of range, NaN or an infinity is
// seen as null.
class SkippingInput {
  public:
    using char_type = char;
    explicit SkippingInput(LongStrings& strings) : strings_(&strings) {}

    std::char_traits<char>::int_type get_character() {
        if (*literal_) return std::char_traits<char>::to_int_type(*literal_++);
        const auto& spans = strings_->spans;
        if (next_ < spans.size() && pos_ == spans[next_].begin) {
            const Span& span = spans[next_];
            pos_ = span.end;  // a long string's closing quote, or past the number
            if (span.null) {
                ++next_;
                literal_ = "ull";
                return std::char_traits<char>::to_int_type('n');
            }
            strings_->entered = next_++;
        }
        if (pos_ >= strings_->text.size()) return std::char_traits<char>::eof();
        return std::char_traits<char>::to_int_type(strings_->text[pos_++]);
    }

  private:
    LongStrings* strings_;
    std::size_t pos_ = 0;
    std::size_t next_ = 0;
    const char* literal_ = "";  // the rest of a null being fed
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
// and keys take over the lexer's buffer instead of copying it (a long text is
// then held once, not twice), and that a value nested deeper than
// kMaxJsonDepth is null: the parser still reads its inside, which costs it a
// bit per level, but nothing of it is built.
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
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool key(json::string_t& k) {
        if (!take_long(k)) return false;
        if (skipped_ == 0) slot_ = &(*stack_.back())[std::move(k)];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_array() { return close(); }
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

    bool open(json::value_t kind) {
        if (skipped_ == 0 && stack_.size() < static_cast<std::size_t>(kMaxJsonDepth)) {
            put(kind);
            stack_.push_back(last_);
            return true;
        }
        if (skipped_ == 0) put(nullptr);
        ++skipped_;
        return true;
    }

    bool close() {
        if (skipped_ > 0) {
            --skipped_;
        } else {
            stack_.pop_back();
        }
        return true;
    }

    template <typename Value>
    bool put(Value&& v) {
        if (skipped_ > 0) return true;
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
    std::size_t skipped_ = 0;  // levels open inside a value read as null
    LongStrings* long_strings_;
};

}  // namespace

namespace {

std::optional<json> parse_as_it_is(std::string_view text, JsonExcess excess) {
    const bool null_excess = excess == JsonExcess::Null;
    LongStrings long_strings{text, {}, {}};
    int depth = scan_json(text, kLongStringBytes, &long_strings.spans, null_excess);
    if (depth > kMaxJsonDepth && !null_excess) return std::nullopt;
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

}  // namespace

std::optional<json> parse_json(std::string_view text, JsonExcess excess, LoneSurrogates lone) {
    auto parsed = parse_as_it_is(text, excess);
    // Looked for only once the text failed: most texts have none.
    if (!parsed && lone == LoneSurrogates::Replace) {
        if (auto mended = replace_lone_surrogate_escapes(text))
            parsed = parse_as_it_is(*mended, excess);
    }
    return parsed;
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
