#pragma once
// The connection's client: one per program, a service behind the client lock
// (ClientService). Every operation here is called with that lock held. The read
// loop and the tasks it starts never see the client; they hold the writer and
// the tools' services only.

#include "ipc/invocation.hpp"
#include "skill_executor/skill_executor.hpp"
#include "support/expected.hpp"
#include "support/json.hpp"
#include "support/locked.hpp"
#include "ws_client/ws_connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvik {

struct ConnectResult {
    std::string session_id;
    std::string device_id;
    std::vector<std::string> skills;
};

// {"session_id","device_id","skills"} in field order.
ordered_json to_json(const ConnectResult& result);
// ConnectResult { session_id: "...", device_id: "...", skills: ["..."] }
std::string debug_form(const ConnectResult& result);

struct ConnectParams {
    std::string url;
    std::string mode;
    std::optional<std::string> auth_token, api_key, model, pelmo_url, pelmo_token, agent_url,
        agent_token, agent_protocol;
    std::shared_ptr<Channel> on_event;
};

// Whether the end of a connection is news for the page: only the end of one
// whose connect completed is. A failed connect (refused, timed out, closed
// before its answer) says so in its own answer, and the page must not hear of
// that connection twice. The read loop can see the end before the connect has
// taken the server's answer in (a server that confirms and closes at once);
// its event then waits for the connect's verdict.
class EndReport {
  public:
    // The read loop: the connection ended with this event. Returns it when it
    // is to be sent now; while the connect has not decided, it is kept.
    std::optional<std::string> ended(std::string event);
    // The connect: the connection is up. Returns the kept event when the loop
    // saw the end already; from now on the loop sends it itself.
    std::optional<std::string> up();
    // The connect failed: the connection's end is nobody's news.
    void failed();

  private:
    enum class Verdict { Pending, Up, Failed };
    std::mutex mutex_;
    Verdict verdict_ = Verdict::Pending;
    std::optional<std::string> kept_;
};

// Lets the client stop its read loop: once aborted, the loop sends the page
// nothing more and ends at its current waiting point; a read under way ends
// with the connection's close.
struct ReadLoopControl {
    std::atomic<bool> aborted{false};
    boost::asio::cancellation_signal signal;  // used on the connection's strand only
    EndReport end;
};

struct ReadTask {
    std::shared_ptr<ReadLoopControl> control;
    WsConnection::Strand strand;
    void abort();
};

inline constexpr auto kConnectReplyTimeout = std::chrono::seconds(15);
inline constexpr auto kBridgeToolsTimeout = std::chrono::seconds(5);
// How long a disconnect or a new connect waits for its turn at the client
// before it ends a send that holds the turn up.
inline constexpr auto kStuckSendGrace = std::chrono::seconds(1);

// The client's current connection as a disconnect or a new connect can reach
// it before their turn at the client (any thread).
class ActiveConnection {
  public:
    void set(WsWriter connection, std::shared_ptr<ReadLoopControl> control);
    void clear();
    // Ends the connection when a frame of it is being sent: a send stuck on a
    // server that reads nothing would otherwise hold the client until its
    // bound. The read loop is silenced first: a connection the client closes
    // itself is not reported to the page.
    void end_if_sending();

  private:
    std::mutex mutex_;
    std::weak_ptr<WsConnection> connection_;
    std::shared_ptr<ReadLoopControl> control_;
};

// While it lives, a wait for the client's turn that lasts longer than
// kStuckSendGrace ends the send that holds it up (ActiveConnection).
class StuckSendBreaker {
  public:
    explicit StuckSendBreaker(std::shared_ptr<ActiveConnection> active);
    ~StuckSendBreaker();
    StuckSendBreaker(const StuckSendBreaker&) = delete;
    StuckSendBreaker& operator=(const StuckSendBreaker&) = delete;

  private:
    std::shared_ptr<boost::asio::steady_timer> timer_;
};

using SendResult = Expected<void>;  // the error text when the send failed

struct WsClient {
    // The services the connection's tasks reach: the tools run by the server's
    // commands, the MCP bridge for registration and sync, the upload slot that
    // a connect fills.
    explicit WsClient(ToolServices services = {}) : services(std::move(services)) {}

    ToolServices services;
    // Set once; reachable without the client lock.
    const std::shared_ptr<ActiveConnection> active = std::make_shared<ActiveConnection>();
    std::optional<std::string> session_id;
    WsWriter writer;  // null when absent
    std::optional<ReadTask> read_task;
    // Changed only with the client lock held; read without it by the status
    // query, which must answer at once, not behind a connect in progress.
    std::atomic<bool> connected{false};

    boost::asio::awaitable<Expected<ConnectResult>> connect(ConnectParams params);
    boost::asio::awaitable<void> disconnect();
    boost::asio::awaitable<SendResult> register_desktop();

    // How the page's commands reach the server: "Not connected" without a
    // writer, else one envelope sent as one text frame in the writer's turn.
    boost::asio::awaitable<SendResult> send_envelope(std::string_view type, json payload);
};

using ClientService = Locked<WsClient>;

// "wss://" -> "https://", "ws://" -> "http://", then trailing "/ws" and "/" removed.
std::string upload_base_from_ws_url(std::string url);

}  // namespace quorvik
