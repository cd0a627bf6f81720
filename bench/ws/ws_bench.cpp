// Connection benchmarks through the real quorvik-host, each against its limit
// measured in the same run:
//
//   bench_ws stream <quorvik-host> [--messages N]
//     100,000 "chat.chunk" frames (64 bytes of text each) from the server: time
//     until the host has put all of them on the page channel, against a bare
//     Beast client that only reads the frames; per-message latency (server send
//     -> host output line) p50/p99 in a paced run; the host's memory.
//   bench_ws tools <quorvik-host> [--calls N]
//     read_file of a 1 KiB file as "desktop.command" round trips, against the
//     ping -> pong round trip of the same connection; send_file of 5 MiB to the
//     server's /upload against `curl -F` to the same endpoint.
//   bench_ws mcp <quorvik-host> --modules DIR --direct FILE [--calls N]
//     call_mcp_tool through the local MCP bridge (bench/mcp/mcp_bench.cpp).
//   bench_ws large|flood <quorvik-host> [--mib N]
//     memory under a large message and under a flood of events
//     (bench/ws/load_bench.cpp).
//
// One clock (steady_clock of this process) times both ends.

#include "harness.hpp"

#include <filesystem>
#include <optional>

namespace {

using namespace bench;
namespace fs = std::filesystem;

long seq_of(const std::string& text) {
    auto p = text.find("\"seq\":");
    return p == std::string::npos ? -1 : std::atol(text.c_str() + p + 6);
}

std::string chunk_frame(long seq) {
    static const std::string text(64, 'x');
    return R"({"type":"chat.chunk","payload":{"delta":")" + text + R"(","seq":)" +
           std::to_string(seq) + "}}";
}

// Sends the frames (paced when gap > 0) and records each send time.
std::vector<Clock::time_point> send_chunks(websocket::stream<tcp::socket>& ws, long first,
                                           long count, std::chrono::microseconds gap) {
    std::vector<Clock::time_point> sent(count);
    ws.text(true);
    auto next = Clock::now();
    for (long i = 0; i < count; ++i) {
        if (gap.count()) {
            while (Clock::now() < next) {
            }
            next += gap;
        }
        std::string f = chunk_frame(first + i);
        sent[i] = Clock::now();
        ws.write(asio::buffer(f));
    }
    return sent;
}

// Receive times by sequence number, filled by whichever client is measured.
struct Arrivals {
    explicit Arrivals(long n) : at(n) {}
    void record(long seq, Clock::time_point t) {
        if (seq < 0 || seq >= static_cast<long>(at.size())) return;
        at[seq] = t;
        count.fetch_add(1, std::memory_order_release);
    }
    void wait_for(long n) {
        while (count.load(std::memory_order_acquire) < n)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::vector<Clock::time_point> at;
    std::atomic<long> count{0};
};

struct StreamFigures {
    double burst_ms;
    Percentiles latency;
};

// Burst of n frames, then `paced` frames 50 µs apart for the latency figures.
StreamFigures run_stream(websocket::stream<tcp::socket>& ws, Arrivals& arrivals, long n,
                         long paced) {
    auto sent_burst = send_chunks(ws, 0, n, {});
    arrivals.wait_for(n);
    double burst = ms(arrivals.at[n - 1] - sent_burst[0]);
    auto sent = send_chunks(ws, n, paced, std::chrono::microseconds(50));
    arrivals.wait_for(n + paced);
    // The first paced messages only warm the path up (both ends start from idle).
    const long warm_up = paced / 10;
    std::vector<double> lat;
    lat.reserve(paced);
    for (long i = warm_up; i < paced; ++i) lat.push_back(ms(arrivals.at[n + i] - sent[i]));
    return {burst, percentiles(std::move(lat))};
}

int bench_stream(const std::string& host_path, long n) {
    const long paced = 22000;  // 2,000 to warm up, then 20,000 measured
    // The limit: a bare Beast client in a process of its own that reads the
    // frames and writes each one out as a line, and does nothing else.
    StreamFigures limit;
    {
        Server& server = *new Server;
        HostOptions bare_options;
        bare_options.args = {"bare-client", std::to_string(server.port())};
        Host bare("/proc/self/exe", bare_options);
        Arrivals arrivals(n + paced);
        bare.keep_lines = false;
        bare.on_line = [&](const std::string& line, Clock::time_point t) {
            arrivals.record(seq_of(line), t);
        };
        limit = run_stream(server.wait_client(), arrivals, n, paced);
    }
    // The program: the host's read loop, page events, channel output lines.
    StreamFigures host_figures;
    long rss_before, rss_after, hwm;
    {
        Server& server = *new Server;
        Host host(host_path);
        connect_host(host, server);
        Arrivals arrivals(n + paced);
        host.keep_lines = false;
        host.on_line = [&](const std::string& line, Clock::time_point t) {
            arrivals.record(seq_of(line), t);
        };
        rss_before = status_kib(host.pid(), "VmRSS:");
        host_figures = run_stream(server.wait_client(), arrivals, n, paced);
        rss_after = status_kib(host.pid(), "VmRSS:");
        hwm = status_kib(host.pid(), "VmHWM:");
    }
    std::printf("stream: %ld chat.chunk frames of 64 bytes, then %ld paced 50 us apart\n", n,
                paced);
    std::printf("%-22s %12s %12s %10s %10s %10s\n", "client", "burst ms", "msg/s", "p50 ms",
                "p99 ms", "max ms");
    auto row = [&](const char* name, const StreamFigures& f) {
        std::printf("%-22s %12.1f %12.0f %10.3f %10.3f %10.3f\n", name, f.burst_ms,
                    n / (f.burst_ms / 1000.0), f.latency.p50, f.latency.p99, f.latency.max);
    };
    row("bare client (own process)", limit);
    row("quorvik-host", host_figures);
    std::printf("throughput ratio (host/limit): %.2fx (goal <= 1.5x)\n",
                host_figures.burst_ms / limit.burst_ms);
    std::printf("host memory: RSS %ld KiB before, %ld KiB after %ld messages, peak %ld KiB\n",
                rss_before, rss_after, n + paced, hwm);
    return 0;
}

// --- tools ---

int bench_tools(const std::string& host_path, long calls) {
    auto dir = fs::temp_directory_path() / ("quorvik-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string small = (dir / "1k.txt").string();
    std::ofstream(small) << std::string(1024, 'a');
    std::string big = (dir / "big.bin").string();
    {
        std::ofstream out(big, std::ios::binary);
        std::string block(1024 * 1024, 'b');
        for (int i = 0; i < 5; ++i) out << block;
    }
    Server& server = *new Server;
    Host host(host_path);
    connect_host(host, server);
    auto& ws = server.wait_client();
    ws.text(true);
    std::string read_cmd =
        R"({"type":"desktop.command","payload":{"commandId":"r","command":"read_file","args":{"path":")" +
        small + R"("}}})";
    std::vector<double> echo, tool;
    for (long i = 0; i < 200; ++i) {  // warm-up
        round_trip(ws, R"({"type":"ping"})", "\"pong\"");
        round_trip(ws, read_cmd, "desktop.result");
    }
    for (long i = 0; i < calls; ++i)
        echo.push_back(round_trip(ws, R"({"type":"ping"})", "\"pong\""));
    for (long i = 0; i < calls; ++i) tool.push_back(round_trip(ws, read_cmd, "desktop.result"));
    auto pe = percentiles(echo), pt = percentiles(tool);
    std::printf("tools: %ld sequential round trips each\n", calls);
    std::printf("%-30s %10s %10s %10s\n", "round trip", "p50 ms", "p99 ms", "max ms");
    std::printf("%-30s %10.3f %10.3f %10.3f\n", "ping -> pong (echo limit)", pe.p50, pe.p99,
                pe.max);
    std::printf("%-30s %10.3f %10.3f %10.3f\n", "read_file 1 KiB", pt.p50, pt.p99, pt.max);
    std::printf("p50 ratio read_file/echo: %.2fx (goal <= 2x), p99 %.3f ms (goal < 5 ms)\n",
                pt.p50 / pe.p50, pt.p99);

    // send_file of 5 MiB to the same server's /upload, against curl -F.
    std::string send_cmd =
        R"({"type":"desktop.command","payload":{"commandId":"s","command":"send_file","args":{"path":")" +
        big + R"("}}})";
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/upload";
    double best_send = 1e9, best_curl = 1e9;
    for (int run = 0; run < 5; ++run) {
        best_send = std::min(best_send, round_trip(ws, send_cmd, "desktop.result"));
        auto t0 = Clock::now();
        // No "Expect: 100-continue" wait: the server answers no interim 100.
        std::string cmd = "curl -s -o /dev/null -H Expect: -F file=@" + big + " " + url;
        if (std::system(cmd.c_str()) != 0) die("curl failed (is it installed?)");
        best_curl = std::min(best_curl, ms(Clock::now() - t0));
    }
    std::printf(
        "send_file 5 MiB: %.1f ms, curl -F: %.1f ms, ratio %.2fx (goal <= 1.1x; best of 5)\n",
        best_send, best_curl, best_send / best_curl);
    fs::remove_all(dir);
    return 0;
}

}  // namespace

// The bare client of the stream limit: frames in, one line each on stdout.
int bare_client(unsigned short port) {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/ws");
    beast::flat_buffer b;
    for (;;) {
        b.clear();
        boost::system::error_code ec;
        ws.read(b, ec);
        if (ec) return 0;
        std::string line = beast::buffers_to_string(b.data());
        line.push_back('\n');
        if (::write(1, line.data(), line.size()) < 0) return 0;
    }
}

int bench_mcp(const std::string& host, int argc, char** argv);
namespace bench {
int bench_large(const std::string& host_path, long size_mib);
int bench_flood(const std::string& host_path, long total_mib);
}  // namespace bench

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "bare-client") == 0)
        return bare_client(static_cast<unsigned short>(std::atoi(argv[2])));
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: bench_ws stream|tools|mcp|large|flood <quorvik-host> [--messages N] "
                     "[--calls N] [--mib N]\n");
        return 2;
    }
    std::string mode = argv[1], host = argv[2];
    if (mode == "mcp") return bench_mcp(host, argc - 3, argv + 3);
    long messages = 100000, calls = 10000, size_mib = 0;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--messages") == 0) messages = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--calls") == 0) calls = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--mib") == 0) size_mib = std::atol(argv[i + 1]);
    }
    if (mode == "stream") return bench_stream(host, messages);
    if (mode == "tools") return bench_tools(host, calls);
    if (mode == "large") return bench::bench_large(host, size_mib ? size_mib : 64);
    if (mode == "flood") return bench::bench_flood(host, size_mib ? size_mib : 1024);
    die("unknown mode " + mode);
}
