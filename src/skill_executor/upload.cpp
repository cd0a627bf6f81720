/*
 * Builds the single multipart POST that sends a file to the platform's upload endpoint, and turns
 * every way it can end into either JSON or an error text. mime_type_for_extension relies on
 * last_path_component to find the file name. upload_exchange takes the open file, its size, its
 * name and its type from the UploadSource it is given.
 */
#include "skill_executor/upload.hpp"

#include "support/text.hpp"

#include <algorithm>
#include <unordered_map>

namespace quorvik {

std::optional<std::string> last_path_component(std::string_view path) {
    // Trailing separators are dropped first, so "a/b/" yields "b" and not an empty name; a path
    // with no slash is its own last component.
    path = strip_trailing_separators(path);
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Paths such as "/" or "x/.." leave no usable name and yield nullopt, which makes
    // mime_type_for_extension fall back to octet-stream.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return utf8_lossy(name);
}

std::string mime_type_for_extension(std::string_view path) {
    static const std::unordered_map<std::string, std::string> table = {
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"bmp", "image/bmp"},
        {"pdf", "application/pdf"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"txt", "text/plain"},
        {"md", "text/markdown"},
        {"markdown", "text/markdown"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"json", "application/json"},
        {"xml", "application/xml"},
        {"zip", "application/zip"},
    };
    auto name = last_path_component(path);
    if (!name) return "application/octet-stream";
    auto dot = name->rfind('.');
    // A dot at index 0 means a name such as ".bashrc" counts as having no extension;
    // "archive.tar.gz" takes "gz" from the last dot, and because the table lacks it the result is
    // octet-stream.
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    std::string ext = name->substr(dot + 1);
    // Lowercasing makes the lookup case-insensitive, so "Photo.JPG" becomes "jpg" and maps to
    // image/jpeg.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto it = table.find(ext);
    return it == table.end() ? "application/octet-stream" : it->second;
}

boost::asio::awaitable<UploadOutcome> upload_exchange(
    std::string base, std::optional<std::string> token, UploadSource source,
    std::optional<std::chrono::milliseconds> timeout) {
    HttpRequest request;
    request.method = "POST";
    request.url = base + "/upload";
    request.bearer_token = std::move(token);
    request.timeout = timeout;
    // The open file moves into the part, so after this call the caller's UploadSource no longer
    // holds it.
    MultipartFile part{"file", std::move(source.file_name), std::move(source.mime_type),
                       std::make_shared<FileHandle>(std::move(source.file)), source.size};
    request.multipart = std::move(part);
    auto result = co_await http_request(std::move(request));
    // Failures are told apart by stage. A file read and a send failure each get their own text.
    // With a 2xx status the body failed to be read. Any other status is reported like an error
    // answer.
    if (!result) {
        const HttpError& error = result.error();
        if (error.stage == HttpError::Stage::File)
            co_return unexpected("Failed to read file: " + error.message);
        if (error.stage == HttpError::Stage::Send)
            co_return unexpected("Upload request failed: " + error.message);
        if (error.status >= 200 && error.status <= 299)
            co_return unexpected("Failed to parse upload response: " + error.message);
        // An error answer whose body broke off counts as one with an empty body.
        co_return unexpected("Upload failed (" + status_with_reason(error.status) + "): ");
    }
    auto& response = *result;
    // A complete non-success answer keeps its body in the message, with invalid bytes replaced.
    if (!response.success()) {
        co_return unexpected("Upload failed (" + status_with_reason(response.status) +
                             "): " + utf8_lossy(response.body));
    }
    // A 2xx body must parse as JSON, and that value becomes the outcome.
    auto parsed = parse_json(response.body);
    if (!parsed)
        co_return unexpected("Failed to parse upload response: " + std::string(kBodyNotJsonText));
    co_return std::move(*parsed);
}

}  // namespace quorvik
