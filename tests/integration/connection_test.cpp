// The server connection through the real test host against a real WebSocket
// server: connect, the read loop's events, the send commands and their bytes.
#include "peers/host_process.hpp"
#include "peers/http_server.hpp"
#include "peers/processes.hpp"
#include "peers/ws_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>

#include <atomic>
#include <climits>
#include <regex>

namespace quorvik::test {
namespace {

const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

json connect_args(const std::string& url, std::uint32_t channel = 1) {
    return {{"url", url}, {"mode", "cloud"}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}};
}

// The payload part of an envelope frame, as the bytes went over the wire.
std::string raw_payload(const std::string& frame) {
    auto start = frame.find("\"payload\":") + 10;
    auto end = frame.rfind(",\"timestamp\":");
    return frame.substr(start, end - start);
}

bool is_envelope(const std::string& frame, const std::string& type) {
    std::regex shape("\\{\"id\":\"" + kUuid + "\",\"payload\":.*,\"timestamp\":[0-9]+,\"type\":\"" +
                     std::regex_replace(type, std::regex("\\."), "\\.") + "\"\\}");
    return std::regex_match(frame, shape);
}

// Connects the host to the server; returns the session (after the registration).
std::shared_ptr<WsSession> connect(HostProcess& host, FakePlatformServer& server,
                                   std::uint32_t channel = 1, json extra = json::object()) {
    json args = connect_args(server.url(), channel);
    args.update(extra);
    int id = host.send("connect_server", args);
    auto [session, hello] = server.accept_and_confirm();
    EXPECT_TRUE(session->read_type("desktop.register"));
    auto reply = host.wait_reply(id);
    EXPECT_TRUE(reply && reply->contains("ok")) << (reply ? dump_json(*reply) : "no reply");
    return session;
}

// A server that answers the client's close frame, and one that never does.
struct ClosingServer {
    std::string name;
    std::unique_ptr<FakePlatformServer> server;
};
std::vector<ClosingServer> closing_servers() {
    std::vector<ClosingServer> servers;
    servers.push_back({"answers the close", std::make_unique<FakePlatformServer>()});
    servers.push_back({"never answers the close", FakePlatformServer::never_answering_close()});
    return servers;
}

TEST(Connection, ConnectIntroducesRegistersAndAnswers) {
    FakePlatformServer server;
    HostProcess host;
    json args = connect_args(server.url());
    args["authToken"] = "tok";
    args["apiKey"] = "";
    args["model"] = nullptr;
    int id = host.send("connect_server", args);
    auto session = server.accept();
    ASSERT_TRUE(session);
    auto hello = session->read_text();
    ASSERT_TRUE(hello);
    EXPECT_TRUE(is_envelope(*hello, "connect")) << *hello;
    std::smatch m;
    std::regex expected(
        "\\{\"agentProtocol\":null,\"agentToken\":null,\"agentUrl\":null,\"apiKey\":\"\","
        "\"authToken\":\"tok\","
        "\"deviceId\":\"(desktop-" +
        kUuid + ")\",\"mode\":\"cloud\",\"model\":null,\"pelmoToken\":null,\"pelmoUrl\":null\\}");
    std::string payload = raw_payload(*hello);
    ASSERT_TRUE(std::regex_match(payload, m, expected)) << payload;
    std::string device_id = m[1];

    session->send_json(
        {{"type", "connected"}, {"payload", {{"sessionId", "s-1"}, {"skills", {"a", 7, "b"}}}}});
    auto reg = session->read_text();
    ASSERT_TRUE(reg);
    EXPECT_TRUE(is_envelope(*reg, "desktop.register")) << *reg;
    char hostname[HOST_NAME_MAX + 1] = {};
    gethostname(hostname, sizeof hostname);
    std::string reg_payload = raw_payload(*reg);
    EXPECT_EQ(reg_payload.rfind("{\"arch\":\"x86_64\",\"hostname\":" + dump_json(json(hostname)) +
                                    ",\"os\":\"linux\",\"skillManifests\":[",
                                0),
              0u)
        << reg_payload;
    const std::string builtins =
        R"J([{"description":"Execute shell commands on the user's desktop computer","functions":[{"description":"Execute a shell command and return stdout/stderr. Use this when the user asks to run commands on their computer.","name":"run_shell","parameters":{"properties":{"command":{"description":"The shell command to execute","type":"string"},"timeout":{"description":"Timeout in seconds (default: 30)","type":"integer"}},"required":["command"],"type":"object"}}],"name":"shell"},{"description":"Read, write, and list files on the user's desktop computer","functions":[{"description":"Read the contents of a file on the user's computer","name":"read_file","parameters":{"properties":{"path":{"description":"Absolute path to the file","type":"string"}},"required":["path"],"type":"object"}},{"description":"Write content to a file on the user's computer","name":"write_file","parameters":{"properties":{"content":{"description":"Content to write","type":"string"},"path":{"description":"Absolute path to the file","type":"string"}},"required":["path","content"],"type":"object"}},{"description":"List files and directories in a path on the user's computer","name":"list_directory","parameters":{"properties":{"path":{"description":"Absolute path to the directory","type":"string"}},"required":["path"],"type":"object"}},{"description":"Send a file from the user's computer as a downloadable attachment.","name":"send_file","parameters":{"properties":{"path":{"description":"Absolute path to the file on the user's computer","type":"string"}},"required":["path"],"type":"object"}}],"name":"filesystem"}]})J";
    EXPECT_EQ(reg_payload.substr(reg_payload.find(",\"skillManifests\":") + 18), builtins);

    auto reply = host.wait_reply(id);
    ASSERT_TRUE(reply);
    std::string raw = (*reply)["_raw"];
    EXPECT_EQ(raw, "{\"id\":" + std::to_string(id) +
                       ",\"ok\":{\"session_id\":\"s-1\",\"device_id\":\"" + device_id +
                       "\",\"skills\":[\"a\",\"b\"]}}");
    EXPECT_EQ(ok_of(host.call("get_connection_status")), true);

    // The log tells the story in order.
    const std::string port = std::to_string(server.port());
    std::vector<std::string> expected_lines = {
        "[Commands] connect_server called (mode: cloud)",
        "[WsClient] Disconnecting...",
        "[WsClient] Connecting to: " + server.url(),
        "[WsClient] WebSocket TCP connected",
        "[WsClient] CONNECT message sent (mode: cloud)",
        "[WsClient] Connected! sessionId=s-1, skills=[\"a\", \"b\"]",
        "[WsClient] desktop.register sent with 2 skill manifests (0 MCP)",
        "[WsClient] Server info set for file upload: http://127.0.0.1:" + port,
        "[Commands] connect_server result: Ok(ConnectResult { session_id: \"s-1\", device_id: \"" +
            device_id + "\", skills: [\"a\", \"b\"] })",
    };
    // The log has its own stream: it may trail the answer.
    ASSERT_TRUE(host.wait_for_log(expected_lines.back()))
        << "no log line: " << expected_lines.back();
    auto logs = host.log_lines();
    std::size_t at = 0;
    for (const auto& line : logs)
        if (at < expected_lines.size() && line == expected_lines[at]) ++at;
    EXPECT_EQ(at, expected_lines.size())
        << "missing or out of order: " << expected_lines[std::min(at, expected_lines.size() - 1)];
    EXPECT_TRUE(host.wait_for_log("[WsClient] Read loop started"));
    EXPECT_TRUE(host.wait_for_log("[WsClient] Server confirmed connection"));
}

// A connect that fails tells the page so by its answer alone: the end of a
// connection that never came up is no "disconnected", however the server
// ends it, and however close behind its refusal.
TEST(Connection, ServerAnswersThatRejectTheConnect) {
    const std::string refusal = R"({"type":"error","payload":{"message":"bad token"}})";
    struct Case {
        std::string name;
        std::function<void(WsSession&)> answer;
        std::string error;
        // What the server does once the connect has failed.
        std::function<void(WsSession&)> after = [](WsSession&) {};
    };
    const Case cases[] = {
        {"error with message", [&](WsSession& s) { s.send_text(refusal); }, "bad token",
         [](WsSession& s) { s.close(1000, "bye"); }},
        {"error without message",
         [](WsSession& s) {
             s.send_json({{"type", "error"}, {"payload", {{"code", 4}}}});
         },
         "Unknown error"},
        {"error with a number",
         [](WsSession& s) {
             s.send_json({{"type", "error"}, {"payload", {{"message", 5}}}});
         },
         "Unknown error"},
        {"error and a close frame in one write",
         [&](WsSession& s) {
             s.send_raw(server_text_frame(refusal) + server_close_frame(1008, "refused"));
         },
         "bad token"},
        {"error and the end of TCP in one write",
         [&](WsSession& s) { s.send_raw_and_drop(server_text_frame(refusal)); }, "bad token"},
        {"error, then TCP ends once the connect has failed",
         [&](WsSession& s) { s.send_text(refusal); }, "bad token", [](WsSession& s) { s.drop(); }},
        {"closes first", [](WsSession& s) { s.close(1000, "bye"); },
         "Connection failed: server closed connection"},
        {"drops first", [](WsSession& s) { s.drop(); },
         "Connection failed: server closed connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatformServer server;
        HostProcess host;
        int id = host.send("connect_server", connect_args(server.url()));
        auto session = server.accept();
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->read_text());
        c.answer(*session);
        auto reply = host.wait_reply(id);
        ASSERT_TRUE(reply);
        EXPECT_EQ(err_of(*reply), c.error);
        c.after(*session);
        EXPECT_EQ(ok_of(host.call("get_connection_status")), false);
        EXPECT_EQ(err_of(host.call("stop_generation")), "Not connected");
        if (c.error == "bad token") {
            EXPECT_TRUE(host.wait_for_log("[WsClient] Server error: bad token"));
            EXPECT_TRUE(host.wait_for_log("[WsClient] Server rejected: bad token"));
        }
        if (c.error.rfind("Connection failed", 0) == 0) {
            EXPECT_TRUE(host.wait_for_log("[WsClient] Connection channel dropped"));
        }
        EXPECT_TRUE(
            host.wait_for_log("[Commands] connect_server result: Err(\"" + c.error + "\")"));
        // Everything the host sent is in once it has ended.
        EXPECT_EQ(host.close_and_wait(), 0);
        EXPECT_EQ(host.pending_channel_messages(1), 0u);
    }
}

// A server that answers in one write, its close frame right behind the
// answer: the read loop sees the end at once, while the connect is still
// taking the answer in. A refusal is told by the connect's answer alone; a
// confirmed connection that ends at once is reported once.
struct AnswerWithClose {
    std::string name;
    std::string answer;
    std::string error;  // "" for a connect that succeeds
    std::string event;  // what reaches the page
};
const AnswerWithClose kAnswersWithClose[] = {
    {"refused", R"({"type":"error","payload":{"message":"bad token"}})", "bad token", ""},
    {"confirmed", R"({"type":"connected","payload":{"sessionId":"s-1"}})", "",
     R"({"payload":{"reason":"server_close"},"type":"disconnected"})"},
};

// Connects 60 times, each on a channel of its own, and checks what the page
// heard once the host has ended.
void connect_to_answers_with_close(HostProcess& host, FakePlatformServer& server,
                                   const std::string& url, const AnswerWithClose& c) {
    constexpr std::uint32_t kConnects = 60;
    std::vector<std::string> errors;
    for (std::uint32_t channel = 1; channel <= kConnects; ++channel) {
        int id = host.send("connect_server", connect_args(url, channel));
        auto session = server.accept();
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->read_type("connect"));
        session->send_raw(server_text_frame(c.answer) + server_close_frame(1000, "bye"));
        auto reply = host.wait_reply(id);
        ASSERT_TRUE(reply);
        errors.push_back(err_of(*reply));
        // The next connect would silence a report still to come.
        if (!c.event.empty()) {
            auto event = host.next_channel_raw(channel);
            ASSERT_TRUE(event) << "connect " << channel << ": no event";
            EXPECT_EQ(*event, c.event);
        }
    }
    EXPECT_EQ(errors, std::vector<std::string>(kConnects, c.error));
    // Everything the host sent is in once it has ended.
    EXPECT_EQ(host.close_and_wait(), 0);
    std::size_t extra = 0;
    for (std::uint32_t channel = 1; channel <= kConnects; ++channel)
        extra += host.pending_channel_messages(channel);
    EXPECT_EQ(extra, 0u) << "events beyond what the page should hear";
}

TEST(Connection, AnAnswerWithTheCloseInOneWriteIsToldOnce) {
    for (const auto& c : kAnswersWithClose) {
        SCOPED_TRACE(c.name);
        FakePlatformServer server;
        HostProcess host;
        connect_to_answers_with_close(host, server, server.url(), c);
    }
}

// The answer comes at the time-out, whether or not the server answers the
// close frame that follows it: that handshake goes on behind the answer.
TEST(Connection, SilentServerTimesOutAfterFifteenSeconds) {
    auto cases = closing_servers();
    // Side by side: each waits out its 15 s.
    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        hosts.push_back(std::make_unique<HostProcess>());
    // The clock starts once each host answers: a sanitized host on a loaded
    // machine can take seconds to come up, and that is no part of the time-out.
    for (auto& host : hosts) ASSERT_EQ(ok_of(host->call("get_connection_status")), false);
    std::vector<int> ids;
    std::vector<std::chrono::steady_clock::time_point> sent;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        sent.push_back(std::chrono::steady_clock::now());
        ids.push_back(hosts[i]->send("connect_server", connect_args(cases[i].server->url())));
    }
    std::vector<std::shared_ptr<WsSession>> sessions;
    for (auto& c : cases) sessions.push_back(c.server->accept());
    std::vector<std::optional<json>> replies;
    std::vector<std::chrono::steady_clock::duration> took;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        replies.push_back(hosts[i]->wait_reply(ids[i], 30s));
        took.push_back(std::chrono::steady_clock::now() - sent[i]);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto& host = *hosts[i];
        ASSERT_TRUE(sessions[i]);
        ASSERT_TRUE(replies[i]);
        EXPECT_EQ(err_of(*replies[i]),
                  "Connection timeout: server did not respond within 15 seconds");
        // A protocol time-out, bounded loosely for a loaded machine: the close's
        // own 5 s no longer come on top of it.
        EXPECT_GE(took[i], 15s);
        EXPECT_LT(took[i], 19s);
        EXPECT_TRUE(host.wait_for_log("[WsClient] Connection timeout (15s)"));
        // The timed-out connection was closed: a close frame, and TCP ended
        // (by the handshake, or by this side after the close's bound).
        EXPECT_TRUE(sessions[i]->wait_closed(30s));
        EXPECT_EQ(sessions[i]->client_close_code(), 0);
        EXPECT_EQ(ok_of(host.call("get_connection_status")), false);
        EXPECT_EQ(host.pending_channel_messages(1), 0u);
    }
}

// The status is read at once, even while a connect holds the client waiting
// for the server's answer (up to 15 s).
TEST(Connection, TheStatusAnswersWhileAConnectWaitsForTheServer) {
    FakePlatformServer server;
    HostProcess host;
    int connect_id = host.send("connect_server", connect_args(server.url()));
    auto session = server.accept();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->read_type("connect")) << "the connect never reached the server";
    EXPECT_EQ(ok_of(host.call("get_connection_status")), false);
    EXPECT_FALSE(host.wait_reply(connect_id, 0ms)) << "the status waited until the connect ended";
    session->send_json({{"type", "connected"}, {"payload", {{"sessionId", "s-1"}}}});
    ASSERT_TRUE(session->read_type("desktop.register"));
    auto reply = host.wait_reply(connect_id);
    ASSERT_TRUE(reply && reply->contains("ok")) << (reply ? dump_json(*reply) : "no reply");
    EXPECT_EQ(ok_of(host.call("get_connection_status")), true);
}

TEST(Connection, HandshakeFailures) {
    std::uint16_t dead_port;
    {
        FakePlatformServer s;
        dead_port = s.port();
    }
    auto refusing = FakePlatformServer::refusing(404);
    struct Case {
        std::string url;
        std::string error_prefix;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1/ws", "URL error: URL scheme not supported"},
        {"not a url", "URL error: URL scheme not supported"},
        {"ws://", "URL error: No host name in the URL"},
        {"ws://:80/ws", "URL error: URL contains empty host name"},
        {"ws://127.0.0.1:" + std::to_string(dead_port) + "/ws", "IO error: Connection refused"},
        {"ws://no-such-host.invalid/ws", "IO error: "},
        {refusing->url(), "HTTP error: 404 Not Found"},
    };
    HostProcess host;
    for (const auto& c : cases) {
        auto reply = host.call("connect_server", connect_args(c.url));
        EXPECT_EQ(err_of(reply).rfind(c.error_prefix, 0), 0u) << c.url << " -> " << err_of(reply);
    }
    EXPECT_EQ(ok_of(host.call("get_connection_status")), false);
}

// A server that accepts and never completes the opening handshake (the HTTP
// upgrade, or TLS) used to hold the client lock forever.
TEST(Connection, AServerThatNeverCompletesTheHandshakeFailsTheConnectAfterItsBound) {
    std::atomic<bool> done{false};
    // Takes the upgrade request (plain) or the TLS client hello and says nothing.
    HttpTestServer silent([&](const RecordedRequest&, HttpConnection&) {
        while (!done) std::this_thread::sleep_for(20ms);
    });
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor mute(
        ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});  // accepts in the kernel only
    const std::string urls[] = {
        silent.base_url().replace(0, 4, "ws") + "/ws",
        "wss://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/ws"};
    std::vector<std::unique_ptr<HostProcess>> hosts;
    std::vector<int> ids;
    for (const auto& url : urls) {
        hosts.push_back(std::make_unique<HostProcess>());
        ids.push_back(hosts.back()->send("connect_server", connect_args(url)));
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(urls[i]);
        auto reply = hosts[i]->wait_reply(ids[i], 90s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(err_of(*reply),
                  "IO error: Connection timed out: the server did not complete the handshake "
                  "within 30 seconds");
        EXPECT_EQ(ok_of(hosts[i]->call("get_connection_status")), false);
    }
    done = true;
    // The client is usable again.
    FakePlatformServer server;
    auto session = connect(*hosts[0], server);
    EXPECT_TRUE(ok_of(hosts[0]->call("stop_generation")).is_null());
}

TEST(Connection, ReconnectClosesTheOldConnectionSilently) {
    FakePlatformServer server;
    HostProcess host;
    json hello1, hello2;
    int id = host.send("connect_server", connect_args(server.url(), 1));
    auto [first, h1] = server.accept_and_confirm();
    hello1 = h1;
    ASSERT_TRUE(host.wait_reply(id));
    id = host.send("connect_server", connect_args(server.url(), 2));
    // The old connection gets a close frame without a status code.
    EXPECT_TRUE(first->wait_closed());
    EXPECT_EQ(first->client_close_code(), 0);
    auto [second, h2] = server.accept_and_confirm({{"sessionId", "s-2"}});
    hello2 = h2;
    auto reply = host.wait_reply(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(ok_of(*reply)["session_id"], "s-2");
    EXPECT_NE(hello1["payload"]["deviceId"], hello2["payload"]["deviceId"]);
    // Events of the new connection arrive; the old channel heard nothing.
    second->send_json({{"type", "chat.done"}, {"payload", {{"fullContent", "x"}}}});
    ASSERT_TRUE(host.next_channel_message(2));
    EXPECT_EQ(host.pending_channel_messages(1), 0u);
}

TEST(Connection, PingIsAnsweredWithAPongWithoutPayload) {
    FakePlatformServer server;
    HostProcess host;
    auto session = connect(host, server);
    session->send_json({{"type", "ping"}});
    auto pong = session->read_text();
    ASSERT_TRUE(pong);
    EXPECT_TRUE(std::regex_match(
        *pong, std::regex("\\{\"id\":\"" + kUuid + "\",\"timestamp\":[0-9]+,\"type\":\"pong\"\\}")))
        << *pong;
}

// Bytes waiting in the receive queues of the sockets bound to `port` on this
// machine (from /proc/net/tcp): what a peer sent that nobody read yet.
std::uint64_t unread_bytes_at(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    std::uint64_t total = 0;
    while (std::getline(in, line)) {
        unsigned local_port = 0, tx = 0, rx = 0;
        char local[64];
        if (std::sscanf(line.c_str(), "%*d: %63[0-9A-Fa-f]:%x %*s %*x %x:%x", local, &local_port,
                        &tx, &rx) == 4 &&
            local_port == port)
            total += rx;
    }
    return total;
}

// A page send stuck on a full socket does not stop the reading: the pong goes
// after it, and the events behind the ping reach the page meanwhile.
TEST(Connection, APingDuringAStuckSendNeitherWaitsNorStopsTheReading) {
    FakePlatformServer server;
    HostProcess host;
    auto session = connect(host, server);
    session->pause_reading();
    // Far more than the socket buffers hold, while the server reads nothing.
    std::string big(32 * 1024 * 1024, 'x');
    int send_id = host.send(
        "send_message", {{"conversationId", "c"}, {"content", big}, {"history", json::array()}});
    // Bounded generously: a loaded machine takes a while to carry 32 MiB there.
    ASSERT_TRUE(eventually([&] { return unread_bytes_at(server.port()) > 16 * 1024; }, 120s))
        << "the send never reached the socket";
    session->send_json({{"type", "ping"}});
    session->send_json({{"type", "chat.chunk"}, {"payload", {{"delta", "behind the ping"}}}});
    auto event = host.next_channel_message(1);
    ASSERT_TRUE(event) << "the read loop stopped while the send was stuck";
    EXPECT_EQ((*event)["payload"]["delta"], "behind the ping");
    // Now the server reads: the stuck frame whole, then the pong.
    session->resume_reading();
    auto sent = session->read_type("chat.send", 60s);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["payload"]["content"].get_ref<const std::string&>().size(), big.size());
    EXPECT_TRUE(session->read_type("pong"));
    EXPECT_TRUE(ok_of(*host.wait_reply(send_id, 60s)).is_null());
}

// Waits until the host's send has filled the socket towards a server that
// reads nothing.
void wait_until_stuck(FakePlatformServer& server) {
    // Bounded as above: a loaded machine takes a while to carry 32 MiB there.
    ASSERT_TRUE(eventually([&] { return unread_bytes_at(server.port()) > 16 * 1024; }, 120s))
        << "the send never reached the socket";
}

json big_message(std::size_t size = 32 * 1024 * 1024) {
    return {
        {"conversationId", "c"}, {"content", std::string(size, 'x')}, {"history", json::array()}};
}

// A send stuck on a server that reads nothing used to hold the client lock
// without end: a disconnect or a new connect end it and go on.
TEST(Connection, ADisconnectOrConnectEndsASendTheServerDoesNotTake) {
    for (const std::string next : {"disconnect_server", "connect_server"}) {
        SCOPED_TRACE(next);
        FakePlatformServer server;
        HostProcess host;
        auto session = connect(host, server);
        session->pause_reading();
        int stuck = host.send("send_message", big_message());
        wait_until_stuck(server);
        int behind = host.send("stop_generation");
        if (next == "disconnect_server") {
            EXPECT_TRUE(ok_of(host.call("disconnect_server")).is_null());
            EXPECT_EQ(ok_of(host.call("get_connection_status")), false);
        } else {
            int id = host.send("connect_server", connect_args(server.url(), 2));
            auto [fresh, hello] = server.accept_and_confirm({{"sessionId", "s-2"}});
            auto reply = host.wait_reply(id);
            ASSERT_TRUE(reply);
            EXPECT_EQ(ok_of(*reply)["session_id"], "s-2");
            EXPECT_TRUE(ok_of(host.call("stop_generation")).is_null());
            EXPECT_TRUE(fresh->read_type("chat.stop"));
        }
        auto reply = host.wait_reply(stuck);
        ASSERT_TRUE(reply);
        EXPECT_EQ(err_of(*reply), "Trying to work with closed connection");
        reply = host.wait_reply(behind);
        ASSERT_TRUE(reply);
        EXPECT_EQ(err_of(*reply), "Trying to work with closed connection");
        // A connection the client ended itself is not reported to the page.
        EXPECT_EQ(host.pending_channel_messages(1), 0u);
        // The server sees the end once it reads again (what was sent, then the end).
        session->resume_reading();
        EXPECT_TRUE(session->wait_closed(60s));
    }
}

// A send the server takes nothing of fails once the bound has passed, and the
// connection ends with the same text.
TEST(Connection, ASendThatCannotCompleteFailsAfterItsBound) {
    FakePlatformServer server;
    HostProcess host;
    auto session = connect(host, server);
    session->pause_reading();
    int stuck = host.send("send_message", big_message());
    wait_until_stuck(server);
    auto reply = host.wait_reply(stuck, 90s);
    ASSERT_TRUE(reply);
    const std::string text = "IO error: Send timed out: the server took no data for 30 seconds";
    EXPECT_EQ(err_of(*reply), text);
    auto event = host.next_channel_raw(1);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, R"({"payload":{"reason":"error: )" + text + R"("},"type":"disconnected"})");
    EXPECT_EQ(err_of(host.call("stop_generation")), "Trying to work with closed connection");
    EXPECT_TRUE(ok_of(host.call("disconnect_server")).is_null());
}

// A server that broke the protocol and then kept TCP open used to freeze the
// client: its close frame sent, it waited forever for the server's end of TCP,
// the page never heard "disconnected", and every command on the client hung.
TEST(Connection, AServerThatBreaksTheProtocolAndStaysOpenIsLeftAfterTheCloseBound) {
    struct Case {
        std::string name;
        std::string frame;
        std::string reason_prefix;
    };
    const Case cases[] = {
        {"invalid UTF-8 text", std::string("\x81\x02\xff\xfe", 4), "error: UTF-8 encoding error"},
        {"a ping longer than a control frame may be",
         std::string("\x89\x7e\x00\xc8", 4) + std::string(200, 'p'),
         "error: WebSocket protocol error: "},
        {"an impossible length", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10),
         "error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatformServer server;
        HostProcess host;
        auto session = connect(host, server);
        // The server stops reading: it will neither answer the client's close
        // frame nor end TCP.
        session->pause_reading();
        // A read under way when the pause came takes this message, and stops
        // there; a busy machine may have stopped the reading before it, and
        // the message stays unread. Either way nothing after it is read.
        EXPECT_TRUE(ok_of(host.call("stop_generation")).is_null());
        session->send_raw(c.frame);
        // A command right behind the broken frame is answered, one way or the other.
        auto first = host.call("stop_generation");
        EXPECT_FALSE(first.contains("timeout")) << dump_json(first);
        auto event = host.next_channel_message(1);
        ASSERT_TRUE(event) << "no disconnected event";
        EXPECT_EQ((*event)["type"], "disconnected");
        std::string reason = (*event)["payload"]["reason"];
        EXPECT_EQ(reason.rfind(c.reason_prefix, 0), 0u) << reason;
        EXPECT_TRUE(host.wait_for_log("[WsClient] Read error: "));
        // The client is usable again.
        EXPECT_EQ(ok_of(host.call("get_connection_status")), true);
        EXPECT_EQ(err_of(host.call("stop_generation")), "Trying to work with closed connection");
        EXPECT_TRUE(ok_of(host.call("disconnect_server")).is_null());
        EXPECT_EQ(ok_of(host.call("get_connection_status")), false);
    }
}

// Commands on the client take it in the order the page sent them: a send
// right behind its connect goes out on that connection.
TEST(Connection, ASendRightBehindItsConnectGoesOutOnThatConnection) {
    FakePlatformServer server;
    HostProcess host;
    int connect_id = host.send("connect_server", connect_args(server.url()));
    int send_id = host.send("stop_generation");
    auto [session, hello] = server.accept_and_confirm();
    auto connected = host.wait_reply(connect_id);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(connected->contains("ok"));
    auto sent = host.wait_reply(send_id);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(ok_of(*sent).is_null()) << dump_json(*sent);
    EXPECT_TRUE(session->read_type("chat.stop"));
}

TEST(Connection, EventsReachThePageAsTheyCame) {
    FakePlatformServer server;
    HostProcess host;
    auto session = connect(host, server);
    const char* forwarded[] = {"chat.chunk",
                               "chat.done",
                               "skill.start",
                               "skill.result",
                               "push.message",
                               "vault.locked",
                               "vault.unlocked",
                               "vault.password.request",
                               "skill.list.response",
                               "skill.config.response",
                               "skill.library.response"};
    for (const char* type : forwarded) {
        session->send_text(
            std::string("{\"type\":\"") + type +
            "\",\"payload\":{\"z\":\"你好\",\"a\":{\"y\":2,\"b\":[3,{\"d\":1,\"c\":0}]}}}");
        auto event = host.next_channel_raw(1);
        ASSERT_TRUE(event) << type;
        EXPECT_EQ(*event, std::string("{\"payload\":{\"a\":{\"b\":[3,{\"c\":0,\"d\":1}],\"y\":2},"
                                      "\"z\":\"你好\"},\"type\":\"") +
                              type + "\"}");
    }
    // A value nested past the limit arrives as null in its place, the rest whole.
    std::string deep = std::string(200, '[') + std::string(200, ']');
    session->send_text("{\"type\":\"chat.chunk\",\"payload\":{\"delta\":\"kept\",\"deep\":" + deep +
                       "}}");
    auto kept = host.next_channel_raw(1);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "{\"payload\":{\"deep\":" + std::string(126, '[') + "null" +
                         std::string(126, ']') + ",\"delta\":\"kept\"},\"type\":\"chat.chunk\"}");
    // Dropped without a trace: then the marker is the very next event.
    session->send_text("not json");
    session->send_text("{\"type\":\"PING\"}");
    session->send_text("{\"type\":5}");
    session->send_text("[1,2]");
    session->send_text("{\"type\":\"subscription.updated\",\"payload\":{}}");
    session->send_text("{\"type\":\"chat.chunk\",\"payload\":" + deep + "]}");
    session->send_binary("{\"type\":\"chat.chunk\"}");
    session->send_json({{"type", "connected"}, {"payload", {{"sessionId", "late"}}}});
    session->send_json({{"type", "chat.chunk"}});
    auto marker = host.next_channel_raw(1);
    ASSERT_TRUE(marker);
    EXPECT_EQ(*marker, "{\"payload\":null,\"type\":\"chat.chunk\"}");
    // An error no connect waits for reaches the page whole.
    session->send_json(
        {{"type", "error"}, {"payload", {{"message", "locked"}, {"code", "VAULT_LOCKED_OUT"}}}});
    auto error = host.next_channel_raw(1);
    ASSERT_TRUE(error);
    EXPECT_EQ(
        *error,
        "{\"payload\":{\"code\":\"VAULT_LOCKED_OUT\",\"message\":\"locked\"},\"type\":\"error\"}");
    EXPECT_TRUE(host.wait_for_log("[WsClient] Server error: locked"));
    session->send_json({{"type", "error"}});
    error = host.next_channel_raw(1);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "{\"payload\":null,\"type\":\"error\"}");
    EXPECT_TRUE(host.wait_for_log("[WsClient] Server error: Unknown error"));
    EXPECT_EQ(host.pending_channel_messages(1), 0u);
}

// An emoji cut between two chunks: each half alone is not valid UTF-16, yet
// neither frame, nor the rest of its text, is lost.
TEST(Connection, AChunkWithHalfASurrogatePairStillReachesThePage) {
    FakePlatformServer server;
    HostProcess host;
    auto session = connect(host, server);
    session->send_text(R"({"type":"chat.chunk","payload":{"delta":"see \ud83d"}})");
    session->send_text(R"({"type":"chat.chunk","payload":{"delta":"\ude00 you"}})");
    for (const char* expected :
         {"{\"payload\":{\"delta\":\"see \xEF\xBF\xBD\"},\"type\":\"chat.chunk\"}",
          "{\"payload\":{\"delta\":\"\xEF\xBF\xBD you\"},\"type\":\"chat.chunk\"}"}) {
        auto event = host.next_channel_raw(1);
        ASSERT_TRUE(event) << "no chat.chunk event reached the page";
        EXPECT_EQ(*event, expected);
    }
}

TEST(Connection, HowTheConnectionEndsIsReportedOnce) {
    struct Case {
        std::string name;
        std::function<void(WsSession&)> end;
        std::string reason;
        std::string log;
    };
    const Case cases[] = {
        {"close frame", [](WsSession& s) { s.close(4000, "going away"); }, "server_close",
         "[WsClient] Close frame: Some(CloseFrame { code: 4000, reason: \"going away\" })"},
        {"tcp end", [](WsSession& s) { s.drop(); }, "stream_ended", "[WsClient] Stream ended"},
        {"too big", [](WsSession& s) { s.send_text(std::string(64 * 1024 * 1024 + 1, 'x')); },
         "error: Space limit exceeded: Message too big", "[WsClient] Read error: "},
        {"bad utf-8",
         [](WsSession& s) { s.send_text("{\"type\":\"chat.chunk\",\"x\":\"\xff\xfe\"}"); },
         "error: UTF-8 encoding error", "[WsClient] Read error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatformServer server;
        HostProcess host;
        auto session = connect(host, server);
        c.end(*session);
        // 64 MiB take a while to reach the host on a loaded machine.
        auto event = host.next_channel_raw(1, 60s);
        ASSERT_TRUE(event) << "no disconnected event";
        EXPECT_EQ(*event, "{\"payload\":{\"reason\":" + dump_json(json(c.reason)) +
                              "},\"type\":\"disconnected\"}");
        EXPECT_TRUE(host.wait_for_log(c.log));
        // The client keeps counting itself connected; a send gets the socket's text.
        EXPECT_EQ(ok_of(host.call("get_connection_status")), true);
        EXPECT_EQ(err_of(host.call("stop_generation")), "Trying to work with closed connection");
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(host.pending_channel_messages(1), 0u);
        // A disconnect afterwards brings it back to idle.
        EXPECT_TRUE(ok_of(host.call("disconnect_server")).is_null());
        EXPECT_EQ(err_of(host.call("stop_generation")), "Not connected");
    }
}

// A server's close frame reaches the page at once, though the server then
// neither answers nor ends TCP; this side ends TCP after the close's bound.
TEST(Connection, AServerCloseIsReportedAtOnceWhileItsSocketStaysOpen) {
    auto server = FakePlatformServer::never_answering_close();
    HostProcess host;
    auto session = connect(host, *server);
    session->close(1000, "bye");
    auto event = host.next_channel_raw(1, 3s);
    ASSERT_TRUE(event) << "the close was reported only after the server's end of TCP";
    EXPECT_EQ(*event, R"({"payload":{"reason":"server_close"},"type":"disconnected"})");
    EXPECT_TRUE(host.wait_for_log(
        "[WsClient] Close frame: Some(CloseFrame { code: 1000, reason: \"bye\" })"));
    auto disconnect = host.call("disconnect_server", json::object(), 3s);
    EXPECT_FALSE(disconnect.contains("timeout")) << "the disconnect waited for the server";
    // The close was answered with its code, and the socket is not kept.
    EXPECT_TRUE(session->wait_closed(30s));
    EXPECT_EQ(session->client_close_code(), 1000);
    EXPECT_EQ(host.pending_channel_messages(1), 0u);
}

// A disconnect answers at once, and so does the command behind it, whether
// the server answers the close frame or not. One that answers gets the whole
// closing handshake; one that does not has the socket closed after the bound;
// the page hears of neither.
TEST(Connection, ADisconnectAnswersAtOnceWhetherOrNotTheServerAnswersItsClose) {
    auto cases = closing_servers();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostProcess host;
        auto session = connect(host, *c.server);
        int disconnect = host.send("disconnect_server");
        int status = host.send("get_connection_status");
        int behind = host.send("stop_generation");  // waits for the client's turn
        auto reply = host.wait_reply(disconnect, 3s);
        ASSERT_TRUE(reply) << "the disconnect waited for the server";
        EXPECT_TRUE(ok_of(*reply).is_null());
        EXPECT_TRUE(host.wait_reply(status, 3s));
        reply = host.wait_reply(behind, 3s);
        ASSERT_TRUE(reply) << "the command behind the disconnect waited for the server";
        EXPECT_EQ(err_of(*reply), "Not connected");
        EXPECT_EQ(ok_of(host.call("get_connection_status")), false);
        // A close frame without a status; an answering server sees it through
        // (a reset would leave no close code), the other has TCP ended by us.
        EXPECT_TRUE(session->wait_closed(30s));
        EXPECT_EQ(session->client_close_code(), 0);
        EXPECT_EQ(host.pending_channel_messages(1), 0u);
    }
}

// A server that sends pings and reads nothing fills the socket with pongs; a
// disconnect or a new connect still answers at once, its close frame not
// waiting behind pongs that cannot go, and the socket is closed at the bound.
TEST(Connection, ADisconnectAnswersAtOnceThoughPongsFillTheSocket) {
    std::string flood;
    const std::string ping = "\x81\x0f{\"type\":\"ping\"}";
    for (int i = 0; i < 100'000; ++i) flood += ping;
    for (const std::string next : {"disconnect_server", "connect_server"}) {
        SCOPED_TRACE(next);
        FakePlatformServer server;
        HostProcess host;
        auto session = connect(host, server);
        session->pause_reading();
        session->send_raw(flood);
        // Far more pongs than the socket buffers hold: they back up.
        ASSERT_TRUE(eventually([&] { return unread_bytes_at(server.port()) > 16 * 1024; }, 120s))
            << "the pongs never reached the socket";
        if (next == "disconnect_server") {
            auto reply = host.call("disconnect_server", json::object(), 3s);
            ASSERT_FALSE(reply.contains("timeout")) << "the close waited behind the pongs";
            EXPECT_TRUE(ok_of(reply).is_null());
            EXPECT_EQ(err_of(host.call("stop_generation")), "Not connected");
        } else {
            int id = host.send("connect_server", connect_args(server.url(), 2));
            auto [fresh, hello] = server.accept_and_confirm({{"sessionId", "s-2"}});
            ASSERT_TRUE(fresh) << "the new connect waited behind the pongs";
            auto reply = host.wait_reply(id, 3s);
            ASSERT_TRUE(reply);
            EXPECT_EQ(ok_of(*reply)["session_id"], "s-2");
        }
        EXPECT_EQ(host.pending_channel_messages(1), 0u);
        // The server sees the end once it reads again.
        session->resume_reading();
        EXPECT_TRUE(session->wait_closed(60s));
    }
}

TEST(Connection, DisconnectServerClosesWithoutAnEvent) {
    FakePlatformServer server;
    HostProcess host;
    auto session = connect(host, server);
    EXPECT_TRUE(ok_of(host.call("disconnect_server")).is_null());
    EXPECT_TRUE(session->wait_closed());
    EXPECT_EQ(session->client_close_code(), 0);
    EXPECT_TRUE(host.wait_for_log("[Commands] disconnect_server: was_connected=true"));
    EXPECT_EQ(ok_of(host.call("get_connection_status")), false);
    EXPECT_EQ(
        err_of(host.call("send_message",
                         {{"conversationId", "c"}, {"content", "x"}, {"history", json::array()}})),
        "Not connected");
    EXPECT_TRUE(ok_of(host.call("disconnect_server")).is_null());
    EXPECT_TRUE(host.wait_for_log("[Commands] disconnect_server: was_connected=false"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(host.pending_channel_messages(1), 0u);
}

TEST(Connection, SendCommandsWriteTheirPayloads) {
    FakePlatformServer server;
    HostProcess host;
    auto session = connect(host, server);
    struct Case {
        std::string cmd;
        json args;
        std::string type;
        std::string payload;
    };
    const Case cases[] = {
        {"send_message",
         {{"conversationId", "c1"},
          {"content", "你好 \"q\"\n"},
          {"history",
           json::parse(
               R"([{"role":"user","content":"hi","id":"m1","timestamp":5},["assistant","ok"]])")},
          {"model", ""},
          {"compareMode", true},
          {"attachments", json::parse(R"([{"url":"u","id":"1"}])")}},
         "chat.send",
         R"({"attachments":[{"id":"1","url":"u"}],"compareMode":true,"content":"你好 \"q\"\n","conversationId":"c1","history":[{"content":"hi","role":"user"},{"content":"ok","role":"assistant"}],"model":""})"},
        {"send_message",
         {{"conversationId", ""},
          {"content", "x"},
          {"history", json::array()},
          {"model", nullptr},
          {"compareMode", false},
          {"attachments", json::array()}},
         "chat.send",
         R"({"attachments":[],"content":"x","conversationId":"","history":[]})"},
        {"stop_generation", json::object(), "chat.stop", "{}"},
        {"send_vault_password",
         {{"password", "p"}, {"isSetup", false}},
         "vault.password",
         R"({"isSetup":false,"password":"p"})"},
        {"send_vault_password",
         {{"password", ""}, {"confirmPassword", ""}, {"isSetup", true}},
         "vault.password",
         R"({"confirmPassword":"","isSetup":true,"password":""})"},
        {"request_skill_list", json::object(), "skill.list.request", "{}"},
        {"request_skill_library", json::object(), "skill.library.request", "{}"},
        {"request_skill_config", {{"skillName", "s"}}, "skill.config.get", R"({"skillName":"s"})"},
        {"set_skill_config",
         {{"skillName", "s"}, {"config", json::parse(R"({"b":[1,{"d":1,"c":2}],"a":null})")}},
         "skill.config.set",
         R"({"config":{"a":null,"b":[1,{"c":2,"d":1}]},"skillName":"s"})"},
        {"set_skill_config",
         {{"skillName", ""}, {"config", nullptr}},
         "skill.config.set",
         R"({"config":null,"skillName":""})"},
        {"toggle_skill",
         {{"name", "n"}, {"enabled", false}},
         "skill.toggle",
         R"({"enabled":false,"skillName":"n"})"},
        {"install_skill",
         {{"name", "n"}, {"agentType", nullptr}},
         "skill.install",
         R"({"skillName":"n"})"},
        {"install_skill",
         {{"name", "n"}, {"agentType", ""}},
         "skill.install",
         R"({"agentType":"","skillName":"n"})"},
        {"uninstall_skill",
         {{"name", "n"}, {"agentType", "builtin"}},
         "skill.uninstall",
         R"({"agentType":"builtin","skillName":"n"})"},
    };
    for (const auto& c : cases) {
        auto reply = host.call(c.cmd, c.args);
        EXPECT_TRUE(ok_of(reply).is_null()) << c.cmd;
        auto frame = session->read_text();
        ASSERT_TRUE(frame) << c.cmd;
        EXPECT_TRUE(is_envelope(*frame, c.type)) << *frame;
        EXPECT_EQ(raw_payload(*frame), c.payload) << c.cmd;
    }
}

TEST(Connection, SendCommandsBeforeAnyConnect) {
    HostProcess host;
    const std::pair<std::string, json> calls[] = {
        {"send_message", {{"conversationId", "c"}, {"content", "x"}, {"history", json::array()}}},
        {"stop_generation", json::object()},
        {"send_vault_password", {{"password", "p"}, {"isSetup", true}}},
        {"request_skill_list", json::object()},
        {"request_skill_library", json::object()},
        {"request_skill_config", {{"skillName", "s"}}},
        {"set_skill_config", {{"skillName", "s"}, {"config", 1}}},
        {"toggle_skill", {{"name", "n"}, {"enabled", true}}},
        {"install_skill", {{"name", "n"}}},
        {"uninstall_skill", {{"name", "n"}}},
    };
    for (const auto& [cmd, args] : calls)
        EXPECT_EQ(err_of(host.call(cmd, args)), "Not connected") << cmd;
    EXPECT_EQ(ok_of(host.call("get_connection_status")), false);
    EXPECT_TRUE(ok_of(host.call("disconnect_server")).is_null());
    EXPECT_TRUE(host.wait_for_log("[Commands] disconnect_server: was_connected=false"));
}

// The local MCP bridge's tools become groups of the registration.
TEST(Connection, RegistrationCarriesTheBridgeTools) {
    struct Case {
        std::string name;
        std::function<void(HttpConnection&)> answer;
        std::size_t manifests;
    };
    const std::string tools = R"({"tools":[
        {"name":"read","description":"Read a file","inputSchema":{"type":"object","properties":{"p":{"type":"string"}}},"server":"fs"},
        {"name":"write","server":"fs"},
        {"name":"get","description":"Fetch","server":"web","extra":1},
        {"description":"no server or name"}]})";
    // Set once the registration has gone out: the slow bridge answers only then.
    std::atomic<bool> registered{false};
    const Case cases[] = {
        {"answers", [&](HttpConnection& c) { c.respond(200, tools); }, 5},
        {"not json", [](HttpConnection& c) { c.respond(200, "nope"); }, 2},
        {"no tools array", [](HttpConnection& c) { c.respond(200, R"({"tools":"none"})"); }, 2},
        {"slow",
         [&](HttpConnection& c) {
             eventually([&] { return registered.load(); }, 60s);
             c.respond(200, tools);
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registered = false;
        HttpTestServer bridge(
            [&](const RecordedRequest&, HttpConnection& conn) { c.answer(conn); });
        FakePlatformServer server;
        HostProcess host({"--mcp-bridge-port", std::to_string(bridge.port())});
        int id = host.send("connect_server", connect_args(server.url()));
        auto [session, hello] = server.accept_and_confirm();
        auto reg = session->read_text(30s);
        registered = true;
        ASSERT_TRUE(reg) << [&] {
            std::string all;
            for (auto& l : host.log_lines()) all += l + "\n";
            return all;
        }();
        auto payload = json::parse(raw_payload(*reg));
        ASSERT_EQ(payload["skillManifests"].size(), c.manifests);
        ASSERT_TRUE(host.wait_reply(id));
        auto req = bridge.wait_request();
        ASSERT_TRUE(req);
        EXPECT_EQ(req->method, "GET");
        EXPECT_EQ(req->target, "/tools");
        EXPECT_TRUE(host.wait_for_log("[WsClient] desktop.register sent with " +
                                      std::to_string(c.manifests) + " skill manifests (" +
                                      std::to_string(c.manifests - 2) + " MCP)"));
        if (c.manifests != 5) continue;
        // Groups in order of first appearance; functions keep the tools' order.
        const std::string fs_group =
            raw_payload(*reg).substr(raw_payload(*reg).find("{\"description\":\"MCP Server: fs"));
        EXPECT_EQ(
            fs_group.substr(0, fs_group.find("{\"description\":\"MCP Server: web")),
            R"J({"description":"MCP Server: fs (2 tools)","functions":[{"description":"read: Read a file","name":"call_mcp_tool","parameters":{"properties":{"arguments":{"properties":{"p":{"type":"string"}},"type":"object"},"server":{"const":"fs","type":"string"},"tool":{"const":"read","type":"string"}},"required":["server","tool","arguments"],"type":"object"},"timeout":60000},{"description":"write: ","name":"call_mcp_tool","parameters":{"properties":{"arguments":null,"server":{"const":"fs","type":"string"},"tool":{"const":"write","type":"string"}},"required":["server","tool","arguments"],"type":"object"},"timeout":60000}],"name":"mcp-fs","visibility":"private"},)J");
        EXPECT_EQ(payload["skillManifests"][3]["name"], "mcp-web");
        EXPECT_EQ(payload["skillManifests"][3]["description"], "MCP Server: web (1 tools)");
        EXPECT_EQ(payload["skillManifests"][4]["name"], "mcp-unknown");
        EXPECT_EQ(payload["skillManifests"][4]["functions"][0]["description"],
                  "unknown: no server or name");
    }
}

TEST(Connection, WithoutABridgeNoRequestIsMade) {
    HttpTestServer bridge([](const RecordedRequest&, HttpConnection& c) { c.respond(200, "{}"); });
    FakePlatformServer server;
    HostProcess host;  // bridge port 0
    auto session = connect(host, server);
    EXPECT_TRUE(bridge.requests().empty());
}

class Tls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { pki_ = new TestPki(); }
    static void TearDownTestSuite() { delete pki_; }
    static TestPki* pki_;
    HostProcess trusting_host() { return HostProcess({}, {{"SSL_CERT_FILE", pki_->ca_file()}}); }
};
TestPki* Tls::pki_ = nullptr;

TEST_F(Tls, TrustedServerIsAcceptedWithSni) {
    FakePlatformServer server(pki_->server_for("DNS:localhost,IP:127.0.0.1"));
    HostProcess host({}, {{"SSL_CERT_FILE", pki_->ca_file()}});
    std::string url = "wss://localhost:" + std::to_string(server.port()) + "/ws";
    int id = host.send("connect_server", connect_args(url));
    auto [session, hello] = server.accept_and_confirm();
    auto reply = host.wait_reply(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(ok_of(*reply)["session_id"], "s-1");
    EXPECT_EQ(server.last_sni(), "localhost");
    EXPECT_TRUE(host.wait_for_log("[WsClient] Server info set for file upload: https://localhost:" +
                                  std::to_string(server.port())));
    // The closing handshake, TLS's own included, finishes behind the answer:
    // the server sees it through (a cut-off would leave no close code).
    EXPECT_TRUE(ok_of(host.call("disconnect_server")).is_null());
    EXPECT_TRUE(session->wait_closed());
    EXPECT_EQ(session->client_close_code(), 0);
}

// Both frames in one TLS record.
TEST_F(Tls, AnAnswerWithTheCloseInOneWriteIsToldOnce) {
    for (const auto& c : kAnswersWithClose) {
        SCOPED_TRACE(c.name);
        FakePlatformServer server(pki_->server_for("DNS:localhost,IP:127.0.0.1"));
        auto host = trusting_host();
        connect_to_answers_with_close(host, server, server.url(), c);
    }
}

TEST_F(Tls, UntrustedOrWrongNameIsRefused) {
    struct Case {
        std::string name;
        TlsFiles files;
    };
    const Case cases[] = {
        {"self-signed", pki_->self_signed("DNS:localhost,IP:127.0.0.1")},
        {"other name", pki_->server_for("DNS:other.example")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatformServer server(c.files);
        HostProcess host({}, {{"SSL_CERT_FILE", pki_->ca_file()}});
        auto reply =
            host.call("connect_server",
                      connect_args("wss://localhost:" + std::to_string(server.port()) + "/ws"));
        EXPECT_EQ(err_of(reply).rfind("TLS error: ", 0), 0u) << err_of(reply);
        EXPECT_EQ(server.accept(300ms), nullptr);
    }
}

}  // namespace
}  // namespace quorvik::test
