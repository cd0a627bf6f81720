// ZALTO Desktop: the GTK program around the native core.

#include "app/dispatch.hpp"
#include "app/frame.hpp"
#include "config/app_context.hpp"
#include "config/embedded.hpp"
#include "shell/shell.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvik {

[[noreturn]] void run() {
    shell::init_ui();
    shell::ShellHandlers handlers{
        .setup = setup_hook,
        .invoke = dispatch_invoke,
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
