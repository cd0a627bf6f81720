#include "peers/ws_server.hpp"
#include "peers/mount_namespace.hpp"

#include <boost/asio/steady_timer.hpp>

#include "platform/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

namespace quorvik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// Yields nothing when no text message arrives in time or the session has closed; otherwise the
// text is handed to parse_json.
std::optional<json> WsSession::read_json(std::chrono::milliseconds timeout) {
    auto text = read_text(timeout);
    if (!text) return std::nullopt;
    return parse_json(*text);
}

std::optional<json> WsSession::read_type(const std::string& type,
                                         std::chrono::milliseconds timeout) {
    // One deadline covers all reads: non-objects and messages of other types are consumed and
    // discarded, and each read gets only the time left. For example, with a 1000 ms timeout and an
    // unwanted message after 300 ms, the next read waits about 700 ms.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Without this check, a steady supply of other messages could keep the loop going past the
        // deadline, since read_text returns at once whenever the inbox is non-empty.
        if (left.count() <= 0) return std::nullopt;
        auto m = read_json(left);
        if (!m) return std::nullopt;
        if (m->is_object() && m->value("type", "") == type) return m;
    }
}

// The close frame's payload: the code, then the reason (a control frame
// holds at most 125 bytes).
std::string server_close_frame(int code, const std::string& reason) {
    // Code 0 gives an empty payload. Otherwise the code goes big-endian, e.g. 1000 becomes 03 E8.
    // The length is a single unmasked byte, so the caller must keep the reason within 123 bytes.
    std::string payload;
    if (code) {
        payload += static_cast<char>((code >> 8) & 0xff);
        payload += static_cast<char>(code & 0xff);
        payload += reason;
    }
    // 0x88 is FIN plus opcode 8 (close). Server frames are unmasked, so the second byte is the
    // bare length; code 1000 with reason "bye" gives 88 05 03 E8 'b' 'y' 'e'.
    return std::string{'\x88', static_cast<char>(payload.size())} + payload;
}

std::string server_text_frame(const std::string& text) {
    std::string frame{'\x81'};
    // The length encoding depends on the size: 7 bits up to 125, then a 126 marker with 16 bits up
    // to 65535, then a 127 marker with 64 bits, all big-endian. For example, 300 bytes give 81 7E
    // 01 2C.
    if (text.size() < 126) {
        frame += static_cast<char>(text.size());
    } else if (text.size() <= 0xffff) {
        frame += '\x7e';
        frame += static_cast<char>((text.size() >> 8) & 0xff);
        frame += static_cast<char>(text.size() & 0xff);
    } else {
        frame += '\x7f';
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((std::uint64_t{text.size()} >> shift) & 0xff);
    }
    return frame + text;
}

namespace {

// One frame from the client, taken off the front of `bytes` once it is whole.
struct ClientFrame {
    int opcode = 0;
    std::string payload;  // unmasked
};

// Returns nothing and leaves bytes untouched until the header, the mask key and the whole payload
// are present, so it can be called after every read on a growing buffer. Only the opcode is kept;
// FIN and the reserved bits are ignored, so fragments come out as separate frames.
std::optional<ClientFrame> take_client_frame(std::string& bytes) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() < 2) return std::nullopt;
    std::uint64_t length = at(1) & 0x7f;
    std::size_t header = 2;
    if (length == 126) {
        if (bytes.size() < 4) return std::nullopt;
        length = (std::uint64_t{at(2)} << 8) | at(3);
        header = 4;
    } else if (length == 127) {
        if (bytes.size() < 10) return std::nullopt;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | at(i);
        header = 10;
    }
    const bool masked = (at(1) & 0x80) != 0;
    const std::size_t key = header;
    if (masked) header += 4;
    // Written as a difference so a huge 64-bit length from the wire cannot wrap the sum.
    if (bytes.size() < header || bytes.size() - header < length) return std::nullopt;
    ClientFrame frame{at(0) & 0x0f, bytes.substr(header, length)};
    // The 4-byte mask key sits right after the length fields, and payload byte i is XORed with key
    // byte i mod 4.
    if (masked)
        for (std::size_t i = 0; i < frame.payload.size(); ++i)
            frame.payload[i] ^= bytes[key + i % 4];
    // Consumes exactly one frame and leaves any following bytes for the next call.
    bytes.erase(0, header + length);
    return frame;
}

// One queued send. The write coroutine fulfils done once it has handled the item, error or not,
// and enqueue blocks on that. code is used only by Close; for Drop, data holds optional raw bytes
// written before the socket is shut.
struct Outgoing {
    enum class Kind { Text, Binary, Raw, Close, Drop } kind;
    std::string data;
    int code = 0;
    std::promise<void> done;
};

// Serves plain and TLS sessions alike through Stream. The coroutines hold a shared_ptr to the
// session, so it stays alive while they run even after the test lets go of it.
template <typename Stream>
class SessionImpl : public WsSession, public std::enable_shared_from_this<SessionImpl<Stream>> {
  public:
    template <typename... Args>
    explicit SessionImpl(Args&&... args) : ws_(std::forward<Args>(args)...) {}

    websocket::stream<Stream>& ws() { return ws_; }

    // Before start(): frames are read without the WebSocket layer, which would
    // answer a close frame and end TCP.
    void never_answer_close() { answers_close_ = false; }

    void start() {
        // Raises the message size limit to 512 MiB so tests can exchange large messages.
        ws_.read_message_max(512 * 1024 * 1024);
        // The choice of read coroutine is fixed here, so never_answer_close must be called before
        // this.
        asio::co_spawn(ws_.get_executor(),
                       answers_close_ ? read_loop(this->shared_from_this())
                                      : read_frames_only(this->shared_from_this()),
                       asio::detached);
    }

    std::optional<std::string> read_text(std::chrono::milliseconds timeout) override {
        std::unique_lock lk(mutex_);
        // Messages queued before closure are still handed out after it, one per call.
        cv_.wait_for(lk, timeout, [&] { return !inbox_.empty() || closed_; });
        if (inbox_.empty()) return std::nullopt;
        auto t = std::move(inbox_.front());
        inbox_.pop_front();
        return t;
    }

    // Every send blocks until the io thread has handled it or 30 seconds pass, so sends from one
    // thread go out in call order.
    void send_text(std::string text) override { enqueue(Outgoing::Kind::Text, std::move(text)); }
    void send_binary(std::string bytes) override {
        enqueue(Outgoing::Kind::Binary, std::move(bytes));
    }
    void send_raw(std::string bytes) override { enqueue(Outgoing::Kind::Raw, std::move(bytes)); }
    void close(int code, std::string reason) override {
        enqueue(Outgoing::Kind::Close, std::move(reason), code);
    }
    // Drop with no data only shuts down and closes the TCP socket; send_raw_and_drop writes its
    // bytes first.
    void drop() override { enqueue(Outgoing::Kind::Drop, ""); }
    void send_raw_and_drop(std::string bytes) override {
        enqueue(Outgoing::Kind::Drop, std::move(bytes));
    }

    bool wait_closed(std::chrono::milliseconds timeout) override {
        std::unique_lock lk(mutex_);
        return cv_.wait_for(lk, timeout, [&] { return closed_; });
    }

    std::optional<int> client_close_code() override {
        std::lock_guard lk(mutex_);
        return client_close_;
    }

    std::vector<std::string> received() override {
        std::lock_guard lk(mutex_);
        return all_;
    }

  private:
    // queue_ and writing_ are touched only on the io thread, through post, so they need no lock.
    // At most one write_loop runs: the first item starts it, and it clears writing_ when the queue
    // runs dry.
    void enqueue(Outgoing::Kind kind, std::string data, int code = 0) {
        auto item = std::make_shared<Outgoing>();
        item->kind = kind;
        item->data = std::move(data);
        item->code = code;
        auto done = item->done.get_future();
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), item] {
            self->queue_.push_back(item);
            if (!self->writing_) {
                self->writing_ = true;
                asio::co_spawn(self->ws_.get_executor(), self->write_loop(self), asio::detached);
            }
        });
        // The result of the bounded wait is not checked, so after 30 seconds the call returns
        // without any sign of failure.
        done.wait_for(std::chrono::seconds(30));
    }

    // The queue is re-checked after every await, so items posted meanwhile are sent by the same
    // loop. Write errors land in ec and are otherwise ignored.
    static awaitable<void> write_loop(std::shared_ptr<SessionImpl> self) {
        while (!self->queue_.empty()) {
            auto item = self->queue_.front();
            self->queue_.pop_front();
            boost::system::error_code ec;
            switch (item->kind) {
                case Outgoing::Kind::Text:
                case Outgoing::Kind::Binary:
                    // text() sets the opcode for this and later messages, so it is set again
                    // before every write.
                    self->ws_.text(item->kind == Outgoing::Kind::Text);
                    std::tie(ec, std::ignore) = co_await self->ws_.async_write(
                        asio::buffer(item->data), asio::as_tuple(use_awaitable));
                    break;
                case Outgoing::Kind::Raw:
                    // Raw bytes skip WebSocket framing and go straight to the next layer, the TLS
                    // stream or TCP.
                    std::tie(ec, std::ignore) =
                        co_await asio::async_write(self->ws_.next_layer(), asio::buffer(item->data),
                                                   asio::as_tuple(use_awaitable));
                    break;
                case Outgoing::Kind::Close: {
                    // In the hand-reading mode the WebSocket layer is kept out of closing, so a
                    // close frame is written by hand and the connection stays open.
                    if (!self->answers_close_) {
                        std::tie(ec, std::ignore) = co_await asio::async_write(
                            self->ws_.next_layer(),
                            asio::buffer(server_close_frame(item->code, item->data)),
                            asio::as_tuple(use_awaitable));
                        break;
                    }
                    // A default close_reason sends a close frame without a code.
                    websocket::close_reason reason;
                    if (item->code) {
                        reason.code = static_cast<std::uint16_t>(item->code);
                        reason.reason = item->data;
                    }
                    std::tie(ec) =
                        co_await self->ws_.async_close(reason, asio::as_tuple(use_awaitable));
                    break;
                }
                case Outgoing::Kind::Drop: {
                    if (!item->data.empty())
                        std::tie(ec, std::ignore) = co_await asio::async_write(
                            self->ws_.next_layer(), asio::buffer(item->data),
                            asio::as_tuple(use_awaitable));
                    // Ends the connection with no WebSocket close; the read coroutine then fails
                    // and marks the session closed.
                    auto& sock = beast::get_lowest_layer(self->ws_).socket();
                    sock.shutdown(tcp::socket::shutdown_both, ec);
                    sock.close(ec);
                    break;
                }
            }
            item->done.set_value();
        }
        self->writing_ = false;
    }

    // The timer serves as a gate: it is armed for the far future, and only resume_reading's cancel
    // wakes it. paused_ is re-checked after every wake-up.
    awaitable<void> wait_while_paused() {
        for (;;) {
            {
                std::lock_guard lk(mutex_);
                if (!paused_) break;
            }
            gate_.expires_at(std::chrono::steady_clock::time_point::max());
            co_await gate_.async_wait(asio::as_tuple(use_awaitable));
        }
    }

    // Reads at most 64 KiB at a time until the message is complete, checking the pause before each
    // piece. Only text messages are stored; binary ones are read and dropped.
    static awaitable<void> read_loop(std::shared_ptr<SessionImpl> self) {
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            boost::system::error_code ec;
            // A message is read in pieces, so that a pause takes hold inside one.
            do {
                co_await self->wait_while_paused();
                auto [rec, n] = co_await self->ws_.async_read_some(buffer, 64 * 1024,
                                                                   asio::as_tuple(use_awaitable));
                ec = rec;
            } while (!ec && !self->ws_.is_message_done());
            std::lock_guard lk(self->mutex_);
            if (ec) {
                // Only a close frame from the client yields this error, so a broken connection
                // leaves client_close_ empty while still marking the session closed.
                if (ec == websocket::error::closed) self->client_close_ = self->ws_.reason().code;
                self->closed_ = true;
                self->cv_.notify_all();
                co_return;
            }
            if (self->ws_.got_text()) {
                auto text = beast::buffers_to_string(buffer.data());
                self->inbox_.push_back(text);
                self->all_.push_back(std::move(text));
                self->cv_.notify_all();
            }
        }
    }

    // Text frames go to the inbox, a close frame is only noted; the session
    // ends when the client ends TCP.
    static awaitable<void> read_frames_only(std::shared_ptr<SessionImpl> self) {
        // Bytes accumulate across reads, so frames split between reads are rebuilt, and one read
        // may complete several frames. Close payloads shorter than two bytes are recorded as code
        // 0; e.g. payload 03 E8 records 1000.
        std::string bytes;
        std::vector<char> chunk(64 * 1024);
        for (;;) {
            co_await self->wait_while_paused();
            auto [ec, n] = co_await self->ws_.next_layer().async_read_some(
                asio::buffer(chunk), asio::as_tuple(use_awaitable));
            std::lock_guard lk(self->mutex_);
            if (ec) {
                self->closed_ = true;
                self->cv_.notify_all();
                co_return;
            }
            bytes.append(chunk.data(), n);
            while (auto frame = take_client_frame(bytes)) {
                if (frame->opcode == 0x1) {
                    self->inbox_.push_back(frame->payload);
                    self->all_.push_back(std::move(frame->payload));
                } else if (frame->opcode == 0x8) {
                    const auto& p = frame->payload;
                    self->client_close_ = p.size() >= 2 ? (static_cast<unsigned char>(p[0]) << 8) |
                                                              static_cast<unsigned char>(p[1])
                                                        : 0;
                }
            }
            self->cv_.notify_all();
        }
    }

    // Takes effect at the next check before a read; a read already under way completes first.
    void pause_reading() override {
        std::lock_guard lk(mutex_);
        paused_ = true;
    }
    // Posted so that cancel runs on the io thread that owns the timer; paused_ is cleared first so
    // the woken coroutine sees it.
    void resume_reading() override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
            {
                std::lock_guard lk(self->mutex_);
                self->paused_ = false;
            }
            self->gate_.cancel();
        });
    }

    websocket::stream<Stream> ws_;
    asio::steady_timer gate_{ws_.get_executor()};
    bool paused_ = false;  // under mutex_
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> inbox_;
    // Every text message in arrival order, kept even after read_text takes the inbox copy.
    std::vector<std::string> all_;
    // Set once by whichever read coroutine sees the connection end, and never cleared.
    bool closed_ = false;
    std::optional<int> client_close_;
    std::deque<std::shared_ptr<Outgoing>> queue_;  // on the io thread only
    // True while a write_loop owns the queue; touched only on the io thread.
    bool writing_ = false;
    // Cleared by never_answer_close; selects read_frames_only and the hand-written close frame.
    bool answers_close_ = true;
};

}  // namespace

// The acceptor binds port 0, so the system picks a free port. Tests reach this state only through
// the mutex-guarded accepted queue and sni.
struct FakePlatformServer::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::optional<ssl::context> tls;
    // A nonzero value makes every upgrade request get this HTTP status instead of a WebSocket.
    int refuse_status = 0;
    bool answers_close = true;
    std::string sni;
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<WsSession>> accepted;
    std::thread thread;

    // Each connection gets its own detached coroutine; the loop ends at the first accept error.
    awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
            if (ec) co_return;
            asio::co_spawn(ioc, handle(std::move(socket)), asio::detached);
        }
    }

    template <typename Session>
    awaitable<void> finish_accept(std::shared_ptr<Session> session) {
        if (refuse_status) {
            beast::flat_buffer buffer;
            http::request<http::string_body> req;
            // Whatever the request was, the answer is the refusal.
            co_await http::async_read(session->ws().next_layer(), buffer, req,
                                      asio::as_tuple(use_awaitable));
            // HTTP/1.1 (version 11) with the body "refused"; prepare_payload sets Content-Length.
            // The connection closes when the session is released at the end of this coroutine.
            http::response<http::string_body> res{static_cast<http::status>(refuse_status), 11};
            res.body() = "refused";
            res.prepare_payload();
            co_await http::async_write(session->ws().next_layer(), res,
                                       asio::as_tuple(use_awaitable));
            co_return;
        }
        // A failed upgrade just drops the connection; only upgraded sessions reach accept().
        auto [ec] = co_await session->ws().async_accept(asio::as_tuple(use_awaitable));
        if (ec) co_return;
        if (!answers_close) session->never_answer_close();
        session->start();
        std::lock_guard lk(mutex);
        accepted.push_back(session);
        cv.notify_all();
    }

    awaitable<void> handle(tcp::socket socket) {
        if (!tls) {
            auto session = std::make_shared<SessionImpl<beast::tcp_stream>>(std::move(socket));
            co_await finish_accept(session);
            co_return;
        }
        auto session = std::make_shared<SessionImpl<beast::ssl_stream<beast::tcp_stream>>>(
            std::move(socket), *tls);
        auto [ec] = co_await session->ws().next_layer().async_handshake(
            ssl::stream_base::server, asio::as_tuple(use_awaitable));
        if (ec) co_return;  // the client refused our certificate
        // With TLS, a refusing server closes right after the handshake without answering; the HTTP
        // refusal exists only on plain connections.
        if (refuse_status) co_return;
        auto [aec] = co_await session->ws().async_accept(asio::as_tuple(use_awaitable));
        if (aec) co_return;
        if (!answers_close) session->never_answer_close();
        session->start();
        std::lock_guard lk(mutex);
        accepted.push_back(session);
        cv.notify_all();
    }

    void run() {
        asio::co_spawn(ioc, accept_loop(), asio::detached);
        // The accept coroutine is queued before the thread starts, so run has work and does not
        // return at once.
        thread = std::thread([this] { ioc.run(); });
    }
};

// The port is read from the bound acceptor before the io thread starts.
FakePlatformServer::FakePlatformServer() : impl_(std::make_unique<Impl>()) {
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->run();
}

FakePlatformServer::FakePlatformServer(TlsFiles files) : impl_(std::make_unique<Impl>()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(files.cert_chain);
    impl_->tls->use_private_key_file(files.private_key, ssl::context::pem);
    // The SNI callback gets Impl through the arg pointer, which stays valid because impl_ is
    // heap-held for the server's lifetime. It stores the requested host name, or an empty string
    // when the client sent none, and always lets the handshake go on.
    SSL_CTX_set_tlsext_servername_arg(impl_->tls->native_handle(), impl_.get());
    SSL_CTX_set_tlsext_servername_callback(
        impl_->tls->native_handle(), +[](SSL* ssl, int*, void* arg) -> int {
            auto* impl = static_cast<Impl*>(arg);
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            std::lock_guard lk(impl->mutex);
            impl->sni = name ? name : "";
            return SSL_TLSEXT_ERR_OK;
        });
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->run();
}

// The flag is set after the io thread is running and is read by each connection's coroutine, so
// clients should connect only after this returns.
std::unique_ptr<FakePlatformServer> FakePlatformServer::refusing(int status) {
    auto server = std::make_unique<FakePlatformServer>();
    server->impl_->refuse_status = status;
    return server;
}

std::unique_ptr<FakePlatformServer> FakePlatformServer::never_answering_close() {
    auto server = std::make_unique<FakePlatformServer>();
    server->impl_->answers_close = false;
    return server;
}

// Stopping ioc makes run return, and the thread is joined before impl_ is destroyed.
FakePlatformServer::~FakePlatformServer() {
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakePlatformServer::url(const std::string& path) const {
    return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FakePlatformServer::last_sni() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->sni;
}

// Hands out upgraded sessions in arrival order, each once, and nullptr when none arrives in time.
std::shared_ptr<WsSession> FakePlatformServer::accept(std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->mutex);
    if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->accepted.empty(); })) return nullptr;
    auto s = impl_->accepted.front();
    impl_->accepted.pop_front();
    return s;
}

// Takes the client's first text message as its connect request and answers with a connected
// message wrapping the given payload. Throws when no client or no message arrives.
std::pair<std::shared_ptr<WsSession>, json> FakePlatformServer::accept_and_confirm(
    json connected_payload) {
    auto session = accept();
    if (!session) throw std::runtime_error("no client connected");
    auto connect = session->read_json();
    if (!connect) throw std::runtime_error("no connect message");
    session->send_json({{"type", "connected"}, {"payload", std::move(connected_payload)}});
    return {session, *connect};
}

// ---------------------------------------------------------------------------

TestPki::TestPki() {
    // mkdtemp replaces the X's and creates the directory. The CA is a self-signed certificate
    // valid for two days.
    char tmpl[] = "/tmp/quorvik-pki-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    run("req -x509 -newkey rsa:2048 -nodes -keyout " + dir_ + "/ca.key -out " + dir_ +
        "/ca.pem -days 2 -subj /CN=Quorvik-Test-CA");
}

// Removes the CA, every certificate made from it and the system-certs copy.
TestPki::~TestPki() {
    std::filesystem::remove_all(dir_);
}

std::string TestPki::run(const std::string& args) {
    std::string cmd = "openssl " + args + " >/dev/null 2>&1";
    // A nonzero exit throws with the command text; the returned string is always empty.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
    return {};
}

TlsFiles TestPki::server_for(const std::string& names) {
    // serial_ keeps each call's file names apart. names goes into subjectAltName as given, in
    // openssl syntax such as DNS:localhost,IP:127.0.0.1.
    std::string base = dir_ + "/server" + std::to_string(serial_++);
    run("req -newkey rsa:2048 -nodes -keyout " + base + ".key -out " + base +
        ".csr -subj /CN=test-server");
    {
        // The SAN goes through an extension file that the signing step reads with -extfile.
        std::FILE* f = std::fopen((base + ".ext").c_str(), "w");
        std::fprintf(f, "subjectAltName=%s\n", names.c_str());
        std::fclose(f);
    }
    // -CAcreateserial makes the CA serial file on first use.
    run("x509 -req -in " + base + ".csr -CA " + dir_ + "/ca.pem -CAkey " + dir_ +
        "/ca.key -CAcreateserial -out " + base + ".pem -days 2 -extfile " + base + ".ext");
    return {base + ".pem", base + ".key"};
}

// Signed by its own key, so clients trusting only the test CA reject it.
TlsFiles TestPki::self_signed(const std::string& names) {
    std::string base = dir_ + "/self" + std::to_string(serial_++);
    run("req -x509 -newkey rsa:2048 -nodes -keyout " + base + ".key -out " + base +
        ".pem -days 2 -subj /CN=self -addext subjectAltName=" + names);
    return {base + ".pem", base + ".key"};
}

// The CA is copied under the name ca-certificates.crt, and its directory is bind-mounted over
// /etc/ssl/certs inside a private mount namespace, so only code run by body sees it. Returns false
// without running body when the namespace or the bind mount cannot be made.
bool TestPki::run_trusting_only_this_ca(const std::function<void()>& body) const {
    std::string certs = dir_ + "/system-certs";
    std::filesystem::create_directories(certs);
    std::filesystem::copy_file(ca_file(), certs + "/ca-certificates.crt",
                               std::filesystem::copy_options::overwrite_existing);
    bool mounted = false;
    in_mount_namespace([&] {
        // The bind mount lives only in this thread's namespace and goes away with it.
        if (::mount(certs.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) return;
        mounted = true;
        body();
    });
    return mounted;
}

}  // namespace quorvik::test
