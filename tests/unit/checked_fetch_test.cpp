// Requests whose address comes from outside input: which addresses count as
// public, and the checked fetch against real servers on 127.0.0.1 with the
// resolver and the address rule replaced, so that "a public address" can be
// one of this machine's.
#include "platform/checked_fetch.hpp"
#include "peers/http_server.hpp"
#include "peers/ws_server.hpp"
#include "support/ip_ranges.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>

namespace quorvik::test {
namespace {

namespace ip = boost::asio::ip;

TEST(PublicAddress, SpecialRangesAreRefused) {
    const std::pair<const char*, bool> cases[] = {
        {"93.184.216.34", true},
        {"8.8.8.8", true},
        {"1.1.1.1", true},
        {"0.0.0.0", false},
        {"0.1.2.3", false},
        {"10.20.30.40", false},
        {"100.64.0.1", false},
        {"100.127.255.254", false},
        {"100.128.0.1", true},
        {"127.0.0.1", false},
        {"127.255.255.254", false},
        {"169.254.169.254", false},
        {"172.15.255.255", true},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"192.0.0.8", false},
        {"192.0.2.1", false},
        {"192.88.99.1", false},
        {"192.168.1.1", false},
        {"198.17.255.255", true},
        {"198.18.0.1", false},
        {"198.19.255.255", false},
        {"198.20.0.1", true},
        {"198.51.100.7", false},
        {"203.0.113.9", false},
        {"224.0.0.1", false},
        {"239.255.255.250", false},
        {"240.0.0.1", false},
        {"255.255.255.255", false},
        {"2606:4700::1111", true},
        {"2a00:1450:4001::200e", true},
        {"::", false},
        {"::1", false},
        {"::7f00:1", false},            // IPv4-compatible 127.0.0.1
        {"::808:808", false},           // IPv4-compatible, whatever it holds
        {"::ffff:127.0.0.1", false},    // mapped
        {"::ffff:10.0.0.1", false},     // mapped
        {"::ffff:8.8.8.8", true},       // mapped public
        {"64:ff9b::7f00:1", false},     // NAT64 of 127.0.0.1
        {"64:ff9b::c0a8:101", false},   // NAT64 of 192.168.1.1
        {"64:ff9b::808:808", true},     // NAT64 of 8.8.8.8 (what DNS64 gives)
        {"64:ff9b:1::808:808", false},  // local-use NAT64
        {"fc00::1", false},
        {"fd12:3456::1", false},
        {"fe80::1", false},
        {"febf::1", false},
        {"fec0::1", false},  // site-local
        {"ff02::1", false},
        {"2001::1", false},  // Teredo
        {"2001:2::1", false},
        {"2001:db8::1", false},
        {"2002:7f00:1::1", false},  // 6to4 of 127.0.0.1
        {"3fff::1", false},
        {"4000::1", false},
        {"100::1", false},  // discard-only
    };
    // Each row is its own EXPECT_EQ, so one wrong answer still lets the rest run, and the streamed
    // text names the failing address. make_address throws on text it cannot parse, so every row
    // must be a valid literal.
    for (const auto& [text, is_public] : cases)
        EXPECT_EQ(is_public_address(ip::make_address(text)), is_public) << text;
}

// Unwraps a success. On an error it records a non-fatal failure with the message and returns an
// empty response, so the caller's EXPECT fails on default fields instead of the test stopping.
HttpResponse ok(HttpResult r) {
    if (!r) ADD_FAILURE() << "HTTP error: " << r.error().message;
    return r ? *r : HttpResponse{};
}

// Expects a failure and returns its message. Every refusal in this file must come at the Send
// stage, so a refusal raised any later also fails here. A success fails the test and yields an
// empty string.
std::string err(HttpResult r) {
    if (r) {
        ADD_FAILURE() << "expected an error, got status " << r->status;
        return {};
    }
    EXPECT_EQ(r.error().stage, HttpError::Stage::Send);
    return r.error().message;
}

// Names that only this resolver knows (".test" never resolves for real), and
// a rule under which 127.0.0.1 stands for a public address and every other
// address of this machine for a local one.
struct FakeDns {
    // Host name mapped to the address texts returned for it. A name missing from the map makes
    // resolve fail with the "Could not resolve host" text the tests compare against.
    std::map<std::string, std::vector<std::string>> names;
    // Counts resolve calls. It is atomic so that a lookup run on another thread and the test's
    // later read do not race.
    std::atomic<int> lookups{0};
    HopCheck check() {
        HopCheck c;
        c.resolve = [this](const std::string& host) -> Expected<HostAddresses> {
            ++lookups;
            auto it = names.find(host);
            if (it == names.end()) return unexpected("Could not resolve host: " + host);
            HostAddresses out;
            for (const auto& a : it->second) out.push_back(ip::make_address(a));
            return out;
        };
        c.allowed = [](const ip::address& a) { return a == ip::make_address("127.0.0.1"); };
        return c;
    }
};

HttpRequest get_request(const std::string& url) {
    HttpRequest r;
    r.url = url;
    r.skip_error_body = true;
    return r;
}

// The server replies with the Host header it received. Since image.test exists only in the fake
// resolver, any reply at all shows the connection used the checked address rather than a lookup of
// the client's own.
TEST(CheckedFetch, ConnectsToTheCheckedAddressWithoutALookupOfItsOwn) {
    HttpTestServer server([](const RecordedRequest& r, HttpConnection& c) {
        c.respond(200, "image of " + r.header("host").value_or("?"));
    });
    FakeDns dns;
    dns.names["image.test"] = {"127.0.0.1"};
    std::string host = "image.test:" + std::to_string(server.port());
    auto response =
        ok(http_request_checked_blocking(get_request("http://" + host + "/a.png"), dns.check()));
    EXPECT_EQ(response.status, 200);
    // The name went to the server as it was; only the address came from the check.
    EXPECT_EQ(response.body, "image of " + host);
    // Exactly one lookup: the check's.
    EXPECT_EQ(dns.lookups.load(), 1);
}

TEST(CheckedFetch, AHostWithAnyRefusedAddressIsNotAsked) {
    HttpTestServer server([](const RecordedRequest&, HttpConnection& c) { c.respond(200, "x"); });
    FakeDns dns;
    // mixed.test has one allowed and one refused address. The whole host is refused, so a single
    // refused address is enough to stop the request.
    dns.names["mixed.test"] = {"127.0.0.1", "127.0.0.2"};
    dns.names["local.test"] = {"10.1.2.3"};
    std::string port = std::to_string(server.port());
    EXPECT_EQ(err(http_request_checked_blocking(get_request("http://mixed.test:" + port + "/"),
                                                dns.check())),
              "not fetched: mixed.test is at 127.0.0.2, which is not an address on the public "
              "internet");
    EXPECT_EQ(err(http_request_checked_blocking(get_request("http://local.test:" + port + "/"),
                                                dns.check())),
              "not fetched: local.test is at 10.1.2.3, which is not an address on the public "
              "internet");
    // An address in the URL is checked the same way (the system's resolver
    // reads every form of it).
    for (std::string url : {"http://127.0.0.2:" + port + "/", "http://[::1]:" + port + "/",
                            "http://2130706434:" + port + "/"}) {
        // resolve_host lets the system parse the literal in the URL, while allowed stays the fake
        // rule, so each form is refused for not being 127.0.0.1. Only the "not fetched: " prefix
        // is compared.
        HopCheck check = dns.check();
        check.resolve = resolve_host;
        auto error = err(http_request_checked_blocking(get_request(url), check));
        EXPECT_EQ(error.rfind("not fetched: ", 0), 0u) << url << ": " << error;
    }
    // An unknown name fails with the resolver's own message, passed through unchanged.
    EXPECT_EQ(err(http_request_checked_blocking(get_request("http://nowhere.test:" + port + "/"),
                                                dns.check())),
              "Could not resolve host: nowhere.test");
    // None of the refused or unresolved requests reached the server, so every refusal came before
    // connecting.
    EXPECT_TRUE(server.requests().empty());
}

TEST(CheckedFetch, EveryRedirectHopIsChecked) {
    // Captured by reference and filled once the server listens, because the Location headers need
    // the server's own port. The handler runs only for requests, and all of those come after that
    // assignment.
    std::string port;
    HttpTestServer server([&](const RecordedRequest& r, HttpConnection& c) {
        if (r.target == "/to-local")
            c.respond(302, "", {{"Location", "http://local.test:" + port + "/secret"}});
        else if (r.target == "/to-good")
            c.respond(301, "moved", {{"Location", "http://good.test:" + port + "/final"}});
        else if (r.target == "/relative")
            c.respond(307, "", {{"Location", "/final"}});
        else if (r.target == "/loop")
            c.respond(302, "", {{"Location", "/loop"}});
        else if (r.target == "/to-file")
            c.respond(302, "", {{"Location", "file:///etc/passwd"}});
        else
            c.respond(200, "final at " + r.header("host").value_or("?"));
    });
    port = std::to_string(server.port());
    FakeDns dns;
    dns.names["good.test"] = {"127.0.0.1"};
    dns.names["start.test"] = {"127.0.0.1"};
    dns.names["local.test"] = {"127.0.0.2"};
    std::string start = "http://start.test:" + port;

    EXPECT_EQ(err(http_request_checked_blocking(get_request(start + "/to-local"), dns.check())),
              "not fetched: local.test is at 127.0.0.2, which is not an address on the public "
              "internet");
    EXPECT_EQ(ok(http_request_checked_blocking(get_request(start + "/to-good"), dns.check())).body,
              "final at good.test:" + port);
    // A relative Location keeps the previous hop's host, so the final Host is start.test.
    EXPECT_EQ(ok(http_request_checked_blocking(get_request(start + "/relative"), dns.check())).body,
              "final at start.test:" + port);
    auto before = server.requests().size();
    // /loop redirects to itself, so the limit of 10 lets the first request plus ten followed hops
    // reach the server before the next redirect is refused: 11 requests.
    EXPECT_EQ(err(http_request_checked_blocking(get_request(start + "/loop"), dns.check())),
              "Maximum (10) redirects followed");
    EXPECT_EQ(server.requests().size() - before, 11u);
    // A Location with a scheme other than http or https is refused with a message containing "not
    // supported".
    auto refused = err(http_request_checked_blocking(get_request(start + "/to-file"), dns.check()));
    EXPECT_NE(refused.find("not supported"), std::string::npos) << refused;
    // All hosts map to this one server, so /secret never appearing proves the refused hop was
    // never requested.
    for (const auto& r : server.requests()) EXPECT_NE(r.target, "/secret");
}

TEST(CheckedFetch, TheTrustedServerIsNotChecked) {
    HttpTestServer server([](const RecordedRequest&, HttpConnection& c) { c.respond(200, "x"); });
    FakeDns dns;
    HopCheck check = dns.check();
    // Everything is refused and trusted carries an extra path. Success with zero lookups shows
    // that a URL on the trusted server skips both resolving and the address rule, and that the
    // path in trusted is not compared.
    check.allowed = [](const ip::address&) { return false; };
    check.trusted = server.base_url() + "/ignored/path";
    EXPECT_EQ(
        ok(http_request_checked_blocking(get_request(server.base_url() + "/img"), check)).body,
        "x");
    EXPECT_EQ(dns.lookups.load(), 0);
    // Another port, scheme or name of the same machine is another server.
    for (std::string url : {"http://localhost:" + std::to_string(server.port()) + "/img",
                            "https://127.0.0.1:" + std::to_string(server.port()) + "/img"}) {
        // localhost, or https on the same port, does not match trusted, so the request goes
        // through resolve_host and the refuse-all rule.
        check.resolve = resolve_host;
        auto error = err(http_request_checked_blocking(get_request(url), check));
        EXPECT_EQ(error.rfind("not fetched: ", 0), 0u) << url << ": " << error;
    }
}

// A proxy would connect wherever it resolves the name itself.
TEST(CheckedFetch, NoProxyIsUsed) {
    HttpTestServer proxy(
        [](const RecordedRequest&, HttpConnection& c) { c.respond(200, "proxy"); });
    HttpTestServer server(
        [](const RecordedRequest&, HttpConnection& c) { c.respond(200, "direct"); });
    const char* saved = std::getenv("http_proxy");
    // The getenv text is copied because setenv may replace the storage that pointer refers to.
    std::string old = saved ? saved : "";
    ::setenv("http_proxy", proxy.base_url().c_str(), 1);
    FakeDns dns;
    dns.names["image.test"] = {"127.0.0.1"};
    auto response = http_request_checked_blocking(
        get_request("http://image.test:" + std::to_string(server.port()) + "/"), dns.check());
    // The variable is restored or unset before any EXPECT runs, so a failed check cannot leave
    // http_proxy set for later tests.
    if (saved)
        ::setenv("http_proxy", old.c_str(), 1);
    else
        ::unsetenv("http_proxy");
    // A "direct" body and an untouched proxy show the client ignored http_proxy.
    EXPECT_EQ(ok(std::move(response)).body, "direct");
    EXPECT_TRUE(proxy.requests().empty());
}

// A hop from https goes on only to https, as when the client follows itself.
TEST(CheckedFetch, HttpsIsLeftOnlyForHttps) {
    HttpTestServer in_clear([](const RecordedRequest&, HttpConnection& c) { c.respond(200, "x"); });
    TestPki pki;
    TlsFiles certificate = pki.server_for("IP:127.0.0.1");
    HttpTestServer secure_end(
        [](const RecordedRequest&, HttpConnection& c) { c.respond(200, "y"); }, certificate);
    const std::string clear_image = in_clear.base_url() + "/i.png";
    // /to-clear answers 302 to the plain server; any other target answers 307 to the TLS server
    // secure_end.
    HttpTestServer server(
        [&](const RecordedRequest& r, HttpConnection& c) {
            c.respond(r.target == "/to-clear" ? 302 : 307, "",
                      {{"Location",
                        r.target == "/to-clear" ? clear_image : secure_end.base_url() + "/i.png"}});
        },
        certificate);
    FakeDns dns;
    dns.names["127.0.0.1"] = {"127.0.0.1"};
    // The lambda runs only when the test CA can be made the sole trusted one. Otherwise
    // run_trusting_only_this_ca returns false and the test is skipped.
    bool ran = pki.run_trusting_only_this_ca([&] {
        EXPECT_EQ(err(http_request_checked_blocking(get_request(server.base_url() + "/to-clear"),
                                                    dns.check())),
                  redirect_refused_text(clear_image));
        EXPECT_EQ(ok(http_request_checked_blocking(get_request(server.base_url() + "/to-secure"),
                                                   dns.check()))
                      .body,
                  "y");
    });
    if (!ran) GTEST_SKIP() << "no mount namespace to trust the test CA in (needs root)";
    // Reached only when the lambda ran. The plain server saw no connection, so the https-to-http
    // hop was refused before connecting.
    EXPECT_EQ(in_clear.connections(), 0u);
}

}  // namespace
}  // namespace quorvik::test
