// bench_pelmo <quorvik-host> <stand-in folder> [--runs N]
//
// start_local_pelmo through quorvik-host against the pelmo stand-in, from the
// command's request line to its "started" answer, against the stand-in's own
// time to become able to answer healthy (its "listening" record), both on the
// wall clock of the same run. The difference is what the readiness poll and
// the model set-up add; the goal is at most 1 s. Each run starts the agent on
// a fresh port with a settings file that has a key (so the set-up runs), then
// stops it.

#include "../ws/harness.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <sstream>

namespace {

using namespace bench;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Wall = std::chrono::system_clock;

double wall_seconds(Wall::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

unsigned short free_port() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

std::vector<json> record(const fs::path& file) {
    std::vector<json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto e = json::parse(line, nullptr, false);
        if (!e.is_discarded()) out.push_back(e);
    }
    return out;
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_pelmo <quorvik-host> <stand-in folder> [--runs N]\n");
        return 2;
    }
    std::string host_path = argv[1], standin = argv[2];
    int runs = 10;
    for (int i = 3; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);

    char tmpl[] = "/tmp/bench-pelmo-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    fs::path home = tmpl;
    fs::path bin = home / ".quorvik/pelmo/venv/bin";
    // As pip writes a console script: the agent's command line names this
    // file, which is how the program knows its own agent.
    write(bin / "pelmo", "#!/usr/bin/env python3\nimport sys\nsys.path.insert(0, '" + standin +
                             "')\nfrom pelmo.cli import main\nsys.exit(main())\n");
    fs::permissions(bin / "pelmo", fs::perms(0755));
    write(
        home / ".quorvik/pelmo/llm-config.json",
        R"({"api_key":"sk-bench","base_url":"","model":"deepseek-chat","port":8088,"provider":"deepseek"})");
    fs::path record_file = home / "record.jsonl";

    HostOptions options;
    options.env = {"HOME=" + home.string(), "PELMO_FAKE_RECORD=" + record_file.string()};
    options.stderr_path = (home / "host.log").string();
    Host host(host_path, options);

    std::mutex mutex;
    std::map<int, Wall::time_point> answered;
    host.on_line = [&](const std::string& line, Clock::time_point) {
        auto now = Wall::now();
        auto reply = json::parse(line, nullptr, false);
        if (reply.is_discarded() || !reply.contains("id")) return;
        std::lock_guard lk(mutex);
        answered[reply["id"].get<int>()] = now;
    };

    std::printf(
        "run  start->started  stand-in start->listening  listening->started  "
        "first healthy answer after listening\n");
    std::vector<double> added, totals, polled;
    int id = 0;
    for (int run = 1; run <= runs; ++run) {
        fs::remove(record_file);
        unsigned short port = free_port();
        int start_id = ++id;
        auto sent = Wall::now();
        host.send(json{{"id", start_id}, {"cmd", "start_local_pelmo"}, {"args", {{"port", port}}}}
                      .dump());
        std::string reply = host.wait_line("\"id\":" + std::to_string(start_id) + ",");
        if (reply.find("\"started\"") == std::string::npos) die("start answered " + reply);
        Wall::time_point done;
        {
            std::lock_guard lk(mutex);
            done = answered[start_id];
        }
        double started_at = 0, listening_at = 0, healthy_at = 0;
        for (const auto& e : record(record_file)) {
            if (e["kind"] == "start" && started_at == 0) started_at = e["time"];
            if (e["kind"] == "listening" && listening_at == 0) listening_at = e["time"];
            if (e["kind"] == "request" && e["status"] == 200 && healthy_at == 0)
                healthy_at = e["time"];
        }
        if (listening_at == 0 || healthy_at == 0) die("the stand-in's record is incomplete");
        double total = wall_seconds(done) - wall_seconds(sent);
        double after_listening = wall_seconds(done) - listening_at;
        std::printf("%3d  %10.0f ms  %21.0f ms  %15.0f ms  %22.0f ms\n", run, total * 1000,
                    (listening_at - started_at) * 1000, after_listening * 1000,
                    (healthy_at - listening_at) * 1000);
        added.push_back(after_listening * 1000);
        polled.push_back((healthy_at - listening_at) * 1000);
        totals.push_back(total * 1000);

        int stop_id = ++id;
        host.send(
            json{{"id", stop_id}, {"cmd", "stop_local_pelmo"}, {"args", {{"port", port}}}}.dump());
        host.wait_line("\"id\":" + std::to_string(stop_id) + ",");
    }
    auto a = percentiles(added), t = percentiles(totals), p = percentiles(polled);
    std::printf("\nstart->started: median %.0f ms, max %.0f ms\n", t.p50, t.max);
    std::printf(
        "listening->first healthy answer (what the poll adds): median %.0f ms, max %.0f ms "
        "(goal: at most 1000 ms)\n",
        p.p50, p.max);
    std::printf("listening->started (the poll and the model set-up): median %.0f ms, max %.0f ms\n",
                a.p50, a.max);
    std::error_code ec;
    fs::remove_all(home, ec);
    return p.max <= 1000 ? 0 : 1;
}
