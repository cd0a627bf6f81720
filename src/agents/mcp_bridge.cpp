// The local MCP bridge: its endpoint, the client of its routes, and the
// commands that start and stop its process.
#include "agents/mcp_bridge.hpp"

#include "agents/listening_port.hpp"
#include "agents/tool_environment.hpp"
#include "platform/files.hpp"
#include "platform/listeners.hpp"
#include "platform/paths.hpp"
#include "process_manager/process_registry.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

namespace quorvik::agents {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

constexpr const char* kBridgeName = "mcp-bridge";
constexpr int kPortAttempts = 30;
constexpr auto kPortPollInterval = 500ms;
constexpr std::string_view kPortPrefix = "[stdout] MCP_BRIDGE_PORT=";
constexpr auto kToolsTimeout = 10s;
// Where the bridge finds its secret: a pipe on the descriptor this variable
// names. Not on its command line, which every user can read, nor in its
// environment, which its MCP servers could read in /proc/<bridge>/environ.
constexpr const char* kSecretDescriptorVariable = "QUORVIK_MCP_BRIDGE_SECRET_FD";
constexpr std::int32_t kSecretHexDigits = 64;  // 256 bits

// A request to one of the bridge's routes, with the bridge's secret.
HttpRequest bridge_request(const BridgeEndpoint& endpoint, std::string_view route) {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(endpoint.port) + std::string(route);
    request.bearer_token = endpoint.secret;
    return request;
}

// "MCP_BRIDGE_PORT=<port>" on the bridge's standard output; blanks around the
// number allowed, one leading "+", nothing else.
std::optional<std::uint16_t> parse_port_line(std::string_view line) {
    if (line.substr(0, kPortPrefix.size()) != kPortPrefix) return std::nullopt;
    return parse_unsigned<std::uint16_t>(trim_unicode(line.substr(kPortPrefix.size())), true);
}

// The port that the bridge announces, caught as its output is read: the first
// line of its standard output that reads as a port line. Its servers' stderr
// goes to the same log, and a log of the last lines can lose this one to a
// loud server before anyone looks; the bridge's stdout carries nothing else.
class AnnouncedPort {
  public:
    void offer(std::string_view tagged_line) {
        if (port_.load() >= 0) return;
        auto port = parse_port_line(tagged_line);
        if (!port) return;
        int none = -1;
        port_.compare_exchange_strong(none, *port);
    }
    std::optional<std::uint16_t> get() const {
        int port = port_.load();
        if (port < 0) return std::nullopt;
        return static_cast<std::uint16_t>(port);
    }

  private:
    std::atomic<int> port_{-1};
};

// Only beside the executable: a release never looks in a build machine's folders.
Expected<std::string> find_bridge_script() {
    auto exe = executable_path();
    if (!exe) return unexpected(std::move(exe).error());
    auto slash = exe->rfind('/');
    if (slash == std::string::npos) return unexpected("Cannot find exe parent dir");
    std::string script = exe->substr(0, slash) + "/scripts/mcp-bridge.mjs";
    if (!path_exists(script)) return unexpected("MCP bridge script not found");
    return script;
}

// Bridges outlive the program, and the registry knows only this run's: a
// bridge that an earlier run left for this user would run beside the new one,
// with its servers, for good. One is recognised by its command line, this
// script on this user's server list, and is ended with what it started. A
// bridge that a running copy of the program started is that copy's, and any
// other bridge is someone else's: both are left alone.
void end_earlier_bridges(const std::string& script, const std::string& config) {
    auto exe = executable_path();
    if (!exe) return;
    auto processes = own_processes();
    std::vector<pid_t> programs{current_process_id()};
    for (const auto& p : processes)
        if (executable_of(p.pid) == *exe) programs.push_back(p.pid);
    for (const auto& p : processes) {
        Listener l{static_cast<std::uint32_t>(p.pid), true, p.command_line};
        if (!runs_agent(l, script) || !runs_agent(l, config)) continue;
        bool programs_own = std::any_of(programs.begin(), programs.end(), [&](pid_t program) {
            return is_same_or_descendant(p.pid, program);
        });
        if (programs_own) continue;
        // An older release's shell and the node it started both match; the
        // first end takes both.
        if (!force_end_process_tree(p.pid).empty())
            log_command("Ended the MCP bridge of an earlier run (pid " + std::to_string(p.pid) +
                        ")");
    }
}

awaitable<CommandOutcome> start_mcp_bridge(ipc::Turn<Processes> processes, McpBridge& bridge) {
    auto guard = co_await processes.lock();
    ProcessRegistry& registry = processes.value;

    // The old bridge's port is cleared before it goes.
    bridge.clear();
    co_await registry.process_stop(kBridgeName);
    // From here until the port is out, server list syncs wait: one that found
    // no port would write a list that the new bridge may have read already,
    // and no one would make it reload. Taken after the stop, so that a sync
    // still talking to the old bridge ends at once instead of timing out.
    auto sync_turn = co_await bridge.sync_turn().lock();

    auto script = find_bridge_script();
    if (!script) co_return CommandOutcome::error(std::move(script).error());

    auto home = home_dir();
    if (!home) co_return CommandOutcome::value(json::array());
    std::string config = *home + "/.quorvik/mcp-config.json";
    if (!path_exists(config)) co_return CommandOutcome::value(json::array());

    auto end_earlier = [script = *script, config] { end_earlier_bridges(script, config); };
    co_await run_blocking(std::move(end_earlier));

    BridgeEndpoint endpoint;
    append_random_hex(0, kSecretHexDigits, endpoint.secret);
    EnvMap env;
    env["PATH"] = node_git_path();
    env[kSecretDescriptorVariable] = std::to_string(kHandoverDescriptor);
    // A bridge that ends by itself takes its port with it, so that no later
    // call posts tool arguments to whatever takes the port next. A stop from
    // now on begins a newer generation, and this start then stores no port.
    std::uint64_t generation = bridge.generation();
    auto announced = std::make_shared<AnnouncedPort>();
    ProcessHooks hooks;
    hooks.on_line = [announced](std::string_view line) { announced->offer(line); };
    hooks.on_stop = [b = bridge.shared_from_this()] { b->clear(); };
    hooks.on_exit = [b = bridge.shared_from_this(), generation](int) { b->forget(generation); };
    std::vector<std::string> args{*script, config};
    // Through "exec", so that no shell stays above the bridge holding the
    // secret's pipe.
    auto started =
        co_await registry.process_start(kBridgeName, "exec node", std::move(args), std::move(env),
                                        std::move(hooks), endpoint.secret);
    if (!started) co_return CommandOutcome::error("Failed to start MCP bridge: " + started.error());

    std::optional<std::uint16_t> port;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        timer.expires_after(kPortPollInterval);
        co_await timer.async_wait(asio::use_awaitable);
        // A bridge that has ended will print nothing more.
        bool ended = !registry.process_is_running(kBridgeName);
        port = announced->get();
        if (port && *port != 0) break;
        port.reset();
        if (ended) break;
    }
    if (!port) {
        co_await registry.process_stop(kBridgeName);
        co_return CommandOutcome::error("MCP bridge failed to start (no port detected)");
    }

    endpoint.port = *port;
    bridge.publish(generation, endpoint);
    // It may have ended between the last look and now.
    if (!registry.process_is_running(kBridgeName)) bridge.forget(generation);
    sync_turn.unlock();
    log_command("MCP bridge started on port " + std::to_string(*port));

    auto tools = co_await McpBridge::tools(std::move(endpoint), kToolsTimeout);
    if (tools.error) co_return CommandOutcome::error("Failed to fetch MCP tools: " + *tools.error);
    if (tools.not_json)
        co_return CommandOutcome::error("Invalid MCP tools response: " + tools.not_json_reason);
    log_command("Discovered " + std::to_string(tools.tools.size()) + " MCP tools");
    co_return CommandOutcome::value(json(std::move(tools.tools)));
}

awaitable<CommandOutcome> stop_mcp_bridge(ipc::Turn<Processes> processes, McpBridge& bridge) {
    // Cleared before waiting for the lock: no call reaches a bridge on its way out.
    bridge.clear();
    auto guard = co_await processes.lock();
    co_await processes.value.process_stop(kBridgeName);
    co_return CommandOutcome::null();
}

}  // namespace

BridgeEndpoint McpBridge::endpoint() const {
    std::lock_guard lock(mutex_);
    return endpoint_;
}

void McpBridge::clear() {
    std::lock_guard lock(mutex_);
    endpoint_ = {};
    ++generation_;
}

std::uint64_t McpBridge::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void McpBridge::publish(std::uint64_t generation, BridgeEndpoint endpoint) {
    std::lock_guard lock(mutex_);
    if (generation == generation_) endpoint_ = std::move(endpoint);
}

void McpBridge::forget(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation == generation_) endpoint_ = {};
}

void McpBridge::set_endpoint(BridgeEndpoint endpoint) {
    std::lock_guard lock(mutex_);
    endpoint_ = std::move(endpoint);
}

void McpBridge::queue_sync(WaitingSync sync) {
    WaitingSync older;  // let go of outside the lock
    {
        std::lock_guard lock(waiting_mutex_);
        bool asked = static_cast<bool>(waiting_);
        older = std::exchange(waiting_, std::move(sync));
        if (asked) {
            ++superseded_;
            return;
        }
    }
    // Only the first to wait asks for a turn; whoever waits when it comes runs.
    sync_turn_.async_lock(asio::bind_executor(
        runtime().executor(),
        [self = shared_from_this()](boost::system::error_code, AsyncMutex::Guard turn) {
            WaitingSync newest;
            std::size_t superseded = 0;
            {
                std::lock_guard lock(self->waiting_mutex_);
                newest = std::exchange(self->waiting_, {});
                superseded = std::exchange(self->superseded_, 0);
            }
            newest(std::move(turn), superseded);
        }));
}

awaitable<BridgeTools> McpBridge::tools(BridgeEndpoint endpoint,
                                        std::chrono::milliseconds timeout) {
    HttpRequest request = bridge_request(endpoint, "/tools");
    request.timeout = timeout;
    auto result = co_await http_request(std::move(request));
    BridgeTools out;
    if (!result && result.error().stage == HttpError::Stage::Send) {
        out.error = std::move(result).error().message;
        co_return out;
    }
    // A body that breaks off is one that cannot be read as JSON.
    if (!result) {
        out.not_json = true;
        out.not_json_reason = std::move(result).error().message;
        co_return out;
    }
    auto parsed = parse_json(result->body);
    if (!parsed) {
        out.not_json = true;
        out.not_json_reason = std::string(kBodyNotJsonText);
        co_return out;
    }
    if (parsed->is_object()) {
        auto it = parsed->find("tools");
        if (it != parsed->end() && it->is_array())
            for (auto& t : *it) out.tools.push_back(std::move(t));
    }
    co_return out;
}

awaitable<HttpResult> McpBridge::reload(BridgeEndpoint endpoint) {
    HttpRequest request = bridge_request(endpoint, "/reload");
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = "{}";
    request.timeout = std::chrono::seconds(30);
    co_return co_await http_request(std::move(request));
}

awaitable<HttpResult> McpBridge::call(BridgeEndpoint endpoint, std::string body) {
    HttpRequest request = bridge_request(endpoint, "/call");
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    request.timeout = std::chrono::seconds(30);
    co_return co_await http_request(std::move(request));
}

void add_mcp_bridge_commands(ipc::Router& router) {
    router.add("start_mcp_bridge", start_mcp_bridge, ipc::service<Processes>(),
               ipc::service<McpBridge>());
    router.add("stop_mcp_bridge", stop_mcp_bridge, ipc::service<Processes>(),
               ipc::service<McpBridge>());
}

}  // namespace quorvik::agents
