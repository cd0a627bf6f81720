// Running the pelmo agent: the start with its readiness checks and model
// set-up, the stop, and the status.
#include "agents/listening_port.hpp"
#include "agents/llm_provider_table.hpp"
#include "agents/local_agent.hpp"
#include "agents/pelmo.hpp"
#include "agents/tool_environment.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "process_manager/process_registry.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace quorvik::agents {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

constexpr int kHealthAttempts = 60;
constexpr auto kHealthInterval = 1s;
constexpr auto kSetupTimeout = 5s;

void log_llm(std::string_view text) {
    std::string line = "[Pelmo LLM] ";
    line += text;
    log_line(line);
}

std::string base_address(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

// One model set-up request; only its status counts. An answer whose body
// broke off still has its status.
struct SetupAnswer {
    std::optional<std::string> error;  // nothing came in time
    long status = 0;
    bool success() const { return !error && status >= 200 && status <= 299; }
};

HttpRequest setup_request(std::string method, std::string url, std::string body) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    request.timeout = kSetupTimeout;
    request.skip_error_body = true;
    return request;
}

awaitable<SetupAnswer> send_setup(HttpRequest request) {
    auto answer = co_await http_request(std::move(request));
    SetupAnswer out;
    if (answer) {
        out.status = answer->status;
    } else if (answer.error().status != 0) {
        out.status = answer.error().status;
    } else {
        out.error = answer.error().message;
    }
    co_return out;
}

// The provider's key and address, then the active model, through the
// agent's own interface. Every failure is only logged.
awaitable<void> set_model_up(std::uint16_t port, PelmoModelSettings settings) {
    if (settings.api_key.empty()) {
        log_llm("No API key provided, skipping LLM configuration");
        co_return;
    }
    const std::string base = base_address(port);
    const std::string agent_id = LlmProviderTable::agent_provider_id(settings.provider);

    HttpRequest provider_request =
        setup_request("PUT", provider_config_url(base, agent_id), provider_config_body(settings));
    SetupAnswer provider = co_await send_setup(std::move(provider_request));
    if (provider.error) {
        log_llm("Failed to configure provider: " + *provider.error);
    } else if (provider.success()) {
        log_llm("Provider '" + agent_id + "' configured");
    } else {
        log_llm("Provider config returned " + status_with_reason(provider.status) +
                ", trying custom provider");
        HttpRequest custom_request = setup_request("POST", base + "/api/models/custom-providers",
                                                   custom_provider_body(settings));
        SetupAnswer custom = co_await send_setup(std::move(custom_request));
        (void)custom;
    }

    HttpRequest active_request =
        setup_request("PUT", base + "/api/models/active", active_model_body(settings, agent_id));
    SetupAnswer active = co_await send_setup(std::move(active_request));
    if (active.error)
        log_llm("Failed to set active model: " + *active.error);
    else if (active.success())
        log_llm("Active model set to " + agent_id + ":" + settings.model);
    else
        log_llm("Set active model returned " + status_with_reason(active.status));
}

awaitable<CommandOutcome> start_local_pelmo(ipc::Turn<Processes> processes,
                                            std::optional<std::uint16_t> port_arg) {
    const std::uint16_t port = port_arg.value_or(kPelmoDefaultPort);
    std::uint32_t started_pid = 0;
    PelmoPaths paths;
    {
        auto guard = co_await processes.lock();
        ProcessRegistry& registry = processes.value;
        if (registry.process_is_running(kPelmoProcessName))
            co_return CommandOutcome::value(json("already_running"));
        auto home = home_dir();
        if (!home) co_return CommandOutcome::error("Cannot find home directory");
        paths = pelmo_paths(*home);
        if (!pelmo_installed(paths))
            co_return CommandOutcome::error("Pelmo not installed. Run install first.");
        // The program's agent runs the venv's command under the program's
        // folder; a pelmo the user runs from a venv of their own is theirs.
        // The program's agent left on the port by an earlier run (agents
        // outlive it) would keep the new one from listening and answer in its
        // place: it is ended, and this start's agent takes the port. Anything
        // else there, another pelmo too, is left alone, and refused below.
        auto clear = [port, program = paths.program] {
            kill_listening_processes(
                port, [&program](const Listener& l) { return runs_agent(l, program); });
        };
        co_await run_blocking(std::move(clear));
        EnvMap env;
        env["PATH"] = python_path();
        std::vector<std::string> args{"app", "--host", "127.0.0.1", "--port", std::to_string(port)};
        // Every argument named: g++ 12 mishandles temporaries passed to a coroutine.
        std::string name = kPelmoProcessName;
        std::string command = shell_quote(paths.program);
        std::optional<EnvMap> environment = std::move(env);
        ProcessHooks hooks;
        auto started =
            co_await registry.process_start(std::move(name), std::move(command), std::move(args),
                                            std::move(environment), std::move(hooks));
        if (!started) co_return CommandOutcome::error("Failed to start Pelmo: " + started.error());
        started_pid = *started;
    }

    // No lock from here: the status and the other registry commands go on.
    std::string base = base_address(port);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool healthy = false;
    for (int attempt = 0; attempt < kHealthAttempts && !healthy; ++attempt) {
        timer.expires_after(kHealthInterval);
        co_await timer.async_wait(asio::use_awaitable);
        healthy = co_await answers_healthy(base + "/api/version");
        if (!healthy) healthy = co_await answers_healthy(base + "/");
    }

    if (!healthy) {
        auto guard = co_await processes.lock_again();
        ProcessStatus status = processes.value.process_status(kPelmoProcessName);
        std::string logs = log_excerpt(status.logs);
        if (status.running) {
            log_command("Pelmo started but health check failed. Logs:\n" + logs);
            co_return CommandOutcome::value(json("started_no_health"));
        }
        std::string exit = status.exit_code ? "exit code " + std::to_string(*status.exit_code)
                                            : std::string("unknown exit");
        co_return CommandOutcome::error("Pelmo process exited (" + exit +
                                        ") before becoming ready.\nLogs:\n" + logs);
    }

    // Whatever answered may be another program that held the port before
    // ours could bind it; the set-up carries the user's key, so it goes only
    // to the agent that was started here.
    // Named closures: g++ 12 copies a lambda temporary in a co_await operand
    // bytewise, leaving its strings pointing into the old frame.
    auto check = [port, started_pid] { return listened_only_by(port, started_pid); };
    bool ours = co_await run_blocking(std::move(check));
    if (!ours) {
        auto guard = co_await processes.lock_again();
        if (registry_pid(processes.value, kPelmoProcessName) == started_pid) {
            std::string name = kPelmoProcessName;
            co_await processes.value.process_stop(std::move(name));
        }
        co_return CommandOutcome::error("Port " + std::to_string(port) +
                                        " is taken by another program; Pelmo cannot use it");
    }
    log_command("Real Pelmo started on port " + std::to_string(port));

    auto read = [config = paths.config] { return read_regular_file(config); };
    auto text = co_await run_blocking(std::move(read));
    if (text) {
        if (auto settings = read_model_settings(*text))
            co_await set_model_up(port, std::move(*settings));
    }
    co_return CommandOutcome::value(json("started"));
}

awaitable<CommandOutcome> stop_local_pelmo(ipc::Turn<Processes> processes,
                                           std::optional<std::uint16_t> port_arg) {
    std::string name = kPelmoProcessName;
    // Without a home folder none can be told to be the program's: only the
    // registry's entry is stopped.
    auto home = home_dir();
    std::optional<std::string> program;
    if (home) program = pelmo_paths(*home).program;
    AgentTest ours = [program](const Listener& l) { return program && runs_agent(l, *program); };
    co_await stop_local_agent(processes, std::move(name), port_arg.value_or(kPelmoDefaultPort),
                              std::move(ours));
    co_return CommandOutcome::null();
}

awaitable<CommandOutcome> get_local_pelmo_status(ipc::Turn<Processes> processes,
                                                 std::optional<std::uint16_t> port_arg) {
    const std::uint16_t port = port_arg.value_or(kPelmoDefaultPort);
    auto guard = co_await processes.lock();
    std::string name = kPelmoProcessName;
    ordered_json status = co_await local_agent_status(processes.value, std::move(name), port);
    co_return CommandOutcome::value(status);
}

}  // namespace

void add_pelmo_runtime_commands(ipc::Router& router) {
    using namespace ipc;
    router.add("start_local_pelmo", start_local_pelmo, service<Processes>(), opt_u16("port"));
    router.add("stop_local_pelmo", stop_local_pelmo, service<Processes>(), opt_u16("port"));
    router.add("get_local_pelmo_status", get_local_pelmo_status, service<Processes>(),
               opt_u16("port"));
}

}  // namespace quorvik::agents
