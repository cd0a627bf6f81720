#pragma once
// The local MCP bridge: a node child that serves the tools of the user's local
// MCP servers on 127.0.0.1. This service holds its port and secret and the
// client of its routes ("/tools", "/reload", "/call"); the connection, the
// tools and the bridge's own commands all reach the bridge through it.

#include "ipc/router.hpp"
#include "platform/http_client.hpp"
#include "support/async_mutex.hpp"
#include "support/expected.hpp"
#include "support/json.hpp"
#include "support/unique_function.hpp"

#include <boost/asio/awaitable.hpp>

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

// Where the running bridge listens, and the secret that it asks of every
// request: loopback is no login, every local user reaches the port. Each
// start makes a fresh secret; the two go together, so that no caller pairs
// one bridge's port with another's secret.
struct BridgeEndpoint {
    std::uint16_t port = 0;  // 0 while no bridge runs
    std::string secret;
};

class McpBridge : public std::enable_shared_from_this<McpBridge> {
  public:
    // Read afresh by every user, and used whole.
    BridgeEndpoint endpoint() const;

    // Writers agree through a generation: every clear begins a new one, so a
    // start or an exit watcher of an older bridge never stores or clears the
    // endpoint of a newer one.
    void clear();
    std::uint64_t generation() const;
    void publish(std::uint64_t generation, BridgeEndpoint endpoint);
    void forget(std::uint64_t generation);
    // Sets the endpoint outright (tests and the test host's --mcp-bridge-port).
    void set_endpoint(BridgeEndpoint endpoint);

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

    // Each request carries the endpoint's secret.
    // GET "/tools".
    static boost::asio::awaitable<BridgeTools> tools(BridgeEndpoint endpoint,
                                                     std::chrono::milliseconds timeout);
    // POST "/reload" with an empty JSON object.
    static boost::asio::awaitable<HttpResult> reload(BridgeEndpoint endpoint);
    // POST "/call" with {arguments, server, tool}.
    static boost::asio::awaitable<HttpResult> call(BridgeEndpoint endpoint, std::string body);

  private:
    mutable std::mutex mutex_;
    BridgeEndpoint endpoint_;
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
