#pragma once
// The local MCP bridge: a node child that serves the tools of the user's local
// MCP servers on 127.0.0.1. This service holds its port and the client of its
// routes ("/tools", "/reload", "/call"); the connection, the tools and the
// bridge's own commands all reach the bridge through it.

#include "ipc/router.hpp"
#include "platform/http_client.hpp"
#include "support/async_mutex.hpp"
#include "support/expected.hpp"
#include "support/json.hpp"
#include "support/unique_function.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvik::agents {

// What "/tools" answered: the "tools" array (empty when absent), or why not.
struct BridgeTools {
    std::optional<std::string> error;  // the request failed: no answer came
    bool not_json = false;             // the body could not be read as JSON
    std::string not_json_reason;
    std::vector<json> tools;
};

class McpBridge : public std::enable_shared_from_this<McpBridge> {
  public:
    // 0 while no bridge runs. A plain read, afresh by every user.
    std::uint16_t port() const { return port_.load(); }

    // Writers agree through a generation: every clear begins a new one, so a
    // start or an exit watcher of an older bridge never stores or clears the
    // port of a newer one.
    void clear();
    std::uint64_t generation() const;
    void publish(std::uint64_t generation, std::uint16_t port);
    void forget(std::uint64_t generation);
    // Sets the port outright (tests and the test host's --mcp-bridge-port).
    void set_port(std::uint16_t port) { port_.store(port); }

    // Server list syncs take turns, in the order the lists arrived, so that the
    // file ends up holding the last list whole and the bridge reloads that.
    // A bridge start takes a turn too, until its port is out.
    AsyncMutex& sync_turn() { return sync_turn_; }

    // A sync waiting for its turn, given the turn and how many older lists it
    // superseded while it waited.
    using WaitingSync = UniqueFunction<void(AsyncMutex::Guard turn, std::size_t superseded)>;
    // Only the newest list is worth writing, so at most one sync waits: a
    // newer one takes the place of the one waiting, which is dropped at once,
    // and runs when that one's turn comes.
    void queue_sync(WaitingSync sync);

    // GET "/tools" on `port`.
    static boost::asio::awaitable<BridgeTools> tools(std::uint16_t port,
                                                     std::chrono::milliseconds timeout);
    // POST "/reload" on `port` with an empty JSON object.
    static boost::asio::awaitable<HttpResult> reload(std::uint16_t port);
    // POST "/call" on `port` with {arguments, server, tool}.
    static boost::asio::awaitable<HttpResult> call(std::uint16_t port, std::string body);

  private:
    std::atomic<std::uint16_t> port_{0};
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    AsyncMutex sync_turn_;
    // Full exactly while a turn is asked for it and not yet granted.
    std::mutex waiting_mutex_;
    WaitingSync waiting_;
    std::size_t superseded_ = 0;
};

// start_mcp_bridge and stop_mcp_bridge.
void add_mcp_bridge_commands(ipc::Router& router);

}  // namespace quorvik::agents
