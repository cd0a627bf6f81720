#include "peers/http_server.hpp"
#include "peers/ws_server.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <boost/asio/ssl.hpp>

namespace quorvik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Stored names are lowercased, so the name must be given in lowercase; with repeated headers the
// first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view lower_name) const {
    for (const auto& [n, v] : headers)
        if (n == lower_name) return v;
    return std::nullopt;
}

// After a failed write or close(), later writes do nothing.
void HttpConnection::write_raw(std::string_view bytes) {
    if (closed_) return;
    boost::system::error_code ec;
    if (tls_)
        asio::write(*tls_, asio::buffer(bytes.data(), bytes.size()), ec);
    else
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) closed_ = true;
}

// Content-Length is added only when the caller gave none and no Transfer-Encoding, matched by
// these exact spellings. respond(404, "nope") sends the status line, "Content-Length: 4", a blank
// line and "nope".
void HttpConnection::respond(int status, std::string_view body, const Headers& headers) {
    std::string head = "HTTP/1.1 " + status_with_reason(status) + "\r\n";
    bool has_length = false;
    for (const auto& [n, v] : headers) {
        head += n + ": " + v + "\r\n";
        if (n == "Content-Length" || n == "content-length" || n == "Transfer-Encoding")
            has_length = true;
    }
    if (!has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    write_raw(head);
    write_raw(body);
}

void HttpConnection::close() {
    boost::system::error_code ec;
    // Errors are ignored, since the peer may already be gone.
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    closed_ = true;
}

HttpTestServer::HttpTestServer(Handler handler)
    : handler_(std::move(handler)),
      acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The endpoint asked for port 0, so the real port is read back here.
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::HttpTestServer(Handler handler, const TlsFiles& tls)
    : handler_(std::move(handler)),
      tls_(std::in_place, asio::ssl::context::tls_server),
      acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // These overloads take no error code, so a bad certificate or key file throws from the
    // constructor.
    tls_->use_certificate_chain_file(tls.cert_chain);
    tls_->use_private_key_file(tls.private_key, asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
}

std::size_t HttpTestServer::connections() {
    std::lock_guard lk(mutex_);
    return accepted_;
}

HttpTestServer::~HttpTestServer() {
    // Set before the wake-up connection, so accept_loop stops even if that connection is accepted.
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Wake the blocking accept with a connection of our own.
    try {
        asio::io_context tmp;
        tcp::socket s(tmp);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    } catch (...) {
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    // The threads are joined outside the lock, since a connection thread still takes the mutex to
    // record a request.
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(mutex_);
        for (auto& w : sockets_)
            if (auto s = w.lock()) {
                s->shutdown(tcp::socket::shutdown_both, ec);
            }
        threads.swap(connections_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

void HttpTestServer::accept_loop() {
    while (!stopping_) {
        // The socket is shared with its serving thread; the server's list holds only weak
        // references to it.
        auto socket = std::make_shared<tcp::socket>(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(*socket, ec);
        // On an error or during shutdown the loop ends, and a wake-up connection is dropped
        // unserved.
        if (ec || stopping_) break;
        std::lock_guard lk(mutex_);
        ++accepted_;
        sockets_.push_back(socket);
        // One thread per connection, joined only by the destructor.
        connections_.emplace_back([this, socket] { serve(socket); });
    }
}

void HttpTestServer::serve(std::shared_ptr<tcp::socket> socket) {
    if (!tls_) {
        HttpConnection conn(*socket);
        serve_requests(*socket, conn);
        if (!conn.closed()) conn.close();
        return;
    }
    HttpConnection::TlsStream stream(*socket, *tls_);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    HttpConnection conn(*socket, &stream);
    // A failed handshake skips serving, but the socket is still closed.
    if (!ec) serve_requests(stream, conn);
    if (!conn.closed()) conn.close();
}

template <class Stream>
void HttpTestServer::serve_requests(Stream& stream, HttpConnection& conn) {
    // The buffer lives across requests, so bytes read past one request are parsed as the start of
    // the next.
    beast::flat_buffer buffer;
    while (!stopping_ && !conn.closed()) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        // No body size limit; headers up to 1 << 20 = 1048576 bytes.
        parser.header_limit(1 << 20);
        boost::system::error_code ec;
        http::read(stream, buffer, parser, ec);
        // Any read error, including the client closing between requests, ends this connection.
        if (ec) break;
        auto& msg = parser.get();
        RecordedRequest req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        for (const auto& field : msg) {
            std::string name(field.name_string());
            for (auto& ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            req.headers.emplace_back(name, std::string(field.value()));
        }
        req.body = std::move(msg.body());
        {
            std::lock_guard lk(mutex_);
            // Recorded before the handler runs, so wait_request sees the request while the handler
            // is still answering it.
            requests_.push_back(req);
        }
        cv_.notify_all();
        handler_(req, conn);
        // The loop also ends when the handler closed the connection or a write failed.
        if (!msg.keep_alive()) break;
    }
}

std::vector<RecordedRequest> HttpTestServer::requests() {
    std::lock_guard lk(mutex_);
    return requests_;
}

std::optional<RecordedRequest> HttpTestServer::wait_request(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mutex_);
    // taken_ counts requests already handed out; with three recorded and taken_ at 1, this returns
    // the second and sets taken_ to 2. requests() is not affected by it.
    if (!cv_.wait_for(lk, timeout, [&] { return requests_.size() > taken_; })) return std::nullopt;
    return requests_[taken_++];
}

}  // namespace quorvik::test
