#include "agents/tool_environment.hpp"

#include "platform/paths.hpp"

#include <algorithm>
#include <cstdlib>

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
                                             std::string_view nvm_bin) {
    std::vector<std::string> candidates = {"/usr/bin", "/usr/local/bin"};
    // Without a home these would become folders at the root.
    if (!home.empty()) {
        for (std::string_view sub : {"/.npm-global/bin", "/.volta/bin", "/.fnm/aliases/default/bin",
                                     "/.local/share/fnm/aliases/default/bin"})
            candidates.push_back(std::string(home) + std::string(sub));
    }
    if (!npm_prefix.empty()) candidates.push_back(std::string(npm_prefix) + "/bin");
    if (!nvm_bin.empty()) candidates.emplace_back(nvm_bin);
    return candidates;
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

}  // namespace detail

std::string node_git_path() {
    std::string home = env_or_empty("HOME");
    std::string npm_prefix = env_or_empty("NPM_CONFIG_PREFIX");
    std::string nvm_bin = env_or_empty("NVM_BIN");
    return detail::prepend_candidates(env_or_empty("PATH"),
                                      detail::node_git_candidates(home, npm_prefix, nvm_bin));
}

std::string python_path() {
    std::string home = home_dir().value_or(std::string());
    return detail::prepend_candidates(node_git_path(), detail::python_candidates(home));
}

}  // namespace quorvik::agents
