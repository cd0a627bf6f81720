#pragma once
// The managed application state: created once by the setup hook, lives until
// exit. Each member sits behind its own FIFO async mutex; no command locks both.

#include "process_manager/process_registry.hpp"
#include "support/async_mutex.hpp"
#include "ws_client/ws_client.hpp"

#include <memory>

namespace quorvik {

template <typename T>
struct Locked {
    AsyncMutex mutex;
    T value;
};

struct AppState {
    std::shared_ptr<Locked<WsClient>> client = std::make_shared<Locked<WsClient>>();
    std::shared_ptr<Locked<ProcessRegistry>> processes =
        std::make_shared<Locked<ProcessRegistry>>();
};

}  // namespace quorvik
