/*
 * Starts xdg-open with the URL and returns without waiting for it.
 */
#include "platform/opener.hpp"

#include "platform/process.hpp"
#include "support/runtime.hpp"

namespace quorvik {

std::optional<std::string> open_with_default_handler(const std::string& url) {
    SpawnRequest request;
    request.program = "xdg-open";
    request.args = {url};
    request.stdin_null = false;
    auto child = spawn_process(runtime().executor(), request);
    if (!child) return std::move(child).error();
    // The opener is reaped in the background, so it does not linger as a zombie.
    reap_in_background(std::move(child->handle));
    return std::nullopt;
}

}  // namespace quorvik
