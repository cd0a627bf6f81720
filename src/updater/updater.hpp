#pragma once
// The updater: asks the release feed for a newer release, downloads its
// artifact with progress events for the page, verifies the artifact's Minisign
// signature against the build's key, and installs it into the program folder.
//
// Threading: every operation may be called from any task; the transfers and
// file work run on the blocking pool. One installation runs at a time.

#include "config/app_context.hpp"
#include "ipc/invocation.hpp"
#include "support/expected.hpp"
#include "support/semver.hpp"
#include "updater/feed.hpp"
#include "updater/install.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvik::updater {

using boost::asio::awaitable;

// A downloaded and verified artifact in a private temporary folder, which
// goes with the object.
class Download {
  public:
    Download(std::string folder, std::string file)
        : folder_(std::move(folder)), file_(std::move(file)) {}
    ~Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    const std::string& file() const { return file_; }

  private:
    std::string folder_;
    std::string file_;
};

struct UpdaterConfig {
    UpdaterSettings settings;
    std::string current_version{app_version()};
    std::string target;  // "linux"
    std::string arch;    // "x86_64"
    // Where the running program lives; without it nothing is installed.
    std::optional<ProgramFolder> program;
    std::string temp_root;  // where downloads go; empty: the system's temporary folder
    std::chrono::milliseconds check_timeout{30'000};
};

// The defaults of this build: the configuration's feed and key, this
// computer's system and architecture, the running program's folder.
UpdaterConfig default_updater_config(const AppConfig& config);

class Updater {
  public:
    explicit Updater(UpdaterConfig config);

    const UpdaterConfig& config() const { return config_; }
    const Semver& current() const { return current_; }

    // The newer release the feed offers, or nullopt when there is none (no
    // release, or one that is not newer than the running version).
    awaitable<Expected<std::optional<Release>>> check();

    // Downloads the release's artifact, reporting {"event": "Started", "data":
    // {"contentLength"}}, {"event": "Progress", "data": {"chunkLength"}} and
    // {"event": "Finished"} on `events` (may be null), then verifies it.
    awaitable<Expected<std::shared_ptr<Download>>> download(const Release& release,
                                                            std::shared_ptr<Channel> events);

    // Installs a verified download of the release. The release installed
    // already (waiting for the restart) succeeds as it stands.
    awaitable<Expected<void>> install(const Release& release, const Download& download);

    // Whether this release is the one installed and waiting for the restart.
    bool is_installed(const Release& release);

    // After an installation, when starting the new program failed: the
    // previous program folder goes back into place. Whether there was one to
    // put back.
    Expected<bool> roll_back();

  private:
    Expected<std::optional<Release>> check_blocking();
    Expected<std::shared_ptr<Download>> download_blocking(const Release& release,
                                                          std::shared_ptr<Channel> events);
    Expected<void> install_blocking(const Release& release, const Download& download);

    UpdaterConfig config_;
    Semver current_;
    std::mutex mutex_;
    bool installing_ = false;
    std::optional<Installed> installed_;
    std::optional<Semver> installed_version_;
};

}  // namespace quorvik::updater
