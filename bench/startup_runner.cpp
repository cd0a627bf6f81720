// Start-up benchmark: for each program, the time from process start to the
// page's first message reaching the native side (sent once the page's first
// frame is painted; median of N rounds that run each program once), and the
// PSS of the whole process tree (program, web and network processes) a few
// seconds after that. Needs an X display and a session bus (run_startup.sh).
//
// The program is measured twice: with a fresh HOME (the login screen first)
// and with a login kept from an earlier run (the chat screen first, the
// platform unreachable).
//
//   startup_runner [--runs N] [--settle SECONDS] <baseline> <quorvik-desktop>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "page_storage.hpp"
#include "peers/processes.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvik::test::process_tree;

namespace {

struct Subject {
    std::string name;
    std::string path;
    std::string ready;             // the stdout text that marks the first message
    std::vector<std::string> env;  // added to the environment
    bool logged_in = false;        // HOME holds a login from an earlier run
};

// The page's login record in the web view's storage, as an earlier login
// leaves it.
bool seed_login(const fs::path& home) {
    return quorvik::test::write_page_item(
        home / ".local/share/quorvik", "quorvik-auth",
        R"({"state":{"userId":"bench-user","phone":"13800138000","authToken":"bench-token",)"
        R"("isLoggedIn":true,"createdAt":1767225600000,"plan":"free","planExpires":null,)"
        R"("planTier":null},"version":0})");
}

struct Sample {
    double startup_ms = 0;
    long pss_kb = 0;
};

long pss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Pss:")) return std::atol(line.c_str() + 4);
    return 0;
}

std::optional<Sample> run_once(const Subject& s, double settle_s) {
    char home_tmpl[] = "/tmp/quorvik-bench-XXXXXX";
    fs::path home = mkdtemp(home_tmpl);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    for (const char* key : {"HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "XDG_CONFIG_HOME="})
        std::erase_if(env_store, [&](const std::string& x) { return x.starts_with(key); });
    env_store.push_back("HOME=" + home.string());
    if (s.logged_in && !seed_login(home)) {
        std::fprintf(stderr, "cannot store a login for %s\n", s.name.c_str());
        return std::nullopt;
    }
    for (const auto& e : s.env) env_store.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    char* argv[] = {const_cast<char*>(s.path.c_str()), nullptr};
    pid_t pid = -1;
    auto start = Clock::now();
    int rc = posix_spawn(&pid, s.path.c_str(), &fa, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rc != 0) return std::nullopt;

    std::optional<Sample> sample;
    std::string seen;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find(s.ready) != std::string::npos) {
            sample.emplace();
            sample->startup_ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
    }
    if (sample) {
        std::this_thread::sleep_for(std::chrono::duration<double>(settle_s));
        for (pid_t p : process_tree(pid)) sample->pss_kb += pss_kb(p);
    }
    for (pid_t p : process_tree(pid)) kill(p, SIGKILL);
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    std::error_code ec;
    fs::remove_all(home, ec);
    return sample;
}

template <typename T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long stripped_size(const std::string& path) {
    std::string out = "/tmp/quorvik-bench-stripped";
    std::string cmd = "strip -o " + out + " '" + path + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return -1;
    struct stat st {};
    long size = stat(out.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    unlink(out.c_str());
    return size;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 10;
    double settle = 3.0;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (a == "--settle" && i + 1 < argc)
            settle = std::atof(argv[++i]);
        else
            paths.push_back(a);
    }
    if (paths.size() != 2 || runs < 1) {
        std::fprintf(
            stderr, "usage: startup_runner [--runs N] [--settle S] <baseline> <quorvik-desktop>\n");
        return 2;
    }
    // The program turns compositing off for itself; the baseline is shown both ways.
    const std::vector<Subject> subjects = {
        {"baseline", paths[0], "ready", {"NO_AT_BRIDGE=1"}},
        {"baseline, no compositing",
         paths[0],
         "ready",
         {"NO_AT_BRIDGE=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1"}},
        // The page logs this after the frame that shows its first screen (the login).
        {"quorvik-desktop", paths[1], "[Frontend] first screen: ", {"NO_AT_BRIDGE=1"}},
        // The chat screen first; nothing listens at the platform's address.
        {"quorvik-desktop, logged in",
         paths[1],
         "[Frontend] first screen: main",
         {"NO_AT_BRIDGE=1", "QUORVIK_PLATFORM_URL=ws://127.0.0.1:9/ws"},
         true},
    };

    std::printf("%d runs each, PSS %.1f s after the first message\n", runs, settle);
    std::printf("%-26s %12s %12s %12s\n", "program", "start (ms)", "min (ms)", "PSS (MB)");
    // Round by round, every subject once per round: a machine that speeds up or
    // slows down while the bench runs moves all of them alike.
    std::vector<std::vector<double>> starts(subjects.size());
    std::vector<std::vector<long>> pss(subjects.size());
    for (int r = 0; r < runs; ++r) {
        for (std::size_t i = 0; i < subjects.size(); ++i) {
            auto sample = run_once(subjects[i], settle);
            if (!sample) {
                std::fprintf(stderr, "%s: no first message\n", subjects[i].name.c_str());
                return 1;
            }
            starts[i].push_back(sample->startup_ms);
            pss[i].push_back(sample->pss_kb);
        }
    }
    std::vector<double> start_medians;
    std::vector<double> pss_medians;
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        double m = median(starts[i]);
        double mem = median(pss[i]) / 1024.0;
        start_medians.push_back(m);
        pss_medians.push_back(mem);
        std::printf("%-26s %12.0f %12.0f %12.1f\n", subjects[i].name.c_str(), m,
                    *std::min_element(starts[i].begin(), starts[i].end()), mem);
        std::sort(starts[i].begin(), starts[i].end());
        std::printf("%-26s", "  every run (ms)");
        for (double t : starts[i]) std::printf(" %.0f", t);
        std::printf("\n");
    }
    for (int p : {2, 3}) {
        for (int b : {0, 1}) {
            std::printf(
                "%s against %s: start-up x%.2f (goal <= 1.25), PSS %+.1f MB (goal <= +40)\n",
                subjects[p].name.c_str(), subjects[b].name.c_str(),
                start_medians[p] / start_medians[b], pss_medians[p] - pss_medians[b]);
        }
    }
    std::printf("stripped size: baseline %ld bytes, quorvik-desktop %ld bytes\n",
                stripped_size(paths[0]), stripped_size(paths[1]));
    return 0;
}
