#include "platform/opener.hpp"

#include "platform/process.hpp"

namespace quorvik {

std::optional<std::string> open_with_default_handler(const std::string& url) {
    SpawnRequest request;
    request.program = "xdg-open";
    request.args = {url};
    request.stdin_null = false;
    auto result = spawn_process(request);
    if (auto* error = std::get_if<std::string>(&result)) return *error;
    const auto& child = std::get<ChildProcess>(result);
    reap_in_background(child.pid, child.pidfd);
    return std::nullopt;
}

}  // namespace quorvik
