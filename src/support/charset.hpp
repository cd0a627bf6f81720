#pragma once
// Decoding of HTTP bodies to UTF-8 text the way browsers do it: the charset
// parameter of Content-Type picks the encoding by the WHATWG label table, a
// byte-order mark overrides it, and bytes that cannot be decoded become U+FFFD.

#include <optional>
#include <string>
#include <string_view>

namespace quorvik {

// The charset parameter's value (unquoted) of a Content-Type header value;
// nullopt when there is none.
std::optional<std::string> charset_param(std::string_view content_type);

// The canonical WHATWG name of an encoding label ("latin1" -> "windows-1252"),
// or nullopt when the label names no encoding.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The body as UTF-8: BOM first, then the Content-Type's charset, else UTF-8.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

// Decodes with one canonical encoding (as encoding_for_label returns), BOM
// sniffing included.
std::string decode_with_encoding(std::string_view bytes, std::string_view encoding);

}  // namespace quorvik
