// bench_chat_window: the program's shell and commands serving the chat
// benchmark's page (the real page with a measuring harness in front, built by
// bench/page/chat_stream.mjs) instead of the product's page. The runner reads
// the page's "[Frontend] bench ..." lines and the web process's CPU time.

#include "app/dispatch.hpp"
#include "app/frame.hpp"
#include "config/app_context.hpp"
#include "shell/shell.hpp"
#include "support/log.hpp"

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
    AppContext context = build_app_context(chat_bench_page(), chat_bench_icons());
    int code = shell::Shell(context, {setup_hook, dispatch_invoke, hide_on_close}).run();
    std::fflush(stdout);
    std::_Exit(code);
}
