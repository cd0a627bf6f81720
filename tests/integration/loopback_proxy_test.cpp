// The user's http_proxy through the real test host, with a real logging proxy
// on 127.0.0.1: requests for this machine never go through it, every other
// request still does.
#include "integration/temp_home.hpp"
#include "peers/host_process.hpp"
#include "peers/http_proxy.hpp"
#include "peers/http_server.hpp"

#include <gtest/gtest.h>

namespace quorvik::test {
namespace {

// What the proxy answers for a host it does not carry requests to.
std::string refused_by_proxy(std::string_view host) {
    std::string text(kProxyRefusal);
    text.append(host);
    return text;
}

TEST(LoopbackProxy, OnlyRequestsForOtherHostsGoThroughTheUsersProxy) {
    HttpTestServer local(
        [](const RecordedRequest& r, HttpConnection& c) { c.respond(200, "direct " + r.target); });
    LoggingProxy proxy;
    TempHome home;
    auto env = home.env();
    env.emplace_back("http_proxy", proxy.url());
    env.emplace_back("https_proxy", proxy.url());
    HostProcess host({}, env);
    const std::string port = std::to_string(local.port());
    struct Case {
        std::string url;
        std::string answer;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + port + "/a", "direct /a"},
        {"http://localhost:" + port + "/b", "direct /b"},
        {"http://LocalHost:" + port + "/c", "direct /c"},
        {"http://127.1:" + port + "/d", "direct /d"},
        {"127.0.0.1:" + port + "/e", "direct /e"},
        // Not this machine: the user's proxy carries it (and answers here).
        {"http://quorvik-proxied.invalid/f", refused_by_proxy("quorvik-proxied.invalid")},
        {"http://127.0.0.1.quorvik.invalid/g", refused_by_proxy("127.0.0.1.quorvik.invalid")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        json args = {{"url", c.url}, {"method", "GET"}};
        EXPECT_EQ(ok_of(host.call("http_fetch", args)), c.answer);
    }
    std::vector<std::string> proxied;
    for (const auto& r : proxy.requests()) proxied.push_back(r.target);
    EXPECT_EQ(proxied, (std::vector<std::string>{"http://quorvik-proxied.invalid/f",
                                                 "http://127.0.0.1.quorvik.invalid/g"}));
}

}  // namespace
}  // namespace quorvik::test
