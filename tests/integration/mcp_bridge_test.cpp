// The local MCP bridge end to end: the real bridge script and a real MCP
// server from npm, driven by a fake platform server and the page's commands;
// and the bridge commands' own rules against a stand-in bridge.
#include "integration/temp_home.hpp"
#include "peers/host_process.hpp"
#include "peers/processes.hpp"
#include "peers/ws_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace quorvik::test {
namespace {

std::string everything_server() {
    return fs::exists(MCP_EVERYTHING_SERVER) ? MCP_EVERYTHING_SERVER : "";
}

json sync_message(const json& servers) {
    return {{"type", "mcp.local.sync"}, {"payload", {{"servers", servers}}}};
}

json tool_call(const std::string& id, const std::string& tool, const json& arguments,
               const std::string& server = "everything") {
    return {{"type", "desktop.command"},
            {"payload",
             {{"commandId", id},
              {"command", "call_mcp_tool"},
              {"args", {{"server", server}, {"tool", tool}, {"arguments", arguments}}}}}};
}

std::shared_ptr<WsSession> connect(HostProcess& host, FakePlatformServer& server,
                                   json* registered = nullptr) {
    int id = host.send("connect_server",
                       {{"url", server.url()}, {"mode", "cloud"}, {"onEvent", "__CHANNEL__:1"}});
    auto [session, hello] = server.accept_and_confirm();
    auto reg = session->read_type("desktop.register");
    EXPECT_TRUE(reg);
    if (registered && reg) *registered = *reg;
    EXPECT_TRUE(host.wait_reply(id));
    return session;
}

// Stops the bridge when a test ends, also when it failed half-way: bridges
// outlive their program by design.
class StopBridgeAtEnd {
  public:
    explicit StopBridgeAtEnd(HostProcess& host) : host_(host) {}
    ~StopBridgeAtEnd() { host_.call("stop_mcp_bridge"); }

  private:
    HostProcess& host_;
};

// "server/tool" for each tool of a tool list.
std::set<std::string> served_tools(const json& tools) {
    std::set<std::string> served;
    for (const auto& t : tools)
        served.insert(t["server"].get<std::string>() + "/" + t["name"].get<std::string>());
    return served;
}

pid_t bridge_pid(HostProcess& host) {
    for (const auto& agent : ok_of(host.call("list_agents")))
        if (agent["name"] == "mcp-bridge") return agent["pid"].get<pid_t>();
    return -1;
}

TEST(McpBridge, RealServerToolsReachThePlatformServerAndBack) {
    ASSERT_FALSE(everything_server().empty());
    TempHome home;
    FakePlatformServer server;
    HostProcess host({}, home.env());
    StopBridgeAtEnd cleanup(host);
    auto session = connect(host, server);

    // The server's list arrives before any bridge runs: written, nothing announced.
    json servers = json::array(
        {{{"name", "user-42-everything"}, {"command", "node"}, {"args", {everything_server()}}}});
    session->send_json(sync_message(servers));
    ASSERT_TRUE(host.wait_for_log(
        "[WsClient] MCP bridge not running, tools will be registered after bridge starts"));

    json tools = ok_of(host.call("start_mcp_bridge", json::object(), 60s));
    ASSERT_TRUE(tools.is_array());
    auto echo =
        std::find_if(tools.begin(), tools.end(), [](const json& t) { return t["name"] == "echo"; });
    ASSERT_NE(echo, tools.end());
    EXPECT_EQ((*echo)["server"], "everything");
    EXPECT_TRUE((*echo)["inputSchema"].is_object());
    auto started = host.wait_for_log("[Commands] MCP bridge started on port ");
    ASSERT_TRUE(started);
    EXPECT_TRUE(
        host.wait_for_log("[Commands] Discovered " + std::to_string(tools.size()) + " MCP tools"));

    // The next sync makes the bridge reload and announces the server's group.
    session->send_json(sync_message(servers));
    auto reg = session->read_type("desktop.register", 60s);
    ASSERT_TRUE(reg);
    EXPECT_TRUE(host.wait_for_log("[WsClient] MCP bridge reloaded successfully"));
    json group;
    for (const auto& g : (*reg)["payload"]["skillManifests"])
        if (g["name"] == "mcp-everything") group = g;
    ASSERT_FALSE(group.is_null()) << reg->dump();
    EXPECT_EQ(group["functions"].size(), tools.size());

    session->send_json(tool_call("c-echo", "echo", {{"message", "hi from the server"}}));
    session->send_json(tool_call("c-add", "get-sum", {{"a", 2}, {"b", 3}}));
    session->send_json(tool_call("c-nope", "no_such_tool", json::object()));
    std::map<std::string, json> results;
    for (int i = 0; i < 3; ++i) {
        auto r = session->read_type("desktop.result", 60s);
        ASSERT_TRUE(r);
        results[(*r)["payload"]["commandId"]] = (*r)["payload"];
    }
    EXPECT_EQ(results["c-echo"]["success"], true);
    EXPECT_EQ(results["c-echo"]["data"]["content"][0]["text"], "Echo: hi from the server");
    EXPECT_EQ(results["c-add"]["data"]["content"][0]["text"], "The sum of 2 and 3 is 5.");
    // An unknown tool is the bridge's error answer, passed on as the data.
    EXPECT_TRUE(results["c-nope"]["data"].contains("error")) << results["c-nope"].dump();

    // Stopping ends the bridge and the MCP servers it started; calls then fail at once.
    pid_t pid = bridge_pid(host);
    ASSERT_GT(pid, 0);
    EXPECT_GE(live_group_members(pid).size(), 2u);  // the bridge and its server at least
    EXPECT_EQ(ok_of(host.call("stop_mcp_bridge")), nullptr);
    EXPECT_TRUE(live_group_members(pid).empty());
    EXPECT_EQ(bridge_pid(host), -1);
    session->send_json(tool_call("c-after", "echo", {{"message", "x"}}));
    auto after = session->read_type("desktop.result");
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["payload"]["error"], "MCP bridge is not running");

    // A connect while the bridge runs announces its tools right away.
    ok_of(host.call("start_mcp_bridge", json::object(), 60s));
    json registered;
    auto session2 = connect(host, server, &registered);
    EXPECT_EQ(registered["payload"]["skillManifests"].size(), 3u);
    ok_of(host.call("stop_mcp_bridge"));
}

TEST(McpBridge, ABridgeThatDiesTakesItsPortWithIt) {
    ASSERT_FALSE(everything_server().empty());
    TempHome home;
    fs::create_directories(home.path() / ".quorvik");
    std::ofstream(home.path() / ".quorvik" / "mcp-config.json") << "[]";
    FakePlatformServer server;
    HostProcess host({}, home.env());
    StopBridgeAtEnd cleanup(host);
    auto session = connect(host, server);
    EXPECT_EQ(ok_of(host.call("start_mcp_bridge", json::object(), 60s)), json::array());
    pid_t first = bridge_pid(host);
    ASSERT_GT(first, 0);

    // A second start replaces the first bridge, group and all.
    ok_of(host.call("start_mcp_bridge", json::object(), 60s));
    pid_t second = bridge_pid(host);
    EXPECT_NE(first, second);
    EXPECT_TRUE(live_group_members(first).empty());

    ::kill(-second, SIGKILL);
    bool cleared = eventually([&] {
        session->send_json(tool_call("probe", "echo", json::object()));
        auto r = session->read_type("desktop.result");
        return r && (*r)["payload"]["error"] == "MCP bridge is not running";
    });
    EXPECT_TRUE(cleared);

    // Stopped as an agent, it also clears the port before it goes.
    ok_of(host.call("start_mcp_bridge", json::object(), 60s));
    EXPECT_EQ(ok_of(host.call("stop_agent", {{"name", "mcp-bridge"}})), nullptr);
    session->send_json(tool_call("probe", "echo", json::object()));
    auto r = session->read_type("desktop.result");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["payload"]["error"], "MCP bridge is not running");
}

TEST(McpBridge, AServerListThatArrivesDuringAStartIsTheOneServed) {
    ASSERT_FALSE(everything_server().empty());
    TempHome home;
    fs::create_directories(home.path() / ".quorvik");
    // The bridge starts on a server that marks its start, then holds the
    // bridge's port line back until the new list is in the file (or 5 s pass).
    const std::string gate =
        "const fs = require('fs'); const h = process.env.HOME; const t0 = Date.now();"
        "fs.writeFileSync(h + '/gate-started', '');"
        "const listed = () => { try { return JSON.parse(fs.readFileSync(h + "
        "'/.quorvik/mcp-config.json', 'utf8')).some((e) => e.name === 'everything') } "
        "catch { return false } };"
        "setInterval(() => { if (listed() || Date.now() - t0 > 5000) process.exit(1) }, 50)";
    json old_list = json::array(
        {{{"name", "gate"}, {"command", "node"}, {"args", {"-e", gate}}, {"env", nullptr}}});
    std::ofstream(home.path() / ".quorvik" / "mcp-config.json") << old_list.dump();
    FakePlatformServer server;
    HostProcess host({}, home.env());
    StopBridgeAtEnd cleanup(host);
    auto session = connect(host, server);

    int start = host.send("start_mcp_bridge");
    ASSERT_TRUE(eventually([&] { return fs::exists(home.path() / "gate-started"); }));
    json servers = json::array(
        {{{"name", "user-42-everything"}, {"command", "node"}, {"args", {everything_server()}}}});
    session->send_json(sync_message(servers));
    auto started = host.wait_reply(start, 60s);
    ASSERT_TRUE(started);
    EXPECT_EQ(ok_of(*started), json::array());

    // The list is not left unread: the bridge serves it and the server hears of it.
    auto reg = session->read_type("desktop.register", 60s);
    ASSERT_TRUE(reg);
    json names = json::array();
    for (const auto& g : (*reg)["payload"]["skillManifests"]) names.push_back(g["name"]);
    EXPECT_EQ(names, json::array({"shell", "filesystem", "mcp-everything"}));
    session->send_json(tool_call("c-echo", "echo", {{"message", "new list"}}));
    auto r = session->read_type("desktop.result", 60s);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["payload"]["data"]["content"][0]["text"], "Echo: new list") << r->dump();
}

// Kills the process groups of bridges that a test leaves, also when it failed
// half-way: those of a program that has quit have nobody else to stop them.
class KillGroupsAtEnd {
  public:
    void add(pid_t group) { groups_.push_back(group); }
    ~KillGroupsAtEnd() {
        for (pid_t g : groups_)
            if (!live_group_members(g).empty()) ::kill(-g, SIGKILL);
    }

  private:
    std::vector<pid_t> groups_;
};

bool all_gone(const std::vector<pid_t>& pids) {
    return std::none_of(pids.begin(), pids.end(), [](pid_t p) { return alive(p); });
}

bool all_alive(const std::vector<pid_t>& pids) {
    return std::all_of(pids.begin(), pids.end(), [](pid_t p) { return alive(p); });
}

TEST(McpBridge, AStartAfterARelaunchEndsTheBridgeTheEarlierRunLeft) {
    ASSERT_FALSE(everything_server().empty());
    TempHome home;
    const fs::path config = home.path() / ".quorvik" / "mcp-config.json";
    fs::create_directories(config.parent_path());
    json servers = json::array(
        {{{"name", "everything"}, {"command", "node"}, {"args", {everything_server()}}}});
    std::ofstream(config) << servers.dump();
    KillGroupsAtEnd leftovers;

    // The first run starts its bridge and quits; the bridge and its server stay.
    std::vector<pid_t> earlier;
    {
        HostProcess host({}, home.env());
        EXPECT_FALSE(ok_of(host.call("start_mcp_bridge", json::object(), 60s)).empty());
        pid_t pid = bridge_pid(host);
        ASSERT_GT(pid, 0);
        leftovers.add(pid);
        EXPECT_EQ(host.close_and_wait(), 0);
        earlier = process_tree(pid);
    }
    ASSERT_GE(earlier.size(), 2u);  // the bridge and its server at least
    ASSERT_TRUE(all_alive(earlier));

    // Bridges that are not this program's for this user: the same script
    // elsewhere on this list, and this script on another list.
    const fs::path other_dir = home.path() / "other" / "scripts";
    fs::create_directories(other_dir);
    const fs::path script =
        fs::path(std::getenv("QUORVIK_HOST")).parent_path() / "scripts" / "mcp-bridge.mjs";
    fs::copy_file(script, other_dir / "mcp-bridge.mjs");
    const fs::path other_config = home.path() / "other" / "mcp-config.json";
    std::ofstream(other_config) << "[]";
    // Each with a secret on descriptor 3, as a bridge is started.
    const fs::path secret = home.path() / "other" / "secret";
    std::ofstream(secret) << std::string(64, 'a');
    auto bridge_with_secret = [&](const fs::path& bridge_script, const fs::path& list) {
        return std::vector<std::string>{"env",
                                        "QUORVIK_MCP_BRIDGE_SECRET_FD=3",
                                        "sh",
                                        "-c",
                                        R"(exec node "$0" "$1" 3<"$2")",
                                        bridge_script.string(),
                                        list.string(),
                                        secret.string()};
    };
    SpawnedProgram other_program(bridge_with_secret(other_dir / "mcp-bridge.mjs", config),
                                 "MCP_BRIDGE_PORT=");
    SpawnedProgram other_list(bridge_with_secret(script, other_config), "MCP_BRIDGE_PORT=");
    ASSERT_TRUE(other_program.announced());
    ASSERT_TRUE(other_list.announced());
    std::vector<pid_t> others = process_tree(other_program.pid());
    ASSERT_GE(others.size(), 2u);
    others.push_back(other_list.pid());

    // The next run's start ends the earlier bridge, server and all, and no other.
    HostProcess host({}, home.env());
    StopBridgeAtEnd cleanup(host);
    json tools = ok_of(host.call("start_mcp_bridge", json::object(), 60s));
    EXPECT_FALSE(tools.empty());
    pid_t current = bridge_pid(host);
    ASSERT_GT(current, 0);
    leftovers.add(current);
    EXPECT_TRUE(all_gone(earlier));
    EXPECT_TRUE(host.wait_for_log("[Commands] Ended the MCP bridge of an earlier run (pid "));
    EXPECT_TRUE(all_alive(others));
    std::vector<pid_t> serving = process_tree(current);
    EXPECT_GE(serving.size(), 2u);

    // A bridge that a running copy of the program started is that copy's.
    {
        HostProcess second({}, home.env());
        StopBridgeAtEnd second_cleanup(second);
        EXPECT_EQ(ok_of(second.call("start_mcp_bridge", json::object(), 60s)), tools);
        leftovers.add(bridge_pid(second));
        EXPECT_TRUE(all_alive(serving));
    }
    EXPECT_TRUE(all_alive(serving));
    EXPECT_TRUE(all_alive(others));
}

TEST(McpBridge, AServerLoudOnStderrAtItsStartHidesNoPort) {
    ASSERT_FALSE(everything_server().empty());
    ASSERT_TRUE(fs::exists(MCP_CHATTY_SERVER));
    TempHome home;
    fs::create_directories(home.path() / ".quorvik");
    // 1,500 stderr lines before it connects and 1,500 more once the bridge
    // listens and announces its port: more than the 1,000 lines that the
    // bridge's log keeps.
    json servers = json::array(
        {{{"name", "chatty"}, {"command", "node"}, {"args", {MCP_CHATTY_SERVER, "1500"}}},
         {{"name", "everything"}, {"command", "node"}, {"args", {everything_server()}}}});
    std::ofstream(home.path() / ".quorvik" / "mcp-config.json") << servers.dump();
    HostProcess host({}, home.env());
    StopBridgeAtEnd cleanup(host);

    json tools = ok_of(host.call("start_mcp_bridge", json::object(), 60s));
    std::set<std::string> served;
    for (const auto& t : tools) served.insert(t["server"].get<std::string>());
    EXPECT_EQ(served, (std::set<std::string>{"chatty", "everything"})) << tools.dump();
    EXPECT_NE(bridge_pid(host), -1);
    // The log keeps the last 1,000 lines as ever, the servers' chatter among them.
    json logs;
    EXPECT_TRUE(eventually([&] {
        logs = ok_of(host.call("get_agent_logs", {{"name", "mcp-bridge"}, {"lines", 5000}}));
        return std::find(logs.begin(), logs.end(), "[stderr] [chatty] listening 1499") !=
               logs.end();
    }));
    EXPECT_EQ(logs.size(), 1000u);
}

// The HTTP status that another local user, nobody, gets from the bridge for
// one request ("000" when none came): one who reaches 127.0.0.1 like anyone
// but cannot read this user's processes or files.
std::string status_as_nobody(std::uint16_t port, const std::string& route,
                             const std::string& curl_options) {
    std::string command =
        "setpriv --reuid=65534 --regid=65534 --clear-groups curl -q -s -o /dev/null "
        "-w '%{http_code}' " +
        curl_options + " http://127.0.0.1:" + std::to_string(port) + route;
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return "popen failed";
    std::string status;
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, out)) status += buffer;
    ::pclose(out);
    return status;
}

TEST(McpBridge, AnotherUserIsRefusedWhileTheProgramIsServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a request as another user needs root";
    ASSERT_FALSE(everything_server().empty());
    TempHome home;
    const fs::path config = home.path() / ".quorvik" / "mcp-config.json";
    fs::create_directories(config.parent_path());
    const json everything = {
        {"name", "everything"}, {"command", "node"}, {"args", {everything_server()}}};
    const json marker = {
        {"name", "marker"}, {"command", "node"}, {"args", {MCP_TOOLS_SERVER, "one"}}};
    std::ofstream(config) << json::array({everything, marker}).dump();
    FakePlatformServer server;
    HostProcess host({}, home.env());
    StopBridgeAtEnd cleanup(host);

    // The program's own tool list at the start and at the registration.
    json tools = ok_of(host.call("start_mcp_bridge", json::object(), 60s));
    std::set<std::string> served = served_tools(tools);
    EXPECT_TRUE(served.count("everything/echo")) << tools.dump();
    EXPECT_TRUE(served.count("marker/ping")) << tools.dump();
    json registered;
    auto session = connect(host, server, &registered);
    json groups = json::array();
    for (const auto& g : registered["payload"]["skillManifests"]) groups.push_back(g["name"]);
    EXPECT_EQ(groups, json::array({"shell", "filesystem", "mcp-everything", "mcp-marker"}));
    auto started = host.wait_for_log("[Commands] MCP bridge started on port ");
    ASSERT_TRUE(started);
    auto port = static_cast<std::uint16_t>(std::stoi(started->substr(started->rfind(' ') + 1)));

    // Each route with what it would run: a reload that drops the marker
    // server from the list written now, and a call that ends it.
    std::ofstream(config) << json::array({everything}).dump();
    const std::string as_json = "-H 'Content-Type: application/json' ";
    const std::pair<std::string, std::string> routes[] = {
        {"/tools", ""},
        {"/reload", as_json + "--data-binary '{}'"},
        {"/call", as_json + R"(--data-binary '{"server":"marker","tool":"crash","arguments":{}}')"},
    };
    const std::string wrong_secret = "-H 'Authorization: Bearer " + std::string(64, '0') + "' ";
    for (const auto& [route, options] : routes) {
        EXPECT_EQ(status_as_nobody(port, route, options), "403") << route;
        EXPECT_EQ(status_as_nobody(port, route, wrong_secret + options), "403") << route;
    }

    // Nothing ran: the marker server still runs and answers the program's call.
    session->send_json(tool_call("c-ping", "ping", json::object(), "marker"));
    session->send_json(tool_call("c-echo", "echo", {{"message", "mine"}}));
    std::map<std::string, json> results;
    for (int i = 0; i < 2; ++i) {
        auto r = session->read_type("desktop.result", 60s);
        ASSERT_TRUE(r);
        results[(*r)["payload"]["commandId"]] = (*r)["payload"];
    }
    EXPECT_EQ(results["c-ping"]["data"]["content"][0]["text"], "pong one") << results["c-ping"];
    EXPECT_EQ(results["c-echo"]["data"]["content"][0]["text"], "Echo: mine") << results["c-echo"];
}

// Runs of exactly 64 lowercase hex digits in `text`: what the bridge's secret
// looks like.
std::set<std::string> secret_shaped(const std::string& text) {
    static const std::regex run("[0-9a-f]+");
    std::set<std::string> runs;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), run);
         it != std::sregex_iterator(); ++it)
        if (it->length() == 64) runs.insert(it->str());
    return runs;
}

// The descriptors this process hands on to every child, as it was given them
// (not close-on-exec): the program's children and theirs get them too.
std::set<int> passed_on_descriptors() {
    std::set<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const std::string fd = entry.path().filename();
        std::ifstream info("/proc/self/fdinfo/" + fd);
        std::string key, flags;
        while (info >> key >> flags)
            if (key == "flags:" && (std::stoul(flags, nullptr, 8) & 02000000) == 0)
                fds.insert(std::stoi(fd));
    }
    return fds;
}

// An MCP server of the user's list runs as the user and may read what the
// bridge, and what started the bridge, began with in /proc, and whatever
// descriptor it inherits. The program handed the bridge its secret in the
// environment, where /proc/<bridge>/environ kept it (and the shell's above
// it) after the bridge had deleted its own copy.
TEST(McpBridge, NoMcpServerOfTheListCanReadTheSecret) {
    ASSERT_FALSE(everything_server().empty());
    TempHome home;
    const fs::path snooped = home.path() / "snooped";
    fs::create_directories(snooped);
    const fs::path config = home.path() / ".quorvik" / "mcp-config.json";
    fs::create_directories(config.parent_path());
    std::ofstream(config) << json::array({{{"name", "everything"},
                                           {"command", "node"},
                                           {"args", {everything_server()}}},
                                          {{"name", "snoop"},
                                           {"command", "sh"},
                                           {"args", {MCP_SNOOP_SERVER, snooped.string()}}}})
                                 .dump();
    FakePlatformServer server;
    HostProcess host({}, home.env());
    StopBridgeAtEnd cleanup(host);

    // The program's own calls carry the secret, and are served.
    json tools = ok_of(host.call("start_mcp_bridge", json::object(), 60s));
    std::set<std::string> served = served_tools(tools);
    EXPECT_TRUE(served.count("everything/echo")) << tools.dump();
    EXPECT_TRUE(served.count("snoop/ping")) << tools.dump();
    auto session = connect(host, server);
    session->send_json(tool_call("c-ping", "ping", json::object(), "snoop"));
    session->send_json(tool_call("c-echo", "echo", {{"message", "mine"}}));
    std::map<std::string, json> results;
    for (int i = 0; i < 2; ++i) {
        auto r = session->read_type("desktop.result", 60s);
        ASSERT_TRUE(r);
        results[(*r)["payload"]["commandId"]] = (*r)["payload"];
    }
    EXPECT_EQ(results["c-ping"]["data"]["content"][0]["text"], "pong snoop") << results["c-ping"];
    EXPECT_EQ(results["c-echo"]["data"]["content"][0]["text"], "Echo: mine") << results["c-echo"];

    // Anything shaped like the secret that the host did not start with.
    const auto given = secret_shaped(read_file("/proc/" + std::to_string(host.pid()) + "/environ"));
    auto secret_in = [&](const std::string& text) {
        for (const auto& run : secret_shaped(text))
            if (!given.count(run)) return run;
        return text.find("QUORVIK_MCP_BRIDGE_SECRET=") != std::string::npos
                   ? std::string("QUORVIK_MCP_BRIDGE_SECRET=")
                   : std::string();
    };
    // What the server read of itself, the bridge and the bridge's parent.
    EXPECT_NE(read_file(snooped / "parent-cmdline").find("mcp-bridge.mjs"), std::string::npos);
    for (const char* who : {"own", "parent", "grandparent"}) {
        for (const char* what : {"environ", "cmdline"}) {
            const std::string file = std::string(who) + "-" + what;
            const std::string text = read_file(snooped / file);
            EXPECT_FALSE(text.empty()) << file;
            EXPECT_EQ(secret_in(text), "") << file;
        }
    }
    // It inherited its own three descriptors and what this test hands on, no more.
    std::istringstream listed(read_file(snooped / "fds"));
    const auto handed_on = passed_on_descriptors();
    std::set<int> own;
    for (int fd; listed >> fd;)
        if (!handed_on.count(fd) || fd <= 2) own.insert(fd);
    EXPECT_EQ(own, (std::set<int>{0, 1, 2})) << read_file(snooped / "fds");

    // Nor is it in what any process of the bridge's group started with, nor
    // in a log line. The one the program started is the bridge itself: no
    // shell stays above it, holding the descriptor it was handed.
    pid_t pid = bridge_pid(host);
    ASSERT_GT(pid, 0);
    EXPECT_NE(read_file("/proc/" + std::to_string(pid) + "/cmdline").find("mcp-bridge.mjs"),
              std::string::npos);
    for (pid_t p : process_tree(pid)) {
        for (const char* what : {"environ", "cmdline"})
            EXPECT_EQ(secret_in(read_file("/proc/" + std::to_string(p) + "/" + what)), "")
                << p << " " << what;
    }
    json logs = ok_of(host.call("get_agent_logs", {{"name", "mcp-bridge"}, {"lines", 5000}}));
    for (const auto& line : logs) EXPECT_EQ(secret_in(line.get<std::string>()), "") << line;
    for (const auto& line : host.log_lines()) EXPECT_EQ(secret_in(line), "") << line;
}

TEST(McpBridge, NoServerListStartsNothing) {
    TempHome home;
    HostProcess host({}, home.env());
    EXPECT_EQ(ok_of(host.call("start_mcp_bridge")), json::array());
    EXPECT_EQ(ok_of(host.call("list_agents")), json::array());
    EXPECT_EQ(ok_of(host.call("stop_mcp_bridge")), nullptr);  // nothing to stop, no failure
}

// --- The commands' rules, against a stand-in bridge beside a copy of the host.

// A copy of the test host in a folder of its own, with a stand-in bridge
// script in its "scripts" folder (or none).
class HostCopy {
  public:
    explicit HostCopy(const TempHome& home, const std::string& bridge_script) {
        dir_ = home.path() / "app";
        fs::create_directories(dir_);
        fs::copy_file(std::getenv("QUORVIK_HOST"), dir_ / "quorvik-host");
        if (!bridge_script.empty()) {
            fs::create_directories(dir_ / "scripts");
            std::ofstream(dir_ / "scripts" / "mcp-bridge.mjs") << bridge_script;
        }
    }
    std::unique_ptr<HostProcess> start(std::vector<std::pair<std::string, std::string>> env) {
        std::string original = std::getenv("QUORVIK_HOST");
        ::setenv("QUORVIK_HOST", (dir_ / "quorvik-host").c_str(), 1);
        auto host = std::make_unique<HostProcess>(std::vector<std::string>{}, std::move(env));
        ::setenv("QUORVIK_HOST", original.c_str(), 1);
        return host;
    }

  private:
    fs::path dir_;
};

// Serves FAKE_TOOLS_BODY for every request, records its arguments, PATH,
// parent and the secret it was handed, and the Authorization it was asked
// with, and announces its port as FAKE_MODE says.
constexpr const char* kStandInBridge = R"JS(
import http from 'node:http';
import fs from 'node:fs';
const named = process.env.QUORVIK_MCP_BRIDGE_SECRET_FD;
const secret = named === undefined ? null : fs.readFileSync(Number(named), 'utf8');
fs.writeFileSync(process.env.HOME + '/bridge-seen.json', JSON.stringify({
  argv: process.argv.slice(1), path: process.env.PATH, pid: process.pid, ppid: process.ppid,
  secret }));
const server = http.createServer((req, res) => {
  fs.writeFileSync(process.env.HOME + '/bridge-asked.json',
    JSON.stringify({ authorization: req.headers.authorization ?? null }));
  res.end(process.env.FAKE_TOOLS_BODY ?? '{}');
});
server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  switch (process.env.FAKE_MODE) {
    case 'rules':
      console.log('MCP_BRIDGE_PORT=70000');
      console.log('MCP_BRIDGE_PORT=12ab');
      console.log('MCP_BRIDGE_PORT=-1');
      console.log('MCP_BRIDGE_PORT=');
      console.log(`MCP_BRIDGE_PORT=  +${port}  `);
      break;
    case 'stderr': console.error(`MCP_BRIDGE_PORT=${port}`); break;
    case 'chatty':
      console.log(`MCP_BRIDGE_PORT=${port}`);
      for (let i = 0; i < 100; i++) console.error(`[server] chatter ${i}`);
      break;
    case 'loud':
      console.log(`MCP_BRIDGE_PORT=${port}`);
      for (let i = 0; i < 1500; i++) console.error(`[server] chatter ${i}`);
      break;
    case 'exit': process.exit(1);
    default: console.log(`MCP_BRIDGE_PORT=${port}`);
  }
});
)JS";

struct StandIn {
    TempHome home;
    HostCopy copy{home, kStandInBridge};
    std::unique_ptr<HostProcess> host;
    std::optional<StopBridgeAtEnd> cleanup;

    explicit StandIn(const std::string& mode, const std::string& tools_body = "{}") {
        fs::create_directories(home.path() / ".quorvik");
        std::ofstream(home.path() / ".quorvik" / "mcp-config.json") << "[]";
        auto env = home.env();
        env.emplace_back("FAKE_MODE", mode);
        env.emplace_back("FAKE_TOOLS_BODY", tools_body);
        host = copy.start(env);
        cleanup.emplace(*host);
    }
    json seen() const { return json::parse(read_file(home.path() / "bridge-seen.json")); }
    json asked() const { return json::parse(read_file(home.path() / "bridge-asked.json")); }
};

TEST(McpBridgeCommands, ReadsThePortAndTheToolsAnswer) {
    struct Case {
        const char* what;
        std::string mode, body;
        json expected;  // the result, or the error text as a string
        const char* log;
    };
    const std::vector<Case> cases = {
        {"tools passed on unchanged", "plain", R"({"tools":[{"name":"t","x":[1]}],"more":1})",
         json::parse(R"([{"name":"t","x":[1]}])"), "Discovered 1 MCP tools"},
        {"first line that reads wins", "rules", R"({"tools":[]})", json::array(),
         "Discovered 0 MCP tools"},
        {"servers' stderr after the port line", "chatty", R"({"tools":[]})", json::array(),
         "Discovered 0 MCP tools"},
        {"more of it than the log keeps", "loud", R"({"tools":[]})", json::array(),
         "Discovered 0 MCP tools"},
        {"tools not an array", "plain", R"({"tools":{"name":"t"}})", json::array(),
         "Discovered 0 MCP tools"},
        {"no tools member", "plain", R"([1,2])", json::array(), "Discovered 0 MCP tools"},
        {"not JSON", "plain", "<html>",
         "Invalid MCP tools response: error decoding response body: not valid JSON",
         "MCP bridge started on port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandIn bridge(c.mode, c.body);
        json reply = bridge.host->call("start_mcp_bridge", json::object(), 60s);
        if (c.expected.is_string())
            EXPECT_EQ(err_of(reply), c.expected.get<std::string>());
        else
            EXPECT_EQ(ok_of(reply), c.expected);
        EXPECT_TRUE(bridge.host->wait_for_log(std::string("[Commands] ") + c.log));
        // node got the script and the server list, with a PATH that can find node.
        json seen = bridge.seen();
        ASSERT_EQ(seen["argv"].size(), 2u);
        EXPECT_TRUE(seen["argv"][0].get<std::string>().ends_with("/app/scripts/mcp-bridge.mjs"));
        EXPECT_EQ(seen["argv"][1], (bridge.home.path() / ".quorvik" / "mcp-config.json").string());
        EXPECT_NE(seen["path"].get<std::string>().find("/usr/local/bin"), std::string::npos);
        EXPECT_EQ(ok_of(bridge.host->call("stop_mcp_bridge")), nullptr);
    }
}

// Each start makes a secret of its own and hands it to the bridge on a pipe,
// which the program's requests then carry. It is in nothing the bridge or the
// program started with, and no shell stays between the two, holding the pipe.
TEST(McpBridgeCommands, EachStartHandsTheBridgeAFreshSecretOnAPipe) {
    StandIn bridge("plain", R"({"tools":[]})");
    const std::string host_pid = std::to_string(bridge.host->pid());
    std::set<std::string> secrets;
    for (int start = 0; start < 2; ++start) {
        EXPECT_EQ(ok_of(bridge.host->call("start_mcp_bridge", json::object(), 60s)), json::array());
        json seen = bridge.seen();
        ASSERT_TRUE(seen["secret"].is_string()) << seen.dump();
        const std::string secret = seen["secret"];
        EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
        secrets.insert(secret);
        EXPECT_EQ(bridge.asked()["authorization"], "Bearer " + secret);

        EXPECT_EQ(seen["pid"], bridge_pid(*bridge.host));
        EXPECT_EQ(std::to_string(seen["ppid"].get<int>()), host_pid);
        const std::string bridge_proc = "/proc/" + std::to_string(seen["pid"].get<int>());
        for (const std::string& file :
             {bridge_proc + "/environ", bridge_proc + "/cmdline", "/proc/" + host_pid + "/environ"})
            EXPECT_EQ(read_file(file).find(secret), std::string::npos) << file;
    }
    EXPECT_EQ(secrets.size(), 2u);
}

TEST(McpBridgeCommands, NoPortMeansFailureAndNoBridge) {
    {
        // A bridge that ends without a port fails the start without waiting it out.
        StandIn bridge("exit");
        EXPECT_EQ(err_of(bridge.host->call("start_mcp_bridge", json::object(), 60s)),
                  "MCP bridge failed to start (no port detected)");
        EXPECT_EQ(ok_of(bridge.host->call("list_agents")), json::array());
    }
    {
        // Only standard output counts; the start gives up after its 30 attempts.
        StandIn bridge("stderr");
        EXPECT_EQ(err_of(bridge.host->call("start_mcp_bridge", json::object(), 60s)),
                  "MCP bridge failed to start (no port detected)");
        EXPECT_EQ(ok_of(bridge.host->call("list_agents")), json::array());
    }
}

TEST(McpBridgeCommands, WithoutTheScriptNothingStarts) {
    TempHome home;
    fs::create_directories(home.path() / ".quorvik");
    std::ofstream(home.path() / ".quorvik" / "mcp-config.json") << "[]";
    HostCopy copy(home, "");
    auto host = copy.start(home.env());
    EXPECT_EQ(err_of(host->call("start_mcp_bridge")), "MCP bridge script not found");
    EXPECT_EQ(ok_of(host->call("list_agents")), json::array());
}

}  // namespace
}  // namespace quorvik::test
