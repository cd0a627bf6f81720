// ZALTO Desktop: the GTK program around the native core.

#include "app/app_commands.hpp"
#include "app/frame.hpp"
#include "config/app_context.hpp"
#include "config/embedded.hpp"
#include "ipc/router.hpp"
#include "platform/signals.hpp"
#include "shell/shell.hpp"
#include "support/runtime.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvik {

[[noreturn]] void run() {
    // A log line to a standard output whose reader has gone is lost, silently.
    ignore_broken_pipes();
    shell::init_ui();
    ipc::Router router(runtime().executor());
    add_all_commands(router);
    shell::ShellHandlers handlers{
        .setup =
            [&router](AppHandle& app) {
                auto state = setup_hook(app);
                if (state) state->manage(router.state());
                return state;
            },
        .invoke = [&router](Invocation call) { router.invoke(std::move(call)); },
        .window_event = hide_on_close,
    };
    AppContext context = run_on_context_thread<AppContext>(
        [] { return build_app_context(embedded_page(), embedded_icons()); });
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
