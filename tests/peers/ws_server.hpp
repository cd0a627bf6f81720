#pragma once
// A scripted fake platform server: a real WebSocket server (Beast) on
// 127.0.0.1, plain or TLS, that hands each accepted client to the test as a
// session it can read from and write to frame by frame.

#include "support/json.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvik::test {

using namespace std::chrono_literals;

class WsSession {
  public:
    virtual ~WsSession() = default;
    // Next text frame from the client.
    virtual std::optional<std::string> read_text(std::chrono::milliseconds timeout = 20s) = 0;
    std::optional<json> read_json(std::chrono::milliseconds timeout = 20s);
    // Reads frames until one of this type arrives; nullopt on time-out or close.
    std::optional<json> read_type(const std::string& type, std::chrono::milliseconds timeout = 20s);
    virtual void send_text(std::string text) = 0;
    void send_json(const json& message) { send_text(dump_json(message)); }
    virtual void send_binary(std::string bytes) = 0;
    // Bytes on the connection as they are, frame headers and all: for frames
    // that break the protocol.
    virtual void send_raw(std::string bytes) = 0;
    // A close frame with this code and reason (code 0: no status).
    virtual void close(int code = 1000, std::string reason = "") = 0;
    // Ends the TCP connection without a close frame.
    virtual void drop() = 0;
    // Writes these bytes (send_raw) and ends TCP right behind them.
    virtual void send_raw_and_drop(std::string bytes) = 0;
    // True once the client's side has ended (close frame or TCP end; with a
    // server that never answers a close, TCP end only).
    virtual bool wait_closed(std::chrono::milliseconds timeout = 20s) = 0;
    // The close frame the client sent: nullopt when none; its code (0 = no status).
    virtual std::optional<int> client_close_code() = 0;
    // Every text frame read so far, in order.
    virtual std::vector<std::string> received() = 0;
    // Stops reading from the socket (within 64 KiB), so that the client's
    // sends back up; resume_reading() goes on where it stopped.
    virtual void pause_reading() = 0;
    virtual void resume_reading() = 0;
};

// Frames as the server writes them (unmasked), for send_raw: several joined
// go out in one write, and so reach the client together.
std::string server_text_frame(const std::string& text);
// A close frame with this code and reason (code 0: no status).
std::string server_close_frame(int code = 1000, const std::string& reason = "");

struct TlsFiles {
    std::string cert_chain;  // PEM
    std::string private_key;
};

class FakePlatformServer {
  public:
    // Plain ws:// server.
    FakePlatformServer();
    // wss:// server with this certificate.
    explicit FakePlatformServer(TlsFiles tls);
    // Answers every upgrade request with this HTTP status instead.
    static std::unique_ptr<FakePlatformServer> refusing(int status);
    // Its sessions read the client's frames without the WebSocket layer: a
    // close frame is recorded (client_close_code), never answered, and TCP
    // stays open until the client ends it; close() sends a close frame and
    // waits for nothing.
    static std::unique_ptr<FakePlatformServer> never_answering_close();
    ~FakePlatformServer();

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/ws") const;
    std::shared_ptr<WsSession> accept(std::chrono::milliseconds timeout = 20s);
    // The server name the last TLS client asked for (SNI); "" when none.
    std::string last_sni() const;

    // Accepts, reads "connect" and answers "connected" with this payload; returns
    // the session and the "connect" message.
    std::pair<std::shared_ptr<WsSession>, json> accept_and_confirm(json connected_payload = {
                                                                       {"sessionId", "s-1"},
                                                                       {"skills", {"a", "b"}}});

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

// A test CA with server certificates made by the openssl program into a
// temporary folder (removed with the object).
class TestPki {
  public:
    TestPki();
    ~TestPki();
    std::string ca_file() const { return dir_ + "/ca.pem"; }
    TlsFiles server_for(const std::string& names);   // "DNS:localhost,IP:127.0.0.1"
    TlsFiles self_signed(const std::string& names);  // not signed by the CA
    // Runs `body` on a thread of its own mount namespace in which the
    // system's trusted certificates (/etc/ssl/certs, where the HTTP client
    // looks) are this CA alone: the HTTP client there, and a host started
    // there, trust the test servers as they trust a real one. The mount goes
    // with the thread. False, with `body` not run, where no mount namespace
    // can be had (not root).
    bool run_trusting_only_this_ca(const std::function<void()>& body) const;

  private:
    std::string run(const std::string& args);
    std::string dir_;
    int serial_ = 1;
};

}  // namespace quorvik::test
