#include "ws_client/ws_connection.hpp"

#include "platform/http_client.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "support/unique_function.hpp"
#include "ws_client/envelope.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>

namespace quorvik {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// ---------------------------------------------------------------------------
// Addresses

std::variant<WsUrl, std::string> parse_ws_url(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::string("URL error: URL scheme not supported");
    std::string scheme(url.substr(0, sep));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    WsUrl out;
    if (scheme == "ws") {
        out.tls = false;
    } else if (scheme == "wss") {
        out.tls = true;
    } else {
        return std::string("URL error: URL scheme not supported");
    }
    std::string_view rest = url.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.empty()) return std::string("URL error: No host name in the URL");
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string_view host, port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return "URL error: Unable to connect to " + std::string(url);
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return "URL error: Unable to connect to " + std::string(url);
            port = after.substr(1);
        }
        out.host_header = "[" + std::string(host) + "]";
    } else {
        auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        out.host_header = std::string(host);
    }
    if (host.empty()) return std::string("URL error: URL contains empty host name");
    out.host = std::string(host);
    if (!port.empty()) {
        bool digits =
            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || port.size() > 5 || std::stoul(std::string(port)) > 65535)
            return "URL error: Unable to connect to " + std::string(url);
        out.port = std::string(port);
        out.host_header += ":" + out.port;
    } else {
        out.port = out.tls ? "443" : "80";
    }
    // The fragment never goes on the wire.
    if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    out.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
    return out;
}

// ---------------------------------------------------------------------------
// Error texts

std::string ws_error_text(const boost::system::error_code& ec) {
    const auto& cat = ec.category();
    if (cat == websocket::make_error_code(websocket::error::closed).category()) {
        switch (static_cast<websocket::error>(ec.value())) {
            case websocket::error::closed:
                return "Connection closed normally";
            case websocket::error::buffer_overflow:
            case websocket::error::message_too_big:
                return "Space limit exceeded: Message too big";
            case websocket::error::bad_frame_payload:
                return "UTF-8 encoding error";
            default:
                return "WebSocket protocol error: " + ec.message();
        }
    }
    if (cat == http::make_error_code(http::error::end_of_stream).category())
        return "HTTP format error: " + ec.message();
    if (cat == asio::error::get_ssl_category() || cat == ssl::error::get_stream_category())
        return "TLS error: " + ec.message();
    if (ec == asio::error::eof) return "IO error: unexpected end of file";
    if (ec == beast::error::timeout) return "IO error: Operation timed out";
    if (cat == boost::system::system_category())
        return "IO error: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    return "IO error: " + ec.message();
}

namespace {

constexpr std::size_t kKeptReadBuffer = 1024 * 1024;

std::string error_debug(const boost::system::error_code& ec) {
    return "Error { category: " + debug_string(ec.category().name()) +
           ", code: " + std::to_string(ec.value()) + ", message: " + debug_string(ec.message()) +
           " }";
}

// ---------------------------------------------------------------------------
// What the WebSocket runs on: the plain or TLS stream, with two things added.
// It counts the writes it is given (a frame goes out in many: a count that
// stands still is a server that reads nothing), and it takes over the closing
// of the connection that the WebSocket layer performs (its "teardown": after a
// close frame from either side, or after the server broke the protocol). The
// WebSocket layer hears at once that the teardown is done, so the read that
// saw the server's close, and the close that the client sent, end now; the
// teardown itself goes on in the background, keeping the connection alive,
// and closes the socket at the latest after kCloseBound. Waited for, a server
// that keeps TCP open held the report of its close, and the client, that long.

template <typename Next>
class BoundedStream {
  public:
    using executor_type = typename Next::executor_type;

    template <typename... Args>
    explicit BoundedStream(Args&&... args)
        : next_(std::forward<Args>(args)...), close_timer_(next_.get_executor()) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        ++writes_started_;
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    std::uint64_t writes_started() const { return writes_started_; }

    // Who holds the connection: what goes on after the WebSocket layer has
    // moved on keeps it alive through this.
    void keep_alive_by(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
    std::shared_ptr<void> owner() const { return owner_.lock(); }

    // The teardown that nobody waits for: the server's end of TCP (TLS: its
    // close_notify), within kCloseBound.
    void teardown_in_background(beast::role_type role) {
        auto keep = owner_.lock();
        if (!keep) {
            close_now();  // nothing would keep the stream alive while it waits
            return;
        }
        close_after(kCloseBound);
        using beast::websocket::async_teardown;
        async_teardown(role, next_,
                       [this, keep = std::move(keep)](boost::system::error_code) { disarm(); });
    }

    // Closes the socket after `bound` unless disarm() comes first. The timer
    // holds the connection weakly: a close that failed before its teardown
    // leaves it armed, the last owner may let go meanwhile (the socket closes
    // with the connection), and an expiry already queued then is beyond the
    // reach of the destroyed timer's cancel.
    void close_after(std::chrono::steady_clock::duration bound) {
        std::uint64_t arm = ++close_arm_;
        close_timer_.expires_after(bound);
        close_timer_.async_wait([this, owner = owner_, arm](boost::system::error_code ec) {
            auto alive = owner.lock();
            if (!ec && alive && arm == close_arm_) close_now();
        });
    }
    void disarm() {
        ++close_arm_;
        close_timer_.cancel();
    }
    void close_now() { beast::get_lowest_layer(next_).close(); }

  private:
    Next next_;
    std::weak_ptr<void> owner_;
    asio::steady_timer close_timer_;
    std::uint64_t close_arm_ = 0;
    std::uint64_t writes_started_ = 0;
};

// The WebSocket layer hears of no error of the teardown (the socket is closed
// either way), so a read that failed the connection reports what the server
// did wrong.
template <typename Next, typename Handler>
void async_teardown(beast::role_type role, BoundedStream<Next>& stream, Handler&& handler) {
    stream.teardown_in_background(role);
    asio::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler),
                                                                boost::system::error_code{}));
}

template <typename Next>
void teardown(beast::role_type role, BoundedStream<Next>& stream, boost::system::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

// ---------------------------------------------------------------------------
// The stream, plain or TLS, behind one interface.

template <typename Stream>
class WsConnectionImpl final : public WsConnection {
  public:
    template <typename... Args>
    WsConnectionImpl(Strand strand, Args&&... args)
        : WsConnection(strand), ws_(std::forward<Args>(args)...) {}

    websocket::stream<Stream>& ws() { return ws_; }

    awaitable<WsReadResult> read() override {
        buffer_.clear();
        // Not cancelled with the read loop: the WebSocket layer would fail the
        // stream under the client's own closing handshake. That close, or the
        // socket closed at its bound, ends the read instead.
        auto [ec, n] = co_await ws_.async_read(
            buffer_,
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(use_awaitable)));
        WsReadResult r;
        if (!ec) {
            r.kind = ws_.got_text() ? WsReadResult::Kind::Text : WsReadResult::Kind::Binary;
            if (r.kind == WsReadResult::Kind::Text) {
                auto data = buffer_.data();
                r.text = std::string_view(static_cast<const char*>(data.data()), data.size());
            }
            co_return r;
        }
        if (ec == websocket::error::closed) {
            r.kind = WsReadResult::Kind::Closed;
            const auto& reason = ws_.reason();
            if (reason.code == websocket::close_code::none) {
                r.close_debug = "None";
            } else {
                r.close_debug = "Some(CloseFrame { code: " + std::to_string(reason.code) +
                                ", reason: " + debug_string(std::string(reason.reason.c_str())) +
                                " })";
            }
            co_return r;
        }
        if (ec == asio::error::eof || ec == http::error::end_of_stream) {
            r.kind = WsReadResult::Kind::Eof;
            co_return r;
        }
        r.kind = WsReadResult::Kind::Error;
        // A connection this side ended (a send that stalled) says why.
        r.error_display = failure() ? *failure() : ws_error_text(ec);
        r.error_debug = error_debug(ec);
        co_return r;
    }

    void release_read_buffer() override {
        buffer_.clear();
        // Chat traffic fits in a few KiB; a rare large message's buffer goes.
        if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
    }

    void set_self(std::weak_ptr<WsConnection> self) override {
        // The stream's own background work keeps the connection alive through it.
        ws_.next_layer().keep_alive_by(self);
        WsConnection::set_self(std::move(self));
    }

  protected:
    awaitable<boost::system::error_code> write_on_strand(std::string text) override {
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(use_awaitable));
        co_return ec;
    }

    void start_close() override {
        // The close frame goes to the socket now. The server's answering
        // close frame and its end of TCP are waited for in the background,
        // keeping the connection alive; a server that never sends them, or
        // takes no bytes, has its socket closed after the bound.
        ws_.next_layer().close_after(kCloseBound);
        ws_.async_close(websocket::close_reason{},
                        [keep = ws_.next_layer().owner()](boost::system::error_code) {});
    }

    void close_socket() override { ws_.next_layer().close_now(); }
    std::uint64_t writes_started() const override { return ws_.next_layer().writes_started(); }

  private:
    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
};

using PlainStream = BoundedStream<beast::tcp_stream>;
using TlsStream = BoundedStream<beast::ssl_stream<beast::tcp_stream>>;

template <typename Conn>
void configure(Conn& conn) {
    auto& ws = conn.ws();
    // Small frames (pongs, tool results) must not sit in Nagle's buffer.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
    ws.read_message_max(kMaxMessageBytes);
    ws.auto_fragment(false);
    // The opening request carries no headers beyond the handshake's own.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
}

// The error text of a step of the opening; a step cut off by the bound says so.
std::string open_error_text(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return std::string(kOpenTimeoutText);
    return ws_error_text(ec);
}

template <typename Conn>
awaitable<std::optional<std::string>> handshake(Conn& conn, const WsUrl& url) {
    websocket::response_type response;
    auto [ec] = co_await conn.ws().async_handshake(response, url.host_header, url.target,
                                                   asio::as_tuple(use_awaitable));
    if (!ec) {
        // Open: from now on only the connection's own bounds apply.
        beast::get_lowest_layer(conn.ws()).expires_never();
        co_return std::nullopt;
    }
    if (ec == websocket::error::upgrade_declined && response.result_int() != 101)
        co_return "HTTP error: " + status_with_reason(response.result_int());
    co_return open_error_text(ec);
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

awaitable<std::variant<std::shared_ptr<WsConnection>, std::string>> open_on_strand(
    WsConnection::Strand strand, WsUrl url) {
    // One deadline for the TCP connect, TLS and the upgrade together: a server
    // that accepts and never answers must not hold the client.
    auto deadline = std::chrono::steady_clock::now() + kOpenBound;
    tcp::resolver resolver(strand);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(url.host, url.port, asio::as_tuple(use_awaitable));
    if (rec) co_return ws_error_text(rec);

    if (!url.tls) {
        auto conn = std::make_shared<WsConnectionImpl<PlainStream>>(strand, strand);
        beast::get_lowest_layer(conn->ws()).expires_at(deadline);
        auto [cec, ep] = co_await beast::get_lowest_layer(conn->ws())
                             .async_connect(endpoints, asio::as_tuple(use_awaitable));
        if (cec) co_return open_error_text(cec);
        configure(*conn);
        if (auto error = co_await handshake(*conn, url)) co_return *error;
        co_return std::shared_ptr<WsConnection>(conn);
    }

    // One context per connection: the system's trust store, the peer verified.
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();
    context->set_verify_mode(ssl::verify_peer);
    auto conn = std::make_shared<WsConnectionImpl<TlsStream>>(strand, strand, *context);
    auto& tls = conn->ws().next_layer().next_layer();
    if (!is_ip_literal(url.host)) SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str());
    tls.set_verify_callback(ssl::host_name_verification(url.host));
    beast::get_lowest_layer(conn->ws()).expires_at(deadline);
    auto [cec, ep] = co_await beast::get_lowest_layer(conn->ws())
                         .async_connect(endpoints, asio::as_tuple(use_awaitable));
    if (cec) co_return open_error_text(cec);
    auto [tec] =
        co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(use_awaitable));
    if (tec) co_return open_error_text(tec);
    configure(*conn);
    if (auto error = co_await handshake(*conn, url)) co_return *error;
    // The context must outlive the stream that refers to it.
    struct Holder {
        std::shared_ptr<ssl::context> context;
        std::shared_ptr<WsConnection> conn;
    };
    auto holder = std::make_shared<Holder>(Holder{context, conn});
    co_return std::shared_ptr<WsConnection>(holder, holder->conn.get());
}

}  // namespace

awaitable<std::variant<std::shared_ptr<WsConnection>, std::string>> WsConnection::open(
    std::string url) {
    auto parsed = parse_ws_url(url);
    if (auto* error = std::get_if<std::string>(&parsed)) co_return *error;
    auto strand = asio::make_strand(runtime().connection_executor());
    auto opened = co_await asio::co_spawn(
        strand, open_on_strand(strand, std::get<WsUrl>(std::move(parsed))), use_awaitable);
    if (auto* conn = std::get_if<std::shared_ptr<WsConnection>>(&opened)) (*conn)->set_self(*conn);
    co_return opened;
}

// One frame in line, and how its sender learns that it went.
struct WsConnection::Outgoing {
    std::string text;
    bool close = false;
    // Set on the strand before `done` runs: the connection's own reason when
    // this side ended it.
    std::optional<std::string> failure;
    UniqueFunction<void(boost::system::error_code)> done;
};

void WsConnection::fail(std::string reason) {
    if (!failure_) failure_ = std::move(reason);
    ended_ = true;
    close_socket();
}

void WsConnection::abort() {
    auto self = self_.lock();
    if (!self) return;
    ended_ = true;
    asio::post(strand_, [self] { self->fail(std::string(kClosedText)); });
}

void WsConnection::watch_send(std::uint64_t seen) {
    send_watch_.expires_after(kSendStallBound);
    send_watch_.async_wait([weak = self_, seen](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || !self->writing_frame_) return;
        std::uint64_t now = self->writes_started();
        if (now == seen) {
            self->fail(std::string(kSendStallText));
        } else {
            self->watch_send(now);
        }
    });
}

void WsConnection::enqueue(std::shared_ptr<Outgoing> item) {
    queue_.push_back(std::move(item));
    start_writer();
}

void WsConnection::queue_pong() {
    ++pongs_due_;
    start_writer();
}

void WsConnection::start_writer() {
    if (writing_) return;
    auto self = self_.lock();
    if (!self) return;
    writing_ = true;
    asio::co_spawn(strand_, write_queued(std::move(self)), asio::detached);
}

// Writes what is queued, one frame at a time; pongs go first.
awaitable<void> WsConnection::write_queued(std::shared_ptr<WsConnection> self) {
    for (;;) {
        if (self->pongs_due_ > 0) {
            --self->pongs_due_;
            std::string pong = make_pong();
            co_await self->write_on_strand(std::move(pong));
            continue;
        }
        if (self->queue_.empty()) break;
        auto item = std::move(self->queue_.front());
        self->queue_.pop_front();
        boost::system::error_code ec;
        if (item->close) {
            self->start_close();
        } else {
            self->writing_frame_ = true;
            self->watch_send(self->writes_started());
            ec = co_await self->write_on_strand(std::move(item->text));
            self->writing_frame_ = false;
            self->send_watch_.cancel();
        }
        item->failure = self->failure_;
        item->done(ec);
    }
    self->writing_ = false;
}

// Puts the frame in line on the strand; completes on the caller's executor
// once it is written. The initiation captures nothing: g++ 12 copies a
// lambda's captures bytewise into asio's coroutine frame (and destroys them
// twice), so what it needs travels as arguments.
awaitable<boost::system::error_code> WsConnection::write_in_line(std::shared_ptr<Outgoing> item) {
    constexpr auto token = asio::as_tuple(use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [](auto handler, WsConnection* self, std::shared_ptr<Outgoing> queued) {
            auto ex = asio::get_associated_executor(handler, self->strand_);
            queued->done = [h = std::move(handler), ex](boost::system::error_code ec) mutable {
                asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
            };
            asio::post(self->strand_, [self, queued] { self->enqueue(queued); });
        },
        token, this, item);
    co_return ec;
}

awaitable<Expected<void>> WsConnection::send_in_turn(std::string text) {
    // Free at once in the common case: no wait, no hop through the queue.
    auto guard = write_mutex_.try_lock();
    if (!guard) {
        auto [ec, waited] = co_await write_mutex_.async_lock(asio::as_tuple(use_awaitable));
        if (ec) co_return unexpected(std::string("operation cancelled"));
        guard.emplace(std::move(waited));
    }
    co_return co_await send_text(std::move(text));
}

awaitable<Expected<void>> WsConnection::send_text(std::string text) {
    if (ended_) co_return unexpected(std::string(kClosedText));
    auto item = std::make_shared<Outgoing>();
    item->text = std::move(text);
    ++sending_;
    auto ec = co_await write_in_line(item);
    --sending_;
    if (!ec) co_return Expected<void>{};
    if (item->failure) co_return unexpected(std::move(*item->failure));
    if (ended_ || ec == asio::error::operation_aborted)
        co_return unexpected(std::string(kClosedText));
    co_return unexpected(ws_error_text(ec));
}

awaitable<void> WsConnection::send_close() {
    if (ended_) co_return;
    // Later sends fail at once instead of waiting behind the closing handshake.
    ended_ = true;
    auto item = std::make_shared<Outgoing>();
    item->close = true;
    co_await write_in_line(item);
}

}  // namespace quorvik
