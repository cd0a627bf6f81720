/*
 * Implements the updater behind the page's update dialog. check asks each configured feed in turn
 * and returns the first release that is newer than the running version. download parses key and
 * signature first, then fetches the artifact into a fresh temporary folder while sending Started,
 * Progress and Finished events, and then verifies the file. install puts a verified download into
 * the program folder, with mutex_ guarding installing_, installed_ and installed_version_. The
 * awaitable entry points run their blocking counterparts through run_blocking and capture the
 * release and download by reference, so callers must keep both alive until the awaitable
 * completes.
 */
#include "updater/updater.hpp"

#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/system_info.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "updater/minisign.hpp"

#include <cstdlib>

namespace quorvik::updater {

namespace {

// Progress events are gathered to this many bytes, so that a fast download
// does not flood the page with one event per network read.
constexpr std::size_t kProgressStep = 64 * 1024;
// An artifact larger than this is refused: it is no program folder of ours.
constexpr std::uint64_t kMaxArtifactBytes = 2ull << 30;

// A null channel just drops the event, so a download can run with no listener.
void send_event(const std::shared_ptr<Channel>& events, const json& event) {
    if (events) events->send(dump_json(event));
}

// The configured root wins, then a non-empty TMPDIR, then "/tmp"; for example TMPDIR set to ""
// still gives "/tmp".
std::string temp_root(const UpdaterConfig& config) {
    if (!config.temp_root.empty()) return config.temp_root;
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

std::string http_failure(const HttpError& e) {
    return e.message;
}

}  // namespace

// The folder holds the artifact, so it goes with the object. A failure is only logged, because a
// destructor cannot report it.
Download::~Download() {
    if (auto removed = remove_tree(folder_); !removed)
        log_line("[Updater] cannot remove " + folder_ + ": " + removed.error());
}

// When the running folder cannot be found, program stays empty, and download and install then
// refuse.
UpdaterConfig default_updater_config(const AppConfig& config) {
    UpdaterConfig c;
    c.settings = updater_settings(config);
    c.current_version = config.identity.version;
    c.target = std::string(platform_os_name());
    c.arch = std::string(platform_arch_name());
    if (auto folder = running_program_folder()) c.program = *folder;
    return c;
}

// Throws when the running version does not parse, because every newer-than test below compares
// against current_.
Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {
    auto v = parse_semver(config_.current_version);
    if (!v) throw std::invalid_argument("the running version is no semantic version");
    current_ = *v;
}

awaitable<Expected<std::optional<Release>>> Updater::check() {
    auto job = [this] { return check_blocking(); };
    co_return co_await run_blocking(std::move(job));
}

awaitable<Expected<std::shared_ptr<Download>>> Updater::download(const Release& release,
                                                                 std::shared_ptr<Channel> events) {
    // events is moved into the capture and moved again on the call, hence mutable; release is only
    // a reference.
    auto job = [this, &release, events = std::move(events)]() mutable {
        return download_blocking(release, std::move(events));
    };
    co_return co_await run_blocking(std::move(job));
}

awaitable<Expected<void>> Updater::install(const Release& release, const Download& download) {
    auto job = [this, &release, &download] { return install_blocking(release, download); };
    co_return co_await run_blocking(std::move(job));
}

// Endpoints are tried in order. A transport failure, a non-success status or a feed that does not
// parse records its text and moves on to the next endpoint, and only when all of them fail is the
// last text returned. The first usable answer decides, even "no update".
Expected<std::optional<Release>> Updater::check_blocking() {
    if (config_.settings.pubkey.empty())
        return unexpected(
            "updates are turned off in this build: it carries no release signature key");
    if (config_.settings.endpoints.empty()) return unexpected("no release feed is configured");
    std::string platform = config_.target + "-" + config_.arch;
    std::string last_error;
    for (const auto& endpoint : config_.settings.endpoints) {
        HttpRequest request;
        request.url = feed_url(endpoint, config_.target, config_.arch, config_.current_version);
        request.headers = {{"Accept", "application/json"}};
        request.timeout = config_.check_timeout;
        request.max_body_bytes = kMaxFeedBytes;
        auto response = http_request_blocking(std::move(request));
        if (!response) {
            last_error = "the release feed cannot be read: " + http_failure(response.error());
            continue;
        }
        // 204 means there is no release for this platform, and the remaining endpoints are not
        // asked.
        if (response->status == 204) return std::nullopt;
        if (!response->success()) {
            last_error = "the release feed answered " + status_with_reason(response->status);
            continue;
        }
        auto release = parse_feed(response->body, platform);
        if (!release) {
            last_error = release.error();
            continue;
        }
        // An old signed release offered again would otherwise be a downgrade.
        if (!(release->version > current_)) {
            // A release equal to the running version also lands here, and the other endpoints are
            // not consulted.
            log_line("[Updater] the release feed offers " + release->version_text +
                     ", which is not newer than " + config_.current_version);
            return std::nullopt;
        }
        return std::optional<Release>(std::move(*release));
    }
    return unexpected(last_error);
}

Expected<std::shared_ptr<Download>> Updater::download_blocking(const Release& release,
                                                               std::shared_ptr<Channel> events) {
    // Every check up to the folder creation is cheap and fetches nothing, so a refusal costs no
    // transfer.
    if (!config_.program)
        return unexpected("the running program's folder is unknown: nothing can be installed");
    if (auto ok = check_replaceable(*config_.program); !ok) return unexpected(ok.error());
    // Key and signature are read before a byte is fetched: a signature that
    // cannot verify stops here.
    auto key = parse_public_key(config_.settings.pubkey);
    if (!key) return unexpected(key.error());
    auto signature = parse_signature(release.signature);
    if (!signature) return unexpected(signature.error());
    // Only the pre-hashed form is accepted; verify_file below checks against the parsed signature
    // as is.
    if (!signature->prehashed)
        return unexpected(
            "signature refused: legacy (not pre-hashed) Minisign signatures are not accepted");
    if (signature->key_id != key->key_id)
        return unexpected("signature refused: it was made with key " +
                          key_id_text(signature->key_id) + ", not with the release key " +
                          key_id_text(key->key_id));

    auto folder = create_temp_folder(temp_root(config_), "quorvik-update-");
    if (!folder) return unexpected("cannot make a folder for the download: " + folder.error());
    // From here on, every early return destroys the only Download and so removes the folder
    // together with any partial file.
    auto download = std::make_shared<Download>(*folder, *folder + "/update.tar.gz");

    // The lambdas capture these locals by reference, which holds because http_request_blocking
    // runs to completion within this frame.
    bool started = false;
    std::size_t pending = 0;
    // contentLength is the parsed content-length header, or JSON null when it is absent or not a
    // number.
    auto start = [&](const HttpResponse* head) {
        json length = nullptr;
        if (head)
            if (auto header = head->header("content-length"))
                if (auto n = parse_unsigned<std::uint64_t>(*header)) length = *n;
        send_event(events, json{{"event", "Started"}, {"data", {{"contentLength", length}}}});
        started = true;
    };
    auto flush = [&] {
        if (pending == 0) return;
        send_event(events, json{{"event", "Progress"}, {"data", {{"chunkLength", pending}}}});
        pending = 0;
    };
    HttpRequest request;
    request.url = release.url;
    request.body_file = download->file();
    std::uint64_t received = 0;
    // Bytes are counted only for success bodies. Once more than 2 GiB has arrived, false is
    // returned. With 16 KiB reads, four reads make pending 65536, and one Progress event of 65536
    // goes out.
    request.on_body_bytes = [&](const HttpResponse& head, std::size_t bytes) {
        if (!head.success()) return true;  // an error page: reported below
        // A file has no cap of the client's own: this one is no program folder.
        received += bytes;
        if (received > kMaxArtifactBytes) return false;
        if (!started) start(&head);
        pending += bytes;
        if (pending >= kProgressStep) flush();
        return true;
    };
    auto response = http_request_blocking(std::move(request));
    if (!response)
        return unexpected("the update could not be downloaded: " + http_failure(response.error()));
    if (!response->success())
        return unexpected("the update could not be downloaded: the server answered " +
                          status_with_reason(response->status));
    // An empty body never reaches the callback, so Started comes from the final response. flush
    // sends the remainder: 100000 bytes gives 65536 during the transfer and 34464 here.
    if (!started) start(&*response);
    flush();
    send_event(events, json{{"event", "Finished"}});

    // Verification runs on the complete file on disk; on failure the folder is removed as the
    // Download goes out of scope.
    if (auto verified = verify_file(*key, *signature, download->file()); !verified)
        return unexpected(verified.error());
    log_line("[Updater] downloaded and verified " + release.version_text + " (" +
             std::to_string(response->body_bytes) +
             " bytes, trusted comment: " + signature->trusted_comment + ")");
    return download;
}

// The mutex is held only for the flag checks and for recording the result, not during
// install_artifact. is_installed and roll_back therefore do not wait on a long install, while
// installing_ keeps a second install out.
Expected<void> Updater::install_blocking(const Release& release, const Download& download) {
    if (!config_.program)
        return unexpected("the running program's folder is unknown: nothing can be installed");
    {
        std::lock_guard lock(mutex_);
        // Asked again (the dialog was left before the restart): it is in place.
        if (installed_ && same_precedence(*installed_version_, release.version)) {
            log_line("[Updater] " + release.version_text + " is installed already");
            return {};
        }
        if (installed_) return unexpected("an update was installed already: restart to use it");
        if (installing_) return unexpected("an update is being installed already");
        installing_ = true;
    }
    Expected<Installed> installed = unexpected(std::string("not installed"));
    // install can be given any Release, so the downgrade check is repeated here. Both outcomes
    // reach the lock below, which clears installing_.
    if (!(release.version > current_))
        installed = unexpected("the release " + release.version_text + " is not newer than " +
                               config_.current_version);
    else
        installed = install_artifact(*config_.program, download.file(), release.version, current_);
    std::lock_guard lock(mutex_);
    installing_ = false;
    if (!installed) return unexpected(installed.error());
    installed_ = *installed;
    installed_version_ = release.version;
    log_line("[Updater] installed " + release.version_text + " into " + config_.program->dir);
    return {};
}

// The mutex is held for the whole restore, so no install runs at the same time. Clearing
// installed_ afterwards lets a later install proceed.
Expected<bool> Updater::roll_back() {
    std::lock_guard lock(mutex_);
    if (!installed_ || !config_.program) return false;
    auto back = updater::roll_back(*config_.program, *installed_);
    if (!back) return unexpected(std::move(back).error());
    installed_.reset();
    installed_version_.reset();
    return true;
}

// A release counts as installed only after install_blocking succeeded and no roll_back has
// happened since.
bool Updater::is_installed(const Release& release) {
    std::lock_guard lock(mutex_);
    return installed_ && same_precedence(*installed_version_, release.version);
}

}  // namespace quorvik::updater
