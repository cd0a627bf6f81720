#pragma once
// One WebSocket connection to the platform server (ws:// or wss://). All of
// its socket operations run on its own strand; the reading side belongs to the
// read loop, the writing side is shared behind `write_mutex` (the WsWriter).
//
// Frames leave through one queue on the strand, one at a time. A sender holds
// write_mutex across its send (send_in_turn), so the queue holds at most its one frame; the
// read loop's pongs skip the mutex and go right after the frame in progress,
// so that a send stuck on a full socket never stops the reading.
//
// Nothing waits on the server without a bound: opening (kOpenBound) and a
// frame the server takes no bytes of (kSendStallBound) each end with the
// socket closed and the client's text. A closing handshake (after a close
// frame from either side, or after the server broke the protocol) holds
// nobody: it goes on in the background, keeping the connection alive, and
// ends with the socket closed at the latest after kCloseBound.

#include "support/async_mutex.hpp"
#include "support/expected.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvik {

// Largest message and frame accepted from the server. Chat traffic is small;
// the limit guards memory against a broken or hostile peer.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// TCP connect, TLS and the opening handshake together (the name lookup counts
// against it too, though the system's resolver keeps its own time-outs).
inline constexpr std::chrono::seconds kOpenBound{30};
// A closing handshake, in the background: the server's answer to a close
// frame, then its end of the TCP connection. After each the socket is closed
// regardless.
inline constexpr std::chrono::seconds kCloseBound{5};
// A frame being written while the server takes no byte of it for this long
// ends the connection.
inline constexpr std::chrono::seconds kSendStallBound{30};

// The client's texts for the bounds above.
inline constexpr std::string_view kOpenTimeoutText =
    "IO error: Connection timed out: the server did not complete the handshake within 30 seconds";
inline constexpr std::string_view kSendStallText =
    "IO error: Send timed out: the server took no data for 30 seconds";
inline constexpr std::string_view kClosedText = "Trying to work with closed connection";

struct WsUrl {
    bool tls = false;
    std::string host;         // without brackets
    std::string port;         // "80"/"443" when the URL has none
    std::string host_header;  // as the Host header carries it
    std::string target;       // path and query
};

// The parsed address, or the client's "URL error: ..." text.
std::variant<WsUrl, std::string> parse_ws_url(std::string_view url);

// The client's texts for its failures ("IO error: ...", "TLS error: ...").
std::string ws_error_text(const boost::system::error_code& ec);

struct WsReadResult {
    enum class Kind { Text, Binary, Closed, Eof, Error };
    Kind kind = Kind::Error;
    // The message where it was read: valid until the next read() or
    // release_read_buffer().
    std::string_view text;
    std::string error_display;  // for Error
    std::string error_debug;
    std::string close_debug;  // for Closed: Some(CloseFrame { code: 1000, reason: "" }) or None
};

class WsConnection {
  public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    virtual ~WsConnection() = default;

    // TCP connect, TLS (wss: system trust store, host name checked, SNI), then
    // the opening handshake. Returns the connection or the client's error text.
    static boost::asio::awaitable<std::variant<std::shared_ptr<WsConnection>, std::string>> open(
        std::string url);

    Strand& strand() { return strand_; }
    AsyncMutex& write_mutex() { return write_mutex_; }

    // Waits for the writer's turn (write_mutex, in the order asked), then sends
    // one text frame: the one way a frame other than a pong or the close goes
    // out. Returns the error text on failure.
    boost::asio::awaitable<Expected<void>> send_in_turn(std::string text);

    // Sends a close frame without a status code. The caller holds write_mutex.
    // Returns once the frame has gone to the socket; the peer's answer is not
    // waited for (see above). Errors are ignored; later sends fail.
    boost::asio::awaitable<void> send_close();

    // Queues a "pong" to go as soon as the frame being written (if any) is out,
    // without waiting for it. Called by the read loop, on the strand. A failed
    // pong shows as a read error next.
    void queue_pong();

    // Ends the connection now, from any thread: the socket is closed, sends in
    // progress fail with kClosedText, the read loop's read ends.
    void abort();

    // Whether a frame is queued or being written (any thread).
    bool sending() const { return sending_.load() > 0; }

    // Reads the next message; only the read loop calls it, on the strand.
    // Cancelling the caller does not end it; the connection's close or end does.
    virtual boost::asio::awaitable<WsReadResult> read() = 0;
    // The last message has been taken in: a large read buffer is given back
    // rather than kept for the next message (strand).
    virtual void release_read_buffer() = 0;

    // The read side has seen the connection end; later sends report a closed
    // connection.
    void mark_ended() { ended_ = true; }
    bool ended() const { return ended_; }

    // The connection as its owners share it; the writer keeps itself alive
    // through it while frames are queued, a closing handshake until it ends.
    virtual void set_self(std::weak_ptr<WsConnection> self) { self_ = std::move(self); }

  protected:
    explicit WsConnection(Strand strand) : strand_(strand), send_watch_(strand) {}
    virtual boost::asio::awaitable<boost::system::error_code> write_on_strand(std::string text) = 0;
    // Strand only: hands the close frame to the socket and leaves the rest of
    // the closing handshake to run by itself.
    virtual void start_close() = 0;
    // Strand only: closes the socket under everything.
    virtual void close_socket() = 0;
    // Strand only: how many writes the socket has been given so far; a frame
    // goes out in many, so a count that stands still means the server reads
    // nothing.
    virtual std::uint64_t writes_started() const = 0;
    // Strand only: why the connection was ended from this side, if it was.
    const std::optional<std::string>& failure() const { return failure_; }

  private:
    struct Outgoing;
    // Sends one text frame; the caller holds write_mutex.
    boost::asio::awaitable<Expected<void>> send_text(std::string text);
    // Strand only: puts a frame (or the close) in line and starts the writer.
    void enqueue(std::shared_ptr<Outgoing> item);
    void start_writer();
    boost::asio::awaitable<boost::system::error_code> write_in_line(std::shared_ptr<Outgoing> item);
    static boost::asio::awaitable<void> write_queued(std::shared_ptr<WsConnection> self);
    // Strand only: ends the connection with this reason (the first one stays).
    void fail(std::string reason);
    // Strand only: fails the connection when the frame being written stops moving.
    void watch_send(std::uint64_t seen);

    Strand strand_;
    AsyncMutex write_mutex_;
    std::atomic<bool> ended_{false};
    std::atomic<int> sending_{0};
    std::weak_ptr<WsConnection> self_;
    // Strand only.
    std::deque<std::shared_ptr<Outgoing>> queue_;
    unsigned pongs_due_ = 0;
    bool writing_ = false;
    bool writing_frame_ = false;
    boost::asio::steady_timer send_watch_;
    std::optional<std::string> failure_;
};

using WsWriter = std::shared_ptr<WsConnection>;

}  // namespace quorvik
