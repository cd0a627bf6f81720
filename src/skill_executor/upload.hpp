#pragma once
// The platform's upload exchange: one multipart POST of a file to
// "{base}/upload", shared by the send-file tool and the page's upload commands.

#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "support/expected.hpp"
#include "support/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvik {

// MIME type by the file name's extension (last dot, case-insensitive);
// "application/octet-stream" for anything not in the table.
std::string mime_type_for_extension(std::string_view path);

// The path's last component, as text (bad bytes replaced); nullopt when the path
// has none ("/", "..").
std::optional<std::string> last_path_component(std::string_view path);

struct UploadSource {
    FileHandle file;  // open for reading; the exchange takes it
    std::uint64_t size = 0;
    std::string file_name;
    std::string mime_type;
};

// The server's JSON answer, or one of the exchange's error texts ("Upload
// request failed: ...", "Upload failed (...): ...", "Failed to parse upload
// response: ...", or "Failed to read file: ..." when the file could not be read
// while it was sent).
using UploadOutcome = Expected<json>;

boost::asio::awaitable<UploadOutcome> upload_exchange(
    std::string base, std::optional<std::string> token, UploadSource source,
    std::optional<std::chrono::milliseconds> timeout);

}  // namespace quorvik
