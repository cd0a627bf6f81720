// An https request never follows a redirect to plain http, where the password
// or the file it carries would go in clear: through the real test host,
// against TLS servers on 127.0.0.1 that the host trusts as it trusts a real
// one, with a plain server that counts every connection made to it.
#include "integration/temp_home.hpp"
#include "peers/host_process.hpp"
#include "peers/http_server.hpp"
#include "peers/ws_server.hpp"
#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace quorvik::test {
namespace {

// The POST body sent by every fetch case; it carries a password, so the cases that follow a 307 or
// 308 check that the end server received exactly this string.
const std::string kLogin = R"({"phone":"13800000000","password":"pw-in-the-body"})";

// Answers a route with its redirect, anything else with 200 and `answer`.
using Routes = std::map<std::string, std::pair<int, std::string>>;
// Builds a handler that matches the recorded request target exactly against `routes`; a hit gets
// the stored status, an empty body and a Location header, and a miss gets 200 with `answer`. For
// example, {"/307/clear", {307, url}} sends 307 with Location url for that target alone.
HttpTestServer::Handler redirecting(Routes routes, std::string answer) {
    // The map and the answer are moved into the lambda, so the handler owns its own copies and
    // stays valid after the caller's Routes is gone.
    return [routes = std::move(routes), answer = std::move(answer)](const RecordedRequest& r,
                                                                    HttpConnection& c) {
        if (auto it = routes.find(r.target); it != routes.end())
            c.respond(it->second.first, "", {{"Location", it->second.second}});
        else
            c.respond(200, answer);
    };
}

// Gives the port as decimal text, for URLs built by hand with a host name or an upper-case scheme
// that base_url() does not produce.
std::string port_of(HttpTestServer& server) {
    return std::to_string(server.port());
}

// Shares one TestPki across every test of the suite: it is created before the first test and
// deleted after the last.
class SecureRedirect : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { pki_ = new TestPki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    // Each call asks the PKI for a server certificate whose names cover both localhost and
    // 127.0.0.1.
    static TlsFiles certificate() { return pki_->server_for("DNS:localhost,IP:127.0.0.1"); }
    static TestPki* pki_;
};
TestPki* SecureRedirect::pki_ = nullptr;

// This is the reason reported when run_trusting_only_this_ca returns false and the test is
// skipped.
constexpr const char* kNoNamespace = "no mount namespace to trust the test CA in (needs root)";

TEST_F(SecureRedirect, HttpFetchLeavesHttpsOnlyForHttps) {
    // Nothing may reach it: not a request, not a connection.
    HttpTestServer in_clear([](const RecordedRequest&, HttpConnection& c) { c.respond(200, ""); });
    // Plain http, but it is reached only from a plain start, where following stays allowed.
    HttpTestServer plain_end(
        [](const RecordedRequest&, HttpConnection& c) { c.respond(200, "plain end"); });
    // With no routes, every request to secure_end gets 200 and "secure end".
    HttpTestServer secure_end(redirecting({}, "secure end"), certificate());
    const std::string clear_login = in_clear.base_url() + "/auth/login";
    // Names the same plain server by host name rather than by address.
    const std::string by_name = "http://localhost:" + port_of(in_clear) + "/auth/login";
    const std::string secure_login = secure_end.base_url() + "/auth/login";
    Routes routes;
    // Adds two routes for each status. For 302, "/302/clear" points at the plain login and
    // "/302/secure" points at the https one.
    for (int status : {301, 302, 303, 307, 308}) {
        routes["/" + std::to_string(status) + "/clear"] = {status, clear_login};
        routes["/" + std::to_string(status) + "/secure"] = {status, secure_login};
    }
    // The scheme is written in upper case, and this must still be refused.
    routes["/upper-case"] = {307, "HTTP://127.0.0.1:" + port_of(in_clear) + "/auth/login"};
    routes["/by-name"] = {308, by_name};
    // A relative Location resolves against platform's https origin to /308/clear, and that route
    // then points at plain http, so the second hop is the one refused.
    routes["/hop-then-clear"] = {307, "/308/clear"};
    HttpTestServer platform(redirecting(routes, "platform"), certificate());
    HttpTestServer plain_start(
        redirecting({{"/to-secure", {307, secure_login}},
                     {"/to-plain", {308, plain_end.base_url() + "/x"}},
                     {"/to-secure-then-clear", {307, platform.base_url() + "/307/clear"}}},
                    "plain start"));

    // Either `refused` is set and the call must fail naming that address, or the call must succeed
    // with `answer`.
    struct Case {
        std::string url;
        std::string refused;  // the address named in the error; "" when followed
        std::string answer;
        bool body_arrives;  // the end got the POST and its body (307 and 308 keep them)
    };
    std::vector<Case> cases;
    for (int status : {301, 302, 303, 307, 308}) {
        std::string path = platform.base_url() + "/" + std::to_string(status);
        cases.push_back({path + "/clear", clear_login, "", false});
        // All five statuses reach "secure end", but only 307 and 308 are checked for the POST and
        // its body.
        cases.push_back({path + "/secure", "", "secure end", status == 307 || status == 308});
    }
    cases.push_back({platform.base_url() + "/upper-case", clear_login, "", false});
    cases.push_back({platform.base_url() + "/by-name", by_name, "", false});
    cases.push_back({platform.base_url() + "/hop-then-clear", clear_login, "", false});
    // A plain start is followed as ever.
    cases.push_back({plain_start.base_url() + "/to-secure", "", "secure end", true});
    cases.push_back({plain_start.base_url() + "/to-plain", "", "plain end", true});
    // Once on https, it is not left again.
    cases.push_back({plain_start.base_url() + "/to-secure-then-clear", clear_login, "", false});

    // The cases run only inside the lambda; if it could not run, `ran` is false and the test is
    // skipped below.
    bool ran = pki_->run_trusting_only_this_ca([&] {
        // One host process serves every case, so a refused redirect must leave it able to handle
        // the next one.
        HostProcess host;
        for (const auto& c : cases) {
            // Counts the requests both end servers have seen before this call; a followed case
            // must add exactly one.
            auto before = secure_end.requests().size() + plain_end.requests().size();
            auto reply = host.call(
                "http_fetch",
                {{"url", c.url}, {"method", "POST"}, {"body", kLogin}, {"authToken", "token-1"}});
            // A refused case checks only the error text and adds nothing to the counts.
            if (!c.refused.empty()) {
                EXPECT_EQ(err_of(reply), redirect_refused_text(c.refused)) << c.url;
                continue;
            }
            EXPECT_EQ(ok_of(reply), c.answer) << c.url;
            auto ends = secure_end.requests();
            for (const auto& r : plain_end.requests()) ends.push_back(r);
            // If this fails, ASSERT returns from the lambda, so the remaining cases do not run.
            ASSERT_EQ(ends.size(), before + 1) << c.url;
            if (c.body_arrives) {
                // Picks the end server that produced the answer, to inspect its last request.
                auto& seen = c.answer == "secure end" ? secure_end : plain_end;
                EXPECT_EQ(seen.requests().back().method, "POST") << c.url;
                EXPECT_EQ(seen.requests().back().body, kLogin) << c.url;
            }
        }
    });
    // The skip comes before the connection checks, which would pass trivially had nothing run.
    if (!ran) GTEST_SKIP() << kNoNamespace;
    // Zero connections shows the refusal happens before any TCP connection to the plain server is
    // opened, not only before a request is sent.
    EXPECT_EQ(in_clear.connections(), 0u);
    EXPECT_TRUE(in_clear.requests().empty());
}

// The file of an upload goes again with a 307 or 308: only ever over https.
TEST_F(SecureRedirect, UploadsLeaveHttpsOnlyForHttps) {
    TempHome home;
    const std::string content = "the file's own bytes";
    write_file(home.path() / "notes.txt", content);
    const std::string file = (home.path() / "notes.txt").string();
    HttpTestServer in_clear(
        [](const RecordedRequest&, HttpConnection& c) { c.respond(200, "{}"); });
    HttpTestServer secure_end(
        [](const RecordedRequest& r, HttpConnection& c) {
            // Echoes the body size and target it received, so the reply can be compared with what
            // the server actually recorded.
            c.respond(200, dump_json(json{{"bytes", r.body.size()}, {"target", r.target}}));
        },
        certificate());
    Routes routes;
    // Routes end in "/upload" because the upload command appends it to serverUrl. For 301,
    // serverUrl ".../301/clear" is requested as "/301/clear/upload" and redirected to in_clear's
    // "/upload".
    for (int status : {301, 302, 307, 308}) {
        routes["/" + std::to_string(status) + "/clear/upload"] = {status,
                                                                  in_clear.base_url() + "/upload"};
        routes["/" + std::to_string(status) + "/secure/upload"] = {
            status, secure_end.base_url() + "/upload"};
    }
    HttpTestServer platform(redirecting(routes, "{}"), certificate());

    bool ran = pki_->run_trusting_only_this_ca([&] {
        // The --dialogs option passes a JSON "open" entry listing the file, which
        // pick_and_upload_files uploads below.
        HostProcess host(
            {"--dialogs", dump_json(json{{"open", json::array({json::array({file})})}})},
            home.env());
        for (int status : {301, 302, 307, 308}) {
            std::string base = platform.base_url() + "/" + std::to_string(status);
            auto refused = host.call(
                "upload_local_file",
                {{"path", file}, {"serverUrl", base + "/clear"}, {"authToken", "token-1"}});
            EXPECT_EQ(err_of(refused), "Upload request failed: " +
                                           redirect_refused_text(in_clear.base_url() + "/upload"))
                << status;
            // Only 307 and 308 resend the file, so only they get a followed upload to check.
            if (status != 307 && status != 308) continue;
            auto followed =
                host.call("upload_local_file", {{"path", file}, {"serverUrl", base + "/secure"}});
            auto seen = secure_end.requests();
            ASSERT_FALSE(seen.empty()) << status;
            // The expected size is taken from the server's own record, since the request body
            // holds more than the file's bytes.
            EXPECT_EQ(ok_of(followed),
                      (json{{"bytes", seen.back().body.size()}, {"target", "/upload"}}))
                << status;
            EXPECT_EQ(seen.back().method, "POST") << status;
            // The body only has to contain the file's content somewhere.
            EXPECT_NE(seen.back().body.find(content), std::string::npos) << status;
        }
        // The dialog's upload fails alike, and says so in the log.
        EXPECT_EQ(ok_of(host.call("pick_and_upload_files",
                                  {{"serverUrl", platform.base_url() + "/307/clear"}})),
                  json::array());
        // The dialog command's reply is an empty array, so the refusal is visible only in the log
        // line.
        EXPECT_TRUE(
            host.wait_for_log("[Commands] pick_and_upload_files error: Upload request failed: " +
                              redirect_refused_text(in_clear.base_url() + "/upload")));
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
    EXPECT_EQ(in_clear.connections(), 0u);
    EXPECT_TRUE(in_clear.requests().empty());
}

// A download over https is not finished over plain http either, and leaves no file.
TEST_F(SecureRedirect, DownloadsLeaveHttpsOnlyForHttps) {
    TempHome home;
    // The Downloads folder is created in advance, because the checks below list its entries.
    fs::create_directories(home.path() / "Downloads");
    HttpTestServer in_clear(
        [](const RecordedRequest&, HttpConnection& c) { c.respond(200, "swapped"); });
    // Only "/report" redirects, to plain http; any other target, such as "/direct", gets 200 with
    // "report".
    HttpTestServer platform(
        redirecting({{"/report", {302, in_clear.base_url() + "/report"}}}, "report"),
        certificate());
    bool ran = pki_->run_trusting_only_this_ca([&] {
        HostProcess host({}, home.env());
        auto reply = host.call("download_file",
                               {{"url", platform.base_url() + "/report"}, {"fileName", "r.txt"}});
        EXPECT_EQ(err_of(reply),
                  "Download failed: " + redirect_refused_text(in_clear.base_url() + "/report"));
        // A download with no redirect still works and returns the saved file's full path.
        EXPECT_EQ(ok_of(host.call("download_file", {{"url", platform.base_url() + "/direct"},
                                                    {"fileName", "d.txt"}})),
                  (home.path() / "Downloads" / "d.txt").string());
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
    // Only d.txt exists, so the refused download left no r.txt behind.
    EXPECT_EQ(entries(home.path() / "Downloads"), std::set<std::string>{"d.txt"});
    // No connection reached the plain server, even for the download's 302.
    EXPECT_EQ(in_clear.connections(), 0u);
}

}  // namespace
}  // namespace quorvik::test
