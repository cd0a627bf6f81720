/*
 * Unit tests for the WebSocket client's wire helpers: turning a WebSocket address into an upload
 * base, parsing ws/wss URLs, classifying incoming frames, building outgoing envelopes, reading MCP
 * server lists, building the registration payload and printing the connect result. Each check
 * calls a helper on a literal input and compares the result with an exact value, so no socket or
 * runtime is involved. Most tests run a table of cases and stream the input into the failure
 * message, so a failing row names itself.
 */
#include "ws_client/envelope.hpp"
#include "ws_client/server_tasks.hpp"
#include "ws_client/ws_client.hpp"
#include "ws_client/ws_connection.hpp"

#include <gtest/gtest.h>

namespace quorvik {
namespace {

TEST(UploadBase, FromWebSocketAddress) {
    // Only a lowercase scheme is mapped: "WSS" passes through as it is. Trailing slashes go, and
    // so does a trailing "/ws", but "ws/" keeps its "/ws" while "/ws/ws" loses both; a query keeps
    // the path intact.
    const std::pair<std::string, std::string> cases[] = {
        {"wss://api.example.com/ws", "https://api.example.com"},
        {"wss://api.example.com:8443/ws", "https://api.example.com:8443"},
        {"ws://127.0.0.1:9000/ws/", "http://127.0.0.1:9000/ws"},
        {"ws://h/ws/ws", "http://h"},
        {"ws://h/", "http://h"},
        {"ws://h/api/ws?x=1", "http://h/api/ws?x=1"},
        {"WSS://h/ws", "WSS://h"},
        {"wss://h/path//", "https://h/path"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(upload_base_from_ws_url(in), out) << in;
}

TEST(WsUrl, Parsing) {
    // ok() throws through std::get if the parse returned an error string, failing the test.
    auto ok = [](std::string_view url) { return std::get<WsUrl>(parse_ws_url(url)); };
    // The fragment is dropped, the query kept, and the port defaults to "80" without TLS.
    auto u = ok("ws://example.com/ws?a=1#frag");
    EXPECT_FALSE(u.tls);
    EXPECT_EQ(u.host, "example.com");
    EXPECT_EQ(u.port, "80");
    EXPECT_EQ(u.host_header, "example.com");
    EXPECT_EQ(u.target, "/ws?a=1");
    // The scheme matches in any case here. User info goes, the IPv6 brackets are stripped from
    // host but kept in the Host header, a non-default port is appended to that header, and an
    // empty path becomes "/".
    u = ok("WSS://user@[::1]:8443");
    EXPECT_TRUE(u.tls);
    EXPECT_EQ(u.host, "::1");
    EXPECT_EQ(u.port, "8443");
    EXPECT_EQ(u.host_header, "[::1]:8443");
    EXPECT_EQ(u.target, "/");
    EXPECT_EQ(ok("ws://h?x").target, "/?x");
    // Exact error texts: an out-of-range or non-numeric port is reported only as a failure to
    // connect to the whole URL.
    const std::pair<std::string, std::string> errors[] = {
        {"http://h/ws", "URL error: URL scheme not supported"},
        {"h/ws", "URL error: URL scheme not supported"},
        {"ws:///ws", "URL error: No host name in the URL"},
        {"ws://:9/ws", "URL error: URL contains empty host name"},
        {"ws://h:99999/", "URL error: Unable to connect to ws://h:99999/"},
        {"ws://h:x/", "URL error: Unable to connect to ws://h:x/"},
    };
    for (const auto& [url, text] : errors)
        EXPECT_EQ(std::get<std::string>(parse_ws_url(url)), text) << url;
}

TEST(Incoming, Classification) {
    struct Case {
        const char* text;
        IncomingKind kind;
        const char* type;
    };
    // The type match is case-sensitive. A non-string type, a non-object root or invalid JSON drops
    // the frame with an empty type, while an unrecognised string type drops it but still reports
    // the type.
    const Case cases[] = {
        {R"({"type":"ping"})", IncomingKind::Ping, "ping"},
        {R"({"type":"PING"})", IncomingKind::Drop, "PING"},
        {R"({"type":"connected","payload":{}})", IncomingKind::Connected, "connected"},
        {R"({"type":"error"})", IncomingKind::Error, "error"},
        {R"({"type":"chat.chunk"})", IncomingKind::Forward, "chat.chunk"},
        {R"({"type":"skill.library.response"})", IncomingKind::Forward, "skill.library.response"},
        {R"({"type":"mcp.local.sync"})", IncomingKind::McpLocalSync, "mcp.local.sync"},
        {R"({"type":"desktop.command"})", IncomingKind::DesktopCommand, "desktop.command"},
        {R"({"type":5})", IncomingKind::Drop, ""},
        {R"([{"type":"ping"}])", IncomingKind::Drop, ""},
        {R"("ping")", IncomingKind::Drop, ""},
        {R"({"type":"chat.chunk")", IncomingKind::Drop, ""},
        {R"({"type":"subscription.updated"})", IncomingKind::Drop, "subscription.updated"},
    };
    for (const auto& c : cases) {
        auto m = classify_incoming(c.text);
        EXPECT_EQ(m.kind, c.kind) << c.text;
        EXPECT_EQ(m.type, c.type) << c.text;
    }
    // A frame without a payload yields a null payload, not an empty object.
    EXPECT_TRUE(classify_incoming(R"({"type":"chat.done"})").payload.is_null());
}

// A sender that cuts its text between the two halves of a UTF-16 surrogate
// pair sends each half alone: the frame is kept, the half shows as U+FFFD,
// and everything else in it arrives unchanged.
TEST(Incoming, LoneSurrogatesKeepTheFrame) {
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        const char* frame;
        std::string delta;  // the payload's "delta" as the page gets it
    };
    // A valid pair becomes one four-byte UTF-8 character. A high half followed by a full pair
    // replaces only the first half, and a newline between two halves keeps them from pairing, so
    // each becomes U+FFFD.
    const Case cases[] = {
        {R"({"type":"chat.chunk","payload":{"delta":"a\ud83d","n":1}})", "a" + R},
        {R"({"type":"chat.chunk","payload":{"delta":"\ude00b","n":1}})", R + "b"},
        {R"({"type":"chat.chunk","payload":{"delta":"\uD83D\uDE00","n":1}})", "\xF0\x9F\x98\x80"},
        {R"({"type":"chat.chunk","payload":{"delta":"\ud83d\ud83d\ude00","n":1}})",
         R + "\xF0\x9F\x98\x80"},
        {R"({"type":"chat.chunk","payload":{"delta":"\ud83d\n\ude00","n":1}})", R + "\n" + R},
        // An escaped backslash before "ud83d" is text, not an escape.
        {R"({"type":"chat.chunk","payload":{"delta":"\\ud83d","n":1}})", "\\ud83d"},
        {R"({"type":"chat.chunk","payload":{"delta":"\\\ud83d","n":1}})", "\\" + R},
    };
    for (const auto& c : cases) {
        auto m = classify_incoming(c.frame);
        ASSERT_EQ(m.kind, IncomingKind::Forward) << c.frame;
        EXPECT_EQ(m.payload["delta"], c.delta) << c.frame;
        EXPECT_EQ(m.payload["n"], 1) << c.frame;
    }
    // A lone half in a key, and in a frame that fails for another reason too.
    EXPECT_EQ(classify_incoming(R"({"type":"chat.chunk","payload":{"\udc00":1}})").payload,
              json({{R, 1}}));
    // Replacing lone halves does not rescue a frame that is malformed anyway, here an unterminated
    // string.
    EXPECT_EQ(classify_incoming(R"({"type":"chat.chunk","payload":"\ud83d)").kind,
              IncomingKind::Drop);
}

// A field that the reader cannot hold as it is (nested past the depth limit,
// a number out of range, NaN or Infinity as Python writes them) arrives as
// null; the frame keeps its type and the fields its receiver reads.
TEST(Incoming, OddFieldsKeepTheFrame) {
    // nested(3, "1") gives "[[[1]]]".
    const auto nested = [](int depth, const std::string& inner) {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    const std::string done = R"({"type":"chat.done","payload":{"fullContent":"the end",)";
    struct Case {
        std::string frame;
        std::string payload;  // as the page gets it
    };
    // A value that overflows a double (1e999, -1e999, a 401-digit integer) becomes null. Keys come
    // out sorted, so "cost" precedes "fullContent".
    const Case cases[] = {
        {done + R"("usage":{"tokens":1e999}}})",
         R"({"fullContent":"the end","usage":{"tokens":null}})"},
        {done + R"("cost":-1e999}})", R"({"cost":null,"fullContent":"the end"})"},
        {done + R"("n":1)" + std::string(400, '9') + "}}", R"({"fullContent":"the end","n":null})"},
        // The payload is the second level: 126 levels of its member are kept.
        {done + R"("trace":)" + nested(200, "1") + "}}",
         R"({"fullContent":"the end","trace":)" + nested(126, "null") + "}"},
        {R"({"trace":)" + nested(200, "{}") + R"(,"type":"chat.done","payload":{"x":1e999}})",
         R"({"x":null})"},
        {done + R"("usage":{"cost":NaN,"in":Infinity,"out":-Infinity}}})",
         R"({"fullContent":"the end","usage":{"cost":null,"in":null,"out":null}})"},
    };
    for (const auto& c : cases) {
        auto m = classify_incoming(c.frame);
        EXPECT_EQ(m.kind, IncomingKind::Forward) << c.frame.substr(0, 100);
        EXPECT_EQ(m.type, "chat.done");
        // make_ui_event writes "payload" before "type", sorted rather than in argument order.
        EXPECT_EQ(make_ui_event(m.type, m.payload),
                  R"({"payload":)" + c.payload + R"(,"type":"chat.done"})");
    }
    // The server's answer to "connect" is read the same way: dropped, it
    // would leave the connect to its time-out.
    auto connected = classify_incoming(
        R"({"type":"connected","payload":{"sessionId":"s-1","skills":["a"],"load":NaN}})");
    // NaN in the connect answer still yields Connected, with that field null and the rest
    // unchanged.
    EXPECT_EQ(connected.kind, IncomingKind::Connected);
    EXPECT_EQ(connected.payload, json::parse(R"({"sessionId":"s-1","skills":["a"],"load":null})"));
}

TEST(Incoming, ServerErrorMessage) {
    // Only a string "message" is used; a number, a null payload or an array gives the fallback
    // text.
    EXPECT_EQ(server_error_message(json::parse(R"({"message":"x"})")), "x");
    EXPECT_EQ(server_error_message(json::parse(R"({"message":1})")), "Unknown error");
    EXPECT_EQ(server_error_message(nullptr), "Unknown error");
    EXPECT_EQ(server_error_message(json::parse(R"(["message"])")), "Unknown error");
}

TEST(Envelope, ShapeAndKeyOrder) {
    // Keys come out sorted at both levels: id, payload, timestamp, type, and enabled before
    // skillName.
    auto text = make_envelope("skill.toggle", {{"skillName", "a"}, {"enabled", true}});
    auto parsed = json::parse(text);
    EXPECT_EQ(text.substr(0, 7), "{\"id\":\"");
    EXPECT_NE(text.find(",\"payload\":{\"enabled\":true,\"skillName\":\"a\"},\"timestamp\":"),
              std::string::npos);
    // 23 is the length of the expected suffix.
    EXPECT_EQ(text.substr(text.size() - 23), ",\"type\":\"skill.toggle\"}");
    // The id is 36 characters and differs between calls.
    EXPECT_EQ(parsed["id"].get<std::string>().size(), 36u);
    auto a = json::parse(make_envelope("x", json::object())),
         b = json::parse(make_envelope("x", json::object()));
    EXPECT_NE(a["id"], b["id"]);
    auto pong = json::parse(make_pong());
    // A pong carries no payload key at all.
    EXPECT_FALSE(pong.contains("payload"));
    EXPECT_EQ(pong["type"], "pong");
}

TEST(McpSync, EntryNames) {
    // A name with two or more dashes loses everything up to and including its second dash, so
    // "a-b-" leaves "". Any non-string gives "".
    const std::pair<json, std::string> cases[] = {
        {"user-42-github", "github"},
        {"a-b-c-d", "c-d"},
        {"my-server", "my-server"},
        {"github", "github"},
        {"a-b-", ""},
        {5, ""},
        {nullptr, ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mcp_entry_name(in), out) << in;
}

TEST(McpSync, EntriesAndFileLayout) {
    // Each element becomes exactly args, command, env and name: missing fields are null, extra
    // fields such as "other" are dropped, a non-object element gives all nulls with an empty name,
    // and the name passes through mcp_entry_name.
    auto servers = json::parse(R"([{"name":"u-1-files","command":"node"},
        {"name":"x","command":["a"],"args":["--k",{"z":1,"a":2}],"env":{"KEY":"v"},"other":true}, 7])");
    auto entries = mcp_servers_to_json(servers);
    EXPECT_EQ(dump_json_pretty(entries), R"([
  {
    "args": null,
    "command": "node",
    "env": null,
    "name": "files"
  },
  {
    "args": [
      "--k",
      {
        "a": 2,
        "z": 1
      }
    ],
    "command": [
      "a"
    ],
    "env": {
      "KEY": "v"
    },
    "name": "x"
  },
  {
    "args": null,
    "command": null,
    "env": null,
    "name": ""
  }
])");
    // Empty containers print on one line as "[]" and "{}"; otherwise indentation is two spaces per
    // level with sorted keys.
    EXPECT_EQ(dump_json_pretty(json::array()), "[]");
    EXPECT_EQ(dump_json_pretty(json::parse(R"([{"args":[],"env":{}}])")),
              "[\n  {\n    \"args\": [],\n    \"env\": {}\n  }\n]");
}

TEST(Registration, GroupsByServerInOrderOfFirstAppearance) {
    // Server names are case-sensitive, so "Fs" and "fs" form two groups; tools whose server is not
    // a string, and non-objects, fall into "mcp-unknown".
    std::vector<json> tools = {
        json::parse(R"({"name":"a","server":"Fs","description":"d"})"),
        json::parse(R"({"name":"b","server":"fs"})"),
        json::parse(R"({"name":"c","server":"Fs","inputSchema":[1]})"),
        json::parse(R"({"name":1,"server":2})"),
        json::parse("\"not an object\""),
    };
    auto payload = build_register_payload(tools, "box");
    const auto& m = payload["skillManifests"];
    // Two fixed manifests, shell and filesystem, then one per server in first-appearance order:
    // Fs, fs, unknown.
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0]["name"], "shell");
    EXPECT_EQ(m[1]["name"], "filesystem");
    EXPECT_FALSE(m[0].contains("visibility"));
    EXPECT_EQ(m[2]["name"], "mcp-Fs");
    // The description counts the group's tools: two for "Fs".
    EXPECT_EQ(m[2]["description"], "MCP Server: Fs (2 tools)");
    // A tool's inputSchema is used as the "arguments" property even when it is not an object.
    EXPECT_EQ(m[2]["functions"][1]["parameters"]["properties"]["arguments"], json::parse("[1]"));
    EXPECT_EQ(m[3]["name"], "mcp-fs");
    EXPECT_EQ(m[4]["name"], "mcp-unknown");
    EXPECT_EQ(m[4]["functions"].size(), 2u);
    // A tool without a usable name or description is described as "unknown: ".
    EXPECT_EQ(m[4]["functions"][0]["description"], "unknown: ");
    EXPECT_EQ(payload["hostname"], "box");
    // Only the MCP manifests, from index 2 on, carry private visibility and the shared
    // call_mcp_tool function shape.
    for (std::size_t i = 2; i < m.size(); ++i) {
        EXPECT_EQ(m[i]["visibility"], "private");
        for (const auto& f : m[i]["functions"]) {
            EXPECT_EQ(f["timeout"], 60000);
            EXPECT_EQ(f["name"], "call_mcp_tool");
            EXPECT_EQ(f["parameters"]["required"], json::parse(R"(["server","tool","arguments"])"));
        }
    }
}

TEST(ConnectResult, FieldOrderAndDebugForm) {
    ConnectResult r{"s\"1", "desktop-x", {"a", "b"}};
    // Unlike the envelope, these keys keep declaration order rather than sorted order, and the
    // quote in the session id is escaped in both forms.
    EXPECT_EQ(dump_json(to_json(r)),
              R"({"session_id":"s\"1","device_id":"desktop-x","skills":["a","b"]})");
    EXPECT_EQ(
        debug_form(r),
        R"(ConnectResult { session_id: "s\"1", device_id: "desktop-x", skills: ["a", "b"] })");
}

}  // namespace
}  // namespace quorvik
