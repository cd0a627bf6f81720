#pragma once
// The OpenClaw command line and the tools around it as the agent commands run
// them: the one release the page can talk to, the "--version" probes, and
// npm's global install of that release into a prefix the user may write.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvik::agents {

// The release that speaks the page's gateway protocol (3) and runs on the
// configuration files as the program writes them; newer ones do neither.
// Install and upgrade both ask npm for exactly this one.
inline constexpr std::string_view kOpenClawRelease = "2026.5.7";
inline constexpr std::string_view kOpenClawPackage = "openclaw@2026.5.7";

// The release that OpenClaw's version text names: its first word that reads
// as a version ("OpenClaw 2026.5.7 (eeef486)" gives 2026.5.7).
std::optional<std::string> openclaw_release(std::string_view version_text);

// Whether the version text names the pinned release.
bool is_pinned_release(std::string_view version_text);

// What that release needs of node.
inline constexpr unsigned kMinimumNodeMajor = 22;
inline constexpr unsigned kMinimumNodeMinor = 12;

// Runs `program` (looked up on `path_value`, which it also gets as PATH) with
// "--version" and waits for it: its standard output, UTF-8 with bad bytes
// replaced, trimmed, when it ran and ended with 0; none otherwise. A program
// that has not ended within kVersionProbeTimeout counts as absent and is
// ended with everything it started.
boost::asio::awaitable<std::optional<std::string>> probe_version(std::string program,
                                                                 std::string path_value);

// node's printed version ("v24.1.0", leading "v"s ignored) is at least the
// minimum; false when it does not read as one.
bool node_version_supported(std::string_view version_text);

struct NpmRun {
    std::optional<std::string> spawn_error;  // npm could not be started
    int exit_code = 0;
    std::string stderr_text;  // UTF-8, bad bytes replaced, untrimmed
};

// `npm install -g <pinned release>` (and "--registry={registry}" last when
// given), run with `path_value` as PATH. When npm's configured global prefix
// is not one the user may write into (Debian's /usr), that run gets the
// user's own prefix ~/.npm-global instead. Waits for npm without a limit.
boost::asio::awaitable<NpmRun> npm_install_pinned(std::optional<std::string> registry,
                                                  std::string path_value);

namespace detail {

// The prefix to give npm instead of its configured one, when that one is known
// and `writable` says that its "lib/node_modules" or "bin" folder is not.
std::optional<std::string> user_prefix_override(
    const std::optional<std::string>& configured, const std::string& home,
    const std::function<bool(const std::string&)>& writable);

}  // namespace detail

}  // namespace quorvik::agents
