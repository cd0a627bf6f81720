// quorvik-shell-probe: the real shell and command dispatch serving a test
// page (tests/shell/pages) instead of the product's page.

#include "app/dispatch.hpp"
#include "app/frame.hpp"
#include "config/app_context.hpp"
#include "shell/shell.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvik {
AssetTable probe_page();
AssetTable probe_icons();
}  // namespace quorvik

int main() {
    using namespace quorvik;
    shell::init_ui();
    AppContext context = build_app_context(probe_page(), probe_icons());
    int code = shell::Shell(context, {setup_hook, dispatch_invoke, hide_on_close}).run();
    std::fflush(stdout);
    std::_Exit(code);
}
