// Local agent runtimes that this build does not carry yet: their commands are
// declared with their arguments, so a page call is read and checked exactly
// as it will be, and then answered that the runtime is not available.
#include "agents/agent_commands.hpp"

#include "process_manager/process_registry.hpp"

namespace quorvik::agents {

namespace {

using boost::asio::awaitable;
using OptText = std::optional<std::string>;
using OptPort = std::optional<std::uint16_t>;

CommandOutcome unavailable() {
    return CommandOutcome::error("Local agent runtimes are not available in this build");
}

struct InstallArgs {
    std::string provider, api_key, model;
    OptPort port;
    OptText registry, base_url, user_id;
    std::string required_user_id;
};

awaitable<CommandOutcome> without_state(InstallArgs) {
    co_return unavailable();
}
awaitable<CommandOutcome> with_channel(InstallArgs, std::shared_ptr<Channel>) {
    co_return unavailable();
}
awaitable<CommandOutcome> with_processes(Processes&, InstallArgs) {
    co_return unavailable();
}

}  // namespace

void add_runtime_commands(ipc::Router& router) {
    using namespace ipc;
    using A = InstallArgs;
    auto provider = field(&A::provider, text("provider"));
    auto api_key = field(&A::api_key, text("apiKey"));
    auto model = field(&A::model, text("model"));
    auto port = field(&A::port, opt_u16("port"));
    auto registry = field(&A::registry, opt_text("registry"));
    auto base_url = field(&A::base_url, opt_text("baseUrl"));
    auto user_id = field(&A::user_id, opt_text("userId"));

    router.add("install_openclaw", with_channel,
               record<A>(provider, api_key, model, port, registry, base_url, user_id),
               channel("onProgress"));
    router.add("upgrade_openclaw", without_state, record<A>(registry));
    router.add("update_local_openclaw_config", without_state,
               record<A>(provider, api_key, model, base_url, user_id));
    router.add("check_local_openclaw_installed", without_state,
               record<A>(field(&A::required_user_id, text("userId"))));
    router.add("check_openclaw_prerequisites", without_state, record<A>());
    router.add("start_local_openclaw", with_processes, service<Processes>(),
               record<A>(port, user_id));
    router.add("stop_local_openclaw", with_processes, service<Processes>(), record<A>());
    router.add("get_local_openclaw_status", with_processes, service<Processes>(), record<A>(port));
}

}  // namespace quorvik::agents
