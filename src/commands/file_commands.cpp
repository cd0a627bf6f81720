// Uploads of local files, downloads into the Downloads folder, and saving a URL
// where the user chooses. Files are streamed in both directions, so memory use
// does not grow with their size.
#include "commands/commands.hpp"
#include "commands/timed_commands.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/paths.hpp"
#include "skill_executor/upload.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

#include <functional>

namespace quorvik::commands {

namespace {

using boost::asio::awaitable;
using OptText = std::optional<std::string>;

// The open dialog's one filter: the MIME table's extensions but "markdown".
FileFilter supported_files_filter() {
    return {"All Supported",
            {"jpg",  "jpeg", "png", "gif", "webp", "svg",  "bmp", "pdf",  "doc", "docx",
             "xlsx", "pptx", "txt", "md",  "csv",  "html", "htm", "json", "xml", "zip"}};
}

Expected<UploadSource> open_upload_source(const std::string& path) {
    if (!path_exists(path)) return unexpected("File not found: " + path);
    auto opened = open_for_reading(path);
    if (!opened) return unexpected("Failed to read file: " + opened.error());
    UploadSource source;
    source.file = std::move(opened->file);
    source.size = opened->size;
    source.file_name = last_path_component(path).value_or("unknown");
    source.mime_type = mime_type_for_extension(path);
    return source;
}

awaitable<UploadOutcome> upload_local_file_impl(std::string path, std::string base, OptText token) {
    // Named, not a temporary in the co_await: g++ 12 relocates such temporaries
    // bytewise, which breaks the strings they hold.
    auto open = [path] { return open_upload_source(path); };
    auto opened = co_await run_blocking(std::move(open));
    if (!opened) co_return unexpected(std::move(opened).error());
    std::string file_name = opened->file_name;
    auto outcome = co_await upload_exchange(std::move(base), std::move(token), std::move(*opened),
                                            std::nullopt);
    if (outcome) log_command("upload_local_file: " + file_name + " -> " + dump_json(*outcome));
    co_return outcome;
}

// --- streaming a GET into a file ---

std::string join_path(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

struct StreamFailure {
    enum class Kind { Send, Status, Body, Save } kind;
    std::string message;
};

// Puts a finished temporary file where it belongs; the path it took.
using Placement = std::function<Expected<std::string>(const std::string& temp)>;

// GETs `url` into a temporary file beside `target` (in the same folder) that
// `place` puts where it belongs only when the whole body has arrived; on any
// failure the temporary file goes, and nothing else is touched. Error answers
// are not saved. The path `place` gave.
awaitable<Expected<std::string, StreamFailure>> stream_to_file(
    std::string url, std::string target, std::optional<std::chrono::milliseconds> timeout,
    Placement place) {
    auto create = [target] { return create_partial_file(target); };
    auto partial = co_await run_blocking(std::move(create));
    if (!partial) co_return unexpected(StreamFailure{StreamFailure::Kind::Save, partial.error()});
    std::string temp = *partial;

    HttpRequest request;
    request.url = std::move(url);
    request.timeout = timeout;
    request.body_file = temp;
    request.skip_error_body = true;
    auto result = co_await http_request(std::move(request));

    std::optional<StreamFailure> failure;
    if (!result) {
        using Stage = HttpError::Stage;
        HttpError error = std::move(result).error();
        auto kind = error.stage == Stage::Send   ? StreamFailure::Kind::Send
                    : error.stage == Stage::Body ? StreamFailure::Kind::Body
                                                 : StreamFailure::Kind::Save;
        failure = StreamFailure{kind, std::move(error.message)};
    } else if (!result->success()) {
        failure = StreamFailure{StreamFailure::Kind::Status, status_with_reason(result->status)};
    }
    auto finish = [&]() -> Expected<std::string, StreamFailure> {
        if (!failure) {
            auto placed = place(temp);
            if (placed) return std::move(*placed);
            failure = StreamFailure{StreamFailure::Kind::Save, placed.error()};
        }
        remove_file(temp);
        return unexpected(std::move(*failure));
    };
    co_return co_await run_blocking(std::move(finish));
}

// Downloads go under the first free name of a series, as browsers name them:
// "report.pdf", "report (1).pdf", "report (2).pdf", ... up to this number.
constexpr int kMaxNumberedName = 999;

// The name with " (n)" before its extension; a name without one, or a dotfile
// such as ".bashrc", gets it at the end. 0: the name itself. Where the name
// would pass `limit` bytes, the part before the extension is cut to make room,
// never inside a character (the whole name, when the extension alone leaves none).
std::string numbered_name(const std::string& name, int n, std::size_t limit) {
    if (n == 0) return name;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) dot = name.size();
    std::string mark = " (" + std::to_string(n) + ")";
    std::string_view stem(name.data(), dot);
    std::string_view extension(name.data() + dot, name.size() - dot);
    if (mark.size() + extension.size() >= limit) {
        stem = name;
        extension = {};
    }
    if (mark.size() >= limit) return mark;
    stem = utf8_prefix(stem, limit - mark.size() - extension.size());
    return std::string(stem) + mark + std::string(extension);
}

// Gives the finished download `temp` the first free name of the series in
// `dir`. Each name is claimed in one step that fails on a taken one, so a file
// that appeared during the download is never replaced either.
Expected<std::string> claim_free_name(const std::string& temp, const std::string& dir,
                                      const std::string& name) {
    std::size_t limit = file_name_limit(dir);
    for (int n = 0; n <= kMaxNumberedName; ++n) {
        std::string path = join_path(dir, numbered_name(name, n, limit));
        auto claimed = rename_if_free(temp, path);
        if (!claimed) return unexpected(std::move(claimed).error());
        if (*claimed) return path;
    }
    return unexpected("every name from " + utf8_lossy(name) + " to " +
                      utf8_lossy(numbered_name(name, kMaxNumberedName, limit)) + " is taken");
}

// The Downloads folder: the XDG one, else "Downloads" in the home folder.
std::optional<std::string> downloads_dir() {
    if (auto xdg = xdg_download_dir()) return xdg;
    if (auto home = home_dir()) return join_path(*home, "Downloads");
    return std::nullopt;
}

awaitable<CommandOutcome> pick_and_upload_files(Dialogs& dialogs, std::string server_url,
                                                OptText auth_token) {
    FileFilter filter = supported_files_filter();
    auto chosen = co_await dialogs.pick_files(std::move(filter));
    json answers = json::array();
    if (!chosen) co_return CommandOutcome::value(answers);
    // One after another, in the dialog's order; a failed file does not stop the rest.
    for (const auto& path : *chosen) {
        auto outcome = co_await upload_local_file_impl(utf8_lossy(path), server_url, auth_token);
        if (outcome) {
            answers.push_back(std::move(*outcome));
        } else {
            log_command("pick_and_upload_files error: " + outcome.error());
        }
    }
    co_return CommandOutcome::value(answers);
}

awaitable<CommandOutcome> upload_local_file(std::string path, std::string server_url,
                                            OptText auth_token) {
    auto outcome = co_await upload_local_file_impl(std::move(path), std::move(server_url),
                                                   std::move(auth_token));
    if (outcome) co_return CommandOutcome::value(*outcome);
    co_return CommandOutcome::error(std::move(outcome).error());
}

}  // namespace

awaitable<CommandOutcome> download_file_within(std::string url, std::string file_name,
                                               std::chrono::milliseconds total) {
    // Only the name's last component counts: the file never lands outside the folder.
    auto name =
        file_name.find('\0') == std::string::npos ? last_path_component(file_name) : std::nullopt;
    if (!name) co_return CommandOutcome::error("Invalid file name: " + file_name);
    // Found before the transfer, since the body streams into that folder.
    auto dir = co_await run_blocking([] { return downloads_dir(); });
    if (!dir) co_return CommandOutcome::error("Cannot find Downloads directory");
    // A name the folder cannot take fails now, not after the whole body came.
    // (Named: g++ 12 moves a temporary's strings in a co_await bytewise.)
    auto check = [dir = *dir, name = *name] { return check_name_fits(dir, name); };
    auto fits = co_await run_blocking(std::move(check));
    if (!fits) co_return CommandOutcome::error("Save failed: " + fits.error());
    std::string target = join_path(*dir, *name);

    // Never over a file that is there: the user's "report.pdf" stays, the
    // download becomes "report (1).pdf".
    Placement place = [dir = *dir, name = *name](const std::string& temp) {
        return claim_free_name(temp, dir, name);
    };
    auto saved = co_await stream_to_file(std::move(url), target, total, std::move(place));
    if (!saved) {
        const StreamFailure& failure = saved.error();
        switch (failure.kind) {
            case StreamFailure::Kind::Send:
                co_return CommandOutcome::error("Download failed: " + failure.message);
            case StreamFailure::Kind::Status:
                co_return CommandOutcome::error("Download failed: HTTP " + failure.message);
            case StreamFailure::Kind::Body:
                co_return CommandOutcome::error("Read failed: " + failure.message);
            case StreamFailure::Kind::Save:
                co_return CommandOutcome::error("Save failed: " + failure.message);
        }
    }
    co_return CommandOutcome::value(json(utf8_lossy(*saved)));
}

namespace {

awaitable<CommandOutcome> download_file(std::string url, std::string file_name) {
    co_return co_await download_file_within(std::move(url), std::move(file_name), kDownloadTimeout);
}

awaitable<CommandOutcome> save_url_to_file(Dialogs& dialogs, std::string url,
                                           std::string default_filename, std::string filter_name,
                                           std::vector<std::string> filter_extensions) {
    FileFilter filter{std::move(filter_name), std::move(filter_extensions)};
    auto chosen = co_await dialogs.save_file(std::move(default_filename), std::move(filter));
    if (!chosen) co_return CommandOutcome::value(json(""));
    // The dialog asked before a file was chosen to be replaced: it is, keeping
    // its mode, owner and links (replace_file). A target that is no regular
    // file (a FIFO, a device) is refused before anything is fetched.
    std::string target = *chosen;
    auto check = [target] { return check_file_target(target); };
    auto usable = co_await run_blocking(std::move(check));
    if (!usable) co_return CommandOutcome::error("write failed: " + usable.error());
    Placement place = [target](const std::string& temp) -> Expected<std::string> {
        if (auto replaced = replace_file(temp, target); !replaced)
            return unexpected(std::move(replaced).error());
        return target;
    };
    auto saved = co_await stream_to_file(std::move(url), target, std::nullopt, std::move(place));
    if (!saved) {
        const StreamFailure& failure = saved.error();
        switch (failure.kind) {
            case StreamFailure::Kind::Send:
                co_return CommandOutcome::error("fetch failed: " + failure.message);
            case StreamFailure::Kind::Status:
                co_return CommandOutcome::error("fetch failed: HTTP " + failure.message);
            case StreamFailure::Kind::Body:
                co_return CommandOutcome::error("read body failed: " + failure.message);
            case StreamFailure::Kind::Save:
                co_return CommandOutcome::error("write failed: " + failure.message);
        }
    }
    co_return CommandOutcome::value(json(utf8_lossy(*chosen)));
}

}  // namespace

void add_file_commands(ipc::Router& router) {
    using namespace ipc;
    router.add("download_file", download_file, text("url"), text("fileName"));
    router.add("save_url_to_file", save_url_to_file, dialogs(), text("url"),
               text("defaultFilename"), text("filterName"), text_list("filterExtensions"));
    router.add("upload_local_file", upload_local_file, text("path"), text("serverUrl"),
               opt_text("authToken"));
    router.add("pick_and_upload_files", pick_and_upload_files, dialogs(), text("serverUrl"),
               opt_text("authToken"));
}

}  // namespace quorvik::commands
