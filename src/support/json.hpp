#pragma once
// JSON conventions of the wire: nlohmann's default `json` keeps object keys in
// byte order, which is what every assembled message, payload and file wants;
// records of a fixed type use `ordered_json`.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorvik {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Deepest nesting accepted from outside.
inline constexpr int kMaxJsonDepth = 128;

// What a parse does with a value that it cannot hold as it is: one nested
// deeper than kMaxJsonDepth, a number beyond a double's range, or the bare
// NaN, Infinity and -Infinity that Python's json module writes by default.
enum class JsonExcess {
    Refuse,  // the whole text counts as not JSON
    Null,    // that value reads as null in place (its inside checked, not kept); the rest is kept
};

// What a parse does with an escape of a lone UTF-16 surrogate ("\ud83d"
// without the low half that should follow it, or a low half alone). A sender
// that cuts its text between the two halves of a pair sends such escapes, and
// JavaScript's JSON.stringify writes them for a string holding a lone half.
enum class LoneSurrogates {
    Refuse,   // the whole text counts as not JSON
    Replace,  // each reads as U+FFFD
};

// Parses outside input. Returns nullopt for anything that is not a single valid
// JSON text; values it cannot hold are treated as `excess` says, lone
// surrogates as `lone` says. With Null, the result is never nested deeper than
// kMaxJsonDepth and holds no infinity, and the text is still read without
// recursion and checked to its end.
std::optional<json> parse_json(std::string_view text, JsonExcess excess = JsonExcess::Refuse,
                               LoneSurrogates lone = LoneSurrogates::Refuse);

// A copy of a JSON text whose escapes of lone UTF-16 surrogates each read
// "\ufffd" (the same length, so places in it stay those of `text`); nullopt
// when it has none.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text);

// Nesting depth of a JSON text (arrays and objects), counted without parsing;
// strings are skipped.
int json_nesting_depth(std::string_view text);

// Compact JSON; invalid UTF-8 inside strings becomes U+FFFD instead of throwing.
std::string dump_json(const json& value);
std::string dump_json(const ordered_json& value);

// Pretty form with two spaces per level, no trailing newline.
std::string dump_json_pretty(const json& value);

// Rust's debug form of a text: in double quotes with escapes.
std::string debug_string(std::string_view text);

// Milliseconds since 1970, 0 when the clock reads earlier.
std::uint64_t now_millis();

// A new random UUID of version 4, lower case, hyphenated.
std::string new_uuid_v4();

}  // namespace quorvik
