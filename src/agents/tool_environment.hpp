#pragma once
// PATH values and probes for the programs that the local agents run (node, npm,
// git, Python). The program is often started from the desktop, without the
// user's shell profile, so the usual install folders are added here. Nothing
// here changes the program's own environment: callers hand the values to their
// children as PATH.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik::agents {

struct PythonProbe {
    std::string path;     // the interpreter's full path, or the bare program name
    std::string version;  // e.g. "3.12.1"
};

// $PATH extended by the usual node, npm and git folders, and by the bin folder
// of a global prefix that the user's ~/.npmrc sets.
std::string node_git_path();

// The global prefix set in the user's ~/.npmrc, if any.
std::optional<std::string> user_npmrc_prefix();

// The bin folder of the node that nvm gives a new shell: ~/.nvm/alias/default
// resolved against the versions in ~/.nvm/versions/node, else the newest
// installed one; none without nvm, or when the alias says "system".
std::optional<std::string> nvm_default_bin(std::string_view home);

// node_git_path() extended by the usual Python folders.
std::string python_path();

// How long a program's "--version" may take: one that hangs longer counts as
// absent and is ended, so a broken interpreter cannot hang a command.
inline constexpr std::chrono::milliseconds kVersionProbeTimeout{30000};

// The first of "python", "python3" on `path_value` that runs and reports
// version 3.10 or later; nullopt when none does. Each run gets `limit`.
boost::asio::awaitable<std::optional<PythonProbe>> probe_python(
    std::string path_value, std::chrono::milliseconds limit = kVersionProbeTimeout);

// Appends end - start random lower-case hex digits (none when end <= start),
// drawn from the OS's secure generator. Throws std::runtime_error only when
// that generator is unusable.
void append_random_hex(std::int32_t start, std::int32_t end, std::string& text);

// The pure steps of the routines above, exposed for tests.
namespace detail {

// Puts each non-empty candidate that is not yet an entry of `current` in front
// of it; entries compare whole, trailing "/" ignored. Empty entries (which
// would mean the current folder) are dropped.
std::string prepend_candidates(std::string current, const std::vector<std::string>& candidates);

// Home-based candidates are left out when `home` is empty; `npm_prefix`,
// `nvm_bin`, `npmrc_prefix` (the user's ~/.npmrc "prefix") and
// `nvm_default` (nvm_default_bin) only count when not empty.
std::vector<std::string> node_git_candidates(std::string_view home, std::string_view npm_prefix,
                                             std::string_view nvm_bin,
                                             std::string_view npmrc_prefix = {},
                                             std::string_view nvm_default = {});

// Which of the installed versions (folder names such as "v22.12.0") an nvm
// version text names: "node" or "stable" the newest, "22" or "v22.12" the
// newest of that line, "v22.12.0" that one. Anything else names none.
std::optional<std::string> nvm_version_named(std::string_view text,
                                             const std::vector<std::string>& installed);

// The newest of the installed versions that is no pre-release.
std::optional<std::string> nvm_newest(const std::vector<std::string>& installed);

// The "prefix" that an .npmrc text sets (its last one), "~/" made `home`; none
// when it sets none, or one that is not an absolute path after that.
std::optional<std::string> npmrc_prefix(std::string_view npmrc, std::string_view home);
std::vector<std::string> python_candidates(std::string_view home);

// The version text of a `--version` standard output, when it names 3.10 or later.
std::optional<std::string> accepted_python_version(std::string_view output);

}  // namespace detail

}  // namespace quorvik::agents
