// The local OpenClaw gateway: start with health checks, stop, status.
#include "agents/openclaw_gateway.hpp"

#include "agents/local_agent.hpp"
#include "agents/openclaw_program.hpp"
#include "agents/tool_environment.hpp"
#include "platform/files.hpp"
#include "platform/listeners.hpp"
#include "platform/paths.hpp"
#include "process_manager/process_registry.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvik::agents {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

constexpr const char* kGatewayName = "local-openclaw";
constexpr int kHealthAttempts = 30;
constexpr auto kHealthInterval = 1s;

std::optional<std::string> state_file() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home + "/" + std::string(kGatewayStateFile);
}

// A gateway the program started, for any user folder: its configuration lies
// below ~/.quorvik/openclaw. One the user runs on a configuration of their own
// is theirs to end.
bool is_programs_gateway(const Listener& l, const std::string& home) {
    const std::string ours = home + "/.quorvik/openclaw/";
    auto config = gateway_config_of(l);
    return is_openclaw_gateway(l) && config && config->compare(0, ours.size(), ours) == 0;
}

// Ends the program's gateways on `port`: one left by an earlier run, or by
// another user of this desktop, would otherwise answer for the new one, which
// then cannot listen. Anything else there is left alone, and the start
// refuses it once something answers.
void clear_earlier_gateways(std::uint16_t port, const std::string& home) {
    kill_listening_processes(port,
                             [&home](const Listener& l) { return is_programs_gateway(l, home); });
}

// What answered is this start's gateway: every listener on the port is the
// process it started (or one of its descendants), or this user's gateway on
// this very configuration file.
bool answered_by_ours(std::uint16_t port, std::uint32_t started, const std::string& config_file) {
    auto listeners = listeners_on(port);
    if (listeners.empty()) return false;
    for (const auto& l : listeners) {
        if (l.pid == 0) return false;
        bool started_here =
            is_same_or_descendant(static_cast<pid_t>(l.pid), static_cast<pid_t>(started));
        bool same_folder = l.own_user && gateway_config_of(l) == config_file;
        if (!started_here && !same_folder) return false;
    }
    return true;
}

struct StartArgs {
    std::optional<std::uint16_t> port;
    std::optional<std::string> user_id;
};

awaitable<CommandOutcome> start_local_openclaw(ipc::Turn<Processes> processes,
                                               OpenClawGateway& gateway, StartArgs a) {
    const std::uint16_t port = a.port.value_or(kDefaultGatewayPort);
    std::uint32_t started_pid = 0;
    std::string config_file;
    {
        auto guard = co_await processes.lock();
        ProcessRegistry& registry = processes.value;
        if (registry.process_is_running(kGatewayName))
            co_return CommandOutcome::value(json("already_running"));

        if (a.user_id && !is_valid_user_id(*a.user_id))
            co_return CommandOutcome::error(invalid_user_id_text(*a.user_id));
        auto home = home_dir();
        if (!home) co_return CommandOutcome::error("Cannot find home directory");
        const std::string dir = openclaw_config_dir(a.user_id, *home);
        config_file = config_path(dir, kOpenClawJson);
        if (!path_exists(config_file))
            co_return CommandOutcome::error("OpenClaw not installed. Run install first.");

        auto clear = [port, home = *home] { clear_earlier_gateways(port, home); };
        co_await run_blocking(std::move(clear));

        EnvMap env;
        env["OPENCLAW_CONFIG_PATH"] = config_file;
        env["OPENCLAW_STATE_DIR"] = config_path(dir, kStateDir);
        env["PATH"] = node_git_path();
        std::vector<std::string> args{"gateway"};
        auto started = co_await registry.process_start(kGatewayName, "openclaw", std::move(args),
                                                       std::move(env));
        if (!started)
            co_return CommandOutcome::error("Failed to start OpenClaw: " + started.error());
        started_pid = *started;
        auto remember = [&gateway, port] { gateway.started_on(port); };
        co_await run_blocking(std::move(remember));
    }

    // No lock while waiting: status polls and other registry commands go on.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int attempt = 0; attempt < kHealthAttempts; ++attempt) {
        timer.expires_after(kHealthInterval);
        co_await timer.async_wait(asio::use_awaitable);
        if (co_await answers_healthy(url)) {
            // Named closure: g++ 12 copies a lambda temporary in a co_await
            // operand bytewise, leaving its strings pointing into the old frame.
            auto check = [port, started_pid, config_file] {
                return answered_by_ours(port, started_pid, config_file);
            };
            if (!co_await run_blocking(std::move(check))) {
                auto guard = co_await processes.lock_again();
                if (registry_pid(processes.value, kGatewayName) == started_pid) {
                    std::string name = kGatewayName;
                    co_await processes.value.process_stop(std::move(name));
                }
                co_return CommandOutcome::error("Port " + std::to_string(port) +
                                                " is taken by another program; OpenClaw "
                                                "cannot use it");
            }
            log_command("Local OpenClaw started on port " + std::to_string(port));
            co_return CommandOutcome::value(json("started"));
        }
    }

    auto guard = co_await processes.lock_again();
    ProcessStatus status = processes.value.process_status(kGatewayName);
    std::string logs = log_excerpt(status.logs);
    if (status.running) {
        log_command("OpenClaw started but health check failed on port " + std::to_string(port) +
                    ". Logs:\n" + logs);
        co_return CommandOutcome::value(json("started_no_health"));
    }
    std::string exit = status.exit_code ? "exit code " + std::to_string(*status.exit_code)
                                        : std::string("unknown exit");
    log_command("OpenClaw process died (" + exit + ") before becoming ready. Logs:\n" + logs);
    co_return CommandOutcome::error("OpenClaw process exited (" + exit +
                                    ") before becoming ready.\nLogs:\n" + logs);
}

awaitable<CommandOutcome> stop_local_openclaw(ipc::Turn<Processes> processes,
                                              OpenClawGateway& gateway) {
    auto last_port = [&gateway] { return gateway.port(); };
    std::uint16_t port = co_await run_blocking(std::move(last_port));
    std::string name = kGatewayName;
    // Without a home folder none can be told to be the program's: only the
    // registry's entry is stopped.
    auto home = home_dir();
    AgentTest ours = [home](const Listener& l) { return home && is_programs_gateway(l, *home); };
    co_await stop_local_agent(processes, std::move(name), port, std::move(ours));
    co_return CommandOutcome::null();
}

awaitable<CommandOutcome> get_local_openclaw_status(ipc::Turn<Processes> processes,
                                                    std::optional<std::uint16_t> asked) {
    const std::uint16_t port = asked.value_or(kDefaultGatewayPort);
    ordered_json status;
    {
        auto guard = co_await processes.lock();
        std::string name = kGatewayName;
        status = co_await local_agent_status(processes.value, std::move(name), port);
    }
    // Without the registry's turn: a probe that hangs until its bound holds
    // up no other agent command.
    auto version = co_await probe_version("openclaw", node_git_path());
    status["version"] = version.value_or("");
    status["version_supported"] = version && is_pinned_release(*version);
    co_return CommandOutcome::value(status);
}

}  // namespace

std::uint16_t OpenClawGateway::port() {
    std::lock_guard lock(mutex_);
    if (port_) return *port_;
    std::optional<json> kept;
    if (auto file = state_file())
        if (auto text = read_regular_file(*file)) kept = parse_json(*text);
    if (kept && kept->is_object()) {
        auto it = kept->find("port");
        if (it != kept->end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= 65535)
            return static_cast<std::uint16_t>(it->get<std::uint64_t>());
    }
    return kDefaultGatewayPort;
}

void OpenClawGateway::started_on(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    port_ = port;
    auto file = state_file();
    if (!file) return;
    auto slash = file->rfind('/');
    // Only the stop after a restart reads it: a file that cannot be written
    // costs nothing now.
    (void)write_private_file(file->substr(0, slash), file->substr(slash + 1),
                             dump_json(json{{"port", port}}));
}

std::optional<std::string> gateway_config_of(const Listener& listener) {
    return process_environment_value(static_cast<pid_t>(listener.pid), "OPENCLAW_CONFIG_PATH");
}

bool is_openclaw_gateway(const Listener& listener) {
    return runs_program(listener, "openclaw") ||
           process_environment_has(static_cast<pid_t>(listener.pid), "OPENCLAW_CONFIG_PATH");
}

void add_openclaw_gateway_commands(ipc::Router& router) {
    using namespace ipc;
    router.add("start_local_openclaw", start_local_openclaw, service<Processes>(),
               service<OpenClawGateway>(),
               record<StartArgs>(field(&StartArgs::port, opt_u16("port")),
                                 field(&StartArgs::user_id, opt_text("userId"))));
    router.add("stop_local_openclaw", stop_local_openclaw, service<Processes>(),
               service<OpenClawGateway>());
    router.add("get_local_openclaw_status", get_local_openclaw_status, service<Processes>(),
               opt_u16("port"));
}

}  // namespace quorvik::agents
