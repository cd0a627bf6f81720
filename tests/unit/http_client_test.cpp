// The HTTP client wrapper against a real server on 127.0.0.1.
#include "platform/http_client.hpp"
#include "peers/http_server.hpp"
#include "support/runtime.hpp"

#include <boost/asio/co_spawn.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace quorvik::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

HttpResponse ok(HttpResult r) {
    if (!r) ADD_FAILURE() << "HTTP error: " << r.error().message;
    return r ? *r : HttpResponse{};
}

// Returns the whole error so tests can check its stage and status.
HttpError err(HttpResult r) {
    if (r) {
        ADD_FAILURE() << "expected an error, got status " << r->status;
        return {};
    }
    return r.error();
}

TEST(HttpClient, MethodsBodiesAndHeaders) {
    HttpTestServer server([](const RecordedRequest& r, HttpConnection& c) {
        // Echoes the method and the request body, and sets X-Two so a response header can be read
        // back.
        c.respond(200, r.method + " " + r.body, {{"Content-Type", "text/plain"}, {"X-Two", "a"}});
    });
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::string expect;
    };
    const Case cases[] = {
        {"GET", std::nullopt, "GET "},   {"GET", "{\"a\":1}", "GET {\"a\":1}"},
        {"POST", std::nullopt, "POST "}, {"POST", "x", "POST x"},
        {"PUT", "y", "PUT y"},           {"DELETE", std::nullopt, "DELETE "},
    };
    for (const auto& c : cases) {
        HttpRequest req;
        req.method = c.method;
        req.url = server.base_url() + "/m";
        req.body = c.body;
        req.headers = {{"Content-Type", "application/json"}};
        auto resp = ok(http_request_blocking(req));
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, c.expect);
        // Response header lookup ignores case: X-Two is found as "x-two".
        EXPECT_EQ(resp.header("x-two"), "a");
        auto seen = server.wait_request();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->method, c.method);
        EXPECT_EQ(seen->header("content-type"), "application/json");
        // No Expect header is sent with any of the bodies, and no Authorization header when
        // bearer_token is unset.
        EXPECT_FALSE(seen->header("expect"));
        EXPECT_FALSE(seen->header("authorization"));
    }
}

TEST(HttpClient, BearerTokenStaysWithTheOriginalHost) {
    HttpTestServer other(
        [](const RecordedRequest&, HttpConnection& c) { c.respond(200, "other"); });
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
    HttpRequest req;
    req.url = server.base_url() + "/same";
    req.bearer_token = "secret";
    EXPECT_EQ(ok(http_request_blocking(req)).body, "final");
    // The first recorded request is /same. The second is the redirected /final, which kept the
    // token because the host did not change.
    server.wait_request();
    auto final_req = server.wait_request();
    ASSERT_TRUE(final_req);
    EXPECT_EQ(final_req->header("authorization"), "Bearer secret");

    req.url = server.base_url() + "/away";
    // The redirect to localhost on another port counts as another host, so the token is dropped
    // there.
    EXPECT_EQ(ok(http_request_blocking(req)).body, "other");
    auto away = other.wait_request();
    ASSERT_TRUE(away);
    EXPECT_FALSE(away->header("authorization"));

    req.url = server.base_url() + "/final";
    // An empty token still sends the header, as "Bearer " with nothing after.
    req.bearer_token = "";
    ok(http_request_blocking(req));
    server.wait_request();
    auto empty = server.wait_request();
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->header("authorization"));
    EXPECT_EQ(*empty->header("authorization"), "Bearer");  // the server trims the blank
}

TEST(HttpClient, OnlyHttpAndHttps) {
    HttpTestServer server([](const RecordedRequest&, HttpConnection& c) {
        c.respond(302, "", {{"Location", "file:///etc/passwd"}});
    });
    for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        HttpRequest req;
        req.url = url;
        auto e = err(http_request_blocking(req));
        EXPECT_EQ(e.stage, HttpError::Stage::Send) << url;
        EXPECT_FALSE(e.message.empty());
    }
    // A redirect to file: is refused at the Send stage like a file: URL given directly.
    HttpRequest req;
    req.url = server.base_url() + "/r";
    auto e = err(http_request_blocking(req));
    EXPECT_EQ(e.stage, HttpError::Stage::Send);
}

TEST(HttpClient, ErrorStages) {
    // Nothing listens on this port once the server is gone.
    std::uint16_t dead_port;
    {
        HttpTestServer s([](const RecordedRequest&, HttpConnection&) {});
        // The server is destroyed at the end of the block, so connecting to its port fails at the
        // Send stage.
        dead_port = s.port();
    }
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(dead_port) + "/";
    EXPECT_EQ(err(http_request_blocking(req)).stage, HttpError::Stage::Send);

    HttpTestServer broken([](const RecordedRequest&, HttpConnection& c) {
        // Headers promise 100 bytes but only 7 arrive before the close. The error comes at the
        // Body stage and keeps the status 200 already read.
        c.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
        c.close();
    });
    req.url = broken.base_url() + "/";
    auto e = err(http_request_blocking(req));
    EXPECT_EQ(e.stage, HttpError::Stage::Body);
    EXPECT_EQ(e.status, 200);
}

TEST(HttpClient, TotalTimeOutAndStallAbort) {
    HttpTestServer silent(
        [](const RecordedRequest&, HttpConnection&) { std::this_thread::sleep_for(3s); });
    HttpRequest req;
    req.url = silent.base_url() + "/";
    // No headers arrive within 300 ms, so the time-out lands at the Send stage.
    req.timeout = 300ms;
    EXPECT_EQ(err(http_request_blocking(req)).stage, HttpError::Stage::Send);

    HttpTestServer stalls([](const RecordedRequest&, HttpConnection& c) {
        c.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
        std::this_thread::sleep_for(4s);
    });
    HttpRequest stalled;
    stalled.url = stalls.base_url() + "/";
    // After 3 body bytes the server stalls 4 s. The 1 s stall rule ends the request at the Body
    // stage.
    stalled.stall_time = 1s;  // no total time-out: the stall rule ends it
    auto e = err(http_request_blocking(stalled));
    EXPECT_EQ(e.stage, HttpError::Stage::Body);
}

TEST(HttpClient, SkipErrorBodyAndBodyFile) {
    HttpTestServer server([](const RecordedRequest& r, HttpConnection& c) {
        if (r.target == "/missing")
            c.respond(404, "error page");
        else
            c.respond(200, std::string(300000, 'z'));
    });
    // Named by process id so concurrent runs do not share the folder.
    auto dir = fs::temp_directory_path() / ("quorvik-http-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    HttpRequest req;
    req.url = server.base_url() + "/missing";
    req.skip_error_body = true;
    // A 404 comes back as a response, not an error, and skip_error_body leaves its body empty.
    auto resp = ok(http_request_blocking(req));
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(resp.body, "");

    HttpRequest file_req;
    file_req.url = server.base_url() + "/big";
    file_req.body_file = (dir / "out").string();
    resp = ok(http_request_blocking(file_req));
    // The body goes to the file; body_bytes counts it.
    EXPECT_EQ(resp.body_bytes, 300000u);
    EXPECT_EQ(fs::file_size(dir / "out"), 300000u);

    file_req.body_file = (dir / "no-such-dir" / "out").string();
    // A file in a missing folder fails at the File stage.
    EXPECT_EQ(err(http_request_blocking(file_req)).stage, HttpError::Stage::File);
    fs::remove_all(dir);
}

TEST(HttpClient, MultipartFileStreamsOnePart) {
    HttpTestServer server([](const RecordedRequest&, HttpConnection& c) { c.respond(200, "{}"); });
    auto path = fs::temp_directory_path() / ("quorvik-up-" + std::to_string(::getpid()) + ".bin");
    // Holds a CRLF and a line starting with "--", so the test shows file content passes through
    // the part unchanged.
    std::string content = "hello\r\n--not-a-boundary\0bytes";
    { std::ofstream(path, std::ios::binary) << content; }
    HttpRequest req;
    req.method = "POST";
    req.url = server.base_url() + "/upload";
    auto opened = open_for_reading(path.string());
    ASSERT_TRUE(opened);
    req.multipart =
        MultipartFile{"file", "héllo.txt", "text/plain",
                      std::make_shared<FileHandle>(std::move(opened->file)), content.size()};
    req.bearer_token = "t";
    EXPECT_EQ(ok(http_request_blocking(req)).status, 200);
    auto seen = server.wait_request();
    ASSERT_TRUE(seen);
    auto type = seen->header("content-type").value_or("");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    // The boundary is everything after '=' in the Content-Type header.
    std::string boundary = type.substr(type.find('=') + 1);
    const std::string& b = seen->body;
    // The body opens with the first delimiter, carries the non-ASCII filename as given, then the
    // type, a blank line, the content and the closing delimiter.
    EXPECT_EQ(b.rfind("--" + boundary + "\r\n", 0), 0u);
    EXPECT_NE(b.find("Content-Disposition: form-data; name=\"file\"; filename=\"héllo.txt\"\r\n"),
              std::string::npos);
    EXPECT_NE(b.find("Content-Type: text/plain\r\n\r\n" + content + "\r\n--" + boundary + "--"),
              std::string::npos);
    EXPECT_EQ(seen->header("authorization"), "Bearer t");
    fs::remove(path);
}

TEST(HttpClient, AsyncRequestKeepsItsTexts) {
    // Short texts live inside the string objects, so a bytewise copy of the
    // request on its way to the blocking pool would corrupt them.
    HttpTestServer server(
        [](const RecordedRequest& r, HttpConnection& c) { c.respond(200, r.target); });
    // A malformed URL must fail at the Send stage on the async path too.
    for (std::string url : {std::string("bad url"), server.base_url() + "/a"}) {
        HttpRequest req;
        req.url = url;
        std::promise<HttpResult> done;
        // The completion handler fills the promise; the test thread blocks on the future until the
        // request finishes on the runtime's executor.
        boost::asio::co_spawn(
            runtime().executor(), http_request(req),
            [&](std::exception_ptr, HttpResult r) { done.set_value(std::move(r)); });
        auto result = done.get_future().get();
        if (url == "bad url") {
            EXPECT_EQ(err(std::move(result)).stage, HttpError::Stage::Send);
        } else {
            EXPECT_EQ(ok(std::move(result)).body, "/a");
        }
    }
}

TEST(HttpClient, ReasonPhrases) {
    EXPECT_EQ(status_with_reason(404), "404 Not Found");
    EXPECT_EQ(status_with_reason(413), "413 Payload Too Large");
    EXPECT_EQ(status_with_reason(500), "500 Internal Server Error");
    // A code with no known phrase gets "<unknown status code>".
    EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace quorvik::test
