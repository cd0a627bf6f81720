// bench_idle_cpu: what an idle window costs. The program on each main screen
// (login, today, a chat of 50 replies, settings, skills, memory, membership),
// connected to the fake platform, nobody touching it: the processor time of
// its whole process tree (program, web process, network process) over a
// measured stretch, in three states: shown and focused, shown while another
// window has the focus (each past the page's while for a window nobody
// touches), and hidden (closed to the tray). The X server's time is shown beside it: it
// draws what the window repaints.
//
//   bench_idle_cpu <quorvik-desktop> [--seconds N] [--screens login,today,...]
//                  [--artifacts DIR]
//
// Each screen runs in its own X server, session bus and window manager.

#include "gui_session.hpp"
#include "page_storage.hpp"
#include "peers/processes.hpp"

#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using namespace quorvik::test;
using nlohmann::json;

namespace {

const std::string kPhone = "13800138000";
const std::string kPassword = "idle-pass-1";

// User and system time of one process, in clock ticks.
long ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 3.. after the comm; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

std::string comm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

struct Cost {
    double tree = 0, native = 0, web = 0, network = 0, x = 0;  // % of one core
};

Cost measure(pid_t program, pid_t x_server, int seconds) {
    auto sample = [&] {
        std::map<std::string, long> t;
        for (pid_t pid : process_tree(program)) {
            std::string name = comm(pid);
            std::string kind = pid == program                        ? "native"
                               : name.starts_with("WebKitWebProces") ? "web"
                               : name.starts_with("WebKitNetworkPr") ? "network"
                                                                     : "other";
            t[kind] += ticks(pid);
        }
        t["x"] = ticks(x_server);
        return t;
    };
    auto before = sample();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto after = sample();
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    auto pct = [&](const std::string& k) { return 100.0 * (after[k] - before[k]) / hz / elapsed; };
    Cost c;
    c.native = pct("native");
    c.web = pct("web");
    c.network = pct("network");
    c.tree = c.native + c.web + c.network + pct("other");
    c.x = pct("x");
    return c;
}

// A stored conversation of the fake's first user: 50 questions, 50 replies
// of a few lines each (some Markdown), the newest last.
void store_chat(const fs::path& data) {
    const std::string id = "conv-idle";
    json messages = json::array();
    const long long now = static_cast<long long>(std::time(nullptr)) * 1000;
    for (int i = 0; i < 100; ++i) {
        bool reply = i % 2 == 1;
        std::string content =
            reply ? "Here is **answer " + std::to_string(i / 2) +
                        "**:\n\n- one point\n- another point\n\nAnd a closing line with `code`."
                  : "Question number " + std::to_string(i / 2) + ", in a sentence or two?";
        messages.push_back({{"id", "m" + std::to_string(i)},
                            {"conversationId", id},
                            {"role", reply ? "assistant" : "user"},
                            {"content", content},
                            {"timestamp", now - (100 - i) * 60'000}});
    }
    write_page_item(data, "quorvik-conversations",
                    json::array({{{"id", id},
                                  {"title", "idle"},
                                  {"mode", "builtin"},
                                  {"userId", "user-1"},
                                  {"createdAt", now - 6'000'000},
                                  {"updatedAt", now}}})
                        .dump());
    write_page_item(data, "quorvik-messages-" + id, messages.dump());
}

struct Screen {
    std::string name;
    bool login = true;                       // log in from the keyboard first
    bool greeting = false;                   // the day's greeting not yet seen: the today screen
    bool chat = false;                       // a stored conversation of 50 replies
    int click_x = 0, click_from_bottom = 0;  // a sidebar button that opens the view
};

const std::vector<Screen> kScreens = {
    {"login", false},
    {"today", true, true},
    {"chat", true, false, true},
    // The sidebar's footer grid: Skills, Memory / Membership, Settings.
    {"skills", true, false, false, 70, 100},
    {"memory", true, false, false, 190, 100},
    {"membership", true, false, false, 70, 62},
    {"settings", true, false, false, 190, 62},
};

void run_screen(const Screen& screen, const std::string& program_path, int seconds,
                const fs::path& artifacts) {
    GuiSession session;
    session.start_window_manager();
    Program fake({"node", QUORVIK_FAKE_PLATFORM, "--user", kPhone + ":" + kPassword},
                 session.environment());
    auto port_line = fake.wait_for_line("FAKE_PLATFORM_PORT=", 30s);
    if (!port_line) throw std::runtime_error("the fake platform did not start");
    auto env = session.environment({"QUORVIK_PLATFORM_URL=ws://127.0.0.1:" +
                                    port_line->substr(port_line->find('=') + 1) + "/ws"});

    const fs::path data = session.scratch() / "data" / "quorvik";
    if (!screen.greeting) {
        char today[16];
        std::time_t now = std::time(nullptr);
        std::strftime(today, sizeof today, "%Y-%m-%d", std::gmtime(&now));
        write_page_item(data, "quorvik-lastGreetingDate", today);
    }
    if (screen.chat) store_chat(data);

    Program program(program_path, env);
    if (!program.wait_for_line("[Frontend] first screen: login", 60s))
        throw std::runtime_error(screen.name + ": no login screen");
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    if (!window) throw std::runtime_error(screen.name + ": no window");
    if (screen.login) {
        x.type(window, kPhone + "\t" + kPassword + "\n");
        if (!program.wait_for_line("[Frontend] screen: main", 60s))
            throw std::runtime_error(screen.name + ": the login did not go through");
        program.wait_for_line_after("hasToken=true", "[Frontend] connect_server resolved", 60s);
    } else {
        fake.wait_for_line("[fake] ws connect", 60s);
    }
    if (screen.click_x) {
        auto [width, height] = x.size(window);
        (void)width;
        x.click(window, screen.click_x, height - screen.click_from_bottom);
    }
    // Chunks loaded, answers in, first frames drawn.
    std::this_thread::sleep_for(8s);
    x.screenshot(window, artifacts / ("idle-" + screen.name + ".png"));
    // Past the page's while for a window nobody touches.
    std::this_thread::sleep_for(12s);

    auto print = [&](const char* state, const Cost& c) {
        std::printf("%-11s %-18s %7.2f %8.2f %6.2f %9.2f %6.2f\n", screen.name.c_str(), state,
                    c.tree, c.native, c.web, c.network, c.x);
        std::fflush(stdout);
    };
    print("shown, focused", measure(program.pid(), session.x_server(), seconds));
    // What the page made of the window so far: its animations' state changes.
    if (std::getenv("IDLE_CPU_MOTION"))
        for (const auto& line : program.lines())
            if (line.find("motion:") != std::string::npos) std::printf("  %s\n", line.c_str());

    x.open_other_window();
    // Past the page's while for an unfocused window.
    std::this_thread::sleep_for(20s);
    print("shown, unfocused", measure(program.pid(), session.x_server(), seconds));

    x.activate(window);
    std::this_thread::sleep_for(2s);
    x.send_delete(window);
    x.wait_viewable(window, false);
    std::this_thread::sleep_for(3s);
    print("hidden", measure(program.pid(), session.x_server(), seconds));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: bench_idle_cpu <quorvik-desktop> [--seconds N] [--screens a,b] "
                     "[--artifacts DIR]\n");
        return 2;
    }
    std::string program = argv[1];
    int seconds = 20;
    std::string only;
    fs::path artifacts = fs::temp_directory_path() / "quorvik-idle-cpu";
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--seconds")
            seconds = std::stoi(argv[i + 1]);
        else if (flag == "--screens")
            only = "," + std::string(argv[i + 1]) + ",";
        else if (flag == "--artifacts")
            artifacts = argv[i + 1];
    }
    fs::create_directories(artifacts);
    std::printf("idle processor time, %d s per state, %% of one core (screenshots in %s)\n",
                seconds, artifacts.c_str());
    std::printf("%-11s %-18s %7s %8s %6s %9s %6s\n", "screen", "state", "tree", "native", "web",
                "network", "X");
    int failures = 0;
    for (const auto& screen : kScreens) {
        if (!only.empty() && only.find("," + screen.name + ",") == std::string::npos) continue;
        try {
            run_screen(screen, program, seconds, artifacts);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            ++failures;
        }
    }
    return failures ? 1 : 0;
}
