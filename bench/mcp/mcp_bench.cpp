// bench_ws mcp <quorvik-host> --modules <scripts/node_modules> --direct <direct.mjs>
//              [--calls N] [--warm-up N]
//
// Sequential call_mcp_tool "echo" round trips through the whole local path
// (the bench's platform server -> quorvik-host -> MCP bridge -> server-everything
// and back), timed at the server, against the same calls made straight to
// server-everything by an SDK client in one node process (direct.mjs). To tell
// where the difference goes: the same calls POSTed to a bridge's /call from
// here, a read_file round trip through the host, and each process's CPU time
// per call. Then the memory of the bridge and of its server.

#include "../ws/harness.hpp"
#include "peers/processes.hpp"
#include "platform/http_client.hpp"

#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <sstream>

namespace {

using namespace bench;
namespace fs = std::filesystem;

// The rows that only break the path down run after it, on a bridge and a
// server already warm.
constexpr long kShortWarmUp = 200;

struct Options {
    std::string host, modules, direct;
    // V8 keeps optimising the echo path for a few thousand calls: with 200 the
    // direct p50 was still twice its settled value.
    long calls = 2000, warm_up = 5000;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string cmdline_of(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

pid_t parent_of(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream rest(stat.substr(paren + 2));
    char state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// The first node process below `ancestor` whose command line contains
// `needle`; node itself, not the shell the host starts it through.
pid_t find_node(pid_t ancestor, const std::string& needle) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0 || read_file(entry.path() / "comm") != "node\n" ||
            cmdline_of(pid).find(needle) == std::string::npos)
            continue;
        for (pid_t p = parent_of(pid); p > 1; p = parent_of(p))
            if (p == ancestor) return pid;
    }
    return -1;
}

// CPU time of a process (all its threads) so far, in ms.
double cpu_ms(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream rest(stat.substr(paren + 2));
    std::string field;
    // utime and stime are fields 14 and 15; the text after ")" starts at field 3.
    for (int i = 3; i < 14; ++i) rest >> field;
    unsigned long long utime = 0, stime = 0;
    rest >> utime >> stime;
    return 1000.0 * static_cast<double>(utime + stime) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double thread_cpu_ms() {
    timespec t;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Memory {
    long rss_kib, pss_kib;
};

Memory memory_of(pid_t pid) {
    return {status_kib(pid, "VmRSS:"),
            proc_kib("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss:")};
}

// `count` commands through the host, one after the other; the first answer
// must contain `expect`.
std::vector<double> host_commands(websocket::stream<tcp::socket>& ws,
                                  const std::string& command_tail, const std::string& expect,
                                  long count) {
    std::vector<double> times;
    times.reserve(count);
    for (long i = 0; i < count; ++i) {
        std::string id = "m" + std::to_string(i);
        std::string answer;
        times.push_back(round_trip(ws,
                                   R"({"type":"desktop.command","payload":{"commandId":")" + id +
                                       "\"," + command_tail + "}}",
                                   R"("commandId":")" + id + "\"", &answer));
        if (i == 0 && (answer.find(R"("success":true)") == std::string::npos ||
                       answer.find(expect) == std::string::npos))
            die("unexpected answer: " + answer);
    }
    return times;
}

// POST /call straight to the bridge: each call on a connection of its own (as
// the host's HTTP client makes them) or all on one kept connection.
std::vector<double> bridge_calls(unsigned short port, const std::string& secret, long warm_up,
                                 long calls, bool keep) {
    asio::io_context ioc;
    tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    http::request<http::string_body> req{http::verb::post, "/call", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::authorization, "Bearer " + secret);
    req.set(http::field::content_type, "application/json");
    req.body() = R"({"arguments":{"message":"x"},"server":"everything","tool":"echo"})";
    req.keep_alive(keep);
    req.prepare_payload();
    std::optional<tcp::socket> socket;
    beast::flat_buffer buffer;
    std::vector<double> times;
    times.reserve(calls);
    for (long i = 0; i < warm_up + calls; ++i) {
        auto t0 = Clock::now();
        if (!socket) {
            socket.emplace(ioc);
            socket->connect(to);
            socket->set_option(tcp::no_delay(true));
        }
        http::write(*socket, req);
        http::response<http::string_body> res;
        http::read(*socket, buffer, res);
        if (!keep) {
            boost::system::error_code ec;
            socket->shutdown(tcp::socket::shutdown_both, ec);
            socket.reset();
        }
        double t = ms(Clock::now() - t0);
        if (i == 0 &&
            (res.result() != http::status::ok || res.body().find("Echo: x") == std::string::npos))
            die("unexpected /call answer: " + res.body());
        if (i >= warm_up) times.push_back(t);
    }
    return times;
}

// The same POST through the host's own HTTP client, on this thread: what the
// host's call costs without the command's dispatch and thread hops.
std::vector<double> host_client_calls(unsigned short port, const std::string& secret, long warm_up,
                                      long calls) {
    std::vector<double> times;
    times.reserve(calls);
    for (long i = 0; i < warm_up + calls; ++i) {
        quorvik::HttpRequest req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/call";
        req.headers = {{"Content-Type", "application/json"}};
        req.bearer_token = secret;
        req.body = R"({"arguments":{"message":"x"},"server":"everything","tool":"echo"})";
        req.timeout = std::chrono::milliseconds(30000);
        auto t0 = Clock::now();
        auto result = quorvik::http_request_blocking(std::move(req));
        double t = ms(Clock::now() - t0);
        auto* res = result ? &*result : nullptr;
        if (i == 0 && (!res || res->body.find("Echo: x") == std::string::npos))
            die("unexpected answer from the host's HTTP client");
        if (i >= warm_up) times.push_back(t);
    }
    return times;
}

struct Direct {
    std::vector<double> times;
    double cpu_per_call = 0;  // of the client's process
};

Direct direct_calls(const Options& o) {
    std::string cmd = "node '" + o.direct + "' '" + o.modules + "' " + std::to_string(o.calls) +
                      " " + std::to_string(o.warm_up);
    FILE* out = ::popen(cmd.c_str(), "r");
    if (!out) die("cannot run " + cmd);
    Direct d;
    char line[64];
    while (std::fgets(line, sizeof line, out)) {
        if (std::strncmp(line, "cpu ", 4) == 0)
            d.cpu_per_call = std::atof(line + 4);
        else
            d.times.push_back(std::atof(line));
    }
    if (::pclose(out) != 0 || static_cast<long>(d.times.size()) != o.calls)
        die("direct.mjs failed (" + std::to_string(d.times.size()) + " times)");
    return d;
}

// Waits up to 5 s for a process to go; true when it went.
bool gone(pid_t pid) {
    for (int i = 0; i < 50; ++i) {
        if (::kill(pid, 0) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

int run(const Options& o) {
    // The reference first, with no host or bridge running beside it.
    Direct direct_run = direct_calls(o);
    auto direct = percentiles(direct_run.times);

    auto home = fs::temp_directory_path() / ("quorvik-bench-mcp-" + std::to_string(::getpid()));
    fs::create_directories(home / ".quorvik");
    std::string everything = o.modules + "/@modelcontextprotocol/server-everything/dist/index.js";
    std::ofstream(home / ".quorvik" / "mcp-config.json")
        << R"([{"name":"everything","command":"node","args":[")" << everything
        << R"("],"env":{}}])";
    fs::path host_log = home / "host.log";

    Percentiles full, fresh, kept, curl, read;
    std::string small = (home / "1k.txt").string();
    std::ofstream(small) << std::string(1024, 'a');
    Memory bridge_memory, server_memory, bridge_at_start, server_at_start;
    pid_t bridge = -1, server = -1;
    double cpu_per_call[3], curl_cpu, read_cpu;
    {
        HostOptions host_options;
        host_options.env = {"HOME=" + home.string()};
        host_options.stderr_path = host_log.string();
        Host host(o.host, host_options);
        host.send(R"({"id":2,"cmd":"start_mcp_bridge","args":{}})");
        std::string started = host.wait_line("\"id\":2,");
        if (started.find("\"ok\"") == std::string::npos ||
            started.find("\"echo\"") == std::string::npos)
            die("start_mcp_bridge: " + started + " (host log: " + host_log.string() + ")");
        bridge = find_node(host.pid(), "mcp-bridge.mjs");
        server = find_node(bridge, "server-everything");
        if (bridge < 0 || server < 0) die("bridge or server process not found");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        bridge_at_start = memory_of(bridge);
        server_at_start = memory_of(server);

        Server& platform = *new Server;
        connect_host(host, platform, "cloud");
        auto& ws = platform.wait_client();
        ws.text(true);
        std::string echo_call =
            R"("command":"call_mcp_tool","args":{"server":"everything","tool":"echo",)"
            R"("arguments":{"message":"x"}})";
        host_commands(ws, echo_call, "Echo: x", o.warm_up);
        // Busy time of each process over the measured calls: work, as against
        // the time a call spends waiting for threads and processes to wake.
        pid_t pids[] = {host.pid(), bridge, server};
        double before[3];
        for (int i = 0; i < 3; ++i) before[i] = cpu_ms(pids[i]);
        full = percentiles(host_commands(ws, echo_call, "Echo: x", o.calls));
        for (int i = 0; i < 3; ++i) cpu_per_call[i] = (cpu_ms(pids[i]) - before[i]) / o.calls;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        bridge_memory = memory_of(bridge);
        server_memory = memory_of(server);

        // The secret the host handed its bridge is no one else's to read, the
        // bench's included: the bridge's own rows go to a bridge of the
        // bench's, on the same list, with a secret the bench hands it the same
        // way. Its server is new, so it warms up as the first one did.
        fs::path script = fs::path(o.host).parent_path() / "scripts" / "mcp-bridge.mjs";
        std::random_device random;
        std::string secret;
        for (int i = 0; i < 8; ++i) {
            char word[9];
            std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random()));
            secret += word;
        }
        fs::path secret_file = home / "secret";
        std::ofstream(secret_file) << secret;
        quorvik::test::SpawnedProgram own_bridge(
            {"env", "QUORVIK_MCP_BRIDGE_SECRET_FD=3", "sh", "-c",
             R"(exec node "$0" "$1" 3<"$2" 2>/dev/null)", script.string(),
             (home / ".quorvik" / "mcp-config.json").string(), secret_file.string()},
            "MCP_BRIDGE_PORT=");
        if (!own_bridge.announced()) die("the bench's own bridge announced no port");
        auto port = static_cast<unsigned short>(std::stoi(own_bridge.value()));
        fresh = percentiles(bridge_calls(port, secret, o.warm_up, o.calls, false));
        kept = percentiles(bridge_calls(port, secret, kShortWarmUp, o.calls, true));
        host_client_calls(port, secret, kShortWarmUp, 0);
        double thread0 = thread_cpu_ms();
        curl = percentiles(host_client_calls(port, secret, 0, o.calls));
        curl_cpu = (thread_cpu_ms() - thread0) / o.calls;
        // The same hops through the host as a call (worker, blocking pool,
        // worker, socket), with a small file read in place of the bridge.
        std::string read_call = R"("command":"read_file","args":{"path":")" + small + "\"}";
        host_commands(ws, read_call, "\"content\"", kShortWarmUp);
        double host0 = cpu_ms(host.pid());
        read = percentiles(host_commands(ws, read_call, "\"content\"", o.calls));
        read_cpu = (cpu_ms(host.pid()) - host0) / o.calls;

        host.send(R"({"id":3,"cmd":"stop_mcp_bridge","args":{}})");
        host.wait_line("\"id\":3,");
    }
    for (pid_t pid : {bridge, server}) {
        if (gone(pid)) continue;
        std::printf("note: process %d (%s) outlived the host; killed\n", pid,
                    cmdline_of(pid).c_str());
        ::kill(pid, SIGKILL);
    }
    fs::remove_all(home);

    std::printf("mcp: %ld sequential call_mcp_tool \"echo\" calls after %ld to warm up\n", o.calls,
                o.warm_up);
    std::printf("%-44s %9s %9s %9s %9s\n", "path", "p50 ms", "p99 ms", "mean ms", "max ms");
    auto row = [](const char* name, const Percentiles& p) {
        std::printf("%-44s %9.3f %9.3f %9.3f %9.3f\n", name, p.p50, p.p99, p.mean, p.max);
    };
    row("SDK client -> server-everything (direct)", direct);
    row("server -> host -> bridge -> server-everything", full);
    row("POST /call to the bridge, new connection", fresh);
    row("POST /call to the bridge, kept connection", kept);
    row("POST /call, the host's HTTP client here", curl);
    row("read_file 1 KiB through the host (no MCP)", read);
    double added = full.p50 - direct.p50;
    std::printf("p50 ratio full/direct: %.2fx; added p50: %.3f ms (goal < 2 ms: %s)\n",
                full.p50 / direct.p50, added, added < 2.0 ? "met" : "missed");
    std::printf(
        "added p50 by part: bridge %.3f ms (POST new connection - direct; of it the new "
        "connection, new - kept: %.3f ms), host %.3f ms (full - POST new connection; a "
        "read_file round trip through the host: %.3f ms; the host's HTTP client - the "
        "bench's POST: %+.3f ms)\n",
        fresh.p50 - direct.p50, fresh.p50 - kept.p50, full.p50 - fresh.p50, read.p50,
        curl.p50 - fresh.p50);
    std::printf(
        "CPU time per call over the measured calls: host %.3f ms, bridge %.3f ms, "
        "its server-everything %.3f ms; the direct SDK client %.3f ms\n",
        cpu_per_call[0], cpu_per_call[1], cpu_per_call[2], direct_run.cpu_per_call);
    std::printf(
        "CPU time per call of the host's parts: read_file round trip %.3f ms (host), "
        "its HTTP client's POST %.3f ms (here, one thread)\n",
        read_cpu, curl_cpu);
    auto mib = [](long kib) { return kib / 1024.0; };
    auto memory_row = [&](const char* when, const Memory& bridge_m, const Memory& server_m) {
        std::printf(
            "memory %s: bridge RSS %.1f MiB, PSS %.1f MiB; server-everything RSS %.1f "
            "MiB, PSS %.1f MiB\n",
            when, mib(bridge_m.rss_kib), mib(bridge_m.pss_kib), mib(server_m.rss_kib),
            mib(server_m.pss_kib));
    };
    memory_row("1 s after the start", bridge_at_start, server_at_start);
    memory_row("1 s after the calls", bridge_memory, server_memory);
    return 0;
}

}  // namespace

int bench_mcp(const std::string& host, int argc, char** argv) {
    Options o;
    o.host = host;
    for (int i = 0; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--modules")
            o.modules = fs::absolute(value).string();
        else if (key == "--direct")
            o.direct = fs::absolute(value).string();
        else if (key == "--calls")
            o.calls = std::atol(value.c_str());
        else if (key == "--warm-up")
            o.warm_up = std::atol(value.c_str());
        else
            die("unknown option " + key);
    }
    if (o.modules.empty() || o.direct.empty() || o.calls <= 0 || o.warm_up < 1)
        die("mcp wants --modules <scripts/node_modules> --direct <direct.mjs>");
    quorvik::http_global_init();
    return run(o);
}
