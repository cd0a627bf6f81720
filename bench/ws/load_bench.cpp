// Memory under load through the real quorvik-host:
//
//   bench_ws large <quorvik-host> [--mib N]
//     one message of N MiB (64 by default) from the server to the page, and
//     one from the page to the server (send_message): the host's peak (VmHWM)
//     and what it keeps afterwards (VmRSS), each in a fresh host.
//   bench_ws flood <quorvik-host> [--mib N]
//     N MiB (1024 by default) of 64 KiB events from the server as fast as TCP
//     takes them, read from the host's output at about 64 MiB/s: the host's
//     memory while the page is behind.

#include "harness.hpp"

namespace bench {

namespace {

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

std::string event_frame(std::size_t text_bytes, long seq) {
    return R"({"type":"chat.chunk","payload":{"seq":)" + std::to_string(seq) + R"(,"delta":")" +
           std::string(text_bytes, 'x') + "\"}}";
}

// The host's memory while it sits idle: sampled until it stops falling.
long settled_rss(pid_t pid) {
    long last = status_kib(pid, "VmRSS:");
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        long now = status_kib(pid, "VmRSS:");
        if (now >= last) return now;
        last = now;
    }
    return last;
}

}  // namespace

int bench_large(const std::string& host_path, long size_mib) {
    // The whole frame stays within the connection's 64 MiB message limit.
    const std::size_t text = static_cast<std::size_t>(size_mib) * 1024 * 1024 - 4096;
    std::printf("large: one message of %ld MiB each way, a fresh host each\n", size_mib);
    std::printf("%-28s %12s %12s %12s %10s\n", "direction", "idle MiB", "peak MiB", "after MiB",
                "peak/size");
    auto row = [&](const char* name, long idle, long peak, long after) {
        std::printf("%-28s %12.1f %12.1f %12.1f %9.2fx\n", name, mib(idle), mib(peak), mib(after),
                    mib(peak) / static_cast<double>(size_mib));
    };
    {
        Server& server = *new Server;
        Host host(host_path);
        connect_host(host, server);
        auto& ws = server.wait_client();
        long idle = settled_rss(host.pid());
        std::atomic<long> seen{0};
        host.keep_lines = false;
        host.on_line = [&](const std::string& line, Clock::time_point) {
            if (line.find("\"seq\":") != std::string::npos) seen.fetch_add(1);
        };
        ws.text(true);
        ws.write(asio::buffer(event_frame(text, 0)));
        ws.write(asio::buffer(event_frame(16, 1)));
        while (seen.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        long peak = status_kib(host.pid(), "VmHWM:");
        row("server -> page (event)", idle, peak, settled_rss(host.pid()));
    }
    {
        Server& server = *new Server;
        Host host(host_path);
        connect_host(host, server);
        auto& ws = server.wait_client();
        long idle = settled_rss(host.pid());
        std::string line = R"({"id":9,"cmd":"send_message","args":{"conversationId":"c",)"
                           R"("history":[],"content":")" +
                           std::string(text, 'y') + "\"}}";
        host.send(line);
        line = std::string();
        beast::flat_buffer b;
        ws.read(b);
        host.wait_line("\"id\":9,");
        long peak = status_kib(host.pid(), "VmHWM:");
        row("page -> server (send_message)", idle, peak, settled_rss(host.pid()));
    }
    std::printf("goal: peak under 3x the message (%ld MiB), memory given back afterwards\n",
                3 * size_mib);
    return 0;
}

int bench_flood(const std::string& host_path, long total_mib) {
    constexpr std::size_t kEvent = 64 * 1024;
    const long count = total_mib * 16;
    Server& server = *new Server;
    Host host(host_path);
    connect_host(host, server);
    auto& ws = server.wait_client();
    long idle = settled_rss(host.pid());
    std::atomic<long> seen{0};
    host.keep_lines = false;
    host.on_line = [&](const std::string& line, Clock::time_point) {
        if (line.find("\"seq\":") == std::string::npos) return;
        seen.fetch_add(1);
        // A page that takes about 64 MiB a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::atomic<bool> done{false};
    long max_rss = 0;
    std::thread sampler([&] {
        while (!done) {
            max_rss = std::max(max_rss, status_kib(host.pid(), "VmRSS:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto t0 = Clock::now();
    ws.text(true);
    const std::string frame = event_frame(kEvent - 64, 0);
    for (long i = 0; i < count; ++i) ws.write(asio::buffer(frame));
    double sent_ms = ms(Clock::now() - t0);
    while (seen.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double read_ms = ms(Clock::now() - t0);
    done = true;
    sampler.join();
    long peak = status_kib(host.pid(), "VmHWM:");
    std::printf("flood: %ld events of 64 KiB (%ld MiB), the page reading about 64 MiB/s\n", count,
                total_mib);
    std::printf("server done sending after %.1f s, page done reading after %.1f s\n",
                sent_ms / 1000.0, read_ms / 1000.0);
    std::printf("host memory: idle %.1f MiB, most seen %.1f MiB, peak (VmHWM) %.1f MiB\n",
                mib(idle), mib(max_rss), mib(peak));
    return 0;
}

}  // namespace bench
