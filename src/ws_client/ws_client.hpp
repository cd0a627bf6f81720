#pragma once
// The connection's client: one per program, kept in AppState behind the
// client lock. Filled in by the server-connection work.

#include <optional>
#include <string>

namespace quorvik {

struct WsClient {
    std::optional<std::string> session_id;
    bool connected = false;
};

}  // namespace quorvik
