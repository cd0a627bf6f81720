// The program and its shell in real windows: Xvfb, a private session bus and a
// stand-in tray host, driven the way a user and a desktop panel would.

#include "desktop_fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <sys/stat.h>

namespace quorvik::test {
namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool any_line_contains(const std::vector<std::string>& lines, const std::string& needle) {
    for (const auto& l : lines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

TEST_F(DesktopProgram, LoadsThePageInItsWindow) {
    Program program(program_path, session.environment());
    ASSERT_TRUE(program.wait_for_line("[Frontend] ")) << "the page never called frontend_log";

    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(x.wait_viewable(window, true));
    EXPECT_EQ(x.size(window), std::make_pair(1200, 800));

    std::filesystem::path artifacts = build_path("QUORVIK_ARTIFACTS", "artifacts");
    if (artifacts.empty()) artifacts = session.scratch();
    int colours = x.rendered_screenshot(window, artifacts / "window.png");
    // A blank or black window has one colour; a rendered page has many.
    EXPECT_GT(colours, 8) << "see " << (artifacts / "window.png");
    EXPECT_TRUE(program.running());
}

// The children of `parent` whose command name is `name` (as /proc shows it,
// cut to 15 characters).
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid ...": the name may hold blanks, the last ')' ends it.
        std::string stat = read_file(entry.path() / "stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == name && state != "Z")
            out.push_back(std::stoi(pid));
    }
    return out;
}

TEST_F(DesktopProgram, StartsThePageAgainWhenItsProcessDies) {
    Program program(program_path, session.environment());
    ASSERT_TRUE(program.wait_for_line("[Frontend] first screen"));
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);

    // Twice: a page that has loaded again may die again, as a long-lived one
    // over the engine's memory limit would.
    for (std::size_t round = 1; round <= 2; ++round) {
        auto pages = children_named(program.pid(), "WebKitWebProces");
        ASSERT_FALSE(pages.empty()) << "round " << round;
        for (pid_t page : pages) ASSERT_EQ(::kill(page, SIGKILL), 0);
        EXPECT_TRUE(program.wait_for_lines("[Frontend] first screen", round + 1))
            << "the page did not come back in round " << round;
        EXPECT_TRUE(program.wait_for_line("[Shell] the page's process crashed", 1s));
        ASSERT_TRUE(program.running());
    }
    EXPECT_TRUE(x.viewable(window));
    EXPECT_EQ(x.find_window("ZALTO Desktop"), window) << "the same window shows the page";
    std::filesystem::path artifacts = build_path("QUORVIK_ARTIFACTS", "artifacts");
    if (artifacts.empty()) artifacts = session.scratch();
    EXPECT_GT(x.rendered_screenshot(window, artifacts / "window-page-restarted.png"), 8)
        << "see " << (artifacts / "window-page-restarted.png");
}

TEST_F(DesktopProgram, ShowsTheConfiguredTrayIconAndTheHooksIcon) {
    TrayHost tray(session.bus_address());
    Program program(program_path, session.environment());
    auto items = tray.wait_for_items(2);
    ASSERT_EQ(items.size(), 2u);

    std::optional<TrayHost::Item> configured, hook;
    for (const auto& item : items) {
        EXPECT_EQ(tray.string_property(item, "Title"), "ZALTO Desktop");
        if (tray.string_property(item, "Id") == "main")
            configured = item;
        else
            hook = item;
    }
    ASSERT_TRUE(configured) << "no icon with the configured id \"main\"";
    ASSERT_TRUE(hook);

    // The configured icon shows the configured image and offers no menu.
    auto image = tray.string_property(*configured, "IconName");
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->ends_with(".png")) << *image;
    EXPECT_TRUE(std::filesystem::is_regular_file(*image)) << *image;
    EXPECT_TRUE(tray.menu_entries(*configured).empty());

    std::vector<std::string> labels;
    for (const auto& [id, label] : tray.menu_entries(*hook)) labels.push_back(label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Show Window", "Hide Window", "Quit"}));
}

TEST_F(DesktopProgram, CloseHidesTheWindowAndTheTrayMenuBringsItBackAndQuits) {
    TrayHost tray(session.bus_address());
    Program program(program_path, session.environment());
    ASSERT_TRUE(program.wait_for_line("[Frontend] "));
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(x.wait_viewable(window, true));

    auto items = tray.wait_for_items(2);
    std::optional<TrayHost::Item> hook;
    for (const auto& item : items)
        if (tray.string_property(item, "Id") != "main") hook = item;
    ASSERT_TRUE(hook);

    x.send_delete(window);
    EXPECT_TRUE(x.wait_viewable(window, false)) << "a close request must hide the window";
    // A round trip through the program's main loop after it took the close:
    // the tray's menu is served there.
    tray.menu_entries(*hook);
    ASSERT_TRUE(program.running()) << "a close request must not end the program";

    ASSERT_TRUE(tray.click(*hook, "Show Window"));
    EXPECT_TRUE(x.wait_viewable(window, true));
    EXPECT_EQ(x.find_window("ZALTO Desktop"), window) << "the same window comes back";
    ASSERT_TRUE(tray.click(*hook, "Hide Window"));
    EXPECT_TRUE(x.wait_viewable(window, false));
    ASSERT_TRUE(tray.click(*hook, "Hide Window"));  // hiding a hidden window changes nothing
    EXPECT_TRUE(program.running());

    // The click's answer may be lost when the program ends first: its exit is what counts.
    tray.click(*hook, "Quit");
    EXPECT_EQ(program.wait_exit(30s), 0) << "the tray's Quit did not end the program";
}

TEST_F(DesktopProgram, ShowsItsTrayIconsWhenTheBusReachesThemLate) {
    // Every g_bus_get() answers late in the program, as on a machine busy at
    // login: the indicator library then sees the tray host's name before it
    // has its own bus connection.
    TrayHost tray(session.bus_address());
    Program program(program_path,
                    session.environment({std::string("LD_PRELOAD=") + QUORVIK_LATE_BUS_PRELOAD}));
    auto items = tray.wait_for_items(2);
    ASSERT_EQ(items.size(), 2u) << "a tray icon never reached the tray host";
    std::optional<TrayHost::Item> hook;
    for (const auto& item : items) {
        EXPECT_EQ(tray.string_property(item, "Title"), "ZALTO Desktop");
        if (tray.string_property(item, "Id") != "main") hook = item;
    }
    ASSERT_TRUE(hook);
    tray.click(*hook, "Quit");
    EXPECT_EQ(program.wait_exit(30s), 0) << "the tray's Quit did not end the program";
}

// --- the product's page against a fake platform server ---

TEST_F(DesktopWithPlatform, LogsInFromTheKeyboardAndIsStillLoggedInAfterARestart) {
    TrayHost tray(session.bus_address());
    {
        Program program(program_path, env);
        ASSERT_TRUE(program.wait_for_line("[Frontend] first screen: login"));
        XClient x(session.display());
        XWindow window = x.find_window("ZALTO Desktop");
        ASSERT_NE(window, 0u);
        x.rendered_screenshot(window, artifacts / "desktop-login.png");

        // The cursor starts in the phone field: type, Tab, type, Enter.
        x.type(window, kPhone + "\t" + kPassword + "\n");
        ASSERT_TRUE(fake->wait_for_line(R"([fake] POST /auth/login {"phone":")" + kPhone +
                                        R"(","password":"***"})"))
            << "the fake platform never saw the login";
        ASSERT_TRUE(program.wait_for_line("[Frontend] screen: main"));
        int colours = x.rendered_screenshot(window, artifacts / "desktop-main.png");
        EXPECT_GT(colours, 8) << "see " << (artifacts / "desktop-main.png");

        // Neither the password nor the token reached the program's output.
        for (const auto& line : program.lines()) {
            EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
            EXPECT_EQ(line.find("token-"), std::string::npos) << line;
        }
        quit(tray, program);
    }

    // The page's storage is this user's alone.
    auto data = session.scratch() / "data" / "quorvik";
    EXPECT_EQ(std::filesystem::status(data).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    Program again(program_path, env);
    EXPECT_TRUE(again.wait_for_line("[Frontend] first screen: main"))
        << "the login did not survive the restart";
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    x.rendered_screenshot(window, artifacts / "desktop-restarted.png");
    // The restart logged in from storage: no second login request.
    auto logins = 0;
    for (const auto& line : fake->lines())
        logins += line.find("POST /auth/login") != std::string::npos;
    EXPECT_EQ(logins, 1);
}

TEST_F(DesktopWithPlatform, ChatsWithThePlatformFromTheKeyboard) {
    TrayHost tray(session.bus_address());
    Program program(program_path, env);
    ASSERT_TRUE(program.wait_for_line("[Frontend] first screen: login"));
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    log_in_from_keyboard(program, x, window, /*past_greeting=*/true);
    if (HasFatalFailure()) return;
    x.type(window, "hello\n");
    ASSERT_TRUE(fake->wait_for_line(R"([fake] ws chat.send {"content":"hello","history":[]})"))
        << "the first message never reached the platform";
    // The second message carries the first and its reply as history, so the
    // reply has arrived and been kept.
    x.type(window, "again\n");
    ASSERT_TRUE(fake->wait_for_line(
        R"([fake] ws chat.send {"content":"again","history":[{"content":"hello","role":"user"},)"
        R"({"content":"echo: hello","role":"assistant"}]})"))
        << "the second message did not carry the conversation";
    int colours = x.rendered_screenshot(window, artifacts / "desktop-chat.png");
    EXPECT_GT(colours, 8) << "see " << (artifacts / "desktop-chat.png");
    quit(tray, program);
}

// The settings panel in the real window, from the keyboard: the
// personalization switch goes to the platform at once, from the page itself.
TEST_F(DesktopWithPlatform, SwitchesPersonalizationOffFromTheSettingsPanel) {
    TrayHost tray(session.bus_address());
    Program program(program_path, env);
    ASSERT_TRUE(program.wait_for_line("[Frontend] first screen: login"));
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    x.type(window, kPhone + "\t" + kPassword + "\n");
    ASSERT_TRUE(program.wait_for_line("[Frontend] screen: main"));

    // The settings entry: the last of the sidebar's footer buttons (right
    // column, second row), above the account line.
    auto [width, height] = x.size(window);
    (void)width;
    x.click(window, 190, height - 62);
    ASSERT_TRUE(fake->wait_for_line("[fake] GET /api/user/settings/personalization"))
        << "the settings panel never read the switch";
    x.rendered_screenshot(window, artifacts / "desktop-settings.png");

    // From the panel's close button: log out, invite, mode, two sub-modes,
    // model, two languages, then the switch.
    x.type(window, std::string(9, '\t') + " ");
    EXPECT_TRUE(
        fake->wait_for_line(R"([fake] PUT /api/user/settings/personalization {"enabled":false})"))
        << "the switch's change never reached the platform";
    int colours = x.rendered_screenshot(window, artifacts / "desktop-personalization-off.png");
    EXPECT_GT(colours, 8) << "see " << (artifacts / "desktop-personalization-off.png");
    quit(tray, program);
}

// The platform dies in the middle of a reply: what had arrived stays (and goes
// out as history with the next message), and once the platform is back the
// program connects again by itself.
TEST_F(DesktopWithPlatform, KeepsAReplyCutOffWhenThePlatformDiesAndConnectsAgain) {
    // A platform that a restarted one replaces on the same port, knowing the login it gave out.
    const std::string token = "token-window-cut-off";
    auto start_platform = [&](const std::string& port) {
        return std::make_unique<Program>(
            std::vector<std::string>{"node", QUORVIK_FAKE_PLATFORM, "--port", port, "--user",
                                     kPhone + ":" + kPassword + ":" + token},
            session.environment());
    };
    auto platform = start_platform("0");
    auto announced = platform->wait_for_line("FAKE_PLATFORM_PORT=", 30s);
    ASSERT_TRUE(announced) << "the fake platform did not start";
    const std::string port = announced->substr(announced->find('=') + 1);
    const std::string control = "http://127.0.0.1:" + port + "/__fake/";
    auto ask = [&](std::vector<std::string> args) {
        // The answer ends with a line end, as the output is read line by line.
        std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "-w", "\n"};
        argv.insert(argv.end(), args.begin(), args.end());
        Program curl(argv, session.environment());
        EXPECT_EQ(curl.wait_exit(60s), 0) << "curl " << args.back();
        std::string out;
        for (const auto& l : curl.lines()) out += l;
        return out;
    };
    auto count = [](Program& p, const std::string& needle) {
        int n = 0;
        for (const auto& l : p.lines()) n += l.find(needle) != std::string::npos;
        return n;
    };

    TrayHost tray(session.bus_address());
    Program program(program_path,
                    session.environment({"QUORVIK_PLATFORM_URL=ws://127.0.0.1:" + port + "/ws"}));
    ASSERT_TRUE(program.wait_for_line("[Frontend] first screen: login"));
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    log_in_from_keyboard(program, x, window, /*past_greeting=*/true);
    if (HasFatalFailure()) return;

    // The reply stops after its first words, as if the model were still writing.
    ask({"-X", "POST", "-H", "content-type: application/json", "--data",
         R"({"method":"WS","path":"chat.send","times":1,"reply":[)"
         R"({"type":"chat.chunk","payload":{"delta":"Once upon a time"}},{"mark":true},{"waitMs":600000}]})",
         control + "script"});
    x.type(window, "story\n");
    ASSERT_TRUE(platform->wait_for_line(R"([fake] ws chat.send {"content":"story")"))
        << "the message never reached the platform";
    // A time in the list: the first words have gone out.
    ASSERT_TRUE(wait_until(
        [&] { return ask({control + "marks"}).find_first_of("0123456789") != std::string::npos; },
        60s))
        << "the reply's first words never went out" << [&] {
               std::string all;
               for (const auto& l : platform->lines()) all += l + "\n";
               return all;
           }();

    const int connects = count(program, "[Frontend] connect_server resolved");
    const int tries = count(program, "[Frontend] handleConnect:");
    kill(platform->pid(), SIGKILL);
    ASSERT_TRUE(platform->wait_exit(30s)) << "the fake platform outlived SIGKILL";
    // The page has taken the loss when it starts trying again.
    ASSERT_TRUE(
        wait_until([&] { return count(program, "[Frontend] handleConnect:") > tries; }, 60s))
        << "the program did not try to connect again";
    int colours = x.rendered_screenshot(window, artifacts / "desktop-server-lost.png");
    EXPECT_GT(colours, 8) << "see " << (artifacts / "desktop-server-lost.png");

    platform = start_platform(port);
    ASSERT_TRUE(platform->wait_for_line("FAKE_PLATFORM_PORT=", 30s))
        << "the platform did not come back";
    ASSERT_TRUE(wait_until(
        [&] { return count(program, "[Frontend] connect_server resolved") > connects; }, 90s))
        << "the program did not connect again once the platform was back";
    x.rendered_screenshot(window, artifacts / "desktop-server-back.png");
    x.type(window, "again\n");
    EXPECT_TRUE(platform->wait_for_line(
        R"([fake] ws chat.send {"content":"again","history":[{"content":"story","role":"user"},)"
        R"({"content":"Once upon a time","role":"assistant"}]})"))
        << "the words that had arrived were not kept";
    quit(tray, program);
}

// The page's endless animations (the mascot's breathing among them) hold
// still while nobody can see them: without compositing each of their frames
// repaints the window. A window manager runs, so that the window can be
// minimised and left for another one as on a desktop; the page says what the
// web view told it. Focused but left alone, it holds still after a while.
TEST_F(DesktopWithPlatform, HoldsItsAnimationsWhileMinimisedHiddenOrLeftForAnotherWindow) {
    session.start_window_manager();
    TrayHost tray(session.bus_address());
    Program program(program_path, env);
    ASSERT_TRUE(program.wait_for_line("[Frontend] first screen: login"));
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    // Logged in, the day's greeting shows the mascot.
    x.type(window, kPhone + "\t" + kPassword + "\n");
    ASSERT_TRUE(program.wait_for_line("[Frontend] screen: main"));

    const std::string hidden = "[Frontend] motion: paused (window hidden)";
    const std::string left = "[Frontend] motion: paused (window unfocused)";
    const std::string idle = "[Frontend] motion: paused (window idle)";
    const std::string moving = "[Frontend] motion: running";
    auto seen = [&](const std::string& needle) {
        std::size_t n = 0;
        for (const auto& line : program.lines()) n += line.find(needle) != std::string::npos;
        return n;
    };
    // Each step waits for one more line of its kind than there was before it.
    auto before = seen(hidden);
    x.minimise(window);
    EXPECT_TRUE(program.wait_for_lines(hidden, before + 1)) << "minimised, the page moved on";
    before = seen(moving);
    x.activate(window);
    EXPECT_TRUE(program.wait_for_lines(moving, before + 1)) << "restored, the page stayed still";

    before = seen(hidden);
    x.send_delete(window);
    ASSERT_TRUE(x.wait_viewable(window, false));
    EXPECT_TRUE(program.wait_for_lines(hidden, before + 1)) << "hidden, the page moved on";
    std::optional<TrayHost::Item> hook;
    for (const auto& item : tray.wait_for_items(2))
        if (tray.string_property(item, "Id") != "main") hook = item;
    ASSERT_TRUE(hook);
    before = seen(moving);
    ASSERT_TRUE(tray.click(*hook, "Show Window"));
    EXPECT_TRUE(program.wait_for_lines(moving, before + 1)) << "shown again, the page stayed still";

    // Another window takes the focus: the page moves on for a while, then holds.
    before = seen(left);
    x.open_other_window();
    EXPECT_TRUE(program.wait_for_lines(left, before + 1))
        << "left for another window, the page never held still";
    before = seen(moving);
    x.activate(window);
    EXPECT_TRUE(program.wait_for_lines(moving, before + 1))
        << "focused again, the page stayed still";

    // Focused but untouched for a while, it holds still too.
    before = seen(idle);
    EXPECT_TRUE(program.wait_for_lines(idle, before + 1))
        << "focused and left alone, the page never held still";
    quit(tray, program);
}

// A focused field's caret blinks while someone types and stops, shown, once
// nobody has for the desktop's blink time-out: each blink repaints the page.
// The desktop's settings make the time-out short and hold the page's own
// animations, so that only the caret can change the window.
TEST_F(DesktopWithPlatform, TheCaretStopsBlinkingShownWhenNobodyTypes) {
    auto gtk = session.scratch() / "config" / "gtk-3.0";
    std::filesystem::create_directories(gtk);
    std::ofstream(gtk / "settings.ini") << "[Settings]\ngtk-cursor-blink-time=1000\n"
                                           "gtk-cursor-blink-timeout=5\n"
                                           "gtk-enable-animations=false\n";
    Program program(program_path, env);
    ASSERT_TRUE(program.wait_for_line("[Frontend] first screen: login"));
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);

    // Frames 150 ms apart for about 2 s: a blinking caret shows in some.
    auto frames = [&] {
        std::vector<std::vector<unsigned char>> out;
        for (int i = 0; i < 14; ++i) {
            out.push_back(x.pixels(window));
            std::this_thread::sleep_for(150ms);
        }
        return out;
    };
    // What blinks: values that change and come back. The typed key's own
    // drawing changes once and stays, however late a loaded machine draws it.
    auto blinking = [](const std::vector<std::vector<unsigned char>>& fs) {
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < fs.front().size(); ++i) {
            bool changed = false;
            for (std::size_t k = 1; k < fs.size() && fs[k].size() == fs[0].size(); ++k) {
                if (fs[k][i] != fs[k - 1][i]) changed = true;
                bool back = false;
                for (std::size_t j = 0; changed && j + 1 < k && !back; ++j)
                    back = fs[j][i] == fs[k][i] && fs[j + 1][i] != fs[k][i];
                if (back) {
                    at.push_back(i);
                    break;
                }
            }
        }
        return at;
    };
    auto changing = [](const std::vector<std::vector<unsigned char>>& fs) {
        for (const auto& f : fs)
            if (f != fs.front()) return true;
        return false;
    };
    // The caret is the darkest of what changes.
    auto darkness = [](const std::vector<unsigned char>& f, const std::vector<std::size_t>& at) {
        long sum = 0;
        for (auto i : at) sum += 255 - f[i];
        return sum;
    };

    x.type(window, "1");
    auto typing = frames();
    auto caret = blinking(typing);
    ASSERT_FALSE(caret.empty()) << "the caret did not blink after a key";
    long shown = 0;
    for (const auto& f : typing) shown = std::max(shown, darkness(f, caret));

    // Held: the window stops changing, with the caret drawn.
    bool held = false;
    std::vector<std::vector<unsigned char>> still;
    for (auto until = std::chrono::steady_clock::now() + 90s;
         !held && std::chrono::steady_clock::now() < until;) {
        still = frames();
        held = !changing(still);
    }
    x.screenshot(window, artifacts / "window-caret-held.png");
    ASSERT_TRUE(held) << "the caret never stopped blinking";
    EXPECT_EQ(darkness(still.back(), caret), shown) << "the caret stopped hidden";

    x.type(window, "2");
    EXPECT_FALSE(blinking(frames()).empty()) << "a key did not bring the blink back";
}

// --- the keyboard under the version notice ---

// The next changelog fetch flags what the installed release brought ("post").
const std::string kNoticeRule =
    R"({"method":"GET","path":"/api/changelog","times":1,"body":{"versions":[{"version":"3.1.0",)"
    R"("force_update":false,"changelog":{"zh":["更快的启动"]}}],"should_show_pre":false,)"
    R"("should_show_post":true}})";
// What the notice's own button "我知道了" sends.
const std::string kNoticeDismissed =
    R"([fake] POST /api/changelog/ack {"version":"3.1.0","platform":"desktop","mode":"post",)"
    R"("action":"dismissed"})";

// How many of the program's lines so far contain `needle`.
std::size_t lines_with(Program& program, const std::string& needle) {
    std::size_t n = 0;
    for (const auto& line : program.lines()) n += line.find(needle) != std::string::npos;
    return n;
}

// What a program said so far, for a failure's message.
std::string said(Program& program) {
    std::string all;
    for (const auto& line : program.lines()) all += line + "\n";
    return all;
}

// Whether a line containing `then` follows the `nth` line (from 1) containing
// `first`, waiting up to `timeout` for both.
bool wait_for_nth_then(Program& program, const std::string& first, std::size_t nth,
                       const std::string& then, std::chrono::milliseconds timeout = 90s) {
    return wait_until(
        [&] {
            std::size_t seen = 0;
            for (const auto& line : program.lines()) {
                if (seen < nth)
                    seen += line.find(first) != std::string::npos;
                else if (line.find(then) != std::string::npos)
                    return true;
            }
            return false;
        },
        timeout);
}

// Waits until the window has changed from `before` and then holds still: the
// page has drawn what it was given.
void wait_drawn(XClient& x, XWindow window, std::vector<unsigned char> before) {
    wait_until([&] { return x.pixels(window) != before; }, 30s);
    std::vector<unsigned char> drawn = x.pixels(window);
    wait_until(
        [&] {
            std::this_thread::sleep_for(200ms);
            std::vector<unsigned char> next = x.pixels(window);
            bool still = next == drawn;
            drawn = std::move(next);
            return still;
        },
        30s);
}

// A user chats, logs out from the settings and another logs in (a wrong
// password first): the version notice that the new login brings shows over
// the chat and holds the keyboard. What is typed at once with Tabs and Enter
// goes to the notice (Enter takes its button), none of it to the chat beneath.
TEST_F(DesktopWithPlatform, TheNoticeAfterALoginAsAnotherUserHoldsTheKeyboard) {
    const std::string other = "13900139000", other_password = "window-pass-2";
    tell_fake("users", R"({"phone":")" + other + R"(","password":")" + other_password + R"("})");
    if (HasFatalFailure()) return;
    TrayHost tray(session.bus_address());
    Program program(program_path, env);
    ASSERT_TRUE(program.wait_for_line("[Frontend] first screen: login"));
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    log_in_from_keyboard(program, x, window, /*past_greeting=*/true);
    if (HasFatalFailure()) return;
    x.type(window, "first\n");
    ASSERT_TRUE(fake->wait_for_line(R"([fake] ws chat.send {"content":"first")"));

    // The settings (the last of the sidebar's footer buttons), then its log-out button.
    auto [width, height] = x.size(window);
    (void)width;
    x.click(window, 190, height - 62);
    ASSERT_TRUE(fake->wait_for_line("[fake] GET /api/user/settings/personalization"));
    x.type(window, "\t ");
    ASSERT_TRUE(program.wait_for_line("[Frontend] screen: login")) << "the logout did not take";
    wait_drawn(x, window, {});

    tell_fake("script", kNoticeRule);
    if (HasFatalFailure()) return;
    const std::string refused = R"([fake] POST /auth/login {"phone":")" + other;
    auto before = x.pixels(window);
    x.type(window, other + "\t" + other_password + "x\n");
    ASSERT_TRUE(fake->wait_for_line(refused));
    // The refusal shows; the cursor stays in the password field.
    wait_drawn(x, window, before);
    const auto logins = lines_with(program, "hasToken=true");
    const auto fetches = lines_with(*fake, "[fake] GET /api/changelog");
    x.type(window, "\b\n");
    ASSERT_TRUE(fake->wait_for_lines(refused, 2)) << "the second login never went out";
    ASSERT_TRUE(program.wait_for_lines("[Frontend] screen: main", 2));
    ASSERT_TRUE(fake->wait_for_lines("[fake] GET /api/changelog", fetches + 1))
        << "the new user's changelog was never read";
    // The chat beneath is ready to send (its connection with the new login is up).
    ASSERT_TRUE(wait_for_nth_then(program, "hasToken=true", logins + 1,
                                  "[Frontend] connect_server resolved"));
    x.rendered_screenshot(window, artifacts / "desktop-notice-after-login.png");

    // Letters first: WebKit puts them at the caret that the chat's input kept
    // when it was blurred for the new login's connect, under the notice,
    // unless the page beneath is inert. Then four Tabs walk the notice's two
    // buttons back to "我知道了", and Enter takes it.
    x.type(window, "typedatonce\t\t\t\t\n");
    EXPECT_TRUE(fake->wait_for_line(kNoticeDismissed)) << "the keyboard was not in the notice\n"
                                                       << said(*fake) << said(program);
    // Closed, the notice hands the keyboard to the chat: this goes out, alone.
    x.type(window, "after\n");
    ASSERT_TRUE(fake->wait_for_line(R"([fake] ws chat.send {"content":"after",)"))
        << said(*fake) << said(program);
    for (const auto& line : fake->lines())
        EXPECT_EQ(line.find("typedatonce"), std::string::npos) << line;
    quit(tray, program);
}

// A notice pending at start, closed with Escape: the chat's input has the
// keyboard, so what is typed next goes out as a message.
TEST_F(DesktopWithPlatform, EscapeOverTheNoticeAtStartHandsTheKeyboardToTheChat) {
    TrayHost tray(session.bus_address());
    {
        Program program(program_path, env);
        ASSERT_TRUE(program.wait_for_line("[Frontend] first screen: login"));
        XClient x(session.display());
        XWindow window = x.find_window("ZALTO Desktop");
        ASSERT_NE(window, 0u);
        log_in_from_keyboard(program, x, window, /*past_greeting=*/true);
        if (HasFatalFailure()) return;
        quit(tray, program);
    }
    tell_fake("script", kNoticeRule);
    if (HasFatalFailure()) return;
    const auto fetches = lines_with(*fake, "[fake] GET /api/changelog");
    Program program(program_path, env);
    ASSERT_TRUE(program.wait_for_line("[Frontend] first screen: main"));
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(fake->wait_for_lines("[fake] GET /api/changelog", fetches + 1));
    ASSERT_TRUE(program.wait_for_line_after("hasToken=true", "[Frontend] connect_server resolved"));
    x.rendered_screenshot(window, artifacts / "desktop-notice-at-start.png");
    auto before = x.pixels(window);
    x.type(window, "\x1b");
    // The notice has gone from the window.
    wait_drawn(x, window, before);
    x.type(window, "hello\n");
    EXPECT_TRUE(fake->wait_for_line(R"([fake] ws chat.send {"content":"hello")"))
        << "what was typed after the notice closed never went out";
    EXPECT_EQ(lines_with(*fake, "/api/changelog/ack"), 0u) << "Escape is no acknowledgement";
    quit(tray, program);
}

// Shift+Tab goes round the vault box as Tab does. The web view names it
// "Unidentified" (GTK's ISO_Left_Tab); left to the web view's own walk it
// stopped on the body beyond the box's first field once a round.
TEST_F(DesktopWithPlatform, ShiftTabGoesRoundTheVaultBox) {
    TrayHost tray(session.bus_address());
    Program program(program_path, env);
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    log_in_from_keyboard(program, x, window, /*past_greeting=*/true);
    if (HasFatalFailure()) return;
    auto before = x.pixels(window);
    tell_fake("push", R"({"type":"vault.password.request","payload":{"isFirstTime":true}})");
    if (HasFatalFailure()) return;
    wait_drawn(x, window, before);
    // The password goes into the first field. The box has four stops (the two
    // fields, "取消" and "设置并进入"): 23 Shift+Tabs go round five times and
    // three back, to the confirmation, where the same password and Enter set
    // the vault up. A fifth stop outside would leave them on "取消".
    x.type(window, "1234");
    x.press(window, "shift+Tab", 23);
    x.type(window, "1234\n");
    EXPECT_TRUE(fake->wait_for_line("[fake] ws vault.password", 30s))
        << "the keys did not reach the box's confirmation\n"
        << said(*fake) << said(program);
    EXPECT_EQ(lines_with(*fake, "[fake] ws chat.send"), 0u);
    quit(tray, program);
}

// --- the bridge, against the probe page ---

class ShellBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        probe_path = build_path("QUORVIK_SHELL_PROBE", "tests/shell/quorvik-shell-probe");
        ASSERT_FALSE(probe_path.empty()) << "set QUORVIK_BUILD_DIR or QUORVIK_SHELL_PROBE";
        // The desktop's URL opener, replaced by one that only takes notes.
        auto bin = session.scratch() / "bin";
        std::filesystem::create_directories(bin);
        opened = session.scratch() / "opened.txt";
        std::ofstream(bin / "xdg-open")
            << "#!/bin/sh\necho \"$@\" >> '" << opened.string() << "'\n";
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        env = session.environment({"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")});
    }

    GuiSession session;
    std::string probe_path;
    std::filesystem::path opened;
    std::vector<std::string> env;
};

TEST_F(ShellBridge, CallsAndRepliesCrossInBothDirections) {
    Program probe(probe_path, env);
    ASSERT_TRUE(probe.wait_for_line("[Frontend] probe done"));
    auto lines = probe.lines();
    const std::vector<std::string> expected = {
        "[Frontend] top frame origin=quorvik://localhost",
        // The handler lives in the bridge's own world only.
        "[Frontend] handler visible to page=false",
        "[Frontend] unknown ok=false error=Command no_such_command not found",
        "[Frontend] bytes ok=false error=invalid args `msg` for command `frontend_log`: command "
        "frontend_log expected a value for key msg but the IPC call used a bytes payload",
        "[Frontend] value check",
        "[Frontend] value ok=true value=null",
        R"([Frontend] fetch missing=404 data=200 type=application/json body={"served":true})",
    };
    for (const auto& line : expected)
        EXPECT_TRUE(any_line_contains(lines, line)) << "missing: " << line;
    // Messages without the marker, with a non-numeric id or as plain text are ignored.
    EXPECT_FALSE(any_line_contains(lines, "LEAK"));
}

TEST_F(ShellBridge, MessagesFromOtherFramesAreDropped) {
    Program probe(probe_path, env);
    ASSERT_TRUE(probe.wait_for_line("[Frontend] probe done"));
    auto lines = probe.lines();
    // Same-origin frame (to parent and to top), srcdoc and sandboxed srcdoc
    // frames all reached the top window...
    EXPECT_TRUE(any_line_contains(lines, "[Frontend] frames posted=4"));
    // ...and none of them reached the native side. The data: frame and the
    // https frame were not even loaded.
    for (const auto& line : lines) EXPECT_EQ(line.find("LEAK"), std::string::npos) << line;
}

TEST_F(ShellBridge, ThePagePolicyKeepsInlineScriptsOut) {
    env.push_back("QUORVIK_PROBE_POLICY=1");
    Program probe(probe_path, env);
    ASSERT_TRUE(probe.wait_for_line("[Frontend] probe done"));
    auto lines = probe.lines();
    // The page's own script file runs and its calls are answered...
    EXPECT_TRUE(any_line_contains(lines, "[Frontend] value ok=true value=null"));
    EXPECT_TRUE(any_line_contains(
        lines, "[Frontend] policy=script-src 'self'; object-src 'none'; base-uri 'none'"));
    // ...while no frame's inline script ran at all.
    EXPECT_TRUE(any_line_contains(lines, "[Frontend] frames posted=0"));
    for (const auto& line : lines) EXPECT_EQ(line.find("LEAK"), std::string::npos) << line;
}

TEST_F(ShellBridge, OnlyAClickedLinkLeavesForTheBrowser) {
    Program probe(probe_path, env);
    // A scripted navigation and an https frame are refused and open nothing.
    ASSERT_TRUE(probe.wait_for_line("[Frontend] probe done at quorvik://localhost/index.html"));
    EXPECT_FALSE(std::filesystem::exists(opened)) << read_file(opened);

    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    // The page is three big links: web (upper half), mail and telephone (lower
    // halves, opening a new window).
    const std::pair<std::pair<int, int>, std::string> clicks[] = {
        {{600, 200}, "https://example.com/from-click\n"},
        {{300, 600}, "mailto:someone@example.com\n"},
        {{900, 600}, "tel:0123456\n"},
    };
    std::string expected;
    for (const auto& [at, url] : clicks) {
        x.click(window, at.first, at.second);
        expected += url;
        // The opener runs on its own after the click.
        EXPECT_TRUE(wait_until([&] { return read_file(opened) == expected; }, 30s))
            << "waited for the opener to get " << url << "; it got: " << read_file(opened);
    }
    EXPECT_TRUE(probe.running());
}

TEST_F(ShellBridge, FramesLoadOnlyFromThePlatformAndNotificationsAreAllowed) {
    Program fake(std::vector<std::string>{"node", QUORVIK_FAKE_PLATFORM}, session.environment());
    auto port_line = fake.wait_for_line("FAKE_PLATFORM_PORT=", 30s);
    ASSERT_TRUE(port_line) << "the fake platform did not start";
    std::string port = port_line->substr(port_line->find('=') + 1);
    env.push_back("QUORVIK_PLATFORM_URL=ws://127.0.0.1:" + port + "/ws");
    Program probe(probe_path, env);
    bool done = probe.wait_for_line("[Frontend] probe done").has_value();
    auto lines = probe.lines();
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    for (const auto& l : fake.lines()) all += l + "\n";
    ASSERT_TRUE(done) << all;
    EXPECT_TRUE(any_line_contains(lines, "[Frontend] notifications=granted")) << all;
    // The window did not follow its script to the platform.
    EXPECT_TRUE(any_line_contains(
        lines, "[Frontend] after a top navigation at quorvik://localhost/index.html"));
    // The fake's output is read on its own: its line may trail the probe's.
    EXPECT_TRUE(fake.wait_for_line("GET /cs")) << "the platform's frame did not load";
    auto served = fake.lines();
    EXPECT_FALSE(any_line_contains(served, "/refused-frame"));
    EXPECT_FALSE(std::filesystem::exists(opened)) << read_file(opened);
}

// The engine's HTTP cache keeps the addresses of the frames it loaded (the
// trading frame's holds the login token) in files that any user may read:
// its folder is made this user's alone, also when an earlier run left it open.
TEST_F(ShellBridge, TheEngineCacheIsThisUsersAlone) {
    namespace fs = std::filesystem;
    // The usual mask: the engine's own folders would be open to all.
    struct Umask {
        mode_t before = ::umask(022);
        ~Umask() { ::umask(before); }
    } usual;
    for (bool left_open : {false, true}) {
        SCOPED_TRACE(left_open ? "left open by an earlier run" : "made by this run");
        auto cache = session.scratch() / "cache" / "quorvik";
        fs::remove_all(cache);
        if (left_open) {
            fs::create_directories(cache);
            fs::permissions(cache, fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
        }
        {
            Program probe(probe_path, env);
            ASSERT_TRUE(probe.wait_for_line("[Frontend] probe done"));
        }
        EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
    }
}

// The page's alert, confirm, prompt and leave-page question are the
// program's own dialogs: titled with its name (the web view's own would be
// "JavaScript - quorvik://localhost/index.html"), over its window and modal to
// it; each answer, from the keyboard, reaches the page.
TEST_F(ShellBridge, ScriptDialogsAreTheProgramsOwnModalDialogs) {
    env.push_back("QUORVIK_PROBE_PAGE=dialogs");
    Program probe(probe_path, env);
    ASSERT_TRUE(probe.wait_for_line("[Frontend] load 1"));
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    std::string artifacts = build_path("QUORVIK_ARTIFACTS", "artifacts");
    if (artifacts.empty()) artifacts = session.scratch();

    // The dialog now over the window, checked; `keys` typed on it.
    auto answer = [&](const std::string& keys, const std::string& picture = "") {
        XWindow dialog = x.find_dialog_of(window);
        if (dialog == 0) {
            x.screenshot(window,
                         std::filesystem::path(artifacts) / "window-script-dialog-missing.png");
            ADD_FAILURE() << "no dialog window over the program's window";
            return;
        }
        EXPECT_EQ(x.title(dialog), "ZALTO Desktop");
        EXPECT_TRUE(x.has_state(dialog, "_NET_WM_STATE_MODAL")) << "the dialog is not modal";
        if (!picture.empty())
            x.rendered_screenshot(dialog, std::filesystem::path(artifacts) / picture, 2, 10s);
        x.type(dialog, keys);
        EXPECT_TRUE(x.wait_viewable(dialog, false)) << "the dialog stayed after its answer";
    };
    const struct {
        std::string asked, keys, answered, picture;
    } steps[] = {
        {"alert", "\n", "alert answered undefined", "window-alert.png"},
        {"confirm 1", "\n", "confirm 1 answered true", "window-confirm.png"},
        {"confirm 2", "\x1b", "confirm 2 answered false", ""},
        {"prompt 1", "Lin\n", R"(prompt 1 answered "Lin")", "window-prompt.png"},
        {"prompt 2", "\x1b", "prompt 2 answered null", ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.asked);
        ASSERT_TRUE(probe.wait_for_line("[Frontend] asking " + step.asked));
        answer(step.keys, step.picture);
        if (HasFailure()) return;
        EXPECT_TRUE(probe.wait_for_line("[Frontend] " + step.answered, 30s));
    }

    // A click reloads the page, which asks first: staying keeps this page
    // (its next click is its second), leaving loads it again.
    ASSERT_TRUE(probe.wait_for_line("[Frontend] ready to leave"));
    auto [width, height] = x.size(window);
    x.click(window, width / 2, height / 2);
    ASSERT_TRUE(probe.wait_for_line("[Frontend] click 1"));
    answer("\x1b", "window-leave-page.png");
    if (HasFailure()) return;
    x.click(window, width / 2, height / 2);
    ASSERT_TRUE(probe.wait_for_line("[Frontend] click 2", 30s)) << "the page did not stay";
    answer("\n");
    EXPECT_TRUE(probe.wait_for_line("[Frontend] load 2", 30s)) << "the page was not left";

    // A page whose process dies under its open dialog takes the dialog with
    // it: the page that starts again is asked nothing it did not ask.
    ASSERT_TRUE(probe.wait_for_line("[Frontend] asking alert again"));
    XWindow dialog = x.find_dialog_of(window);
    ASSERT_NE(dialog, 0u) << "no dialog window over the program's window";
    auto pages = children_named(probe.pid(), "WebKitWebProces");
    ASSERT_FALSE(pages.empty());
    for (pid_t page : pages) ASSERT_EQ(::kill(page, SIGKILL), 0);
    EXPECT_TRUE(probe.wait_for_line("[Frontend] load 3", 30s)) << "the page did not come back";
    EXPECT_TRUE(x.wait_viewable(dialog, false)) << "the dead page's dialog stayed";
    EXPECT_TRUE(probe.running());
}

TEST_F(ShellBridge, FileDialogsAnswerTheWaitingTaskOffTheUiThread) {
    auto folder = session.scratch() / "Pictures";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "Photo.JPG") << "jpeg";
    env.push_back("QUORVIK_PROBE_DIALOGS=1");
    Program probe(probe_path, env);
    ASSERT_TRUE(probe.wait_for_line("[Frontend] probe done"));
    XClient x(session.display());

    // Closing the dialog is a cancel.
    XWindow dialog = x.find_other_window("ZALTO Desktop");
    ASSERT_NE(dialog, 0u) << "no open dialog";
    x.send_delete(dialog);
    auto line = probe.wait_for_line("[Probe] picked ");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "[Probe] picked nothing (ui thread: no)");

    // Typing a path picks that file.
    ASSERT_TRUE(x.wait_viewable(dialog, false));
    dialog = x.find_other_window("ZALTO Desktop");
    ASSERT_NE(dialog, 0u) << "no second open dialog";
    // The first "/" opens the dialog's location entry, which a loaded machine
    // may show only later: keys typed before it are lost. The rest of the path
    // waits until the dialog, drawn and still, has changed for it.
    std::vector<unsigned char> drawn = x.pixels(dialog);
    ASSERT_TRUE(wait_until(
        [&] {
            std::this_thread::sleep_for(200ms);
            std::vector<unsigned char> next = x.pixels(dialog);
            bool still = !next.empty() && next == drawn;
            drawn = std::move(next);
            return still;
        },
        30s))
        << "the open dialog did not finish drawing";
    x.type(dialog, "/");
    ASSERT_TRUE(wait_until([&] { return x.pixels(dialog) != drawn; }, 30s))
        << "the dialog's location entry did not open";
    x.type(dialog, (folder / "Photo.JPG").string().substr(1) + "\n");
    line = probe.wait_for_line("[Probe] picked /");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "[Probe] picked " + (folder / "Photo.JPG").string() + " (ui thread: no)");

    // The save dialog proposes the name; Return takes it.
    ASSERT_TRUE(x.wait_viewable(dialog, false));
    dialog = x.find_other_window("ZALTO Desktop");
    ASSERT_NE(dialog, 0u) << "no save dialog";
    x.type(dialog, "\n");
    line = probe.wait_for_line("[Probe] saved ");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->ends_with("/report.txt (ui thread: no)")) << *line;
    EXPECT_TRUE(probe.running());
}

}  // namespace
}  // namespace quorvik::test
