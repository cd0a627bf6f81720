// The local OpenClaw gateway: start with health checks, stop, status.
#include "agents/openclaw_gateway.hpp"

#include "agents/local_agent.hpp"
#include "agents/openclaw_program.hpp"
#include "agents/tool_environment.hpp"
#include "platform/files.hpp"
#include "platform/listeners.hpp"
#include "platform/paths.hpp"
#include "process_manager/process_registry.hpp"
#include "support/log.hpp"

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

struct StartArgs {
    std::optional<std::uint16_t> port;
    std::optional<std::string> user_id;
};

awaitable<CommandOutcome> start_local_openclaw(ipc::Turn<Processes> processes,
                                               OpenClawGateway& gateway, StartArgs a) {
    const std::uint16_t port = a.port.value_or(kDefaultGatewayPort);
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
        const std::string config_file = config_path(dir, kOpenClawJson);
        if (!path_exists(config_file))
            co_return CommandOutcome::error("OpenClaw not installed. Run install first.");

        EnvMap env;
        env["OPENCLAW_CONFIG_PATH"] = config_file;
        env["OPENCLAW_STATE_DIR"] = config_path(dir, kStateDir);
        env["PATH"] = node_git_path();
        std::vector<std::string> args{"gateway"};
        auto started = co_await registry.process_start(kGatewayName, "openclaw", std::move(args),
                                                       std::move(env));
        if (!started)
            co_return CommandOutcome::error("Failed to start OpenClaw: " + started.error());
        gateway.started_on(port);
    }

    // No lock while waiting: status polls and other registry commands go on.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int attempt = 0; attempt < kHealthAttempts; ++attempt) {
        timer.expires_after(kHealthInterval);
        co_await timer.async_wait(asio::use_awaitable);
        if (co_await answers_healthy(url)) {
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
    std::string name = kGatewayName;
    co_await stop_local_agent(processes, std::move(name), gateway.port(), is_openclaw_gateway);
    co_return CommandOutcome::null();
}

awaitable<CommandOutcome> get_local_openclaw_status(ipc::Turn<Processes> processes,
                                                    std::optional<std::uint16_t> asked) {
    const std::uint16_t port = asked.value_or(kDefaultGatewayPort);
    auto guard = co_await processes.lock();
    std::string name = kGatewayName;
    ordered_json status = co_await local_agent_status(processes.value, std::move(name), port);
    auto version = co_await probe_version("openclaw", node_git_path());
    status["version"] = version.value_or("");
    co_return CommandOutcome::value(status);
}

}  // namespace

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
