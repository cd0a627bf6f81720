#pragma once
// The commands of the application frame (open_url, frontend_log, answered at
// once) and the registration of every page command of the program.

#include "config/permissions.hpp"
#include "ipc/router.hpp"

#include <string_view>

namespace quorvik {

// The rule for URLs that open_url hands to the system:
// ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
bool is_openable_url(std::string_view url);

void add_app_commands(ipc::Router& router);

// Every page command of the program, each family from the folder it lives in,
// the shell's own commands among them.
void add_all_commands(ipc::Router& router);

// The permission check of the shell's own commands: the configuration's table.
void check_permissions_with(ipc::Router& router, CommandPermissionTable table);

}  // namespace quorvik
