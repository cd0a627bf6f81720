// The local MCP bridge: a node child that serves the tools of the user's local
// MCP servers on 127.0.0.1, and the port through which the rest of the program
// reaches it.
#include "agents/mcp_bridge.hpp"

#include "agents/agent_commands.hpp"
#include "agents/tool_environment.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "ws_client/server_tasks.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <mutex>

namespace quorvik::agents {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kBridgeName = "mcp-bridge";
constexpr int kPortAttempts = 30;
constexpr auto kPortPollInterval = 500ms;
constexpr std::uint64_t kPortLogLines = 20;
constexpr std::string_view kPortPrefix = "[stdout] MCP_BRIDGE_PORT=";

// Writers of MCP_BRIDGE_PORT agree through a generation: every stop begins a
// new one, so a start or an exit watcher of an older bridge never stores or
// clears the port of a newer one. Readers just load the atomic.
std::mutex port_mutex;
std::uint64_t port_generation = 0;

void clear_bridge_port() {
    std::lock_guard lock(port_mutex);
    MCP_BRIDGE_PORT.store(0);
    ++port_generation;
}

std::uint64_t current_generation() {
    std::lock_guard lock(port_mutex);
    return port_generation;
}

void publish_bridge_port(std::uint64_t generation, std::uint16_t port) {
    std::lock_guard lock(port_mutex);
    if (generation == port_generation) MCP_BRIDGE_PORT.store(port);
}

void forget_bridge_port(std::uint64_t generation) {
    std::lock_guard lock(port_mutex);
    if (generation == port_generation) MCP_BRIDGE_PORT.store(0);
}

// Clears the port when the bridge ends by itself, so that no later call posts
// tool arguments to whatever takes the port next.
void watch_bridge_exit(int exit_fd, std::uint64_t generation) {
    if (exit_fd < 0) return;
    auto watcher = [](int fd, std::uint64_t gen) -> asio::awaitable<void> {
        asio::posix::stream_descriptor pidfd(co_await asio::this_coro::executor, fd);
        boost::system::error_code ec;
        co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) forget_bridge_port(gen);
    };
    asio::co_spawn(runtime().executor(), watcher(exit_fd, generation), asio::detached);
}

// "MCP_BRIDGE_PORT=<port>" on the bridge's standard output; blanks around the
// number allowed, one leading "+", nothing else.
std::optional<std::uint16_t> parse_port_line(std::string_view line) {
    if (line.substr(0, kPortPrefix.size()) != kPortPrefix) return std::nullopt;
    return parse_unsigned<std::uint16_t>(trim_unicode(line.substr(kPortPrefix.size())), true);
}

bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

std::variant<std::string, CommandOutcome> find_bridge_script() {
    auto exe_path = executable_path();
    if (auto* code = std::get_if<int>(&exe_path))
        return CommandOutcome::error(os_error_text(*code));
    const std::string& exe = std::get<std::string>(exe_path);
    auto slash = exe.rfind('/');
    if (slash == std::string::npos) return CommandOutcome::error("Cannot find exe parent dir");
    // Only beside the executable: a release never looks in a build machine's folders.
    std::string script = exe.substr(0, slash) + "/scripts/mcp-bridge.mjs";
    if (!exists(script)) return CommandOutcome::error("MCP bridge script not found");
    return script;
}

}  // namespace

std::optional<std::uint16_t> find_bridge_port(const std::vector<std::string>& lines) {
    for (const auto& line : lines)
        if (auto port = parse_port_line(line)) return port;
    return std::nullopt;
}

awaitable<CommandOutcome> start_mcp_bridge(AppState& state) {
    auto processes = state.processes;
    auto guard = co_await processes->mutex.lock();
    ProcessRegistry& registry = processes->value;

    // The old bridge's port is cleared before it goes.
    clear_bridge_port();
    co_await run_blocking([&] { registry.process_stop(kBridgeName); });

    auto found = find_bridge_script();
    if (auto* failed = std::get_if<CommandOutcome>(&found)) co_return std::move(*failed);
    std::string script = std::get<std::string>(std::move(found));

    auto home = home_dir();
    if (!home) co_return CommandOutcome::value(json::array());
    std::string config = *home + "/.quorvik/mcp-config.json";
    if (!exists(config)) co_return CommandOutcome::value(json::array());

    EnvMap env;
    env["PATH"] = node_git_path();
    auto started = co_await run_blocking([&] {
        std::vector<std::string> args{script, config};
        return registry.process_start(kBridgeName, "node", args, env, [] { clear_bridge_port(); });
    });
    if (auto* error = std::get_if<std::string>(&started))
        co_return CommandOutcome::error("Failed to start MCP bridge: " + *error);
    // A stop_mcp_bridge from now on begins a newer generation, and this start
    // then stores no port.
    std::uint64_t generation = current_generation();

    std::optional<std::uint16_t> port;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        timer.expires_after(kPortPollInterval);
        co_await timer.async_wait(asio::use_awaitable);
        // A bridge that has ended will print nothing more.
        bool ended = !registry.process_is_running(kBridgeName);
        auto lines = registry.process_logs(kBridgeName, kPortLogLines);
        if (auto* text = std::get_if<std::vector<std::string>>(&lines))
            port = find_bridge_port(*text);
        if (port && *port != 0) break;
        port.reset();
        if (ended) break;
    }
    if (!port) {
        co_await run_blocking([&] { registry.process_stop(kBridgeName); });
        co_return CommandOutcome::error("MCP bridge failed to start (no port detected)");
    }

    publish_bridge_port(generation, *port);
    watch_bridge_exit(registry.process_exit_fd(kBridgeName), generation);
    log_command("MCP bridge started on port " + std::to_string(*port));

    auto tools = co_await fetch_bridge_tools(*port, 10s);
    if (tools.error) co_return CommandOutcome::error("Failed to fetch MCP tools: " + *tools.error);
    if (tools.not_json)
        co_return CommandOutcome::error("Invalid MCP tools response: " +
                                        std::string(kBodyNotJsonText));
    log_command("Discovered " + std::to_string(tools.tools.size()) + " MCP tools");
    co_return CommandOutcome::value(json(std::move(tools.tools)));
}

awaitable<CommandOutcome> stop_mcp_bridge(AppState& state) {
    clear_bridge_port();
    auto processes = state.processes;
    auto guard = co_await processes->mutex.lock();
    ProcessRegistry& registry = processes->value;
    co_await run_blocking([&] { registry.process_stop(kBridgeName); });
    co_return CommandOutcome::null();
}

}  // namespace quorvik::agents
