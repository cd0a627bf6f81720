// Uploads of local files, downloads into the Downloads folder, and saving a URL
// where the user chooses. Files are streamed in both directions, so memory use
// does not grow with their size.
#include "commands/commands.hpp"
#include "commands/timed_commands.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "skill_executor/upload.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

namespace quorvik::commands {

namespace {

// The open dialog's one filter: the MIME table's extensions but "markdown".
FileFilter supported_files_filter() {
    return {"All Supported",
            {"jpg",  "jpeg", "png", "gif", "webp", "svg",  "bmp", "pdf",  "doc", "docx",
             "xlsx", "pptx", "txt", "md",  "csv",  "html", "htm", "json", "xml", "zip"}};
}

std::variant<UploadSource, std::string> open_upload_source(const std::string& path) {
    struct stat st;
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
        return "File not found: " + path;
    // O_NONBLOCK so that a FIFO without a writer cannot hang the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "Failed to read file: " + os_error_text(errno);
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        int code = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return "Failed to read file: " + os_error_text(code);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    UploadSource source;
    source.fd = fd;
    source.size = static_cast<std::uint64_t>(st.st_size);
    source.file_name = last_path_component(path).value_or("unknown");
    source.mime_type = mime_type_for_extension(path);
    return source;
}

awaitable<UploadOutcome> upload_local_file_impl(std::string path, std::string base, OptText token) {
    // Named, not a temporary in the co_await: g++ 12 relocates such temporaries
    // bytewise, which breaks the strings they hold.
    auto open = [path] { return open_upload_source(path); };
    auto opened = co_await run_blocking(std::move(open));
    if (auto* error = std::get_if<std::string>(&opened)) co_return std::move(*error);
    auto source = std::move(std::get<UploadSource>(opened));
    std::string file_name = source.file_name;
    auto outcome = co_await upload_exchange(std::move(base), std::move(token), std::move(source),
                                            std::nullopt);
    if (auto* answer = std::get_if<json>(&outcome))
        log_command("upload_local_file: " + file_name + " -> " + dump_json(*answer));
    co_return outcome;
}

// --- streaming a GET into a file ---

struct SplitPath {
    std::string dir;
    std::string name;
};

SplitPath split_path(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Creates an empty hidden file next to `target` for the body to stream into.
std::variant<std::string, int> create_partial_file(const std::string& target) {
    auto [dir, name] = split_path(target);
    if (name.empty() || name == "." || name == "..") return EISDIR;
    // Keep the temporary name within the 255-byte limit of a file name.
    std::string stem = "." + std::string(utf8_prefix(utf8_lossy(name), 200)) + ".part-";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string suffix = new_uuid_v4().substr(0, 8);
        std::string path = join_path(dir, stem + suffix);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

struct StreamFailure {
    enum class Kind { Send, Status, Body, Save } kind;
    std::string message;
};

// GETs `url` into `target`: through a temporary file in the same folder that is
// renamed over the target only when the whole body has arrived, so a failure
// leaves any existing file of that name as it was. Error answers are not saved.
awaitable<std::optional<StreamFailure>> stream_to_file(
    std::string url, std::string target, std::optional<std::chrono::milliseconds> timeout) {
    auto create = [target] { return create_partial_file(target); };
    auto partial = co_await run_blocking(std::move(create));
    if (auto* code = std::get_if<int>(&partial))
        co_return StreamFailure{StreamFailure::Kind::Save, os_error_text(*code)};
    std::string temp = std::get<std::string>(partial);

    HttpRequest request;
    request.url = std::move(url);
    request.timeout = timeout;
    request.body_file = temp;
    request.skip_error_body = true;
    auto result = co_await http_request(std::move(request));

    std::optional<StreamFailure> failure;
    if (auto* error = std::get_if<HttpError>(&result)) {
        using Stage = HttpError::Stage;
        auto kind = error->stage == Stage::Send   ? StreamFailure::Kind::Send
                    : error->stage == Stage::Body ? StreamFailure::Kind::Body
                                                  : StreamFailure::Kind::Save;
        failure = StreamFailure{kind, std::move(error->message)};
    } else if (auto& response = std::get<HttpResponse>(result); !response.success()) {
        failure = StreamFailure{StreamFailure::Kind::Status, status_with_reason(response.status)};
    }
    auto finish = [&]() -> std::optional<StreamFailure> {
        if (!failure && ::rename(temp.c_str(), target.c_str()) != 0)
            failure = StreamFailure{StreamFailure::Kind::Save, os_error_text(errno)};
        if (failure) ::unlink(temp.c_str());
        return failure;
    };
    co_return co_await run_blocking(std::move(finish));
}

// The Downloads folder: the XDG one, else "Downloads" in the home folder.
std::optional<std::string> downloads_dir() {
    if (auto xdg = xdg_download_dir()) return xdg;
    if (auto home = home_dir()) return join_path(*home, "Downloads");
    return std::nullopt;
}

}  // namespace

awaitable<CommandOutcome> pick_and_upload_files(ShellServices& shell, std::string server_url,
                                                OptText auth_token) {
    FileFilter filter = supported_files_filter();
    auto chosen = co_await shell.pick_files(std::move(filter));
    json answers = json::array();
    if (!chosen) co_return CommandOutcome::value(answers);
    // One after another, in the dialog's order; a failed file does not stop the rest.
    for (const auto& path : *chosen) {
        auto outcome = co_await upload_local_file_impl(utf8_lossy(path), server_url, auth_token);
        if (auto* answer = std::get_if<json>(&outcome)) {
            answers.push_back(std::move(*answer));
        } else {
            log_command("pick_and_upload_files error: " + std::get<std::string>(outcome));
        }
    }
    co_return CommandOutcome::value(answers);
}

awaitable<CommandOutcome> upload_local_file(std::string path, std::string server_url,
                                            OptText auth_token) {
    auto outcome = co_await upload_local_file_impl(std::move(path), std::move(server_url),
                                                   std::move(auth_token));
    if (auto* answer = std::get_if<json>(&outcome)) co_return CommandOutcome::value(*answer);
    co_return CommandOutcome::error(std::move(std::get<std::string>(outcome)));
}

awaitable<CommandOutcome> download_file_within(std::string url, std::string file_name,
                                               std::chrono::milliseconds total) {
    // Only the name's last component counts: the file never lands outside the folder.
    auto name =
        file_name.find('\0') == std::string::npos ? last_path_component(file_name) : std::nullopt;
    if (!name) co_return CommandOutcome::error("Invalid file name: " + file_name);
    // Found before the transfer, since the body streams into that folder.
    auto dir = co_await run_blocking([] { return downloads_dir(); });
    if (!dir) co_return CommandOutcome::error("Cannot find Downloads directory");
    std::string target = join_path(*dir, *name);

    auto failure = co_await stream_to_file(std::move(url), target, total);
    if (failure) {
        switch (failure->kind) {
            case StreamFailure::Kind::Send:
                co_return CommandOutcome::error("Download failed: " + failure->message);
            case StreamFailure::Kind::Status:
                co_return CommandOutcome::error("Download failed: HTTP " + failure->message);
            case StreamFailure::Kind::Body:
                co_return CommandOutcome::error("Read failed: " + failure->message);
            case StreamFailure::Kind::Save:
                co_return CommandOutcome::error("Save failed: " + failure->message);
        }
    }
    co_return CommandOutcome::value(json(utf8_lossy(target)));
}

awaitable<CommandOutcome> download_file(std::string url, std::string file_name) {
    co_return co_await download_file_within(std::move(url), std::move(file_name), kDownloadTimeout);
}

awaitable<CommandOutcome> save_url_to_file(ShellServices& shell, std::string url,
                                           std::string default_filename, std::string filter_name,
                                           std::vector<std::string> filter_extensions) {
    FileFilter filter{std::move(filter_name), std::move(filter_extensions)};
    auto chosen = co_await shell.save_file(std::move(default_filename), std::move(filter));
    if (!chosen) co_return CommandOutcome::value(json(""));
    auto failure = co_await stream_to_file(std::move(url), *chosen, std::nullopt);
    if (failure) {
        switch (failure->kind) {
            case StreamFailure::Kind::Send:
                co_return CommandOutcome::error("fetch failed: " + failure->message);
            case StreamFailure::Kind::Status:
                co_return CommandOutcome::error("fetch failed: HTTP " + failure->message);
            case StreamFailure::Kind::Body:
                co_return CommandOutcome::error("read body failed: " + failure->message);
            case StreamFailure::Kind::Save:
                co_return CommandOutcome::error("write failed: " + failure->message);
        }
    }
    co_return CommandOutcome::value(json(utf8_lossy(*chosen)));
}

}  // namespace quorvik::commands
