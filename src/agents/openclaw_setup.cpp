// OpenClaw on the user's computer: its installation with npm and its two
// configuration files, the switch to another provider, the installed check,
// the prerequisites and the upgrade.
#include "agents/agent_commands.hpp"
#include "agents/openclaw_config.hpp"
#include "agents/openclaw_program.hpp"
#include "agents/tool_environment.hpp"
#include "platform/captured_run.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "support/app_origin.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace quorvik::agents {

namespace {

using boost::asio::awaitable;
using OptText = std::optional<std::string>;

constexpr auto kNoTimeOut = std::chrono::steady_clock::duration::max();
constexpr std::size_t kGitOutputCap = 64 * 1024;

// git fetches GitHub's SSH addresses over HTTPS: one key, two values.
constexpr std::string_view kRewriteKey = "url.https://github.com/.insteadOf";
// Both SSH spellings of a GitHub address map to the same HTTPS prefix under kRewriteKey, so each
// one is a separate value of that key.
constexpr std::array<std::string_view, 2> kRewriteValues = {"ssh://git@github.com/",
                                                            "git@github.com:"};

// All setup commands share this one record, and each fills only the fields that its router entry
// lists. required_user_id is read only by the installed check, where the id is mandatory.
struct ConfigArgs {
    std::string provider, api_key, model;
    std::optional<std::uint16_t> port;
    OptText registry, base_url, user_id;
    std::string required_user_id;
};

// The page gets each step as a JSON object with "step" and "message", for example
// {"message":"Writing configuration...","step":"config"}.
std::string progress_text(std::string_view step, std::string_view message) {
    json progress;
    progress["step"] = step;
    progress["message"] = message;
    return dump_json(progress);
}

// A page that has gone takes no progress; the installation goes on.
void send_progress(Channel& channel, std::string_view step, std::string_view message) {
    channel.send(progress_text(step, message));
}

// ordered_json keeps the keys in this order. A failed npm install returns success false with an
// empty token and an empty config_dir.
CommandOutcome install_result(bool success, std::string token, std::string config_dir,
                              std::string error) {
    ordered_json result;
    result["success"] = success;
    result["token"] = std::move(token);
    result["config_dir"] = std::move(config_dir);
    result["error"] = std::move(error);
    return CommandOutcome::value(result);
}

// The refusals that come before anything is done: a provider whose key would
// go to a vendor the user did not name, a user id that is no folder name.
std::optional<std::string> refused(const ConfigArgs& a) {
    // A provider refusal is checked before the user id, so a request with both faults reports the
    // provider.
    if (auto provider = refused_provider(a.provider, a.base_url)) return provider;
    if (a.user_id && !is_valid_user_id(*a.user_id)) return invalid_user_id_text(*a.user_id);
    return std::nullopt;
}

// git gets only PATH from the request, and its output is kept up to kGitOutputCap.
awaitable<CapturedRun> run_git(std::vector<std::string> args, std::string path_value) {
    SpawnRequest request;
    request.program = "git";
    request.args = std::move(args);
    request.env_set.emplace_back("PATH", std::move(path_value));
    co_return co_await run_captured(std::move(request), kNoTimeOut, kGitOutputCap);
}

// Adds each rewrite value that the user's global git configuration does not
// hold yet, so that repeated installs do not pile up copies. What git answers
// is otherwise of no concern: a missing git only means no rules.
awaitable<void> add_git_rewrite_rules(std::string path_value) {
    std::vector<std::string> get{"config", "--global", "--get-all", std::string(kRewriteKey)};
    CapturedRun present = co_await run_git(std::move(get), path_value);
    // Without git, no rules are added and the install goes on.
    if (present.status == CapturedRun::Status::SpawnFailed) co_return;
    std::vector<std::string> held;
    // A nonzero exit, which git gives when the key has no values, leaves held empty, so both
    // values are added.
    if (present.status == CapturedRun::Status::Finished && present.exit_code == 0) {
        std::string_view rest = present.out.bytes;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            // Each line is trimmed before comparing, so a trailing "\r" or spaces do not make an
            // existing value look new.
            held.emplace_back(trim_ascii(rest.substr(0, nl)));
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
    }
    for (std::string_view value : kRewriteValues) {
        if (std::find(held.begin(), held.end(), value) != held.end()) continue;
        std::vector<std::string> add{"config", "--global", "--add", std::string(kRewriteKey),
                                     std::string(value)};
        // The result is ignored: a rule that could not be added does not stop the install.
        co_await run_git(std::move(add), path_value);
    }
}

// The folder itself private, also when it was there before (the skill
// commands make the user folders with the usual mode).
Expected<void> private_folder(const std::string& dir) {
    // Creation alone may leave a folder that already existed with its old mode, so the mode is set
    // again in any case.
    if (auto made = create_private_folder(dir); !made) return made;
    return make_folder_private(dir);
}

// The folders and both files of a new installation; the new gateway token.
Expected<std::string> write_configuration(const ConfigArgs& a, const std::string& dir) {
    const std::string agent_dir = config_path(dir, kAgentDir);
    // The configuration folder comes first, so the state and agent folders below it are made
    // inside a private parent. The first failure stops the whole write.
    for (const std::string& folder : {dir, config_path(dir, kStateDir), agent_dir}) {
        if (auto made = private_folder(folder); !made)
            return unexpected("Failed to create config dirs: " + made.error());
    }
    const std::string workspace = config_path(dir, kWorkspaceDir);
    if (auto made = private_folder(workspace); !made)
        return unexpected("Failed to create workspace: " + made.error());

    std::string token;
    // A fresh token is made on each install; it goes into openclaw.json and is returned to the
    // page.
    append_random_hex(0, 48, token);

    std::string auth_text = config_text(auth_profiles_document(a.provider, a.api_key));
    // auth-profiles.json is written before openclaw.json. If the second write fails, the first
    // file stays in place with the new key.
    if (auto written = write_private_file(agent_dir, std::string(kAuthProfilesJson), auth_text);
        !written)
        return unexpected("Failed to write auth-profiles: " + written.error());

    OpenClawSettings settings;
    settings.provider = a.provider;
    settings.resolved = LlmProviderTable::resolve(a.provider, a.model, a.base_url);
    settings.port = a.port.value_or(kDefaultGatewayPort);
    settings.token = token;
    settings.workspace = workspace;
    // The page's origins are copied in as allowed origins of the gateway.
    for (auto& origin : app_page_origins()) settings.allowed_origins.push_back(std::move(origin));
    std::string config = config_text(openclaw_document(settings));
    if (auto written = write_private_file(dir, std::string(kOpenClawJson), config); !written)
        return unexpected("Failed to write openclaw.json: " + written.error());
    return token;
}

awaitable<CommandOutcome> install_openclaw(ConfigArgs a, std::shared_ptr<Channel> progress) {
    // Refusals come before any progress message, git change or npm run.
    if (auto refusal = refused(a)) co_return CommandOutcome::error(std::move(*refusal));
    auto home = home_dir();
    if (!home) co_return CommandOutcome::error("Cannot find home directory");
    const std::string dir = openclaw_config_dir(a.user_id, *home);
    const std::string path_value = node_git_path();

    send_progress(*progress, "check", "Checking prerequisites...");
    co_await add_git_rewrite_rules(path_value);

    send_progress(*progress, "npm_install", "Installing OpenClaw (npm)...");
    // Another release than the pinned one (a newer one the user installed)
    // speaks a gateway protocol the page cannot: npm puts the pinned one there.
    auto installed = co_await probe_version("openclaw", path_value);
    // npm runs only when openclaw is missing, does not answer, or names another release; an
    // installed pinned release is kept as is.
    if (!installed || !is_pinned_release(*installed)) {
        NpmRun npm = co_await npm_install_pinned(a.registry, path_value);
        // A spawn failure is a command error, whereas a failing npm returns a result with success
        // false and npm's stderr.
        if (npm.spawn_error)
            co_return CommandOutcome::error("Failed to run npm: " + *npm.spawn_error);
        if (npm.exit_code != 0)
            co_return install_result(false, "", "", "npm install failed: " + npm.stderr_text);
    }

    send_progress(*progress, "config", "Writing configuration...");
    // The closure holds references to a and dir, which live in this coroutine's frame until the
    // awaited work returns.
    auto write = [&a, &dir] { return write_configuration(a, dir); };
    auto written = co_await run_blocking(std::move(write));
    if (!written) co_return CommandOutcome::error(std::move(written).error());

    send_progress(*progress, "done", "Installation complete");
    co_return install_result(true, std::move(*written), dir, "");
}

CommandOutcome update_config_blocking(const ConfigArgs& a) {
    if (auto refusal = refused(a)) return CommandOutcome::error(std::move(*refusal));
    auto home = home_dir();
    if (!home) return CommandOutcome::error("Cannot find home directory");
    const std::string dir = openclaw_config_dir(a.user_id, *home);
    const std::string config_file = config_path(dir, kOpenClawJson);
    // A missing openclaw.json reads as not installed, and nothing is written.
    if (!file_info(config_file)) return CommandOutcome::error("OpenClaw not installed");

    auto text = read_regular_file(config_file);
    if (!text) return CommandOutcome::error("Failed to read config: " + text.error());
    // Invalid UTF-8 is refused before parsing, with its own message.
    if (!is_valid_utf8(*text))
        return CommandOutcome::error("Failed to read config: stream did not contain valid UTF-8");
    auto document = parse_config_text(*text);
    if (!document) return CommandOutcome::error("Failed to parse config: " + document.error());

    auto resolved = LlmProviderTable::resolve(a.provider, a.model, a.base_url);
    // On a switch error nothing has been written, and the file stays as it was.
    if (auto switched = switch_provider(*document, a.provider, resolved); !switched)
        return CommandOutcome::error(switched.error());
    // openclaw.json is written first. If the auth-profiles step then fails, the configuration
    // already names the new provider while the old key file remains.
    if (auto written = write_private_file(dir, std::string(kOpenClawJson), config_text(*document));
        !written)
        return CommandOutcome::error("Failed to write config: " + written.error());

    // The agent's folder is the installation's; a missing one is not made here.
    const std::string agent_dir = config_path(dir, kAgentDir);
    auto info = file_info(agent_dir);
    // The agent folder must already exist; any failure to stat it is reported as a failure to
    // write auth-profiles.
    if (!info) return CommandOutcome::error("Failed to write auth-profiles: " + info.error());
    std::string auth_text = config_text(auth_profiles_document(a.provider, a.api_key));
    if (auto written = write_private_file(agent_dir, std::string(kAuthProfilesJson), auth_text);
        !written)
        return CommandOutcome::error("Failed to write auth-profiles: " + written.error());
    return CommandOutcome::null();
}

awaitable<CommandOutcome> update_local_openclaw_config(ConfigArgs a) {
    auto work = [&a] { return update_config_blocking(a); };
    co_return co_await run_blocking(std::move(work));
}

awaitable<CommandOutcome> check_local_openclaw_installed(ConfigArgs a) {
    // This id comes from a required text field, and an empty one is refused by is_valid_user_id.
    const std::string& user_id = a.required_user_id;
    if (!is_valid_user_id(user_id)) co_return CommandOutcome::error(invalid_user_id_text(user_id));
    auto home = home_dir();
    if (!home) co_return CommandOutcome::error("Cannot find home directory");
    std::string config_file = config_path(openclaw_config_dir(user_id, *home), kOpenClawJson);
    // Installed means only that this user's openclaw.json exists; the program itself is not
    // probed.
    co_return CommandOutcome::value(json(path_exists(config_file)));
}

awaitable<CommandOutcome> check_openclaw_prerequisites(ConfigArgs) {
    const std::string path_value = node_git_path();
    // The four probes run one after another, each with its own time bound.
    auto node = co_await probe_version("node", path_value);
    auto npm = co_await probe_version("npm", path_value);
    auto git = co_await probe_version("git", path_value);
    auto openclaw = co_await probe_version("openclaw", path_value);
    ordered_json result;
    // node counts as installed only when its version also meets the minimum, while the other tools
    // count once they answer.
    result["node_installed"] = node && node_version_supported(*node);
    result["node_version"] = node.value_or("");
    result["npm_installed"] = npm.has_value();
    result["git_installed"] = git.has_value();
    result["git_version"] = git.value_or("");
    result["openclaw_installed"] = openclaw.has_value();
    result["openclaw_version"] = openclaw.value_or("");
    result["openclaw_version_supported"] = openclaw && is_pinned_release(*openclaw);
    co_return CommandOutcome::value(result);
}

// npm's "update" would move to the newest release, which the page cannot
// talk to: the upgrade installs the pinned release again instead.
awaitable<CommandOutcome> upgrade_openclaw(ConfigArgs a) {
    const std::string path_value = node_git_path();
    NpmRun npm = co_await npm_install_pinned(a.registry, path_value);
    if (npm.spawn_error) co_return CommandOutcome::error("Failed to run npm: " + *npm.spawn_error);
    // The error says "update" even though the command runs an install of the pinned release.
    if (npm.exit_code != 0)
        co_return CommandOutcome::error("npm update failed: " + npm.stderr_text);
    auto version = co_await probe_version("openclaw", path_value);
    // The version is probed again after npm; "unknown" is returned when openclaw does not answer.
    co_return CommandOutcome::value(json(version.value_or("unknown")));
}

}  // namespace

void add_openclaw_setup_commands(ipc::Router& router) {
    using namespace ipc;
    using A = ConfigArgs;
    // These field descriptors are shared by several commands, so each command's record picks only
    // the inputs it reads.
    auto provider = field(&A::provider, text("provider"));
    auto api_key = field(&A::api_key, text("apiKey"));
    auto model = field(&A::model, text("model"));
    auto port = field(&A::port, opt_u16("port"));
    auto registry = field(&A::registry, opt_text("registry"));
    auto base_url = field(&A::base_url, opt_text("baseUrl"));
    auto user_id = field(&A::user_id, opt_text("userId"));

    router.add("install_openclaw", install_openclaw,
               record<A>(provider, api_key, model, port, registry, base_url, user_id),
               channel("onProgress"));
    // The config update takes no port and no registry: the port in openclaw.json is left as it
    // was.
    router.add("update_local_openclaw_config", update_local_openclaw_config,
               record<A>(provider, api_key, model, base_url, user_id));
    router.add("check_local_openclaw_installed", check_local_openclaw_installed,
               record<A>(field(&A::required_user_id, text("userId"))));
    router.add("check_openclaw_prerequisites", check_openclaw_prerequisites, record<A>());
    // The upgrade reads only the registry, so no user folder or provider takes part in it.
    router.add("upgrade_openclaw", upgrade_openclaw, record<A>(registry));
}

}  // namespace quorvik::agents
