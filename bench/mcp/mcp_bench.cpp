// bench_ws mcp <quorvik-host> --modules <scripts/node_modules> --direct <direct.mjs>
//              [--calls N] [--warm-up N]
//
// Sequential call_mcp_tool "echo" round trips through the whole local path
// (the bench's platform server -> quorvik-host -> MCP bridge -> server-everything
// and back), timed at the server, against the same calls made straight to
// server-everything by an SDK client in one node process (direct.mjs). To tell
// where the difference goes, the same calls are also POSTed to the bridge's
// /call from here. Then the idle memory of the bridge and of its server.

#include "../ws/harness.hpp"

#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <sstream>

namespace {

using namespace bench;
namespace fs = std::filesystem;

struct Options {
    std::string host, modules, direct;
    long calls = 2000, warm_up = 200;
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

struct Memory {
    long rss_kib, pss_kib;
};

Memory memory_of(pid_t pid) {
    return {status_kib(pid, "VmRSS:"),
            proc_kib("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss:")};
}

std::string call_frame(long i) {
    return R"({"type":"desktop.command","payload":{"commandId":"m)" + std::to_string(i) +
           R"(","command":"call_mcp_tool","args":{"server":"everything","tool":"echo",)"
           R"("arguments":{"message":"x"}}}})";
}

// call_mcp_tool through the host: warm-up, then the measured calls.
std::vector<double> host_calls(websocket::stream<tcp::socket>& ws, long warm_up, long calls) {
    std::vector<double> times;
    times.reserve(calls);
    for (long i = 0; i < warm_up + calls; ++i) {
        std::string answer;
        double t =
            round_trip(ws, call_frame(i), R"("commandId":"m)" + std::to_string(i) + "\"", &answer);
        if (i == 0 && (answer.find(R"("success":true)") == std::string::npos ||
                       answer.find("Echo: x") == std::string::npos))
            die("unexpected call_mcp_tool answer: " + answer);
        if (i >= warm_up) times.push_back(t);
    }
    return times;
}

// POST /call straight to the bridge: each call on a connection of its own (as
// the host's HTTP client makes them) or all on one kept connection.
std::vector<double> bridge_calls(unsigned short port, long warm_up, long calls, bool keep) {
    asio::io_context ioc;
    tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    http::request<http::string_body> req{http::verb::post, "/call", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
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

std::vector<double> direct_calls(const Options& o) {
    std::string cmd = "node '" + o.direct + "' '" + o.modules + "' " + std::to_string(o.calls) +
                      " " + std::to_string(o.warm_up);
    FILE* out = ::popen(cmd.c_str(), "r");
    if (!out) die("cannot run " + cmd);
    std::vector<double> times;
    char line[64];
    while (std::fgets(line, sizeof line, out)) times.push_back(std::atof(line));
    if (::pclose(out) != 0 || static_cast<long>(times.size()) != o.calls)
        die("direct.mjs failed (" + std::to_string(times.size()) + " times)");
    return times;
}

unsigned short bridge_port(const fs::path& host_log) {
    const std::string key = "MCP bridge started on port ";
    std::string log = read_file(host_log);
    auto at = log.find(key);
    if (at == std::string::npos) die("no bridge port in " + host_log.string());
    return static_cast<unsigned short>(std::atoi(log.c_str() + at + key.size()));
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
    auto direct = percentiles(direct_calls(o));

    auto home = fs::temp_directory_path() / ("quorvik-bench-mcp-" + std::to_string(::getpid()));
    fs::create_directories(home / ".quorvik");
    std::string everything = o.modules + "/@modelcontextprotocol/server-everything/dist/index.js";
    std::ofstream(home / ".quorvik" / "mcp-config.json")
        << R"([{"name":"everything","command":"node","args":[")" << everything
        << R"("],"env":{}}])";
    fs::path host_log = home / "host.log";

    Percentiles full, fresh, kept;
    Memory bridge_memory, server_memory;
    pid_t bridge = -1, server = -1;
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

        Server& platform = *new Server;
        connect_host(host, platform, "cloud");
        auto& ws = platform.wait_client();
        ws.text(true);
        full = percentiles(host_calls(ws, o.warm_up, o.calls));

        std::this_thread::sleep_for(std::chrono::seconds(1));
        bridge_memory = memory_of(bridge);
        server_memory = memory_of(server);

        unsigned short port = bridge_port(host_log);
        fresh = percentiles(bridge_calls(port, o.warm_up, o.calls, false));
        kept = percentiles(bridge_calls(port, o.warm_up, o.calls, true));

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
    double added = full.p50 - direct.p50;
    std::printf("p50 ratio full/direct: %.2fx; added p50: %.3f ms (goal < 2 ms: %s)\n",
                full.p50 / direct.p50, added, added < 2.0 ? "met" : "missed");
    std::printf(
        "of which: host %.3f ms (full - bridge new connection), bridge %.3f ms "
        "(bridge new connection - direct)\n",
        full.p50 - fresh.p50, fresh.p50 - direct.p50);
    auto mib = [](long kib) { return kib / 1024.0; };
    std::printf(
        "idle memory 1 s after the calls: bridge RSS %.1f MiB, PSS %.1f MiB; "
        "server-everything RSS %.1f MiB, PSS %.1f MiB\n",
        mib(bridge_memory.rss_kib), mib(bridge_memory.pss_kib), mib(server_memory.rss_kib),
        mib(server_memory.pss_kib));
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
    return run(o);
}
