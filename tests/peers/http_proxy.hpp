#pragma once
// A logging HTTP proxy on 127.0.0.1: every request that a client sends through
// it is recorded (its target in absolute form, "http://host:port/path"). It
// carries requests for 127.0.0.1 to their server and answers those for any
// other host itself with 502 and the text kProxyRefusal + host, so that a test
// never reaches past this machine.

#include "peers/http_server.hpp"

#include <string>
#include <vector>

namespace quorvik::test {

inline constexpr std::string_view kProxyRefusal = "proxy: no route to ";

class LoggingProxy {
  public:
    LoggingProxy();
    // "http://127.0.0.1:{port}", the value for http_proxy.
    std::string url() const { return server_.base_url(); }
    std::vector<RecordedRequest> requests() { return server_.requests(); }

  private:
    HttpTestServer server_;
};

}  // namespace quorvik::test
