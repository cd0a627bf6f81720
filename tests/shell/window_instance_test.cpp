// One program per user: a second launch of the real program, in real windows
// under Xvfb with a private session bus, hands over to the running one and
// ends; another user's launch and a desktop without a session bus start a
// program of their own.

#include "desktop_fixture.hpp"

#include <X11/Xlib.h>

#include <X11/Xatom.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <stdexcept>

namespace quorvik::test {
namespace {

constexpr const char* kTitle = "ZALTO Desktop";

// What the shared X helpers do not ask: who has the keyboard, and how many
// windows carry the program's title.
class XState {
  public:
    explicit XState(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) throw std::runtime_error("cannot open display " + display);
    }
    ~XState() { XCloseDisplay(display_); }
    XState(const XState&) = delete;
    XState& operator=(const XState&) = delete;

    // Whether `w` or a window inside it has the input focus.
    bool focused(XWindow w) {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        for (Window at = focus; at != 0 && at != PointerRoot;) {
            if (at == w) return true;
            Window root = 0, parent = 0, *children = nullptr;
            unsigned int n = 0;
            if (!XQueryTree(display_, at, &root, &parent, &children, &n)) return false;
            if (children) XFree(children);
            if (at == root) return false;
            at = parent;
        }
        return false;
    }

    bool wait_focused(XWindow w, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!focused(w)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Takes the keyboard away from every window, as a click elsewhere would.
    void unfocus() {
        XSetInputFocus(display_, PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
    }

    // Top-level windows with this title, mapped or not, that are more than a
    // tray icon (without a tray host the icons fall back to small windows
    // that carry the same title).
    std::vector<XWindow> titled(const std::string& title) {
        std::vector<XWindow> out;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n))
            return out;
        for (unsigned int i = 0; i < n; ++i) {
            char* name = nullptr;
            XWindowAttributes attrs;
            if (XFetchName(display_, children[i], &name) && name) {
                if (title == name && XGetWindowAttributes(display_, children[i], &attrs) &&
                    attrs.width > 100)
                    out.push_back(children[i]);
                XFree(name);
            }
        }
        if (children) XFree(children);
        return out;
    }

    // The launch id that the program's windows carry (on their client
    // leader), as a window manager reads it.
    std::string startup_id(XWindow w) {
        std::string leader = property(w, "WM_CLIENT_LEADER", XA_WINDOW);
        if (leader.size() < sizeof(long)) return {};
        XWindow leader_window = *reinterpret_cast<const unsigned long*>(leader.data());
        return property(leader_window, "_NET_STARTUP_ID",
                        XInternAtom(display_, "UTF8_STRING", False));
    }

  private:
    std::string property(XWindow w, const char* name, Atom type) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(display_, w, XInternAtom(display_, name, False), 0, 1024, False,
                               type, &actual, &format, &count, &after, &data) == Success &&
            data) {
            // 32-bit items come back as longs.
            std::size_t size = format == 32 ? count * sizeof(long) : count * (format / 8);
            out.assign(reinterpret_cast<char*>(data), size);
            XFree(data);
        }
        return out;
    }

    Display* display_;
};

class SecondLaunch : public DesktopProgram {
  protected:
    // Starts the program and waits until its page has loaded in its window:
    // the titled window that shows (the program may title a window of its own
    // for a moment while it starts, which never shows).
    XWindow start_first(Program& program, XClient& x) {
        EXPECT_TRUE(program.wait_for_line("[Frontend] ")) << "the page never called frontend_log";
        XState state(session.display());
        auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            for (XWindow w : state.titled(kTitle))
                if (x.viewable(w)) return w;
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "no window titled " << kTitle << " showed";
        return 0;
    }
};

TEST_F(SecondLaunch, BringsTheClosedWindowBackWhereNoTrayIsShown) {
    // No tray host on this bus: the tray menu's "Show Window" is out of reach.
    Program first(program_path, session.environment());
    XClient x(session.display());
    XWindow window = start_first(first, x);
    ASSERT_NE(window, 0u);
    x.send_delete(window);
    ASSERT_TRUE(x.wait_viewable(window, false)) << "a close request must hide the window";

    // Launched from a desktop's menu, with the launcher's startup id.
    Program second(program_path, session.environment({"DESKTOP_STARTUP_ID=menu-launch-2"}));
    EXPECT_EQ(second.wait_exit(30s), 0) << "the second launch did not end with 0";
    EXPECT_TRUE(second.wait_for_line("is running already", 1s));
    EXPECT_TRUE(x.wait_viewable(window, true)) << "the second launch did not show the window";
    XState state(session.display());
    EXPECT_TRUE(state.wait_focused(window)) << "the shown window did not get the keyboard";
    // The window manager learns which launch showed it, and so may let it
    // take the focus.
    EXPECT_EQ(state.startup_id(window), "menu-launch-2");
    EXPECT_EQ(state.titled(kTitle), std::vector<XWindow>{window}) << "a second window was made";
    EXPECT_TRUE(first.running());
    // The same page, not a new one: it did not load again.
    std::size_t loads = 0;
    for (const auto& line : first.lines()) loads += line.starts_with("[Frontend] first screen");
    EXPECT_LE(loads, 1u);

    // Again, now while the window is open but has lost the keyboard.
    state.unfocus();
    ASSERT_FALSE(state.focused(window));
    Program third(program_path, session.environment());
    EXPECT_EQ(third.wait_exit(30s), 0);
    EXPECT_TRUE(state.wait_focused(window)) << "a launch did not bring the open window forward";
    EXPECT_TRUE(x.viewable(window));
    EXPECT_TRUE(first.running());
}

TEST_F(SecondLaunch, TwoLaunchesAtOnceEndWithOneProgram) {
    Program a(program_path, session.environment());
    Program b(program_path, session.environment());
    // One of them hands over to the other, whichever got there first.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (a.running() && b.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(!a.running() || !b.running()) << "both launches still run";
    Program& gone = a.running() ? b : a;
    Program& kept = a.running() ? a : b;
    EXPECT_EQ(gone.wait_exit(1s), 0);
    ASSERT_TRUE(kept.running()) << "neither launch kept running";

    XClient x(session.display());
    XWindow window = start_first(kept, x);
    ASSERT_NE(window, 0u);
    XState state(session.display());
    EXPECT_EQ(state.titled(kTitle).size(), 1u);
    EXPECT_TRUE(kept.running());
}

TEST_F(SecondLaunch, AProgramThatDoesNotAnswerIsNotJoinedByASecondOne) {
    Program first(program_path, session.environment());
    XClient x(session.display());
    XWindow window = start_first(first, x);
    ASSERT_NE(window, 0u);

    // Stopped (a debugger, a frozen session): it holds the id on the bus and
    // answers nothing, as a main loop blocked past the bus's wait would.
    ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
    // The same user on the same bus; its folders of its own only show whether
    // a second program started and wrote there.
    auto own = session.scratch() / "second";
    for (const char* dir : {"home", "data", "config", "cache"})
        std::filesystem::create_directories(own / dir);
    Program second(program_path,
                   session.environment({"HOME=" + (own / "home").string(),
                                        "XDG_DATA_HOME=" + (own / "data").string(),
                                        "XDG_CONFIG_HOME=" + (own / "config").string(),
                                        "XDG_CACHE_HOME=" + (own / "cache").string()}));
    // A bounded wait, then the decision: well before a test's patience ends.
    auto code = second.wait_exit(45s);
    ASSERT_EQ(kill(first.pid(), SIGCONT), 0);
    EXPECT_EQ(code, 1) << "the second launch did not end with 1";
    EXPECT_TRUE(second.wait_for_line("running already but does not answer", 1s));
    EXPECT_TRUE(second.wait_group_gone(10s)) << "the second launch left processes behind";
    for (const auto& line : second.lines())
        EXPECT_FALSE(line.starts_with("[Frontend]")) << "a second page ran: " << line;
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(own))
        if (entry.path().parent_path() != own) written.push_back(entry.path().string());
    EXPECT_EQ(written, std::vector<std::string>{}) << "the second launch wrote to its storage";
    XState state(session.display());
    EXPECT_EQ(state.titled(kTitle), std::vector<XWindow>{window}) << "a second window was made";

    // Going on, the first program is the one a launch hands over to.
    x.send_delete(window);
    ASSERT_TRUE(x.wait_viewable(window, false)) << "the first program did not go on";
    Program third(program_path, session.environment());
    EXPECT_EQ(third.wait_exit(30s), 0);
    EXPECT_TRUE(x.wait_viewable(window, true)) << "the launch did not show the first's window";
    EXPECT_TRUE(first.running());
}

TEST_F(SecondLaunch, AnotherUsersLaunchStartsItsOwnProgram) {
    Program first(program_path, session.environment());
    XClient x(session.display());
    XWindow window = start_first(first, x);
    ASSERT_NE(window, 0u);
    x.send_delete(window);
    ASSERT_TRUE(x.wait_viewable(window, false));

    // Another user on the same X server: a home, runtime folder and session
    // bus of their own.
    GuiSession other;
    Program theirs(program_path, other.environment({"DISPLAY=" + session.display()}));
    ASSERT_TRUE(theirs.wait_for_line("[Frontend] ")) << "the other user's program did not start";
    XState state(session.display());
    std::vector<XWindow> windows;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((windows = state.titled(kTitle)).size() < 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(windows.size(), 2u) << "the other user's program made no window";
    XWindow their_window = windows[0] == window ? windows[1] : windows[0];
    EXPECT_TRUE(x.wait_viewable(their_window, true));
    // Their program started on its own: it asked the first one nothing.
    EXPECT_FALSE(x.viewable(window)) << "the first user's window was shown";
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(theirs.running());
    EXPECT_TRUE(std::filesystem::is_directory(other.scratch() / "data" / "quorvik"))
        << "the other user's program does not keep its own storage";
}

TEST_F(SecondLaunch, AProgramWithoutASessionBusStillStarts) {
    // A bus address where nothing listens: GApplication goes on without one.
    auto env = session.environment(
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (session.scratch() / "no-bus").string()});
    Program program(program_path, env);
    ASSERT_TRUE(program.wait_for_line("[Frontend] first screen")) << "the page did not load";
    EXPECT_TRUE(program.wait_for_line("[Shell] no session bus", 1s));
    XClient x(session.display());
    XWindow window = x.find_window(kTitle);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(x.wait_viewable(window, true));
    x.send_delete(window);
    EXPECT_TRUE(x.wait_viewable(window, false)) << "a close request must still hide the window";
    EXPECT_TRUE(program.running());
}

TEST_F(SecondLaunch, ARestartedProgramTakesThePlaceOfTheOneThatStartedIt) {
    Program old(program_path, session.environment());
    XClient x(session.display());
    XWindow old_window = start_first(old, x);
    ASSERT_NE(old_window, 0u);

    // What a restart gives the program it starts.
    Program fresh(program_path, session.environment({"QUORVIK_TAKE_OVER=1"}));
    EXPECT_EQ(old.wait_exit(30s), 0) << "the old program did not end when replaced";
    ASSERT_TRUE(fresh.wait_for_line("[Frontend] first screen")) << "the new program's page";
    EXPECT_TRUE(fresh.running());

    // From now on the new program is the one a launch hands over to.
    Program again(program_path, session.environment());
    EXPECT_EQ(again.wait_exit(30s), 0);
    EXPECT_TRUE(fresh.running());
}

}  // namespace
}  // namespace quorvik::test
