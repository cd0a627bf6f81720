// The server's side of the connection: "desktop.command" answered with exactly
// one "desktop.result", and "mcp.local.sync" written to disk, reloaded in the
// bridge and registered again.
#include "peers/host_process.hpp"
#include "peers/http_server.hpp"
#include "peers/processes.hpp"
#include "peers/ws_server.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace quorvik::test {
namespace {

namespace fs = std::filesystem;

struct TempHome {
    fs::path dir;
    TempHome() {
        char tmpl[] = "/tmp/quorvik-home-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~TempHome() { fs::remove_all(dir); }
};

std::shared_ptr<WsSession> connect(HostProcess& host, FakePlatformServer& server) {
    int id = host.send("connect_server",
                       {{"url", server.url()}, {"mode", "cloud"}, {"onEvent", "__CHANNEL__:1"}});
    auto [session, hello] = server.accept_and_confirm();
    EXPECT_TRUE(session->read_type("desktop.register"));
    EXPECT_TRUE(host.wait_reply(id));
    return session;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

json command(const std::string& id, const std::string& name, json args) {
    return {{"type", "desktop.command"},
            {"payload", {{"commandId", id}, {"command", name}, {"args", std::move(args)}}}};
}

TEST(ServerCommands, ResultsComeBackOncePerCommandInTheOrderToolsFinish) {
    TempHome home;
    std::ofstream(home.dir / "note.txt") << "héllo";
    FakePlatformServer server;
    HostProcess host({}, {{"HOME", home.dir.string()}});
    auto session = connect(host, server);

    // The slow tool ends only once the test lets it: after the other two answered.
    const fs::path release = home.dir / "release";
    session->send_json(command(
        "slow", "run_shell",
        {{"command", "until [ -e '" + release.string() + "' ]; do sleep 0.05; done; echo done"}}));
    session->send_json(command("fast", "read_file", {{"path", (home.dir / "note.txt").string()}}));
    session->send_json(command("bad", "READ_FILE", {{"path", "x"}}));
    auto first = session->read_type("desktop.result");
    auto second = session->read_type("desktop.result");
    std::ofstream(release).close();
    auto third = session->read_type("desktop.result");
    ASSERT_TRUE(first && second && third);
    std::set<std::string> early = {(*first)["payload"]["commandId"],
                                   (*second)["payload"]["commandId"]};
    EXPECT_EQ(early, (std::set<std::string>{"fast", "bad"}));
    EXPECT_EQ((*third)["payload"]["commandId"], "slow");
    EXPECT_EQ((*third)["payload"]["data"],
              json::parse(R"({"exitCode":0,"stderr":"","stdout":"done\n"})"));
    for (const auto& r : {*first, *second}) {
        if (r["payload"]["commandId"] == "fast") {
            EXPECT_EQ(r["payload"]["success"], true);
            EXPECT_EQ(r["payload"]["data"]["content"], "héllo");
            EXPECT_EQ(r["payload"]["data"]["size"], 6);
        } else {
            EXPECT_EQ(
                r["payload"],
                json::parse(
                    R"({"commandId":"bad","error":"Unknown function: READ_FILE","success":false})"));
        }
    }
    EXPECT_FALSE(session->read_type("desktop.result", 500ms));  // nothing twice
    EXPECT_TRUE(host.wait_for_log("[WsClient] desktop.command: run_shell (id=slow)"));
}

TEST(ServerCommands, ResultBytes) {
    FakePlatformServer server;
    HostProcess host;
    auto session = connect(host, server);
    session->send_json(command("c-1", "run_shell", {{"command", "printf 'a\\tb'; exit 3"}}));
    auto frame = session->read_text();
    ASSERT_TRUE(frame);
    std::regex shape(
        R"(\{"id":"[0-9a-f-]{36}","payload":\{"commandId":"c-1","data":\{"exitCode":3,"stderr":"","stdout":"a\\tb"\},"success":true\},"timestamp":[0-9]+,"type":"desktop\.result"\})");
    EXPECT_TRUE(std::regex_match(*frame, shape)) << *frame;

    // No commandId, a numeric one, no args: answered with "" and null args.
    session->send_text(R"({"type":"desktop.command","payload":{"command":"read_file"}})");
    session->send_text(
        R"({"type":"desktop.command","payload":{"commandId":5,"command":"write_file","args":{"path":"/x"}}})");
    session->send_text(R"({"type":"desktop.command"})");
    std::vector<json> results;
    for (int i = 0; i < 3; ++i) {
        auto r = session->read_type("desktop.result");
        ASSERT_TRUE(r);
        results.push_back((*r)["payload"]);
    }
    std::multiset<std::string> seen;
    for (const auto& r : results) seen.insert(dump_json(r));
    EXPECT_EQ(seen, (std::multiset<std::string>{
                        R"({"commandId":"","error":"Missing 'path' argument","success":false})",
                        R"({"commandId":"","error":"Missing 'content' argument","success":false})",
                        R"({"commandId":"","error":"Unknown function: ","success":false})"}));
}

TEST(ServerCommands, AFileAskedForWhileTheNextLoginConnectsIsNotSentForTheLastOne) {
    TempHome home;
    std::ofstream(home.dir / "b.txt") << "the next user's file";
    FakePlatformServer last, next;
    HostProcess host({}, {{"HOME", home.dir.string()}});
    int id = host.send("connect_server", {{"url", last.url()},
                                          {"mode", "cloud"},
                                          {"authToken", "token-of-the-last-user"},
                                          {"onEvent", "__CHANNEL__:1"}});
    auto [first, hello] = last.accept_and_confirm();
    ASSERT_TRUE(first->read_type("desktop.register"));
    ASSERT_TRUE(host.wait_reply(id));
    ASSERT_TRUE(host.wait_for_log("[WsClient] Server info set for file upload: " +
                                  std::string("http://127.0.0.1:") + std::to_string(last.port())));

    // Another login connects; its server asks for a file before it has
    // confirmed the connection: there is no upload address of its own yet.
    id = host.send("connect_server", {{"url", next.url()},
                                      {"mode", "cloud"},
                                      {"authToken", "token-of-the-next-user"},
                                      {"onEvent", "__CHANNEL__:2"}});
    auto session = next.accept();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->read_type("connect"));
    session->send_json(command("early", "send_file", {{"path", (home.dir / "b.txt").string()}}));
    auto early = session->read_type("desktop.result");
    ASSERT_TRUE(early);
    EXPECT_EQ(
        (*early)["payload"],
        json::parse(
            R"({"commandId":"early","error":"Server connection info not available. Please reconnect.","success":false})"));
    session->send_json({{"type", "connected"}, {"payload", {{"sessionId", "s-2"}}}});
    ASSERT_TRUE(session->read_type("desktop.register"));
    auto reply = host.wait_reply(id);
    ASSERT_TRUE(reply && reply->contains("ok"));
    EXPECT_TRUE(host.wait_for_log("[WsClient] Server info set for file upload: " +
                                  std::string("http://127.0.0.1:") + std::to_string(next.port())));
}

TEST(ServerCommands, ResultsAreNotLostWhileThePageSends) {
    // Results used to be dropped when a page command held the writer at that
    // instant; now every command gets its answer.
    FakePlatformServer server;
    HostProcess host;
    auto session = connect(host, server);
    const int n = 200;
    for (int i = 0; i < n; ++i) {
        session->send_json(command(std::to_string(i), "list_directory", {{"path", "/"}}));
        host.send("stop_generation");
    }
    std::set<std::string> ids;
    int stops = 0;
    while (ids.size() < static_cast<std::size_t>(n)) {
        auto m = session->read_json();
        ASSERT_TRUE(m) << "only " << ids.size() << " results";
        if ((*m)["type"] == "desktop.result")
            ids.insert((*m)["payload"]["commandId"].get<std::string>());
        if ((*m)["type"] == "chat.stop") ++stops;
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(n));
}

TEST(ServerCommands, ALateResultAfterDisconnectIsDropped) {
    TempHome home;
    FakePlatformServer server;
    HostProcess host;
    auto session = connect(host, server);
    // The tool ends only once the test lets it, after the disconnect; it
    // leaves its shell's pid to show when it has.
    const fs::path release = home.dir / "release", pid_file = home.dir / "late.pid";
    session->send_json(command("late", "run_shell",
                               {{"command", "echo $$ > '" + pid_file.string() + "'; until [ -e '" +
                                                release.string() + "' ]; do sleep 0.05; done"}}));
    ASSERT_TRUE(host.wait_for_log("[WsClient] desktop.command: run_shell (id=late)"));
    EXPECT_TRUE(ok_of(host.call("disconnect_server")).is_null());
    EXPECT_TRUE(session->wait_closed());
    std::ofstream(release).close();
    EXPECT_TRUE(eventually(
        [&] {
            pid_t pid = 0;
            std::ifstream(pid_file) >> pid;
            return pid > 0 && !alive(pid);
        },
        60s))
        << "the late tool never ended";
    EXPECT_TRUE(ok_of(host.call("get_connection_status")) == false);  // the host is fine
}

// A FIFO without a reader would hold write_file (and its thread) forever; a
// device would take the bytes elsewhere. Both are refused the way read_file
// refuses them, and nothing is opened.
TEST(ServerCommands, FileToolsRefuseWhatIsNoRegularFile) {
    TempHome home;
    fs::path fifo = home.dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path file = home.dir / "kept.txt";
    std::ofstream(file) << "kept";
    fs::path link = home.dir / "to-pipe";
    fs::create_symlink(fifo, link);
    FakePlatformServer server;
    HostProcess host({}, {{"HOME", home.dir.string()}});
    auto session = connect(host, server);
    struct Case {
        std::string tool;
        fs::path path;
        std::string error;
    };
    const Case cases[] = {
        {"write_file", fifo, "Failed to write file: not a regular file"},
        {"write_file", link, "Failed to write file: not a regular file"},
        {"write_file", "/dev/null", "Failed to write file: not a regular file"},
        {"write_file", home.dir, "Failed to write file: Is a directory (os error 21)"},
        {"read_file", fifo, "Failed to read file: not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.path.string());
        session->send_json(
            command("c", c.tool, {{"path", c.path.string()}, {"content", "new content"}}));
        auto result = session->read_type("desktop.result");
        ASSERT_TRUE(result) << "no answer";
        EXPECT_EQ((*result)["payload"]["error"], c.error);
    }
    // The tools still work, and a regular file is written as before.
    session->send_json(command("ok", "write_file", {{"path", file.string()}, {"content", "new"}}));
    auto result = session->read_type("desktop.result");
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["payload"]["data"],
              json::parse(R"({"bytesWritten":3,"path":")" + file.string() + R"("})"));
    EXPECT_EQ(read_file(file), "new");
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// A folder whose reading fails for good partway (the preloaded shim: EIO after
// four entries) is a failure, not a shorter listing that passes for the whole.
TEST(ServerCommands, AListingThatKeepsFailingIsAnError) {
    TempHome home;
    fs::path failing = home.dir / "failing";
    fs::create_directory(failing);
    for (const char* name : {"a", "b", "c", "d", "e"}) std::ofstream(failing / name) << name;
    FakePlatformServer server;
    auto env = preloading(QUORVIK_FAILING_READDIR_PRELOAD);
    env.emplace_back("HOME", home.dir.string());
    HostProcess host({}, env);
    auto session = connect(host, server);
    session->send_json(command("ls", "list_directory", {{"path", failing.string()}}));
    auto result = session->read_type("desktop.result");
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["payload"],
              json({{"commandId", "ls"},
                    {"error", "Failed to read directory: Input/output error (os error 5)"},
                    {"success", false}}));
}

// --- mcp.local.sync -------------------------------------------------------

TEST(McpSync, WritesTheFileReloadsAndRegistersTheTools) {
    TempHome home;
    std::vector<std::string> routes;
    std::mutex routes_mutex;
    HttpTestServer bridge([&](const RecordedRequest& r, HttpConnection& c) {
        {
            std::lock_guard lk(routes_mutex);
            routes.push_back(r.method + " " + r.target + " " + r.body);
        }
        if (r.target == "/reload")
            c.respond(500, "broken");
        else
            c.respond(
                200,
                R"({"tools":[{"name":"ls","description":"List","server":"files","inputSchema":{}}]})");
    });
    FakePlatformServer server;
    HostProcess host({"--mcp-bridge-port", std::to_string(bridge.port())},
                     {{"HOME", home.dir.string()}});
    auto session = connect(host, server);
    bridge.wait_request();  // the connect's own /tools
    {
        std::lock_guard lk(routes_mutex);
        routes.clear();
    }
    session->send_json(
        {{"type", "mcp.local.sync"},
         {"payload",
          {{"servers",
            json::parse(
                R"([{"name":"u-1-files","command":"node","args":["s.js"],"env":{"TOKEN":"k"},"id":9},{"name":"plain"}])")}}}});
    auto reg = session->read_type("desktop.register");
    ASSERT_TRUE(reg);
    EXPECT_EQ((*reg)["payload"]["skillManifests"].size(), 3u);
    EXPECT_EQ((*reg)["payload"]["skillManifests"][2]["name"], "mcp-files");
    {
        std::lock_guard lk(routes_mutex);
        EXPECT_EQ(routes, (std::vector<std::string>{"POST /reload {}", "GET /tools "}));
    }
    fs::path file = home.dir / ".quorvik" / "mcp-config.json";
    EXPECT_EQ(read_file(file), R"([
  {
    "args": [
      "s.js"
    ],
    "command": "node",
    "env": {
      "TOKEN": "k"
    },
    "name": "files"
  },
  {
    "args": null,
    "command": null,
    "env": null,
    "name": "plain"
  }
])");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(host.wait_for_log("[WsClient] mcp.local.sync: 2 server(s)"));
    EXPECT_TRUE(host.wait_for_log("[WsClient] Wrote 2 server(s) to " + file.string()));
    EXPECT_TRUE(host.wait_for_log(
        "[WsClient] MCP bridge reload returned status 500 Internal Server Error"));
    EXPECT_TRUE(host.wait_for_log("[WsClient] Discovered 1 MCP tools after reload"));
}

// A "/tools" body that breaks off cannot be read as JSON: the sync ends
// without a line and without a register, as for a body that is no JSON.
TEST(McpSync, AToolsBodyThatBreaksOffEndsTheSyncSilently) {
    TempHome home;
    std::atomic<int> tools_asked{0};
    HttpTestServer bridge([&](const RecordedRequest& r, HttpConnection& c) {
        if (r.target == "/reload") {
            c.respond(200, "{}");
        } else if (++tools_asked == 2) {
            // Promises 100 bytes, sends 12, and goes.
            c.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"tools\": [");
            c.close();
        } else {
            c.respond(200, R"({"tools":[]})");
        }
    });
    FakePlatformServer server;
    HostProcess host({"--mcp-bridge-port", std::to_string(bridge.port())},
                     {{"HOME", home.dir.string()}});
    auto session = connect(host, server);
    json sync = {{"type", "mcp.local.sync"},
                 {"payload", {{"servers", json::parse(R"([{"name":"a-b-files"}])")}}}};
    session->send_json(sync);  // its /tools breaks off
    // Sent once the first is under way: a list that waits for its turn gives
    // way to a newer one, and the connect's own may still hold the turn.
    ASSERT_TRUE(eventually([&] { return tools_asked.load() == 2; }));
    session->send_json(sync);  // a whole one, after it: syncs take turns
    auto reg = session->read_type("desktop.register");
    ASSERT_TRUE(reg);
    EXPECT_EQ(tools_asked.load(), 3);
    host.close_and_wait();
    auto logs = host.log_lines();
    for (const auto& line : logs) {
        EXPECT_EQ(line.find("Failed to discover tools"), std::string::npos) << line;
        EXPECT_EQ(line.find("mcp.local.sync error"), std::string::npos) << line;
    }
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) {
                                return l.find("MCP tools after reload") != std::string::npos;
                            }),
              1);
    // Only the second sync registered: nothing else came after the connect's own.
    EXPECT_FALSE(session->read_type("desktop.register", 200ms));
}

TEST(McpSync, BranchesWithoutTheBridge) {
    TempHome home;
    FakePlatformServer server;
    HostProcess host({}, {{"HOME", home.dir.string()}});
    auto session = connect(host, server);
    fs::path file = home.dir / ".quorvik" / "mcp-config.json";

    // An empty list registers the built-in groups at once.
    session->send_json({{"type", "mcp.local.sync"}, {"payload", {{"servers", json::array()}}}});
    auto reg = session->read_type("desktop.register");
    ASSERT_TRUE(reg);
    EXPECT_EQ((*reg)["payload"]["skillManifests"].size(), 2u);
    EXPECT_EQ(read_file(file), "[]");

    // Servers while no bridge runs: written, nothing registered.
    session->send_json({{"type", "mcp.local.sync"},
                        {"payload", {{"servers", json::parse(R"([{"name":"a"},{"name":"b"}])")}}}});
    EXPECT_TRUE(host.wait_for_log(
        "[WsClient] MCP bridge not running, tools will be registered after bridge starts"));
    EXPECT_FALSE(session->read_type("desktop.register", 300ms));
    EXPECT_NE(read_file(file).find("\"name\": \"b\""), std::string::npos);

    // A payload without a list changes nothing.
    session->send_json({{"type", "mcp.local.sync"}, {"payload", {{"servers", json::object()}}}});
    session->send_json({{"type", "mcp.local.sync"}});
    EXPECT_TRUE(host.wait_for_log("[WsClient] mcp.local.sync error: Missing servers array"));
    EXPECT_NE(read_file(file).find("\"name\": \"b\""), std::string::npos);
}

// A local MCP bridge that takes every request and answers none until the test
// lets it: the stuck bridge that syncs pile up behind. Each "/reload" notes
// whose list the file held when it came, the name of its first server.
class StuckBridge {
  public:
    explicit StuckBridge(fs::path config)
        : config_(std::move(config)), server_([this](const RecordedRequest& r, HttpConnection& c) {
              if (r.target == "/reload") note_reload();
              wait_until_answering();
              c.respond(200, r.target == "/reload" ? "{}" : R"({"tools":[]})");
          }) {}
    ~StuckBridge() { answer(); }

    std::uint16_t port() const { return server_.port(); }
    void stop_answering() {
        std::lock_guard lk(mutex_);
        answering_ = false;
    }
    void answer() {
        {
            std::lock_guard lk(mutex_);
            answering_ = true;
        }
        cv_.notify_all();
    }
    std::vector<std::string> reloaded() {
        std::lock_guard lk(mutex_);
        return reloaded_;
    }

  private:
    void note_reload() {
        auto entries = parse_json(read_file(config_));
        std::string name = entries && entries->is_array() && !entries->empty()
                               ? (*entries)[0].value("name", "?")
                               : "?";
        std::lock_guard lk(mutex_);
        reloaded_.push_back(name);
    }
    void wait_until_answering() {
        std::unique_lock lk(mutex_);
        cv_.wait(lk, [&] { return answering_; });
    }

    fs::path config_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool answering_ = true;
    std::vector<std::string> reloaded_;
    HttpTestServer server_;  // last: its threads go before what they use
};

// The frame of one list of one server, "s<i>", its "env" padded to `pad`
// bytes; written out by hand, as a megabyte's JSON costs a sanitized build
// seconds to write.
std::string padded_sync(int i, std::size_t pad) {
    return R"({"type":"mcp.local.sync","payload":{"servers":[{"name":"u-1-s)" + std::to_string(i) +
           R"(","command":"node","env":{"PAD":")" + std::string(pad, 'x') + R"("}}]}})";
}

// What a flood of lists left in the log: the syncs that ran and the lists
// that a newer one superseded before their turn came.
struct SyncCounts {
    int ran = 0;
    int superseded = 0;
    int superseded_lines = 0;
};

SyncCounts sync_counts(const std::vector<std::string>& logs) {
    static const std::regex superseded(
        R"(^\[WsClient\] mcp\.local\.sync: ([0-9]+) older server list\(s\) superseded by a newer one$)");
    SyncCounts counts;
    for (const auto& line : logs) {
        std::smatch m;
        if (std::regex_match(line, m, superseded)) {
            counts.superseded += std::stoi(m[1]);
            ++counts.superseded_lines;
        } else if (line.rfind("[WsClient] mcp.local.sync: ", 0) == 0 &&
                   line.find(" server(s)") != std::string::npos) {
            ++counts.ran;
        }
    }
    return counts;
}

// Sends list "s0" and waits until its sync hangs on the bridge, then sends
// "s1" to "s<count - 1>", and returns once the host has read them all.
void send_behind_a_stuck_bridge(StuckBridge& bridge, WsSession& session, int count,
                                std::size_t pad) {
    bridge.stop_answering();
    session.send_text(padded_sync(0, pad));
    ASSERT_TRUE(eventually([&] { return !bridge.reloaded().empty(); }));
    for (int i = 1; i < count; ++i) session.send_text(padded_sync(i, pad));
    // Frames are read in order: a command's answer means the lists are all in.
    session.send_json(command("after", "read_file", {{"path", "/no/such/file"}}));
    ASSERT_TRUE(session.read_type("desktop.result"));
}

std::string superseded_line(int count) {
    return "[WsClient] mcp.local.sync: " + std::to_string(count) +
           " older server list(s) superseded by a newer one";
}

// While the bridge hangs, a flood of large lists waits as one list, the
// newest: the host's memory stays far below what holding them all would take.
TEST(McpSync, AFloodOfListsBehindAStuckBridgeHoldsOnlyTheNewest) {
    constexpr int kLists = 200;
    constexpr std::size_t kPad = 1024 * 1024;
    TempHome home;
    StuckBridge bridge(home.dir / ".quorvik" / "mcp-config.json");
    FakePlatformServer server;
    // ASan's quarantine would hold on to freed lists on its own; a small one
    // keeps the figure about what the host itself holds.
    std::string asan = "quarantine_size_mb=8";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
    HostProcess host({"--mcp-bridge-port", std::to_string(bridge.port())},
                     {{"HOME", home.dir.string()}, {"ASAN_OPTIONS", asan}});
    auto session = connect(host, server);
    long before_kib = peak_memory_kib(host.pid());
    send_behind_a_stuck_bridge(bridge, *session, kLists, kPad);
    bridge.answer();
    std::string last = "s" + std::to_string(kLists - 1);
    ASSERT_TRUE(eventually([&] {
        auto r = bridge.reloaded();
        return !r.empty() && r.back() == last;
    }));
    long grown_kib = peak_memory_kib(host.pid()) - before_kib;
    // Holding every list would take more than kLists MiB.
    EXPECT_LT(grown_kib, kLists * 1024 / 4) << "peak grew by " << grown_kib << " KiB";
    host.close_and_wait();

    // A sanitized host may read the flood for longer than the bridge's 30 s
    // reload wait, and then more than one sync runs meanwhile; in any case
    // every list either ran or was superseded, and they ran in order.
    auto reloaded = bridge.reloaded();
    auto index = [](const std::string& name) { return std::stoi(name.substr(1)); };
    for (std::size_t k = 1; k < reloaded.size(); ++k)
        EXPECT_LT(index(reloaded[k - 1]), index(reloaded[k])) << reloaded[k - 1] << reloaded[k];
    SyncCounts counts = sync_counts(host.log_lines());
    EXPECT_EQ(counts.ran, static_cast<int>(reloaded.size()));
    EXPECT_EQ(counts.ran + counts.superseded, kLists);
    EXPECT_GE(counts.superseded_lines, 1);
    auto entries = json::parse(read_file(home.dir / ".quorvik" / "mcp-config.json"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["name"], last);
    EXPECT_EQ(entries[0]["env"]["PAD"].get<std::string>().size(), kPad);
}

// The lists that came while a sync hung on the bridge: the last one sent is
// written and reloaded once the bridge answers, and no older one after it.
TEST(McpSync, AfterAStuckBridgeTheLastListIsTheOneWrittenAndReloaded) {
    constexpr int kLists = 60;
    TempHome home;
    fs::path file = home.dir / ".quorvik" / "mcp-config.json";
    StuckBridge bridge(file);
    FakePlatformServer server;
    HostProcess host({"--mcp-bridge-port", std::to_string(bridge.port())},
                     {{"HOME", home.dir.string()}});
    auto session = connect(host, server);
    send_behind_a_stuck_bridge(bridge, *session, kLists, 16);
    bridge.answer();
    ASSERT_TRUE(session->read_type("desktop.register"));
    ASSERT_TRUE(session->read_type("desktop.register"));
    // Nothing is left to run after the last list.
    EXPECT_FALSE(session->read_type("desktop.register", 500ms));
    host.close_and_wait();

    std::string last = "s" + std::to_string(kLists - 1);
    EXPECT_EQ(bridge.reloaded(), (std::vector<std::string>{"s0", last}));
    auto logs = host.log_lines();
    SyncCounts counts = sync_counts(logs);
    EXPECT_EQ(counts.ran, 2);
    EXPECT_EQ(counts.superseded_lines, 1);
    EXPECT_NE(std::find(logs.begin(), logs.end(), superseded_line(kLists - 2)), logs.end());
    auto entries = json::parse(read_file(file));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["name"], last);
}

TEST(McpSync, SyncsCloseTogetherLeaveTheLastListWhole) {
    TempHome home;
    FakePlatformServer server;
    HostProcess host({}, {{"HOME", home.dir.string()}});
    auto session = connect(host, server);
    for (int i = 0; i < 20; ++i) {
        json servers = json::array();
        for (int k = 0; k <= i; ++k)
            servers.push_back({{"name", "s" + std::to_string(k)}, {"command", "c"}});
        session->send_json({{"type", "mcp.local.sync"}, {"payload", {{"servers", servers}}}});
    }
    // A list may be superseded by one that came while another was written,
    // but none is written after a newer one: the last written is the last sent.
    ASSERT_TRUE(host.wait_for_log("[WsClient] Wrote 20 server(s)"));
    host.close_and_wait();
    auto logs = host.log_lines();
    std::vector<int> written;
    for (const auto& line : logs)
        if (line.rfind("[WsClient] Wrote ", 0) == 0)
            written.push_back(std::stoi(line.substr(std::strlen("[WsClient] Wrote "))));
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(std::adjacent_find(written.begin(), written.end(), std::greater_equal<>()),
              written.end());
    EXPECT_EQ(written.back(), 20);
    SyncCounts counts = sync_counts(logs);
    EXPECT_EQ(counts.ran, static_cast<int>(written.size()));
    EXPECT_EQ(counts.ran + counts.superseded, 20);
    auto parsed = json::parse(read_file(home.dir / ".quorvik" / "mcp-config.json"));
    EXPECT_EQ(parsed.size(), 20u);
}

TEST(McpSync, UnwritableHome) {
    TempHome home;
    std::ofstream(home.dir / ".quorvik") << "a file where the folder should be";
    FakePlatformServer server;
    HostProcess host({}, {{"HOME", home.dir.string()}});
    auto session = connect(host, server);
    session->send_json({{"type", "mcp.local.sync"}, {"payload", {{"servers", json::array()}}}});
    auto line = host.wait_for_log("[WsClient] mcp.local.sync error: Failed to create config dir: ");
    EXPECT_TRUE(line);
    EXPECT_FALSE(session->read_type("desktop.register", 300ms));
}

}  // namespace
}  // namespace quorvik::test
