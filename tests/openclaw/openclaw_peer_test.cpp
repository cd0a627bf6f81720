// The real OpenClaw (tests/peers/openclaw: node 24 and openclaw 2026.5.7 from
// npm) through the test host: installed by the program's own npm run into a
// private prefix, its gateway started, asked for its status, chatted with
// behind the fake LLM, and stopped; a gateway left from an earlier run, one
// that finds its port taken, and the members it adds to its file.
#include "integration/temp_home.hpp"
#include "openclaw/gateway_client.hpp"
#include "peers/host_process.hpp"
#include "peers/processes.hpp"
#include "platform/http_client.hpp"
#include "platform/listeners.hpp"
#include "support/openclaw_golden.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

namespace quorvik::test {
namespace {

using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kPeerDir = OPENCLAW_PEER_DIR;
const std::string kSystemPath = "/usr/local/bin:/usr/bin:/bin";
const std::regex kPeerVersion("OpenClaw 2026\\.5\\.7( .*)?");

// The host's environment: a home of its own, node 24 first on PATH (with the
// peer's installed openclaw when `with_openclaw`), and npm working from the
// peer's download cache.
Env peer_env(const TempHome& home, bool with_openclaw) {
    Env env = home.env();
    env.emplace_back("PATH", kPeerDir + "/bin:" + (with_openclaw ? kPeerDir + "/global/bin:" : "") +
                                 kSystemPath);
    env.emplace_back("npm_config_cache", kPeerDir + "/npm-cache");
    env.emplace_back("npm_config_prefer_offline", "true");
    env.emplace_back("npm_config_audit", "false");
    env.emplace_back("npm_config_fund", "false");
    env.emplace_back("npm_config_update_notifier", "false");
    env.emplace_back("NO_COLOR", "1");
    return env;
}

class FakeLlm {
  public:
    explicit FakeLlm(const fs::path& log)
        : process_({OPENCLAW_PEER_NODE, FAKE_LLM_SCRIPT, "--port", "0", "--log", log.string()},
                   "FAKE_LLM_PORT="),
          log_(log) {}
    std::string base_url() const { return "http://127.0.0.1:" + process_.value() + "/v1"; }
    bool up() const { return process_.announced(); }
    std::string requests() const { return read_file(log_); }

  private:
    SpawnedProgram process_;
    fs::path log_;
};

// Whoever else listens: a plain HTTP server that answers 404 to "/health".
class HttpListener : public SpawnedProgram {
  public:
    HttpListener(const std::string& address, std::uint16_t port)
        : SpawnedProgram({"python3", "-u", "-c",
                          "import http.server as h\n"
                          "s=h.HTTPServer(('" +
                              address + "'," + std::to_string(port) +
                              "),h.BaseHTTPRequestHandler)\nprint('UP=1')\ns.serve_forever()\n"},
                         "UP=") {}
};

// Looked at as the program looks: an answer within two seconds.
bool healthy(std::uint16_t port) {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    request.timeout = std::chrono::seconds(2);
    auto answer = http_request_blocking(std::move(request));
    return answer && answer->success();
}

// The gateway's own time to its first healthy "/health", polled tightly from
// the moment it is made.
class HealthWatch {
  public:
    explicit HealthWatch(std::uint16_t port)
        : start_(Clock::now()), thread_([this, port] {
              while (!stop_) {
                  if (healthy(port)) {
                      healthy_after_ = Clock::now() - start_;
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~HealthWatch() {
        stop_ = true;
        thread_.join();
    }
    // Waits until the gateway has answered, at most `bound`.
    std::optional<std::chrono::milliseconds> healthy_after(std::chrono::seconds bound) {
        eventually([&] { return healthy_after_.load() != Clock::duration::zero(); }, bound);
        auto d = healthy_after_.load();
        if (d == Clock::duration::zero()) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(d);
    }

  private:
    Clock::time_point start_;
    std::atomic<bool> stop_{false};
    std::atomic<Clock::duration> healthy_after_{Clock::duration::zero()};
    std::thread thread_;
};

// The start's answer follows from how long the gateway took: it looks 30
// times, a second apart, each look waiting up to two seconds for the answer.
// Its last look is at 30 s at the soonest, and at 90 s at the latest (every
// look taking its two seconds on a loaded machine): in between, either answer
// is right.
void expect_start_answer(const json& reply,
                         std::optional<std::chrono::milliseconds> healthy_after) {
    ASSERT_TRUE(healthy_after) << "the gateway never became healthy";
    std::string answer = ok_of(reply);
    if (*healthy_after < std::chrono::seconds(29))
        EXPECT_EQ(answer, "started") << "healthy after " << healthy_after->count() << " ms";
    else if (*healthy_after > std::chrono::seconds(95))
        EXPECT_EQ(answer, "started_no_health")
            << "healthy after " << healthy_after->count() << " ms";
    else
        EXPECT_TRUE(answer == "started" || answer == "started_no_health") << answer;
}

json install(HostProcess& host, json args, std::vector<std::string>* progress = nullptr) {
    args["onProgress"] = "__CHANNEL__:4";
    json reply = host.call("install_openclaw", args, std::chrono::minutes(10));
    while (progress && host.pending_channel_messages(4) > 0)
        progress->push_back(*host.next_channel_raw(4, 1s));
    return reply;
}

// The OpenClaw gateways (by their title) that listen on `port`.
std::vector<pid_t> gateway_pids(std::uint16_t port) {
    std::vector<pid_t> pids;
    for (const auto& l : find_port_listeners(port))
        if (!l.command_line.empty() && l.command_line[0] == "openclaw") pids.push_back(l.pid);
    return pids;
}

TEST(OpenClawPeer, InstalledWithNpmIntoTheUsersPrefix) {
    TempHome home;
    // The user's own global prefix, set in ~/.npmrc: npm installs there, and
    // its bin folder is where the program then finds openclaw.
    write_file(home.path() / ".npmrc", "prefix=~/npm-private\n");
    HostProcess host({}, peer_env(home, false));

    json before = ok_of(host.call("check_openclaw_prerequisites", json::object(), 60s));
    EXPECT_EQ(before["node_installed"], true) << before;
    EXPECT_EQ(before["node_version"], "v24.24.0");
    EXPECT_EQ(before["npm_installed"], true);
    EXPECT_EQ(before["git_installed"], true);
    EXPECT_EQ(before["openclaw_installed"], false);

    std::vector<std::string> progress;
    json result = ok_of(install(
        host, {{"provider", "qwen"}, {"apiKey", "sk-qwen-example"}, {"model", ""}}, &progress));
    ASSERT_EQ(result["success"], true) << result;
    EXPECT_EQ(progress.size(), 4u);
    const fs::path prefix = home.path() / "npm-private";
    json package =
        json::parse(read_file(prefix / "lib" / "node_modules" / "openclaw" / "package.json"));
    EXPECT_EQ(package["version"], "2026.5.7");
    EXPECT_TRUE(fs::exists(prefix / "bin" / "openclaw"));
    const fs::path dir = home.path() / ".quorvik" / "openclaw";
    EXPECT_EQ(read_file(dir / "openclaw.json"),
              openclaw_golden("qwen-openclaw.json", home.str(), result["token"]));
    EXPECT_EQ(read_file(dir / "state" / "agents" / "main" / "agent" / "auth-profiles.json"),
              openclaw_golden("qwen-auth-profiles.json"));

    json after = ok_of(host.call("check_openclaw_prerequisites", json::object(), 60s));
    EXPECT_EQ(after["openclaw_installed"], true);
    EXPECT_TRUE(std::regex_match(after["openclaw_version"].get<std::string>(), kPeerVersion))
        << after;
    EXPECT_EQ(after["openclaw_version_supported"], true);

    // Installed now, a second install does not run npm: with no cache and
    // offline, an npm run would fail.
    {
        Env offline = peer_env(home, false);
        offline.emplace_back("npm_config_offline", "true");
        for (auto& [k, v] : offline)
            if (k == "npm_config_cache") v = home.str() + "/no-cache";
        HostProcess again({}, offline);
        json second =
            ok_of(install(again, {{"provider", "qwen"}, {"apiKey", "k2"}, {"model", ""}}));
        EXPECT_EQ(second["success"], true) << second;
        EXPECT_NE(second["token"], result["token"]);
    }

    // The upgrade installs the pinned release again, into the same prefix.
    json upgraded = ok_of(host.call("upgrade_openclaw", json::object(), std::chrono::minutes(10)));
    EXPECT_TRUE(std::regex_match(upgraded.get<std::string>(), kPeerVersion)) << upgraded;
    EXPECT_EQ(entries(prefix / "lib" / "node_modules"), (std::set<std::string>{"openclaw"}));
}

TEST(OpenClawPeer, GatewayStartsChatsAndStops) {
    TempHome home;
    FakeLlm llm(home.path() / "llm.log");
    ASSERT_TRUE(llm.up());
    HostProcess host({}, peer_env(home, true));
    const std::uint16_t port = closed_port();

    json installed = ok_of(install(host, {{"provider", "fake"},
                                          {"apiKey", "sk-fake-key"},
                                          {"model", "fake-model"},
                                          {"baseUrl", llm.base_url()},
                                          {"port", port}}));
    ASSERT_EQ(installed["success"], true) << installed;
    const std::string token = installed["token"];
    const fs::path config = home.path() / ".quorvik" / "openclaw" / "openclaw.json";
    const std::string written = read_file(config);

    HealthWatch watch(port);
    json started = host.call("start_local_openclaw", {{"port", port}}, 120s);
    expect_start_answer(started, watch.healthy_after(120s));

    json status = ok_of(host.call("get_local_openclaw_status", {{"port", port}}, 60s));
    json agents = ok_of(host.call("list_agents"));
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0]["name"], "local-openclaw");
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["pid"], agents[0]["pid"]);
    EXPECT_EQ(status["port"], port);
    EXPECT_TRUE(std::regex_match(status["version"].get<std::string>(), kPeerVersion)) << status;
    EXPECT_EQ(status["version_supported"], true);

    auto gateways = gateway_pids(port);
    ASSERT_EQ(gateways.size(), 1u);
    {
        auto client = GatewayClient::connect(port, token, 90s);
        EXPECT_EQ(client->hello().value("type", ""), "hello-ok");
        EXPECT_EQ(client->chat("quorvik-test", "hello there", 120s), "Hello from the fake LLM.");
    }
    // The key of auth-profiles.json went to the endpoint of openclaw.json.
    EXPECT_NE(llm.requests().find(R"("authorization":"Bearer sk-fake-key")"), std::string::npos);

    HttpListener other("127.0.0.2", port);
    ASSERT_TRUE(other.announced());
    EXPECT_EQ(ok_of(host.call("stop_local_openclaw", json::object(), 60s)), nullptr);
    EXPECT_FALSE(alive(gateways[0]));
    EXPECT_TRUE(live_group_members(agents[0]["pid"].get<pid_t>()).empty());
    EXPECT_TRUE(alive(other.pid()));
    EXPECT_TRUE(ok_of(host.call("list_agents")).empty());
    status = ok_of(host.call("get_local_openclaw_status", {{"port", port}}, 60s));
    EXPECT_EQ(status["pid"], other.pid());

    // Whatever the gateway added to its file stays through a provider switch.
    json before = json::parse(read_file(config));
    EXPECT_EQ(ok_of(host.call("update_local_openclaw_config",
                              {{"provider", "deepseek"}, {"apiKey", "k"}, {"model", ""}})),
              nullptr);
    json after = json::parse(read_file(config));
    for (const char* switched : {"auth", "models", "agents"}) {
        before.erase(switched);
        after.erase(switched);
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(json::parse(read_file(config))["gateway"], json::parse(written)["gateway"]);
}

TEST(OpenClawPeer, APortThatDiffersAndAGatewayLeftFromAnEarlierRun) {
    TempHome home;
    const std::uint16_t port = closed_port();
    const std::uint16_t other_port = closed_port();
    std::string token;
    {
        HostProcess first({}, peer_env(home, true));
        token = ok_of(install(
            first,
            {{"provider", "deepseek"}, {"apiKey", "k"}, {"model", ""}, {"port", port}}))["token"];
        // It listens where its file says, so the health check on another port fails.
        json started = first.call("start_local_openclaw", {{"port", other_port}}, 120s);
        EXPECT_EQ(ok_of(started), "started_no_health");
        EXPECT_TRUE(
            first.wait_for_log("[Commands] OpenClaw started but health check failed on port " +
                               std::to_string(other_port) + ". Logs:"));
        EXPECT_EQ(first.close_and_wait(), 0);
    }
    // The program is gone; its gateway runs on.
    ASSERT_TRUE(eventually([&] { return healthy(port); }, std::chrono::seconds(90)));
    auto left = gateway_pids(port);
    ASSERT_EQ(left.size(), 1u);

    HostProcess second({}, peer_env(home, true));
    json status = ok_of(second.call("get_local_openclaw_status", {{"port", port}}, 60s));
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["pid"], left[0]);

    // A new start ends the gateway of before and answers from its own; the
    // stop then ends that one.
    EXPECT_EQ(ok_of(second.call("start_local_openclaw", {{"port", port}}, 120s)), "started");
    json agents = ok_of(second.call("list_agents"));
    EXPECT_EQ(ok_of(second.call("stop_local_openclaw", json::object(), 60s)), nullptr);
    EXPECT_TRUE(eventually([&] { return !alive(left[0]); }));
    EXPECT_TRUE(gateway_pids(port).empty());
    if (!agents.empty()) {
        EXPECT_TRUE(live_group_members(agents[0]["pid"].get<pid_t>()).empty());
    }
}

TEST(OpenClawPeer, AGatewayWhosePortIsTakenEndsAndIsReported) {
    TempHome home;
    const std::uint16_t port = closed_port();
    HttpListener other("127.0.0.1", port);
    ASSERT_TRUE(other.announced());
    HostProcess host({}, peer_env(home, true));
    ok_of(
        install(host, {{"provider", "deepseek"}, {"apiKey", "k"}, {"model", ""}, {"port", port}}));

    std::string error = err_of(host.call("start_local_openclaw", {{"port", port}}, 180s));
    EXPECT_EQ(
        error.rfind("OpenClaw process exited (exit code 0) before becoming ready.\nLogs:\n", 0), 0u)
        << error;
    EXPECT_NE(error.find("another gateway instance is already listening"), std::string::npos)
        << error;
    EXPECT_TRUE(
        host.wait_for_log("[Commands] OpenClaw process died (exit code 0) before becoming "
                          "ready. Logs:"));
    EXPECT_TRUE(ok_of(host.call("list_agents")).empty());
    EXPECT_TRUE(gateway_pids(port).empty());
    EXPECT_TRUE(alive(other.pid()));
}

TEST(OpenClawPeer, MembersTheGatewayAddsSurviveAProviderSwitch) {
    TempHome home;
    const std::uint16_t port = closed_port();
    HostProcess host({}, peer_env(home, true));
    ok_of(install(host, {{"provider", "deepseek"},
                         {"apiKey", "k"},
                         {"model", ""},
                         {"port", port},
                         {"userId", "7"}}));
    // Without a token of its own the gateway makes one and writes it back,
    // with its own members under "meta".
    const fs::path config = home.path() / ".quorvik" / "openclaw" / "users" / "7" / "openclaw.json";
    json doc = json::parse(read_file(config));
    doc["gateway"]["auth"] = {{"mode", "none"}};
    write_file(config, dump_json_pretty(doc));

    HealthWatch watch(port);
    json started = host.call("start_local_openclaw", {{"port", port}, {"userId", "7"}}, 120s);
    expect_start_answer(started, watch.healthy_after(120s));
    ASSERT_TRUE(eventually(
        [&] {
            auto now = parse_json(read_file(config));
            return now && now->contains("meta") && (*now)["meta"].contains("lastTouchedAt");
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(ok_of(host.call("stop_local_openclaw", json::object(), 60s)), nullptr);

    json touched = json::parse(read_file(config));
    EXPECT_EQ(ok_of(host.call(
                  "update_local_openclaw_config",
                  {{"provider", "openai"}, {"apiKey", "sk-2"}, {"model", ""}, {"userId", "7"}})),
              nullptr);
    json switched = json::parse(read_file(config));
    EXPECT_EQ(switched["agents"]["defaults"]["model"]["primary"], "openai/gpt-4o");
    EXPECT_EQ(switched["meta"], touched["meta"]);
    // Whatever the gateway wrote into "gateway" (a token of its own, when it
    // got to it before the stop) is kept as it was.
    EXPECT_EQ(switched["gateway"], touched["gateway"]);
    for (const char* kept : {"commands", "skills"}) EXPECT_EQ(switched[kept], touched[kept]);
    // Keys come out in byte order.
    EXPECT_EQ(read_file(config), dump_json_pretty(switched));
}

}  // namespace
}  // namespace quorvik::test
