// bench_chat_window: the program's shell and commands serving the chat
// benchmark's page (the real page with a measuring harness in front, built by
// bench/page/chat_stream.mjs) instead of the product's page. The runner reads
// the page's "[Frontend] bench ..." lines and the web process's CPU time.

#include "app/app_commands.hpp"
#include "app/frame.hpp"
#include "config/app_context.hpp"
#include "ipc/router.hpp"
#include "shell/shell.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace quorvik {
AssetTable chat_bench_page();
AssetTable chat_bench_icons();
}  // namespace quorvik

int main() {
    using namespace quorvik;
    shell::init_ui();
    log_line("[Bench] pid=" + std::to_string(getpid()));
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
        .relaunched = {},
    };
    AppContext context = build_app_context(chat_bench_page(), chat_bench_icons());
    check_permissions_with(router, context.config.permissions.commands);
    int code = shell::Shell(context, std::move(handlers)).run();
    std::fflush(stdout);
    std::_Exit(code);
}
