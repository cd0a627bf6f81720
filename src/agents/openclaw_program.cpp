/*
 * Runs the OpenClaw, node and npm command lines for the agent commands and reads what they print.
 * probe_version runs a program with "--version" under a time bound and keeps its trimmed output.
 * openclaw_release and is_pinned_release pick the first word of that output that parses as a
 * version and compare it with kOpenClawRelease, while node_version_supported compares node's major
 * and then minor number with the minimum. npm_install_pinned first asks npm for its global prefix,
 * lets detail::user_prefix_override decide whether the user's own prefix is needed, then runs the
 * install with no time limit and returns the exit code and error output.
 */
#include "agents/openclaw_program.hpp"

#include "agents/tool_environment.hpp"
#include "platform/captured_run.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "support/semver.hpp"
#include "support/text.hpp"

#include <chrono>

namespace quorvik::agents {

namespace {

using boost::asio::awaitable;

// Asio saturates now() + max(): these waits end only when the program does.
constexpr auto kNoTimeOut = std::chrono::steady_clock::duration::max();

// A version line is short; npm's error output is kept whole up to this.
constexpr std::size_t kVersionCap = 64 * 1024;
constexpr std::size_t kNpmOutputCap = 4 * 1024 * 1024;

// Bad bytes are replaced before trimming, so the trim always sees valid UTF-8; the version probe
// and the prefix query both read their output through this.
std::string trimmed_text(const std::string& bytes) {
    std::string text = utf8_lossy(bytes);
    return std::string(trim_unicode(text));
}

// npm's configured global prefix ("npm prefix -g"); none when npm cannot say.
awaitable<std::optional<std::string>> npm_global_prefix(std::string path_value) {
    SpawnRequest request;
    request.program = "npm";
    request.args = {"prefix", "-g"};
    request.env_set.emplace_back("PATH", std::move(path_value));
    CapturedRun run = co_await run_captured(std::move(request), kNoTimeOut, kVersionCap);
    // An npm that cannot start, does not finish normally or exits nonzero gives none, and
    // user_prefix_override then returns none too, so the install keeps npm's own prefix.
    if (run.status != CapturedRun::Status::Finished || run.exit_code != 0) co_return std::nullopt;
    std::string prefix = trimmed_text(run.out.bytes);
    // Only an absolute path is taken, because the writability checks append "/lib/node_modules"
    // and "/bin" to it; empty or relative output counts as unknown.
    if (prefix.empty() || prefix.front() != '/') co_return std::nullopt;
    co_return prefix;
}

}  // namespace

namespace detail {

std::optional<std::string> user_prefix_override(
    const std::optional<std::string>& configured, const std::string& home,
    const std::function<bool(const std::string&)>& writable) {
    // With no known prefix or no home folder there is no override, and npm runs on its own
    // settings.
    if (!configured || home.empty()) return std::nullopt;
    // Both folders must be writable. For example, "/usr" with a read-only "/usr/lib/node_modules"
    // gives "{home}/.npm-global".
    if (writable(*configured + "/lib/node_modules") && writable(*configured + "/bin"))
        return std::nullopt;
    return home + "/.npm-global";
}

}  // namespace detail

awaitable<std::optional<std::string>> probe_version(std::string program, std::string path_value) {
    SpawnRequest request;
    request.program = std::move(program);
    request.args = {"--version"};
    request.env_set.emplace_back("PATH", std::move(path_value));
    CapturedRun run =
        co_await run_captured_or_end(std::move(request), kVersionProbeTimeout, kVersionCap);
    // A probe that hit kVersionProbeTimeout does not finish normally, so it counts the same as a
    // missing program.
    if (run.status != CapturedRun::Status::Finished || run.exit_code != 0) co_return std::nullopt;
    co_return trimmed_text(run.out.bytes);
}

std::optional<std::string> openclaw_release(std::string_view text) {
    while (!text.empty()) {
        // Words are split at whitespace and at '/', so "openclaw/2026.5.7" yields "2026.5.7" as a
        // word of its own.
        auto start = text.find_first_not_of(" \t\r\n/");
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        // When no separator follows, end is npos: the word is the rest of the text, and removing
        // it empties the text and ends the loop.
        auto end = text.find_first_of(" \t\r\n/");
        std::string_view word = text.substr(0, end);
        text.remove_prefix(word.size());
        // The first word that parses wins, and parse_semver's own form of it is returned. In
        // "OpenClaw 2026.5.7 (eeef486)", "OpenClaw" fails and "2026.5.7" is returned before the
        // hash is reached.
        if (auto version = parse_semver(word)) return version->to_string();
    }
    return std::nullopt;
}

bool is_pinned_release(std::string_view version_text) {
    auto found = openclaw_release(version_text);
    auto release = found ? parse_semver(*found) : std::nullopt;
    auto pinned = parse_semver(kOpenClawRelease);
    // When either side fails to parse, the answer is false.
    return release && pinned && same_precedence(*release, *pinned);
}

bool node_version_supported(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    // Example "v24.1.0": the leading 'v' is dropped and the major is 24, which differs from 22 and
    // is greater, so the minor is never looked at.
    auto dot = text.find('.');
    auto major = parse_unsigned<std::uint32_t>(text.substr(0, dot), true);
    if (!major) return false;
    if (*major != kMinimumNodeMajor) return *major > kMinimumNodeMajor;
    // A bare "22" has no minor and is refused. "22.11.0" reaches the minor check and fails because
    // 11 < 12.
    if (dot == std::string_view::npos) return false;
    std::string_view rest = text.substr(dot + 1);
    auto minor = parse_unsigned<std::uint32_t>(rest.substr(0, rest.find('.')), true);
    return minor && *minor >= kMinimumNodeMinor;
}

awaitable<NpmRun> npm_install_pinned(std::optional<std::string> registry, std::string path_value) {
    // The same PATH is used here as for the install, so the npm that is asked is the one that
    // installs.
    auto configured = co_await npm_global_prefix(path_value);
    auto override_prefix = detail::user_prefix_override(
        configured, home_dir().value_or(std::string()),
        [](const std::string& folder) { return can_write_folder(folder); });

    SpawnRequest request;
    request.program = "npm";
    request.args = {"install", "-g", std::string(kOpenClawPackage)};
    // The registry argument goes after the package name, and only when one was given.
    if (registry) request.args.push_back("--registry=" + *registry);
    request.env_set.emplace_back("PATH", std::move(path_value));
    if (override_prefix) {
        // npm reads its settings from the environment in either case.
        request.env_set.emplace_back("npm_config_prefix", *override_prefix);
        request.env_set.emplace_back("NPM_CONFIG_PREFIX", *override_prefix);
    }
    CapturedRun run = co_await run_captured(std::move(request), kNoTimeOut, kNpmOutputCap);
    NpmRun result;
    // A spawn failure leaves exit_code at 0 and is reported only through spawn_error, which
    // callers check first.
    if (run.status == CapturedRun::Status::SpawnFailed) {
        result.spawn_error = std::move(run.error);
        co_return result;
    }
    // A run that did not finish normally gets -1, so callers see a failure even without an exit
    // code.
    result.exit_code = run.status == CapturedRun::Status::Finished ? run.exit_code : -1;
    // When a failed run wrote nothing to stderr, the runner's error message fills stderr_text, so
    // the caller's failure message is not empty.
    if (run.status == CapturedRun::Status::Failed && run.err.bytes.empty())
        run.err.bytes = run.error;
    result.stderr_text = utf8_lossy(run.err.bytes);
    co_return result;
}

}  // namespace quorvik::agents
