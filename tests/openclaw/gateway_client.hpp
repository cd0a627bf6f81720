#pragma once
// A small client of an OpenClaw gateway's WebSocket, as the page speaks it:
// the challenge, "connect" with protocol 3, role "operator" and the token,
// then "chat.send" and the session's "chat" events. Blocking, with time-outs.

#include "support/json.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quorvik::test {

class GatewayClient {
  public:
    // Connects to ws://127.0.0.1:{port} and completes the handshake; while the
    // gateway answers that it is still starting, tries again until `ready_within`
    // has passed. Throws with the gateway's refusal otherwise.
    static std::unique_ptr<GatewayClient> connect(std::uint16_t port, const std::string& token,
                                                  std::chrono::seconds ready_within);
    ~GatewayClient();

    // The "connect" response's payload.
    const json& hello() const { return hello_; }

    // Sends one message in `session` and returns the text of the reply's
    // final "chat" event. Throws on an error event or when `within` passes.
    std::string chat(const std::string& session, const std::string& message,
                     std::chrono::seconds within);

  private:
    struct Socket;
    explicit GatewayClient(std::unique_ptr<Socket> socket);

    std::unique_ptr<Socket> socket_;
    json hello_;
};

}  // namespace quorvik::test
