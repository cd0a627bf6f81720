#pragma once
// One WebSocket connection to the platform server (ws:// or wss://). All of
// its socket operations run on its own strand; the reading side belongs to the
// read loop, the writing side is shared behind `write_mutex` (the WsWriter).

#include "support/async_mutex.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvik {

// Largest message and frame accepted from the server. Chat traffic is small;
// the limit guards memory against a broken or hostile peer.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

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
    std::string text;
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

    // Sends one text frame. The caller holds write_mutex. Returns the error text
    // on failure.
    boost::asio::awaitable<std::optional<std::string>> send_text(std::string text);

    // Sends a close frame without a status code. The caller holds write_mutex.
    // Errors are ignored; waits at most briefly for the peer's reply.
    boost::asio::awaitable<void> send_close();

    // Reads the next message; only the read loop calls it, on the strand.
    virtual boost::asio::awaitable<WsReadResult> read() = 0;

    // The read side has seen the connection end; later sends report a closed
    // connection.
    void mark_ended() { ended_ = true; }
    bool ended() const { return ended_; }

  protected:
    explicit WsConnection(Strand strand) : strand_(std::move(strand)) {}
    virtual boost::asio::awaitable<boost::system::error_code> write_on_strand(std::string text) = 0;
    virtual boost::asio::awaitable<void> close_on_strand() = 0;

  private:
    Strand strand_;
    AsyncMutex write_mutex_;
    std::atomic<bool> ended_{false};
};

using WsWriter = std::shared_ptr<WsConnection>;

}  // namespace quorvik
