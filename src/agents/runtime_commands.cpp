// Local agent runtimes that this build does not carry yet.
#include "agents/agent_commands.hpp"

namespace quorvik::agents {

namespace {
CommandOutcome unavailable() {
    return CommandOutcome::error("Local agent runtimes are not available in this build");
}
}  // namespace

awaitable<CommandOutcome> install_pelmo(PelmoInstallArgs) {
    co_return unavailable();
}
awaitable<CommandOutcome> install_openclaw(OpenClawInstallArgs, std::shared_ptr<Channel>) {
    co_return unavailable();
}
awaitable<CommandOutcome> upgrade_openclaw(OptText) {
    co_return unavailable();
}
awaitable<CommandOutcome> update_local_openclaw_config(OpenClawConfigArgs) {
    co_return unavailable();
}
awaitable<CommandOutcome> check_local_openclaw_installed(std::string) {
    co_return unavailable();
}
awaitable<CommandOutcome> check_openclaw_prerequisites() {
    co_return unavailable();
}
awaitable<CommandOutcome> start_local_openclaw(AppState&, OptPort, OptText) {
    co_return unavailable();
}
awaitable<CommandOutcome> stop_local_openclaw(AppState&) {
    co_return unavailable();
}
awaitable<CommandOutcome> get_local_openclaw_status(AppState&, OptPort) {
    co_return unavailable();
}
awaitable<CommandOutcome> check_pelmo_prerequisites() {
    co_return unavailable();
}
awaitable<CommandOutcome> install_python_for_pelmo() {
    co_return unavailable();
}
awaitable<CommandOutcome> check_local_pelmo_installed() {
    co_return unavailable();
}
awaitable<CommandOutcome> start_local_pelmo(AppState&, OptPort) {
    co_return unavailable();
}
awaitable<CommandOutcome> stop_local_pelmo(AppState&, OptPort) {
    co_return unavailable();
}
awaitable<CommandOutcome> get_local_pelmo_status(AppState&, OptPort) {
    co_return unavailable();
}

}  // namespace quorvik::agents
