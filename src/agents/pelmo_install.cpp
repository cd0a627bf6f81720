// Preparing the pelmo agent: the Python check, the install into its own
// virtual environment, its settings file, and the installed check.
#include "agents/llm_provider_table.hpp"
#include "agents/pelmo.hpp"
#include "agents/tool_environment.hpp"
#include "platform/captured_run.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

#include <chrono>

namespace quorvik::agents {

namespace {

using boost::asio::awaitable;

constexpr std::string_view kInstallTag = "[Pelmo Install] ";

// The venv, pip and the package's own set-up take what they take (pip may
// download for minutes); the user sees the install running.
constexpr auto kNoTimeOut = std::chrono::steady_clock::duration::max();

// Bounds only the memory of a program that floods its error output.
constexpr std::size_t kOutputCap = 1 << 20;

void log_install(std::string_view text) {
    std::string line(kInstallTag);
    line += text;
    log_line(line);
}

SpawnRequest request_for(std::string program, std::vector<std::string> args,
                         const std::string& path_value) {
    SpawnRequest request;
    request.program = std::move(program);
    request.args = std::move(args);
    request.env_set.emplace_back("PATH", path_value);
    request.stdin_null = true;
    return request;
}

// A probe succeeds when the program starts and ends with 0 in time.
awaitable<bool> succeeds(std::string program, std::vector<std::string> args,
                         std::string path_value) {
    auto run =
        co_await run_captured_or_end(request_for(std::move(program), std::move(args), path_value),
                                     kVersionProbeTimeout, kOutputCap);
    co_return run.status == CapturedRun::Status::Finished&& run.exit_code == 0;
}

// An outside program of the install, waited for to its end.
awaitable<CapturedRun> run_step(std::string program, std::vector<std::string> args,
                                std::string path_value) {
    co_return co_await run_captured(request_for(std::move(program), std::move(args), path_value),
                                    kNoTimeOut, kOutputCap);
}

ordered_json prerequisites_record(bool python_installed, const std::string& version,
                                  const std::string& path, bool pip_installed) {
    ordered_json r;
    r["python_installed"] = python_installed;
    r["python_version"] = version;
    r["python_path"] = utf8_lossy(path);
    r["pip_installed"] = pip_installed;
    r["can_auto_install"] = false;
    return r;
}

CommandOutcome install_result(bool success, const std::string& config_dir,
                              const std::string& error) {
    ordered_json r;
    r["success"] = success;
    r["config_dir"] = utf8_lossy(config_dir);
    r["error"] = utf8_lossy(error);
    return CommandOutcome::value(r);
}

CommandOutcome install_failed(const std::string& error) {
    return install_result(false, "", error);
}

std::string version_text(std::string_view output) {
    std::string text = utf8_lossy(output);
    std::string_view trimmed = trim_unicode(text);
    constexpr std::string_view prefix = "Python ";
    if (trimmed.substr(0, prefix.size()) == prefix) trimmed.remove_prefix(prefix.size());
    return std::string(trimmed);
}

awaitable<CommandOutcome> check_pelmo_prerequisites() {
    std::string path_value = python_path();
    auto probe = co_await probe_python(path_value);
    if (probe) {
        std::vector<std::string> pip_args{"-m", "pip", "--version"};
        bool pip = co_await succeeds(probe->path, std::move(pip_args), path_value);
        co_return CommandOutcome::value(
            prerequisites_record(true, probe->version, probe->path, pip));
    }
    // No usable interpreter: an older one still shows its version.
    std::string version;
    std::vector<std::string> version_args{"--version"};
    auto run =
        co_await run_captured_or_end(request_for("python3", std::move(version_args), path_value),
                                     kVersionProbeTimeout, kOutputCap);
    if (run.status == CapturedRun::Status::Finished && run.exit_code == 0)
        version = version_text(run.out.bytes);
    std::string pip3 = "pip3";
    std::vector<std::string> pip_args{"--version"};
    bool pip = co_await succeeds(std::move(pip3), std::move(pip_args), path_value);
    co_return CommandOutcome::value(prerequisites_record(false, version, "", pip));
}

awaitable<CommandOutcome> install_python_for_pelmo() {
    co_return CommandOutcome::error(
        "Please install Python 3.10+ from python.org and restart ZALTO");
}

struct InstallArgs {
    std::string provider;
    std::string api_key;
    std::string model;
    std::optional<std::uint16_t> port;
    std::optional<std::string> base_url;
};

// Runs "-m venv" over the folder, as every install does. A venv that this
// cannot renew (one left half-made by an earlier install, whose interpreter
// link points nowhere, fails every time) is made afresh. The old one is only
// moved aside for that, and comes back when the new one cannot be made either
// (no venv module after a Python upgrade, say): a failed install never takes
// a working one away. (A venv holds its own path in its scripts, so the new
// one is made in the old one's place rather than beside it and moved.)
awaitable<CapturedRun> create_venv(std::string interpreter, std::string venv,
                                   std::string path_value) {
    bool existed = entry_exists(venv);
    std::vector<std::string> args{"-m", "venv", venv};
    auto run = co_await run_step(interpreter, args, path_value);
    if (run.status == CapturedRun::Status::SpawnFailed || run.exit_code == 0 || !existed)
        co_return run;

    const std::string aside = venv.substr(0, venv.rfind('/') + 1) + ".venv-previous";
    // Named closures: g++ 12 copies a lambda temporary in a co_await operand
    // bytewise, leaving its strings pointing into the old frame.
    auto move_aside = [venv, aside]() -> Expected<void> {
        if (entry_exists(aside))
            if (auto removed = remove_tree(aside); !removed) return removed;
        return rename_entry(venv, aside);
    };
    auto moved = co_await run_blocking(std::move(move_aside));
    if (!moved) co_return run;
    log_install("Recreating the broken venv at " + utf8_lossy(venv));
    auto fresh = co_await run_step(interpreter, std::move(args), path_value);
    if (fresh.status != CapturedRun::Status::SpawnFailed && fresh.exit_code == 0) {
        auto drop = [aside] { return remove_tree(aside); };
        co_await run_blocking(std::move(drop));
        co_return fresh;
    }
    auto put_back = [venv, aside]() -> Expected<void> {
        if (entry_exists(venv))
            if (auto removed = remove_tree(venv); !removed) return removed;
        return rename_entry(aside, venv);
    };
    if (co_await run_blocking(std::move(put_back)))
        log_install("Kept the earlier venv at " + utf8_lossy(venv));
    co_return fresh;
}

awaitable<CommandOutcome> install_pelmo(InstallArgs args) {
    auto home = home_dir();
    if (!home) co_return CommandOutcome::error("Cannot find home directory");
    if (auto refusal = refused_provider(args.provider, args.base_url))
        co_return CommandOutcome::error(std::move(*refusal));
    PelmoPaths paths = pelmo_paths(*home);

    std::string path_value = python_path();
    auto probe = co_await probe_python(path_value);
    if (!probe) co_return install_failed("Python 3.10+ not found. Please install it first.");
    log_install("Using Python " + probe->version + " at " + utf8_lossy(probe->path));

    // Named closures: g++ 12 copies a lambda temporary in a co_await operand
    // bytewise, leaving its strings pointing into the old frame.
    auto make = [dir = paths.dir] { return create_private_folder(dir); };
    auto made = co_await run_blocking(std::move(make));
    if (!made) co_return CommandOutcome::error("Failed to create config dir: " + made.error());

    log_install("Creating venv at " + utf8_lossy(paths.venv));
    auto venv = co_await create_venv(probe->path, paths.venv, path_value);
    if (venv.status == CapturedRun::Status::SpawnFailed)
        co_return CommandOutcome::error("Failed to create venv: " + venv.error);
    if (venv.exit_code != 0)
        co_return install_failed("Failed to create Python venv: " + utf8_lossy(venv.err.bytes));

    log_install("Installing pelmo package via pip...");
    std::vector<std::string> pip_args{"install", "pelmo"};
    auto pip = co_await run_step(paths.pip, std::move(pip_args), path_value);
    if (pip.status == CapturedRun::Status::SpawnFailed)
        co_return CommandOutcome::error("Failed to run pip: " + pip.error);
    if (pip.exit_code != 0)
        co_return install_failed("pip install pelmo failed: " + utf8_lossy(pip.err.bytes));
    log_install("pelmo package installed successfully");

    // The package's own set-up, with its default answers; it never fails the install.
    log_install("Running pelmo init --defaults...");
    std::vector<std::string> init_args{"init", "--defaults"};
    auto init = co_await run_step(paths.program, std::move(init_args), path_value);
    if (init.status == CapturedRun::Status::SpawnFailed)
        log_install("pelmo init skipped: " + init.error);
    else if (init.exit_code != 0)
        log_install("pelmo init warning: " + utf8_lossy(init.err.bytes));
    else
        log_install("pelmo init completed");

    auto resolved = LlmProviderTable::resolve(args.provider, args.model, args.base_url);
    LlmConfig config;
    config.api_key = std::move(args.api_key);
    config.base_url = std::move(resolved.endpoint);
    config.model = std::move(resolved.model);
    config.port = args.port.value_or(kPelmoDefaultPort);
    config.provider = std::move(args.provider);
    auto write = [dir = paths.dir, text = llm_config_text(config)] {
        return write_private_file(dir, kLlmConfigName, text);
    };
    auto written = co_await run_blocking(std::move(write));
    if (!written) co_return CommandOutcome::error("Failed to save LLM config: " + written.error());
    co_return install_result(true, paths.dir, "");
}

awaitable<CommandOutcome> check_local_pelmo_installed() {
    auto home = home_dir();
    if (!home) co_return CommandOutcome::error("Cannot find home directory");
    co_return CommandOutcome::value(json(pelmo_installed(pelmo_paths(*home))));
}

}  // namespace

void add_pelmo_install_commands(ipc::Router& router) {
    using namespace ipc;
    using A = InstallArgs;
    router.add("check_pelmo_prerequisites", check_pelmo_prerequisites);
    router.add("install_python_for_pelmo", install_python_for_pelmo);
    router.add("install_pelmo", install_pelmo,
               record<A>(field(&A::provider, text("provider")), field(&A::api_key, text("apiKey")),
                         field(&A::model, text("model")), field(&A::port, opt_u16("port")),
                         field(&A::base_url, opt_text("baseUrl"))));
    router.add("check_local_pelmo_installed", check_local_pelmo_installed);
}

}  // namespace quorvik::agents
