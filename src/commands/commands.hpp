#pragma once
// The page commands of the connection (connect, conversation, vault, remote
// skills), files, local skill folders and HTTP, each registered next to its
// handler.

#include "ipc/router.hpp"

namespace quorvik::commands {

void add_commands(ipc::Router& router);

// Parts of add_commands, one per family.
void add_connection_commands(ipc::Router& router);
void add_file_commands(ipc::Router& router);
void add_skill_folder_commands(ipc::Router& router);
void add_http_commands(ipc::Router& router);

}  // namespace quorvik::commands
