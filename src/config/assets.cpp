/*
 * Serves the page compiled into the program. serve_asset cuts the query and fragment from a
 * request path and looks the path up in an embedded table by exact match. It decodes that entry's
 * Brotli bytes in full and picks a content type from the path's extension. The functions share no
 * state, and a failure at any step yields nullopt.
 */
#include "config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace quorvik {

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    std::size_t available_in = size;
    const uint8_t* next_in = data;
    BrotliDecoderResult result;
    // Each round decodes into a 64 KiB stack buffer and appends only the bytes produced. The loop
    // repeats while the decoder reports that the buffer was too small, so output of any size is
    // gathered piece by piece.
    do {
        char buffer[64 * 1024];
        std::size_t available_out = sizeof buffer;
        uint8_t* next_out = reinterpret_cast<uint8_t*>(buffer);
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.append(buffer, sizeof buffer - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // Input that ends before the stream is complete stops the loop with NEEDS_MORE_INPUT, and
    // corrupt data stops it with an error; both yield nullopt here.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::string content_type_for_path(std::string_view path) {
    auto dot = path.rfind('.');
    // Only the text after the last dot counts: "app.min.JS" gives "JS", lowered to "js". A path
    // without a dot gives an empty extension and falls through to application/octet-stream.
    std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (ext == "html" || ext == "htm") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    if (ext == "txt") return "text/plain";
    return "application/octet-stream";
}

const EmbeddedAsset* find_asset(AssetTable table, std::string_view path) {
    for (const auto& asset : table) {
        // Entries with null data are skipped, and the first exact, case-sensitive match wins.
        if (asset.data && asset.path == path) return &asset;
    }
    return nullptr;
}

std::optional<ServedAsset> serve_asset(AssetTable table, std::string_view path) {
    auto cut = path.find_first_of("?#");
    if (cut != std::string_view::npos) path = path.substr(0, cut);
    // For example "/?lang=en" is cut to "/" and served as "/index.html". The content type comes
    // from this rewritten path.
    if (path.empty() || path == "/") path = "/index.html";
    const EmbeddedAsset* asset = find_asset(table, path);
    if (!asset) return std::nullopt;
    auto body = brotli_decompress(asset->data, asset->size);
    if (!body) return std::nullopt;
    return ServedAsset{content_type_for_path(path), std::move(*body)};
}

}  // namespace quorvik
