/*
 * Shared helpers for the local agents: finding a registry pid, stopping an entry and then its
 * leftover port listeners, and reporting status with a fallback to the port. Also a tail of
 * captured logs and a two-second health probe. Port scans go through run_blocking, so their
 * blocking never runs on the coroutine itself.
 */
#include "agents/local_agent.hpp"

#include "platform/http_client.hpp"
#include "support/runtime.hpp"

#include <chrono>

namespace quorvik::agents {

std::optional<std::uint32_t> registry_pid(const ProcessRegistry& registry, std::string_view name) {
    for (const auto& item : registry.registry_list_entries())
        if (item.name == name) return item.pid;
    return std::nullopt;
}

boost::asio::awaitable<void> stop_local_agent(ipc::Turn<Processes>& processes, std::string name,
                                              std::uint16_t port, AgentTest is_agent) {
    {
        auto guard = co_await processes.lock();
        // The guard's scope ends here, so the registry's turn is released before the blocking port
        // scan and kill.
        co_await processes.value.process_stop(std::move(name));
    }
    // Named closure: g++ 12 mishandles a lambda temporary passed to a coroutine.
    auto kill = [port, is_agent = std::move(is_agent)] {
        kill_listening_processes(port, is_agent);
    };
    co_await run_blocking(std::move(kill));
}

boost::asio::awaitable<ordered_json> local_agent_status(ProcessRegistry& registry, std::string name,
                                                        std::uint16_t port) {
    bool running = false;
    std::optional<std::uint32_t> pid;
    if (registry.process_is_running(name)) {
        running = true;
        pid = registry_pid(registry, name);
    } else {
        // A listener that the registry does not hold, such as one left from an earlier run, still
        // counts as running, with the pid found on the port.
        auto lookup = [port] { return find_listening_pid(port); };
        pid = co_await run_blocking(std::move(lookup));
        running = pid.has_value();
    }
    ordered_json status;
    status["running"] = running;
    status["pid"] = pid ? json(*pid) : json(nullptr);
    status["port"] = port;
    co_return status;
}

std::string log_excerpt(const std::vector<std::string>& logs) {
    constexpr std::size_t kLines = 20;
    if (logs.empty()) return "(no logs captured)";
    std::size_t start = logs.size() > kLines ? logs.size() - kLines : 0;
    std::string text;
    for (std::size_t i = start; i < logs.size(); ++i) {
        if (i > start) text += '\n';
        text += logs[i];
    }
    return text;
}

boost::asio::awaitable<bool> answers_healthy(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    request.timeout = std::chrono::seconds(2);
    request.skip_error_body = true;
    auto answer = co_await http_request(std::move(request));
    co_return answer && answer->success();
}

}  // namespace quorvik::agents
