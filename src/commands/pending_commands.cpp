// Commands whose bodies land with later work answer an error until then.
#include "commands/commands.hpp"

namespace quorvik::commands {

namespace {
CommandOutcome pending(const char* name) {
    return CommandOutcome::error(std::string(name) + " is not available yet");
}
}  // namespace

awaitable<CommandOutcome> connect_server(AppState&, ConnectArgs, std::shared_ptr<Channel>) {
    co_return pending("connect_server");
}
awaitable<CommandOutcome> disconnect_server(AppState&) { co_return pending("disconnect_server"); }
awaitable<CommandOutcome> get_connection_status(AppState&) {
    co_return pending("get_connection_status");
}
awaitable<CommandOutcome> send_message(AppState&, std::string, std::string,
                                       std::vector<ChatMessage>, OptText, std::optional<bool>,
                                       std::optional<json>) {
    co_return pending("send_message");
}
awaitable<CommandOutcome> stop_generation(AppState&) { co_return pending("stop_generation"); }
awaitable<CommandOutcome> send_vault_password(AppState&, std::string, OptText, bool) {
    co_return pending("send_vault_password");
}
awaitable<CommandOutcome> request_skill_list(AppState&) { co_return pending("request_skill_list"); }
awaitable<CommandOutcome> request_skill_library(AppState&) {
    co_return pending("request_skill_library");
}
awaitable<CommandOutcome> request_skill_config(AppState&, std::string) {
    co_return pending("request_skill_config");
}
awaitable<CommandOutcome> set_skill_config(AppState&, std::string, json) {
    co_return pending("set_skill_config");
}
awaitable<CommandOutcome> toggle_skill(AppState&, std::string, bool) {
    co_return pending("toggle_skill");
}
awaitable<CommandOutcome> install_skill(AppState&, std::string, OptText) {
    co_return pending("install_skill");
}
awaitable<CommandOutcome> uninstall_skill(AppState&, std::string, OptText) {
    co_return pending("uninstall_skill");
}

}  // namespace quorvik::commands
