// http_fetch and fetch_image_bytes through the real test host against a real
// HTTP server on 127.0.0.1.
#include "integration/temp_home.hpp"
#include "peers/host_process.hpp"
#include "peers/http_server.hpp"
#include "platform/http_client.hpp"
#include "support/base64.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace quorvik::test {
namespace {

// Builds the arguments for http_fetch. The body and authToken keys appear only when a value is
// given, so leaving an optional empty tests a missing key. That differs from a key set to null,
// which BearerToken sets directly.
json fetch_args(const std::string& url, const std::string& method,
                std::optional<std::string> body = std::nullopt,
                std::optional<std::string> token = std::nullopt) {
    json args = {{"url", url}, {"method", method}};
    if (body) args["body"] = *body;
    if (token) args["authToken"] = *token;
    return args;
}

// Only DELETE, POST and PUT are recognised, case-insensitively. Every other spelling is sent as
// GET, including PATCH, HEAD, OPTIONS, a leading blank and the empty string. The body is sent
// whatever the method: the "GET" case with {"q":2} arrives carrying that body.
TEST(HttpFetch, MethodMappingHeadersAndBody) {
    HttpTestServer server([](const RecordedRequest& r, HttpConnection& c) {
        c.respond(200, r.method == "HEAD" ? "" : "seen");
    });
    HostProcess host;
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::string sent;
    };
    const Case cases[] = {
        {"delete", std::nullopt, "DELETE"}, {"Delete", std::nullopt, "DELETE"},
        {"DELETE", std::nullopt, "DELETE"}, {"PATCH", "{}", "GET"},
        {"head", std::nullopt, "GET"},      {" POST", "{}", "GET"},
        {"", std::nullopt, "GET"},          {"post", "{\"a\":1}", "POST"},
        {"Post", std::nullopt, "POST"},     {"put", "x", "PUT"},
        {"GET", "{\"q\":2}", "GET"},        {"options", std::nullopt, "GET"},
    };
    // Each call is followed by exactly one wait_request, so each recorded request lines up with
    // its case in order.
    for (const auto& c : cases) {
        auto reply =
            host.call("http_fetch", fetch_args(server.base_url() + "/m", c.method, c.body));
        EXPECT_EQ(ok_of(reply), "seen") << c.method;
        auto seen = server.wait_request();
        ASSERT_TRUE(seen) << c.method;
        EXPECT_EQ(seen->method, c.sent) << c.method;
        // The JSON content type goes with every request, body or not.
        EXPECT_EQ(seen->header("content-type"), "application/json") << c.method;
        EXPECT_EQ(seen->body, c.body.value_or("")) << c.method;
        // No authToken key was given, so no Authorization header may appear.
        EXPECT_FALSE(seen->header("authorization")) << c.method;
    }
}

// Upper-cased as Unicode text: letters whose upper case is more than one
// letter, or an ASCII letter, count.
TEST(HttpFetch, MethodsAreUpperCasedAsUnicodeText) {
    HttpTestServer server(
        [](const RecordedRequest&, HttpConnection& c) { c.respond(200, "seen"); });
    HostProcess host;
    const std::pair<std::string, std::string> cases[] = {
        {"po\u017Ft", "POST"},   // long s: S
        {"po\uFB06", "POST"},    // the st ligature: ST
        {"pu\uFB05", "GET"},     // PUST is no method
        {"dele\u0163e", "GET"},  // t with cedilla stays itself
        {"DEL\u0117TE", "GET"},
    };
    for (const auto& [method, sent] : cases) {
        // The method is the text the JSON parser reads from the quoted literal, as the host
        // receives it in its arguments.
        std::string text = json::parse("\"" + method + "\"").get<std::string>();
        EXPECT_EQ(ok_of(host.call("http_fetch", fetch_args(server.base_url() + "/m", text))),
                  "seen");
        auto seen = server.wait_request();
        ASSERT_TRUE(seen) << method;
        EXPECT_EQ(seen->method, sent) << method;
    }
}

// A token that a header cannot carry fails the request before anything is sent.
TEST(HttpFetch, ATokenWithALineBreakOrNulFailsTheRequest) {
    HttpTestServer server([](const RecordedRequest&, HttpConnection& c) { c.respond(200, "{}"); });
    HostProcess host;
    for (std::string token : {std::string("t\r\nX-Injected: 1"), std::string("t\nX-Injected: 1"),
                              std::string("t\rX"), std::string("t\0X", 3)}) {
        json args = fetch_args(server.base_url() + "/m", "POST", "{}");
        args["authToken"] = token;
        // http_fetch answers with the bare bad-header text. upload_local_file, given the same
        // token, answers with the same text behind its own prefix.
        EXPECT_EQ(err_of(host.call("http_fetch", args)), std::string(kBadHeaderValueText));
        json upload = {
            {"path", "/etc/passwd"}, {"serverUrl", server.base_url()}, {"authToken", token}};
        EXPECT_EQ(err_of(host.call("upload_local_file", upload)),
                  "Upload request failed: " + std::string(kBadHeaderValueText));
    }
    // Neither command reached the server for any of the four tokens.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpFetch, BearerToken) {
    HttpTestServer server([](const RecordedRequest&, HttpConnection& c) { c.respond(200, "{}"); });
    HostProcess host;
    struct Case {
        json token;
        std::optional<std::string> header;
    };
    // The test server trims the blank after an empty token.
    const Case cases[] = {{nullptr, std::nullopt}, {"", "Bearer"}, {"t0k", "Bearer t0k"}};
    for (const auto& c : cases) {
        json args = fetch_args(server.base_url() + "/", "GET");
        args["authToken"] = c.token;
        EXPECT_EQ(ok_of(host.call("http_fetch", args)), "{}");
        auto seen = server.wait_request();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->header("authorization"), c.header) << c.token;
    }
}

// Any status is passed back as a success with the body as text. A 500 body arrives unchanged, and
// 404 and 204 give an empty string.
TEST(HttpFetch, StatusIsNotLookedAt) {
    HttpTestServer server([](const RecordedRequest& r, HttpConnection& c) {
        if (r.target == "/500")
            c.respond(500, R"({"error":"boom"})");
        else if (r.target == "/404")
            c.respond(404, "");
        else
            c.respond(204, "");
    });
    HostProcess host;
    EXPECT_EQ(ok_of(host.call("http_fetch", fetch_args(server.base_url() + "/500", "POST"))),
              R"({"error":"boom"})");
    EXPECT_EQ(ok_of(host.call("http_fetch", fetch_args(server.base_url() + "/404", "GET"))), "");
    EXPECT_EQ(ok_of(host.call("http_fetch", fetch_args(server.base_url() + "/204", "GET"))), "");
}

// Cases cover several rules: a known charset label converts the body to UTF-8, and an unknown
// label leaves it read as UTF-8. The parameter name and label match case-insensitively, with
// quotes removed. A byte order mark overrides the label and is stripped. Without a header, invalid
// bytes each become the three-byte replacement character.
TEST(HttpFetch, DecodesByCharsetAndByteOrderMark) {
    struct Case {
        std::string content_type;  // empty: no header
        std::string body;
        std::string text;
    };
    // The expected UTF-8 text for both the windows-1251 and the KOI8-R case. Two different byte
    // sequences decode to the same text.
    const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
    // In the ISO-8859-1 case, byte 0x80 must become a three-byte UTF-8 character. Plain Latin-1
    // would give the two bytes C2 80, so this checks which mapping the label selects.
    const std::vector<Case> cases = {
        {"application/json; charset=utf-8", "\"h\xC3\xA9\"", "\"h\xC3\xA9\""},
        {"text/plain; charset=ISO-8859-1", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"text/plain; charset=windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", privet},
        {"text/plain; charset=gbk", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"text/plain; charset=shift_jis", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD",
         "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF"},
        {"text/plain; charset=no-such-label", "h\xC3\xA9", "h\xC3\xA9"},
        {"text/plain; Charset=\"KOI8-R\"", "\xF0\xD2\xC9\xD7\xC5\xD4", privet},
        {"text/plain; charset=windows-1251", "\xEF\xBB\xBF{}", "{}"},
        {"text/plain; charset=windows-1251", std::string("\xFF\xFE{\0}\0", 6), "{}"},
        {"text/plain; charset=utf-8", std::string("\xFE\xFF\0{\0}", 6), "{}"},
        {"",
         "a\xFF"
         "b\xC3",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
    };
    std::size_t next = 0;
    HttpTestServer server([&](const RecordedRequest& r, HttpConnection& c) {
        // The request path carries the case index, so "/3" serves cases[3]. An index outside the
        // table makes at() throw inside the handler.
        const auto& k = cases.at(std::stoul(r.target.substr(1)));
        Headers headers;
        // An empty content_type sends no header at all; the last case needs this.
        if (!k.content_type.empty()) headers.emplace_back("Content-Type", k.content_type);
        c.respond(200, k.body, headers);
    });
    HostProcess host;
    for (; next < cases.size(); ++next) {
        auto reply = host.call("http_fetch",
                               fetch_args(server.base_url() + "/" + std::to_string(next), "GET"));
        EXPECT_EQ(ok_of(reply), cases[next].text) << cases[next].content_type;
    }
}

// A redirect to a path on the same server keeps the Bearer header. A redirect to another server
// drops it, and here the host name and port both differ.
TEST(HttpFetch, RedirectKeepsTheTokenOnlyOnItsHost) {
    HttpTestServer other([](const RecordedRequest&, HttpConnection& c) { c.respond(200, "away"); });
    HttpTestServer server([&](const RecordedRequest& r, HttpConnection& c) {
        if (r.target == "/same") {
            c.respond(302, "", {{"Location", "/final"}});
        } else if (r.target == "/away") {
            c.respond(302, "",
                      {{"Location", "http://localhost:" + std::to_string(other.port()) + "/x"}});
        } else {
            c.respond(200, "final");
        }
    });
    HostProcess host;
    EXPECT_EQ(ok_of(host.call("http_fetch", fetch_args(server.base_url() + "/same", "GET",
                                                       std::nullopt, "secret"))),
              "final");
    // This wait consumes the recorded /same request, so the next wait returns the /final request
    // made after the redirect.
    server.wait_request();
    auto final_request = server.wait_request();
    ASSERT_TRUE(final_request);
    EXPECT_EQ(final_request->header("authorization"), "Bearer secret");

    EXPECT_EQ(ok_of(host.call("http_fetch", fetch_args(server.base_url() + "/away", "GET",
                                                       std::nullopt, "secret"))),
              "away");
    auto away = other.wait_request();
    ASSERT_TRUE(away);
    EXPECT_FALSE(away->header("authorization"));
}

// A closed port, an unparseable URL, a file: URL and an ftp: URL must each fail with some text.
// The text must never contain the file's contents, such as its root: entry.
TEST(HttpFetch, FailuresAreTheClientsTextAlone) {
    HostProcess host;
    const std::string urls[] = {"http://127.0.0.1:" + std::to_string(closed_port()) + "/",
                                "not a url", "file:///etc/passwd", "ftp://127.0.0.1/x"};
    for (const auto& url : urls) {
        auto error = err_of(host.call("http_fetch", fetch_args(url, "GET")));
        EXPECT_FALSE(error.empty()) << url;
        EXPECT_EQ(error.find("root:"), std::string::npos) << url;
    }
}

// A peer that streams without end used to be read whole (2 GiB within 30 s):
// the body read into memory stops at its cap, with the client's text.
TEST(HttpFetch, ABodyWithoutEndStopsAtTheCap) {
    // Streams a body that never ends until the host closes the connection. "/chunked" sends chunks
    // of 0x100000 bytes (1,048,576). "/length" announces 107,374,182,400 bytes, which is 100 GiB.
    HttpTestServer server([](const RecordedRequest& r, HttpConnection& c) {
        c.write_raw(r.target == "/chunked"
                        ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                        : "HTTP/1.1 200 OK\r\nContent-Length: 107374182400\r\n\r\n");
        const std::string body(0x100000, 'x');
        const std::string chunk = r.target == "/chunked" ? "100000\r\n" + body + "\r\n" : body;
        while (!c.closed()) c.write_raw(chunk);
    });
    HostProcess host;
    for (const std::string path : {"/chunked", "/length"}) {
        // This call gets a 60 s limit, allowing time for the body to be read up to the cap.
        auto reply = host.call("http_fetch", fetch_args(server.base_url() + path, "GET"), 60s);
        EXPECT_EQ(err_of(reply), kBodyTooLargeText) << path;
        // The host goes on serving.
        EXPECT_EQ(ok_of(host.call("get_connection_status")), false);
    }
}

// --- fetch_image_bytes ---

const std::string kPng("\x89PNG\r\n\x1a\n\0\0", 10);

// A host that takes the server as the platform's own (as a connect to it
// would), whose images it may fetch although the server is on this machine.
HostProcess platform_host(const HttpTestServer& server) {
    // --platform-base makes the host treat this server's URL as the platform's, exempting it from
    // the local-address refusal.
    return HostProcess({"--platform-base", server.base_url()});
}

// The result is a two-element array: the type and the body in base64. With no header, the PNG
// bytes give image/png. A header is passed through with its parameters and even a tab. The
// non-ASCII bytes in "image/p\xC3\xA9ng" are dropped, leaving "image/png". An empty body gives an
// empty base64 string.
TEST(FetchImageBytes, TypeAndBytes) {
    struct Case {
        std::optional<std::string> content_type;
        std::string body;
        std::string answer;  // the exact JSON text of the result: the type, the bytes in base64
    };
    const std::vector<Case> cases = {
        {std::nullopt, kPng, R"(["image/png","iVBORw0KGgoAAA=="])"},
        {"image/svg+xml; charset=utf-8", "<s/>", R"(["image/svg+xml; charset=utf-8","PHMvPg=="])"},
        {"image/x\tkind", "\xFF", R"(["image/x\tkind","/w=="])"},
        {"image/p\xC3\xA9ng", "ab", R"(["image/png","YWI="])"},
        {"image/gif", "abc", R"(["image/gif","YWJj"])"},
        {"image/gif", "", R"(["image/gif",""])"},
    };
    HttpTestServer server([&](const RecordedRequest& r, HttpConnection& c) {
        const auto& k = cases.at(std::stoul(r.target.substr(1)));
        Headers headers;
        if (k.content_type) headers.emplace_back("Content-Type", *k.content_type);
        c.respond(200, k.body, headers);
    });
    HostProcess host = platform_host(server);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        int id =
            host.send("fetch_image_bytes", {{"url", server.base_url() + "/" + std::to_string(i)}});
        auto reply = host.wait_reply(id);
        ASSERT_TRUE(reply);
        EXPECT_EQ(dump_json(ok_of(*reply)), cases[i].answer) << i;
        auto seen = server.wait_request();
        ASSERT_TRUE(seen);
        // Unlike http_fetch, an image fetch sends neither an Authorization nor a Content-Type
        // header.
        EXPECT_FALSE(seen->header("authorization"));
        EXPECT_FALSE(seen->header("content-type"));
    }
}

// Up to 20 MiB is an image; a larger body, announced or not, is refused
// without the page getting any of it.
TEST(FetchImageBytes, ImagesUpToTheirBound) {
    // 20 × 1024 × 1024 = 20,971,520 bytes, the largest body accepted.
    constexpr std::size_t kBound = 20 * 1024 * 1024;
    std::string body(kBound, '\0');
    // The fill varies with each byte and shifts every 4 KiB block, so a dropped, repeated or
    // reordered block changes the base64 compared below.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
    HttpTestServer server([&](const RecordedRequest& r, HttpConnection& c) {
        // Three paths: exactly the bound with a correct length succeeds; an announced length of
        // bound + 1 is refused; a body with no length that runs 1 MiB past the bound is refused
        // while reading.
        if (r.target == "/whole") {
            c.respond(200, body, {{"Content-Type", "image/jpeg"}});
        } else if (r.target == "/announced") {
            c.write_raw("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                        std::to_string(kBound + 1) + "\r\n\r\n");
            c.write_raw(body);
            c.write_raw("x");
        } else {
            // No length: the bound is met while reading.
            c.write_raw("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\n\r\n");
            c.write_raw(body);
            c.write_raw(std::string(1024 * 1024, 'z'));
            c.close();
        }
    });
    HostProcess host = platform_host(server);
    auto result =
        ok_of(host.call("fetch_image_bytes", {{"url", server.base_url() + "/whole"}}, 60s));
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0], "image/jpeg");
    // EXPECT_TRUE on == keeps a failure from printing both base64 strings, each 27,962,028
    // characters (4 × ceil(20,971,520 / 3)).
    EXPECT_TRUE(result[1].get<std::string>() == base64(body)) << "the bytes differ";
    for (const std::string path : {"/announced", "/streamed"})
        EXPECT_EQ(err_of(host.call("fetch_image_bytes", {{"url", server.base_url() + path}}, 60s)),
                  "response body too large: more than 20 MiB")
            << path;
}

TEST(FetchImageBytes, Failures) {
    HttpTestServer server([](const RecordedRequest& r, HttpConnection& c) {
        if (r.target == "/404") {
            c.respond(404, "missing");
        } else if (r.target == "/599") {
            c.respond(599, "");
        } else {
            // Announces 100 bytes but sends 3 and closes, so the body breaks off mid-read.
            c.write_raw(
                "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100\r\n\r\nabc");
            c.close();
        }
    });
    HostProcess host = platform_host(server);
    auto call = [&](const std::string& url) {
        return err_of(host.call("fetch_image_bytes", {{"url", url}}));
    };
    // An HTTP error status becomes "HTTP <code> <reason>". An unregistered code such as 599 gets a
    // placeholder reason.
    EXPECT_EQ(call(server.base_url() + "/404"), "HTTP 404 Not Found");
    EXPECT_EQ(call(server.base_url() + "/599"), "HTTP 599 <unknown status code>");
    // A body that breaks off: the client's text without the prefix.
    auto broken = call(server.base_url() + "/broken");
    EXPECT_FALSE(broken.empty());
    // rfind(prefix, 0) == 0 is a starts-with test. A broken body must not start with "Fetch
    // failed: ", while the bad URLs below must.
    EXPECT_NE(broken.rfind("Fetch failed: ", 0), 0u) << broken;
    for (const std::string& url : {std::string("not a url"), std::string("file:///etc/passwd")}) {
        auto error = call(url);
        EXPECT_EQ(error.rfind("Fetch failed: ", 0), 0u) << error;
        EXPECT_GT(error.size(), std::string("Fetch failed: ").size()) << url;
    }
    // Nothing listens at the platform's address.
    std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
    // The platform base points at a closed port, so the image URL is exempt from the local-address
    // rule. The failure must be a connection error, not the rule's "not fetched" refusal.
    HostProcess unreachable({"--platform-base", closed});
    auto error = err_of(unreachable.call("fetch_image_bytes", {{"url", closed + "/i.png"}}));
    EXPECT_EQ(error.rfind("Fetch failed: ", 0), 0u) << error;
    EXPECT_EQ(error.find("not fetched"), std::string::npos) << error;
}

// A reply's image on this computer is never asked for: not by address, not by
// a name that resolves there, not after a redirect. (The other ranges are the
// address rule's own test; no address off this machine is tried here.)
TEST(FetchImageBytes, NothingOnThisComputerOrItsNetworkIsAsked) {
    HttpTestServer local([](const RecordedRequest&, HttpConnection& c) {
        c.respond(200, "secret", {{"Content-Type", "image/png"}});
    });
    std::string port = std::to_string(local.port());
    // gethostname may leave the name unterminated when it is truncated. Zeroing the buffer and
    // passing one byte less guarantees a final NUL.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    HttpTestServer platform([&](const RecordedRequest& r, HttpConnection& c) {
        if (r.target == "/hop")
            c.respond(302, "", {{"Location", "http://localhost:" + port + "/secret.png"}});
        else
            c.respond(200, kPng, {{"Content-Type", "image/png"}});
    });
    HostProcess host = platform_host(platform);
    // Spellings of this machine: loopback by name and by the machine's own name. Then short,
    // decimal (127 × 2^24 + 1 = 2130706433) and hex-octet forms of 127.0.0.1. Then IPv6 loopback
    // and its IPv4-mapped form. Last, a platform redirect to localhost.
    const std::vector<std::string> urls = {
        "http://127.0.0.1:" + port + "/a.png",
        "http://localhost:" + port + "/a.png",
        "http://" + std::string(name) + ":" + port + "/a.png",  // this machine's name
        "http://127.1:" + port + "/a.png",
        "http://2130706433:" + port + "/a.png",
        "http://0x7f.0.0.1:" + port + "/a.png",
        "http://[::1]:" + port + "/a.png",
        "http://[::ffff:127.0.0.1]:" + port + "/a.png",
        platform.base_url() + "/hop",
    };
    for (const auto& url : urls) {
        auto error = err_of(host.call("fetch_image_bytes", {{"url", url}}));
        // "not fetched: " after the prefix marks a refusal by the address rule, as opposed to a
        // connection failure.
        EXPECT_EQ(error.rfind("Fetch failed: not fetched: ", 0), 0u) << url << ": " << error;
    }
    // The local server, which would answer "secret", received no request at all.
    EXPECT_TRUE(local.requests().empty());
    // The platform's own server answers as before.
    auto image = ok_of(host.call("fetch_image_bytes", {{"url", platform.base_url() + "/i.png"}}));
    EXPECT_EQ(image[1], "iVBORw0KGgoAAA==");
    // Without a platform (no connect yet) its server is no exception.
    HostProcess plain;
    auto error = err_of(plain.call("fetch_image_bytes", {{"url", platform.base_url() + "/i.png"}}));
    EXPECT_EQ(error.rfind("Fetch failed: not fetched: ", 0), 0u) << error;
}

}  // namespace
}  // namespace quorvik::test
