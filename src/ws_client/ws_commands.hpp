#pragma once
// connect_server: the one page command of the connection itself.

#include "ipc/router.hpp"

namespace quorvik {

void add_connection_client_commands(ipc::Router& router);

}  // namespace quorvik
