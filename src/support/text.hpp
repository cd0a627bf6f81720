#pragma once
// UTF-8 helpers for text that comes from outside (process output, file names).

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace quorvik {

bool is_valid_utf8(std::string_view bytes);

// Decodes the character at the start of `text`; false when it is ill-formed.
bool decode_utf8_char(std::string_view text, char32_t& cp, std::size_t& length);

bool is_unicode_space(char32_t cp);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// One folder name that joins a path as itself: not empty, ".", "..", no "/"
// that could step elsewhere, no NUL that would cut the path short.
bool is_plain_name(std::string_view name);

// `path` without trailing separators and "/." segments, which name the same entry.
std::string_view strip_trailing_separators(std::string_view path);

// Replaces every ill-formed sequence by U+FFFD (maximal subparts, as browsers do).
std::string utf8_lossy(std::string_view bytes);

// A name for a log line: ill-formed UTF-8 replaced, control characters written
// as escapes ("\n", "\u{1b}") and backslashes doubled, so that a name can
// neither end its line nor forge the next one.
std::string loggable(std::string_view bytes);

// Longest prefix of `text` (valid UTF-8) of at most `max_bytes` bytes that ends on
// a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// Length of the standard base64 form (with padding) of `bytes` bytes.
std::size_t base64_size(std::size_t bytes);

// Appends the standard base64 form (RFC 4648, with padding) of `bytes`.
void append_base64(std::string& out, std::string_view bytes);

// Trims ASCII white space.
std::string_view trim_ascii(std::string_view text);

// `text` as a decimal number of the unsigned type T: digits only, within T's
// range. With `plus_sign`, one leading "+" is accepted too.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text, bool plus_sign = false) {
    if (plus_sign && !text.empty() && text.front() == '+') text.remove_prefix(1);
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace quorvik
