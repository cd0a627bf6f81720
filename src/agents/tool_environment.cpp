#include "agents/tool_environment.hpp"

#include "platform/captured_run.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/system_info.hpp"
#include "support/semver.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace quorvik::agents {

namespace {

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// "/usr/bin/" and "/usr/bin" name the same folder; "/" stays itself.
std::string_view without_trailing_slashes(std::string_view entry) {
    while (entry.size() > 1 && entry.back() == '/') entry.remove_suffix(1);
    return entry;
}

constexpr std::array<std::string_view, 2> kPythonNames = {"python", "python3"};

// A version line is short; this only bounds the memory that a program
// flooding its output could take.
constexpr std::size_t kOutputCap = 64 * 1024;

}  // namespace

namespace detail {

std::string prepend_candidates(std::string current, const std::vector<std::string>& candidates) {
    std::vector<std::string_view> entries;
    std::string_view rest(current);
    for (;;) {
        auto colon = rest.find(':');
        auto entry = rest.substr(0, colon);
        if (!entry.empty()) entries.push_back(entry);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    auto present = [&](std::string_view candidate) {
        auto wanted = without_trailing_slashes(candidate);
        return std::any_of(entries.begin(), entries.end(), [&](std::string_view entry) {
            return without_trailing_slashes(entry) == wanted;
        });
    };
    for (const auto& candidate : candidates) {
        if (candidate.empty() || present(candidate)) continue;
        entries.insert(entries.begin(), candidate);
    }
    std::string result;
    for (auto entry : entries) {
        if (!result.empty()) result += ':';
        result += entry;
    }
    return result;
}

std::vector<std::string> node_git_candidates(std::string_view home, std::string_view npm_prefix,
                                             std::string_view nvm_bin,
                                             std::string_view npmrc_prefix,
                                             std::string_view nvm_default) {
    std::vector<std::string> candidates = {"/usr/bin", "/usr/local/bin"};
    // Without a home these would become folders at the root.
    if (!home.empty()) {
        for (std::string_view sub : {"/.npm-global/bin", "/.volta/bin", "/.fnm/aliases/default/bin",
                                     "/.local/share/fnm/aliases/default/bin"})
            candidates.push_back(std::string(home) + std::string(sub));
    }
    // A shell that loaded nvm has NVM_BIN, which goes in front of this.
    if (!nvm_default.empty()) candidates.emplace_back(nvm_default);
    // npm lets the environment's prefix win over the file's: it goes in front.
    if (!npmrc_prefix.empty()) candidates.push_back(std::string(npmrc_prefix) + "/bin");
    if (!npm_prefix.empty()) candidates.push_back(std::string(npm_prefix) + "/bin");
    if (!nvm_bin.empty()) candidates.emplace_back(nvm_bin);
    return candidates;
}

std::optional<std::string> npmrc_prefix(std::string_view npmrc, std::string_view home) {
    std::optional<std::string> found;
    while (!npmrc.empty()) {
        auto nl = npmrc.find('\n');
        std::string_view line = trim_ascii(npmrc.substr(0, nl));
        npmrc = nl == std::string_view::npos ? std::string_view() : npmrc.substr(nl + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos || trim_ascii(line.substr(0, eq)) != "prefix") continue;
        std::string_view value = trim_ascii(line.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        std::string prefix;
        if (!home.empty() && (value == "~" || value.substr(0, 2) == "~/"))
            prefix = std::string(home) + std::string(value.substr(1));
        else
            prefix = std::string(value);
        // npm would expand "${VAR}"; such a value is not followed here.
        if (prefix.empty() || prefix.front() != '/' || prefix.find("${") != std::string::npos)
            found.reset();
        else
            found = std::move(prefix);
    }
    return found;
}

std::optional<std::string> nvm_newest(const std::vector<std::string>& installed) {
    std::optional<std::string> newest;
    std::optional<Semver> newest_version;
    for (const auto& name : installed) {
        auto version = parse_semver(name);
        // A pre-release counts only when named whole.
        if (!version || !version->pre_release.empty() || name.front() != 'v') continue;
        if (!newest_version || *newest_version < *version) {
            newest_version = version;
            newest = name;
        }
    }
    return newest;
}

std::optional<std::string> nvm_version_named(std::string_view text,
                                             const std::vector<std::string>& installed) {
    if (text == "node" || text == "stable") return nvm_newest(installed);
    if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    if (text.empty() || text.back() == '.') return std::nullopt;
    // One to three numbers: the versions whose leading numbers are these.
    std::vector<std::uint64_t> wanted;
    while (!text.empty() && wanted.size() < 3) {
        auto dot = text.find('.');
        auto n = parse_unsigned<std::uint64_t>(text.substr(0, dot));
        if (!n) return std::nullopt;
        wanted.push_back(*n);
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    if (wanted.empty() || !text.empty()) return std::nullopt;
    std::vector<std::string> matching;
    for (const auto& name : installed) {
        auto version = parse_semver(name);
        if (!version) continue;
        std::uint64_t parts[3] = {version->major, version->minor, version->patch};
        bool same = true;
        for (std::size_t i = 0; i < wanted.size(); ++i) same = same && parts[i] == wanted[i];
        if (same) matching.push_back(name);
    }
    return nvm_newest(matching);
}

std::vector<std::string> python_candidates(std::string_view home) {
    std::vector<std::string> candidates;
    if (!home.empty()) {
        for (std::string_view sub :
             {"/miniconda3/bin", "/anaconda3/bin", "/.local/bin", "/.pyenv/shims"})
            candidates.push_back(std::string(home) + std::string(sub));
    }
    candidates.emplace_back("/usr/local/bin");
    return candidates;
}

std::optional<std::string> accepted_python_version(std::string_view output) {
    std::string text = utf8_lossy(output);
    std::string_view version = trim_unicode(text);
    constexpr std::string_view prefix = "Python ";
    if (version.substr(0, prefix.size()) == prefix) version.remove_prefix(prefix.size());

    // The first two pieces at "."; those that are not numbers drop out.
    std::vector<std::uint32_t> numbers;
    std::string_view rest = version;
    for (int piece = 0; piece < 2; ++piece) {
        auto dot = rest.find('.');
        if (auto n = parse_unsigned<std::uint32_t>(rest.substr(0, dot), true))
            numbers.push_back(*n);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (numbers.size() != 2) return std::nullopt;
    if (numbers[0] > 3 || (numbers[0] == 3 && numbers[1] >= 10)) return std::string(version);
    return std::nullopt;
}

}  // namespace detail

std::optional<std::string> user_npmrc_prefix() {
    std::string home = env_or_empty("HOME");
    if (home.empty()) return std::nullopt;
    auto text = read_regular_file(home + "/.npmrc");
    if (!text) return std::nullopt;
    return detail::npmrc_prefix(*text, home);
}

std::optional<std::string> nvm_default_bin(std::string_view home) {
    if (home.empty()) return std::nullopt;
    const std::string nvm = std::string(home) + "/.nvm";
    auto listing = read_directory(nvm + "/versions/node");
    if (!listing) return std::nullopt;
    std::vector<std::string> installed;
    for (const auto& entry : *listing) {
        if (entry.name.empty() || entry.name.front() == '.') continue;
        if (is_runnable_file(nvm + "/versions/node/" + entry.name + "/bin/node"))
            installed.push_back(entry.name);
    }
    // An alias names a version or another alias ("lts/*" names "lts/jod",
    // which names "v22.16.0"); a few steps are all nvm itself follows.
    std::optional<std::string> chosen;
    std::string alias = "default";
    for (int step = 0; step < 8 && !chosen; ++step) {
        if (alias.empty() || alias.front() == '/' || alias.find("..") != std::string::npos) break;
        auto text = read_regular_file(nvm + "/alias/" + alias);
        if (!text) break;
        std::string named(trim_ascii(*text));
        if (named == "system") return std::nullopt;
        chosen = detail::nvm_version_named(named, installed);
        alias = std::move(named);
    }
    if (!chosen) chosen = detail::nvm_newest(installed);
    if (!chosen) return std::nullopt;
    return nvm + "/versions/node/" + *chosen + "/bin";
}

std::string node_git_path() {
    std::string home = env_or_empty("HOME");
    std::string npm_prefix = env_or_empty("NPM_CONFIG_PREFIX");
    std::string nvm_bin = env_or_empty("NVM_BIN");
    std::string npmrc = user_npmrc_prefix().value_or(std::string());
    std::string nvm_default = nvm_default_bin(home).value_or(std::string());
    return detail::prepend_candidates(
        env_or_empty("PATH"),
        detail::node_git_candidates(home, npm_prefix, nvm_bin, npmrc, nvm_default));
}

std::string python_path() {
    std::string home = home_dir().value_or(std::string());
    return detail::prepend_candidates(node_git_path(), detail::python_candidates(home));
}

boost::asio::awaitable<std::optional<PythonProbe>> probe_python(std::string path_value,
                                                                std::chrono::milliseconds limit) {
    for (std::string_view name : kPythonNames) {
        SpawnRequest request;
        request.program = std::string(name);
        request.args.emplace_back("--version");
        request.env_set.emplace_back("PATH", path_value);
        request.stdin_null = true;
        CapturedRun run = co_await run_captured_or_end(std::move(request), limit, kOutputCap);
        if (run.status != CapturedRun::Status::Finished || run.exit_code != 0) continue;
        auto version = detail::accepted_python_version(run.out.bytes);
        if (!version) continue;
        PythonProbe probe;
        probe.path = find_program(name, path_value).value_or(std::string(name));
        probe.version = std::move(*version);
        co_return std::move(probe);
    }
    co_return std::nullopt;
}

void append_random_hex(std::int32_t start, std::int32_t end, std::string& text) {
    if (end <= start) return;
    // In 64 bits: the difference of two 32-bit values may not fit in 32.
    auto steps = static_cast<std::size_t>(static_cast<std::int64_t>(end) - start);
    std::vector<std::uint32_t> values(steps);
    fill_secure_random(values.data(), values.size() * sizeof(std::uint32_t));
    constexpr std::string_view digits = "0123456789abcdef";
    text.reserve(text.size() + steps);
    for (auto v : values) text.push_back(digits[v & 15]);
}

}  // namespace quorvik::agents
