// quorvik-shell-probe: the real shell and command dispatch serving a test
// page (tests/shell/pages) instead of the product's page.
//
// With QUORVIK_PROBE_DIALOGS set, once the page reports "probe done" it asks
// the shell, from a runtime task as commands do, for two open dialogs and a
// save dialog, and prints each answer as "[Probe] ...".
// With QUORVIK_PROBE_PAGE=gateway it serves the gateway probe page instead
// (tests/shell/gateway_probe: the page's own OpenClaw client in the window);
// with QUORVIK_PROBE_PAGE=chat the product's page with reporters of the
// chat's view and of how views are drawn in front (tests/shell/chat_probe);
// with QUORVIK_PROBE_PAGE=dialogs a page that asks through each of the
// page's script dialogs (tests/shell/dialogs_page).
// The page's Content-Security-Policy is off unless QUORVIK_PROBE_POLICY is set:
// the probe's frames run inline scripts that attack the bridge, and the policy
// would stop them before the bridge itself is tested.

#include "app/app_commands.hpp"
#include "app/frame.hpp"
#include "config/app_context.hpp"
#include "ipc/router.hpp"
#include "shell/shell.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace quorvik {
AssetTable probe_page();
AssetTable gateway_probe_page();
AssetTable chat_probe_page();
AssetTable dialogs_probe_page();
AssetTable probe_icons();
}  // namespace quorvik

namespace {

using namespace quorvik;

std::thread::id g_ui_thread;

void report(const std::string& what) {
    log_line("[Probe] " + what +
             " (ui thread: " + (std::this_thread::get_id() == g_ui_thread ? "yes" : "no") + ")");
}

awaitable<void> run_dialogs(std::shared_ptr<Carrier> carrier) {
    Dialogs& shell = carrier->dialogs();
    // Built outside co_await: g++ 12 rejects braced lists in a coroutine's arguments.
    FileFilter images{"Images", {"png", "JPG"}};
    FileFilter text{"Text", {"txt"}};
    for (int i = 0; i < 2; ++i) {
        auto picked = co_await shell.pick_files(images);
        std::string list;
        if (picked)
            for (const auto& p : *picked) list += (list.empty() ? "" : ",") + p;
        report(picked ? "picked " + list : "picked nothing");
    }
    auto saved = co_await shell.save_file("report.txt", text);
    report(saved ? "saved " + *saved : "saved nothing");
}

}  // namespace

int main() {
    shell::init_ui();
    g_ui_thread = std::this_thread::get_id();
    const bool dialogs = std::getenv("QUORVIK_PROBE_DIALOGS") != nullptr;
    ipc::Router router(runtime().executor());
    add_all_commands(router);
    auto setup = [&router](AppHandle& app) {
        auto state = setup_hook(app);
        if (state) state->manage(router.state());
        return state;
    };
    auto invoke = [dialogs, &router](Invocation inv) {
        bool done = inv.command == "frontend_log" && inv.args.is_object() &&
                    inv.args.value("msg", "").starts_with("probe done");
        auto carrier = inv.carrier;
        router.invoke(std::move(inv));
        if (done && dialogs)
            boost::asio::co_spawn(runtime().executor(), run_dialogs(carrier),
                                  boost::asio::detached);
    };
    const char* chosen = std::getenv("QUORVIK_PROBE_PAGE");
    const std::string_view page = chosen ? chosen : "";
    AppContext context = build_app_context(page == "gateway"   ? gateway_probe_page()
                                           : page == "chat"    ? chat_probe_page()
                                           : page == "dialogs" ? dialogs_probe_page()
                                                               : probe_page(),
                                           probe_icons());
    if (!std::getenv("QUORVIK_PROBE_POLICY")) context.page_policy.clear();
    int code = shell::Shell(context, {setup, invoke, hide_on_close, {}}).run();
    std::fflush(stdout);
    std::_Exit(code);
}
