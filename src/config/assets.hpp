#pragma once
// The embedded page: files stored Brotli-compressed, keyed by path, served from
// the web view's own origin.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvik {

struct EmbeddedAsset {
    std::string_view path;  // "/index.html", "/assets/…"
    const unsigned char* data;
    std::size_t size;
};

using AssetTable = std::span<const EmbeddedAsset>;

// Sent with every file of the page: scripts only from the app itself, no
// plugins, no <base> that would move relative URLs elsewhere. Styles are not
// restricted (the page sets inline styles from script).
inline constexpr std::string_view kPageContentSecurityPolicy =
    "script-src 'self'; object-src 'none'; base-uri 'none'";

struct ServedAsset {
    std::string content_type;
    std::string body;  // decompressed
};

// The asset for a request path ("/" means "/index.html"; query and fragment are
// ignored). nullopt for an unknown path.
std::optional<ServedAsset> serve_asset(AssetTable table, std::string_view path);

const EmbeddedAsset* find_asset(AssetTable table, std::string_view path);

std::string content_type_for_path(std::string_view path);

// Brotli (RFC 7932) decompression; nullopt for corrupt data.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

}  // namespace quorvik
