/*
 * Registers four plugin commands with the router and implements each as a coroutine that produces
 * one CommandOutcome. The ipc descriptors passed to add_plugin say where each handler parameter
 * comes from: a text or number field of the page's arguments, the ProcessControl service, or the
 * resource table. shell_open refuses a chosen program, and any address that is_openable_url
 * rejects, before it hands the path to the system opener.
 */
#include "app/plugin_commands.hpp"

#include "app/app_commands.hpp"
#include "app/process_control.hpp"
#include "platform/opener.hpp"

namespace quorvik {

namespace {

using ipc::awaitable;

// The opener takes no "with": it never chooses the program that opens an
// address, and it opens only what open_url opens.
awaitable<CommandOutcome> shell_open(std::string path, std::optional<std::string> with) {
    // Only the presence of "with" is checked, so even an empty value is refused.
    if (with) co_return CommandOutcome::error("Opening with a chosen program is not allowed");
    if (!is_openable_url(path))
        co_return CommandOutcome::error(
            "Refused to open URL: only http, https, mailto and tel links are opened");
    // A returned error text means the system opener failed, and that text becomes the command's
    // error.
    if (auto error = open_with_default_handler(path)) co_return CommandOutcome::error(*error);
    co_return CommandOutcome::null();
}

awaitable<CommandOutcome> process_exit(ProcessControl& control, std::int32_t code) {
    control.exit(code);
    co_return CommandOutcome::null();
}

awaitable<CommandOutcome> process_restart(ProcessControl& control) {
    if (auto restarted = control.restart(); !restarted)
        co_return CommandOutcome::error(restarted.error());
    co_return CommandOutcome::null();
}

awaitable<CommandOutcome> resources_close(ipc::ResourceTable& resources, std::uint32_t rid) {
    // An unknown or already closed id becomes an error naming it; for example, rid 7 gives
    // "resource id 7 is invalid".
    if (!resources.close(rid))
        co_return CommandOutcome::error("resource id " + std::to_string(rid) + " is invalid");
    co_return CommandOutcome::null();
}

}  // namespace

void add_plugin_commands(ipc::Router& router) {
    router.add_plugin("shell", "open", shell_open, ipc::text("path"), ipc::opt_text("with"));
    router.add_plugin("process", "exit", process_exit, ipc::service<ProcessControl>(),
                      ipc::i32("code"));
    router.add_plugin("process", "restart", process_restart, ipc::service<ProcessControl>());
    router.add_plugin("resources", "close", resources_close, ipc::resources(), ipc::u32("rid"));
}

}  // namespace quorvik
