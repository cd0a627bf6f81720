#include "peers/http_proxy.hpp"

namespace quorvik::test {

namespace {

// "http://host:port/path" -> host
std::string host_of(const std::string& target) {
    constexpr std::string_view scheme = "http://";
    if (target.compare(0, scheme.size(), scheme) != 0) return {};
    auto rest = target.substr(scheme.size());
    auto end = rest.find_first_of(":/");
    return rest.substr(0, end);
}

// Names arrive lowercased from the server. The framing headers are dropped both ways, since the
// client call and respond each frame the body themselves.
bool hop_by_hop(const std::string& name) {
    return name == "connection" || name == "proxy-connection" || name == "keep-alive" ||
           name == "transfer-encoding" || name == "content-length" || name == "host" ||
           name == "expect";
}

void carry(const RecordedRequest& request, HttpConnection& connection) {
    std::string host = host_of(request.target);
    if (host != "127.0.0.1") {
        connection.respond(502, std::string(kProxyRefusal) + host);
        return;
    }
    HttpRequest forward;
    forward.method = request.method;
    forward.url = request.target;
    for (const auto& [name, value] : request.headers)
        if (!hop_by_hop(name)) forward.headers.emplace_back(name, value);
    // A PUT or POST carries its body even when empty.
    if (!request.body.empty() || request.method == "PUT" || request.method == "POST")
        forward.body = request.body;
    forward.timeout = std::chrono::seconds(10);
    auto answer = http_request_blocking(std::move(forward));
    if (!answer) {
        // A failure of the forwarded call itself, not an error status, becomes 502 with the
        // client's message.
        connection.respond(502, "proxy: " + answer.error().message);
        return;
    }
    Headers headers;
    for (const auto& [name, value] : answer->headers)
        if (!hop_by_hop(name)) headers.emplace_back(name, value);
    connection.respond(static_cast<int>(answer->status), answer->body, headers);
}

}  // namespace

LoggingProxy::LoggingProxy() : server_(carry) {}

}  // namespace quorvik::test
