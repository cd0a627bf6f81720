// send_file against the real HTTP test server standing in for the platform,
// and call_mcp_tool against it standing in for the local MCP bridge.
#include "agents/mcp_bridge.hpp"
#include "peers/http_server.hpp"
#include "skill_executor/upload_server_info.hpp"
#include "unit/tool_test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace quorvik::test {
namespace {

// Kept first in this file: the slot is empty only until a test fills it.
TEST(SendFile, NoServerSinceStartUp) {
    // `upload_slot` holds process-wide state that is set by later tests and never cleared, so this
    // check is only meaningful when it runs first.
    if (upload_slot().get()) GTEST_SKIP() << "an earlier test in this process filled the slot";
    TempDir dir;
    // With no server address stored, `send_file` refuses before it looks at the file.
    EXPECT_EQ(err(call_tool("send_file", {{"path", dir.write("a.txt", "x")}})),
              "Server connection info not available. Please reconnect.");
}

// A platform server whose answer to the next upload each test sets.
class SendFileTest : public ::testing::Test {
  protected:
    // The server's handler reads `status_` and `body_` on its own thread under the same mutex. The
    // lock keeps the new answer from being seen half set.
    void answer(int status, std::string body) {
        std::lock_guard lk(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    // `ftruncate` extends the empty file to `size` bytes without writing data. It reads back as
    // zeros, so multi-megabyte files cost no disk writes.
    std::string sparse_file(const std::string& name, off_t size) {
        std::string path = dir_ / name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return path;
    }

    std::mutex mutex_;
    int status_ = 200;
    std::string body_ = "{}";
    // Members are built in declaration order. The server comes after the mutex and the answer it
    // reads, so they exist before a request can arrive, and it is destroyed before they are.
    HttpTestServer server_{[this](const RecordedRequest&, HttpConnection& c) {
        std::lock_guard lk(mutex_);
        c.respond(status_, body_, {{"Content-Type", "application/json"}});
    }};
    TempDir dir_;
};

TEST_F(SendFileTest, UploadsOnePartAndFillsInWhatTheAnswerLacks) {
    // The token is sent exactly as stored, space included, after "Bearer ".
    upload_slot().set(server_.base_url(), "tok en");
    // The explicit length 14 keeps the bytes after the NUL.
    std::string content = std::string("\x89PNG\r\n\x1a\n\0bytes", 14);
    std::string path = dir_.write("Photo.PNG", content);
    answer(200, R"({"id":"f1","url":"https://cdn.example/f1"})");
    LogCapture log;
    auto r = ok(call_tool("send_file", {{"path", path}}));
    // `id` and `url` come from the server's answer. Name, size and `mimeType` come from the local
    // file. The mime type is picked from the ".PNG" extension regardless of case, and an image
    // mime type gives the attachment type "image". The same URL also appears at the top level.
    EXPECT_EQ(r,
              json::parse(R"({"_attachments":[{"id":"f1","mimeType":"image/png","name":"Photo.PNG",
        "type":"image","url":"https://cdn.example/f1"}],"filename":"Photo.PNG","size":14,"uploaded":true,
        "url":"https://cdn.example/f1"})"));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[SkillExecutor] send_file: " + path,
                  "[SkillExecutor] send_file uploaded: Photo.PNG -> https://cdn.example/f1",
              }));

    auto seen = server_.wait_request();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->target, "/upload");
    EXPECT_EQ(seen->header("authorization"), "Bearer tok en");
    auto type = seen->header("content-type").value_or("");
    // `rfind(prefix, 0) == 0` checks that the header starts with the prefix.
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    // The boundary is whatever follows the first "=" of the content type.
    std::string boundary = type.substr(type.find('=') + 1);
    // The body is one multipart part, named "file", carrying the raw bytes unchanged, then the
    // closing boundary.
    EXPECT_EQ(seen->body,
              "--" + boundary +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"Photo.PNG\"\r\n"
                  "Content-Type: image/png\r\n\r\n" +
                  content + "\r\n--" + boundary + "--\r\n");
}

// Each field of the answer is used only when it has the expected type. Anything else falls back to
// "" for id and url, and to the local name, size and extension-based mime type. A string
// `mimeType` from the server is kept as sent. The attachment is "image" only for an exact "image/"
// prefix, so "Image/png" and "application/pdf" give "file".
TEST_F(SendFileTest, AnswerFallbacks) {
    upload_slot().set(server_.base_url(), std::nullopt);
    std::string png = dir_.write("pic.png", "12345");
    struct Case {
        std::string answer;
        json attachment;
        std::string filename;
        std::uint64_t size;
        std::string url;
    };
    const Case cases[] = {
        {"[1,2]",
         {{"id", ""},
          {"mimeType", "image/png"},
          {"name", "pic.png"},
          {"type", "image"},
          {"url", ""}},
         "pic.png",
         5,
         ""},
        {"42",
         {{"id", ""},
          {"mimeType", "image/png"},
          {"name", "pic.png"},
          {"type", "image"},
          {"url", ""}},
         "pic.png",
         5,
         ""},
        {R"({"id":"i","url":"u","mimeType":"application/pdf"})",
         {{"id", "i"},
          {"mimeType", "application/pdf"},
          {"name", "pic.png"},
          {"type", "file"},
          {"url", "u"}},
         "pic.png",
         5,
         "u"},
        {R"({"id":7,"url":null,"name":"server.png","size":99,"mimeType":"Image/png"})",
         {{"id", ""},
          {"mimeType", "Image/png"},
          {"name", "server.png"},
          {"type", "file"},
          {"url", ""}},
         "server.png",
         99,
         ""},
        {R"({"name":["x"],"size":-3})",
         {{"id", ""},
          {"mimeType", "image/png"},
          {"name", "pic.png"},
          {"type", "image"},
          {"url", ""}},
         "pic.png",
         5,
         ""},
        {R"({"size":2.5})",
         {{"id", ""},
          {"mimeType", "image/png"},
          {"name", "pic.png"},
          {"type", "image"},
          {"url", ""}},
         "pic.png",
         5,
         ""},
    };
    for (const auto& c : cases) {
        answer(200, c.answer);
        auto r = ok(call_tool("send_file", {{"path", png}}));
        EXPECT_EQ(r, (json{{"_attachments", json::array({c.attachment})},
                           {"filename", c.filename},
                           {"size", c.size},
                           {"uploaded", true},
                           {"url", c.url}}))
            << c.answer;
        auto seen = server_.wait_request();
        ASSERT_TRUE(seen);
        // With no token stored (`std::nullopt`), no Authorization header is sent at all.
        EXPECT_FALSE(seen->header("authorization"));  // no token stored
    }
}

// The limit is 5242880 bytes (5 × 1048576), inclusive. The message shows the size in MiB to one
// decimal. For 5242881, 5242881 / 1048576 ≈ 5.000001 prints as 5.0. For 7340032 it is exactly 7.0.
// For 5767168 + 52429 = 5819597, the value is ≈ 5.55 and prints as 5.6.
TEST_F(SendFileTest, SizeLimit) {
    upload_slot().set(server_.base_url(), "t");
    answer(200, R"({"url":"u"})");
    auto r = ok(call_tool("send_file", {{"path", sparse_file("max.bin", 5242880)}}));
    EXPECT_EQ(r["size"], 5242880);
    auto seen = server_.wait_request();
    ASSERT_TRUE(seen);
    // The request body is larger than the file because of the multipart headers and boundaries.
    EXPECT_GT(seen->body.size(), 5242880u);

    EXPECT_EQ(err(call_tool("send_file", {{"path", sparse_file("over.bin", 5242881)}})),
              "File too large (5.0MB). Maximum is 5MB.");
    EXPECT_EQ(err(call_tool("send_file", {{"path", sparse_file("seven.bin", 7340032)}})),
              "File too large (7.0MB). Maximum is 5MB.");
    EXPECT_EQ(err(call_tool("send_file", {{"path", sparse_file("big.bin", 5767168 + 52429)}})),
              "File too large (5.6MB). Maximum is 5MB.");
    // Only the file at the limit was uploaded; the oversized files are refused before any request.
    EXPECT_EQ(server_.requests().size(), 1u);  // refused before any upload
}

// A folder and a character device are "Not a file", and a missing path is "File not found". Each
// is refused without contacting the server.
TEST_F(SendFileTest, LocalFailures) {
    upload_slot().set(server_.base_url(), "t");
    fs::create_directory(dir_.path() / "folder");
    const std::pair<std::string, std::string> cases[] = {
        {dir_ / "folder", "Not a file: " + (dir_ / "folder")},
        {dir_ / "missing.txt", "File not found: " + (dir_ / "missing.txt")},
        {"/dev/null", "Not a file: /dev/null"},
    };
    for (const auto& [path, text] : cases)
        EXPECT_EQ(err(call_tool("send_file", {{"path", path}})), text);
    // Root could read a mode-0 file, so the permission case runs only for other users.
    if (::geteuid() != 0) {
        std::string locked = dir_.write("locked.txt", "x");
        ::chmod(locked.c_str(), 0);
        EXPECT_EQ(err(call_tool("send_file", {{"path", locked}})),
                  "Failed to read file: Permission denied (os error 13)");
    }
    EXPECT_TRUE(server_.requests().empty());
}

// A non-2xx status is reported with its reason phrase and the raw body; an empty body leaves
// nothing after the colon. A 2xx answer that is not JSON is a parse error.
TEST_F(SendFileTest, ServerFailures) {
    std::string file = dir_.write("a.txt", "abc");
    upload_slot().set(server_.base_url(), "t");
    answer(413, "");
    EXPECT_EQ(err(call_tool("send_file", {{"path", file}})),
              "Upload failed (413 Payload Too Large): ");
    answer(500, "disk full");
    EXPECT_EQ(err(call_tool("send_file", {{"path", file}})),
              "Upload failed (500 Internal Server Error): disk full");
    answer(200, "not json");
    EXPECT_EQ(
        err(call_tool("send_file", {{"path", file}})).rfind("Failed to parse upload response: ", 0),
        0u);

    // The inner server's port is closed when it leaves scope, so the upload's connection attempt
    // fails.
    std::string dead;
    {
        HttpTestServer gone([](const RecordedRequest&, HttpConnection&) {});
        dead = gone.base_url();
    }
    upload_slot().set(dead, "t");
    EXPECT_EQ(err(call_tool("send_file", {{"path", file}})).rfind("Upload request failed: ", 0),
              0u);
}

// The local MCP bridge: answers by the tool that was called.
class CallMcpToolTest : public ::testing::Test {
  protected:
    // The shared secret the bridge expects as a Bearer token.
    static constexpr const char* kSecret = "secret-of-this-start";
    // The endpoint is set for each test and cleared after it, so tests outside this fixture find
    // no bridge.
    void SetUp() override { bridge().set_endpoint({bridge_.port(), kSecret}); }
    void TearDown() override { bridge().set_endpoint({}); }
    // `null` means "send no arguments key", and the request then carries `"arguments":null`. Any
    // other value is passed through whole.
    json call(const std::string& tool, json arguments = nullptr) {
        json args = {{"server", "files"}, {"tool", tool}};
        if (!arguments.is_null()) args["arguments"] = std::move(arguments);
        return ok(call_tool("call_mcp_tool", args));
    }

    // The bridge chooses its answer by the "tool" field of the request; any unlisted tool gets its
    // request body echoed back as JSON.
    HttpTestServer bridge_{[](const RecordedRequest& r, HttpConnection& c) {
        std::string tool = json::parse(r.body).value("tool", "");
        if (tool == "word")
            c.respond(200, "done", {{"Content-Type", "text/plain"}});
        else if (tool == "string")
            c.respond(200, "\"just text\"", {{"Content-Type", "application/json"}});
        else if (tool == "broken")
            c.respond(500, R"({"error":"boom"})", {{"Content-Type", "application/json"}});
        else if (tool == "empty")
            c.respond(204);
        else if (tool == "latin1")
            c.respond(200, "caf\xE9", {{"Content-Type", "text/plain; charset=ISO-8859-1"}});
        else if (tool == "bad-utf8")
            c.respond(200,
                      "a\xFF"
                      "b",
                      {{"Content-Type", "text/plain"}});
        else if (tool == "deep")
            c.respond(200, std::string(200, '[') + std::string(200, ']'));
        else if (tool == "endless") {
            // A peer that streams without end: only the reader stops it.
            c.write_raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            // In chunked transfer encoding the size line is hexadecimal, so "100000" announces
            // exactly the 0x100000 (1048576) spaces that follow.
            const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
            while (!c.closed()) c.write_raw(chunk);
        } else
            c.respond(200, r.body, {{"Content-Type", "application/json"}});
    }};
};

// With no endpoint, the bridge check comes before any argument check, so even null or empty
// arguments get this message. Nothing is logged.
TEST(CallMcpTool, BridgeNotRunningIsDecidedFirst) {
    bridge().set_endpoint({});
    LogCapture log;
    for (const json& args : {json(nullptr), json::object(), json{{"server", "s"}, {"tool", "t"}}}) {
        EXPECT_EQ(err(call_tool("call_mcp_tool", args)), "MCP bridge is not running");
    }
    EXPECT_TRUE(log.lines().empty());
}

// The body is compact JSON with keys in sorted order, and it always carries server, tool and
// arguments. It goes with the per-start secret as a Bearer token. The log line shows server/tool.
TEST_F(CallMcpToolTest, RequestBody) {
    LogCapture log;
    EXPECT_EQ(call("echo"), (json{{"arguments", nullptr}, {"server", "files"}, {"tool", "echo"}}));
    auto seen = bridge_.wait_request();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->target, "/call");
    EXPECT_EQ(seen->header("content-type"), "application/json");
    EXPECT_EQ(seen->header("authorization"), std::string("Bearer ") + kSecret);
    EXPECT_EQ(seen->body, R"({"arguments":null,"server":"files","tool":"echo"})");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[SkillExecutor] call_mcp_tool: files/echo"});

    // Keys given as "z" then "a" are sent sorted; nested values are kept as they are.
    json arguments = {{"z", {1, "two", nullptr}}, {"a", {{"nested", true}}}};
    call("echo", arguments);
    seen = bridge_.wait_request();
    ASSERT_TRUE(seen);
    EXPECT_EQ(
        seen->body,
        R"({"arguments":{"a":{"nested":true},"z":[1,"two",null]},"server":"files","tool":"echo"})");
    // Arguments of any type are taken whole.
    call("echo", "text");
    EXPECT_EQ(bridge_.wait_request()->body,
              R"({"arguments":"text","server":"files","tool":"echo"})");
}

// A JSON answer is returned as parsed, whatever its status (500 included). Any other answer
// becomes a string under "result": an empty 204 gives "", and text in a declared ISO-8859-1
// charset is converted to UTF-8. Bytes that are not valid UTF-8 are replaced, and the 200-deep
// brackets of the "deep" answer stay an unparsed string.
TEST_F(CallMcpToolTest, AnswersAsTheyCome) {
    struct Case {
        std::string tool;
        json result;
    };
    const Case cases[] = {
        {"word", {{"result", "done"}}},
        {"string", "just text"},
        {"broken", {{"error", "boom"}}},  // the status is not looked at
        {"empty", {{"result", ""}}},
        {"latin1", {{"result", "caf\xC3\xA9"}}},
        {"bad-utf8",
         {{"result",
           "a\xEF\xBF\xBD"
           "b"}}},
        {"deep", {{"result", std::string(200, '[') + std::string(200, ']')}}},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.tool), c.result) << c.tool;
}

// A bridge that streams without end used to be read whole: 2 GiB within
// 30 s. Its answer is cut at the cap.
TEST_F(CallMcpToolTest, AnAnswerWithoutEndStopsAtTheCap) {
    // The reader stops at its size cap, fails with the shared too-large text, and so returns
    // instead of reading for ever.
    EXPECT_EQ(err(call_tool("call_mcp_tool", {{"server", "files"}, {"tool", "endless"}})),
              "Failed to read MCP response: " + std::string(kBodyTooLargeText));
}

// The endpoint points at a port whose server has already shut down. The failure text must carry
// the underlying error after the prefix.
TEST_F(CallMcpToolTest, BridgeGone) {
    {
        HttpTestServer gone([](const RecordedRequest&, HttpConnection&) {});
        bridge().set_endpoint({gone.port(), ""});
    }
    auto text = err(call_tool("call_mcp_tool", {{"server", "s"}, {"tool", "t"}}));
    EXPECT_EQ(text.rfind("MCP bridge request failed: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("MCP bridge request failed: ").size());
}

}  // namespace
}  // namespace quorvik::test
