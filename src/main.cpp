// ZALTO Desktop: the GTK program around the native core.

#include "app/app_commands.hpp"
#include "app/frame.hpp"
#include "app/process_control.hpp"
#include "config/app_context.hpp"
#include "config/embedded.hpp"
#include "ipc/router.hpp"
#include "platform/paths.hpp"
#include "platform/signals.hpp"
#include "shell/shell.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "updater/updater.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvik {

[[noreturn]] void run() {
    // A log line to a standard output whose reader has gone is lost, silently;
    // a write past the file-size limit fails with "File too large".
    ignore_write_signals();
    shell::init_ui();
    // Before anything else starts: a second launch only hands over.
    switch (shell::claim_instance(kApplicationId)) {
        case shell::Launch::First:
            break;
        case shell::Launch::HandedOver:
            std::fflush(stdout);
            std::_Exit(0);
        case shell::Launch::NoAnswer:
            // The running program still owns the storage and the desktop's
            // connection: a second one beside it would write over both.
            log_line(
                "[Shell] ZALTO Desktop is running already but does not answer: this launch "
                "starts no second program");
            std::fprintf(stderr, "ZALTO Desktop is running already but does not answer\n");
            std::fflush(stdout);
            std::_Exit(1);
    }
    ipc::Router router(runtime().executor());
    add_all_commands(router);
    std::shared_ptr<updater::Updater> updater;
    shell::ShellHandlers handlers{
        .setup =
            [&router, &updater](AppHandle& app) {
                auto state = setup_hook(app);
                if (!state) return state;
                state->updater = updater;
                // The executable to start again: where this one was found at
                // start, which after an update holds the new version.
                std::string executable = updater->config().program
                                             ? updater->config().program->path()
                                             : executable_path().value_or(std::string());
                auto exit = [&app](int code) {
                    shell::post_to_ui([&app, code] { app.exit(code); });
                };
                state->process_control =
                    std::make_shared<ProcessControl>(executable, own_arguments(), exit, updater);
                state->manage(router.state());
                // This version has started: what an update left behind can go.
                if (auto program = updater->config().program) {
                    runtime().blocking().submit(
                        [folder = *program] { updater::remove_update_leftovers(folder); });
                }
                return state;
            },
        .invoke = [&router](Invocation call) { router.invoke(std::move(call)); },
        .window_event = hide_on_close,
        .relaunched = on_relaunch,
    };
    AppContext context = run_on_context_thread<AppContext>(
        [] { return build_app_context(embedded_page(), embedded_icons()); });
    check_permissions_with(router, context.config.permissions.commands);
    updater = std::make_shared<updater::Updater>(updater::default_updater_config(context.config));
    int code = shell::Shell(context, std::move(handlers)).run();
    std::fflush(stdout);
    std::fflush(stderr);
    // Runtime threads may sit in outside work; they must not hold the exit up.
    std::_Exit(code);
}

[[noreturn]] void program_entry() {
    run();
}

}  // namespace quorvik

int main() {
    quorvik::program_entry();
}
