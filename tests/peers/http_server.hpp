#pragma once
// A real HTTP/1.1 server on 127.0.0.1 for tests, plain or TLS: one thread per
// connection, records every request and lets each test answer as it needs
// (whole answers, raw bytes for slow, stalled or broken bodies, redirects).

#include "platform/http_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvik::test {

struct TlsFiles;

struct RecordedRequest {
    std::string method;
    std::string target;
    Headers headers;  // names lower-cased
    std::string body;
    std::optional<std::string> header(std::string_view lower_name) const;
};

class HttpConnection {
  public:
    using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;
    explicit HttpConnection(boost::asio::ip::tcp::socket& socket, TlsStream* tls = nullptr)
        : socket_(socket), tls_(tls) {}
    // A whole answer with Content-Length.
    void respond(int status, std::string_view body = {}, const Headers& headers = {});
    // Bytes as they are, for answers built by hand.
    void write_raw(std::string_view bytes);
    void close();
    bool closed() const { return closed_; }

  private:
    boost::asio::ip::tcp::socket& socket_;
    TlsStream* tls_;
    bool closed_ = false;
};

class HttpTestServer {
  public:
    using Handler = std::function<void(const RecordedRequest&, HttpConnection&)>;
    explicit HttpTestServer(Handler handler);
    // An https server with this certificate.
    HttpTestServer(Handler handler, const TlsFiles& tls);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    // Connections accepted so far (TLS handshakes that failed included).
    std::size_t connections();
    std::vector<RecordedRequest> requests();
    std::optional<RecordedRequest> wait_request(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    void accept_loop();
    void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket);
    template <class Stream>
    void serve_requests(Stream& stream, HttpConnection& conn);

    Handler handler_;
    std::optional<boost::asio::ssl::context> tls_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RecordedRequest> requests_;
    std::size_t taken_ = 0;
    std::vector<std::thread> connections_;
    std::size_t accepted_ = 0;
    std::vector<std::weak_ptr<boost::asio::ip::tcp::socket>> sockets_;
};

}  // namespace quorvik::test
