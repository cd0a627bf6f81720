#pragma once
// The shell's own commands that the page uses: opening an address with the
// system's handler, the process plugin's exit and restart, and closing a
// handle the page was given. They run only when the permission table grants
// them.

#include "ipc/router.hpp"

namespace quorvik {

void add_plugin_commands(ipc::Router& router);

}  // namespace quorvik
