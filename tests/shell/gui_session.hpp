#pragma once
// What the window tests run against: a private X server (Xvfb), a private
// session bus, a stand-in tray host on that bus, and the program under test
// with its output captured.

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

namespace quorvik::test {

using namespace std::chrono_literals;

// An X window id (Xlib's Window), without Xlib's macros in test code.
using XWindow = unsigned long;

// Polls `done` until it holds or `timeout` has passed; whether it held.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Xvfb on a display number that it picks itself, plus a dbus-daemon.
class GuiSession {
  public:
    GuiSession();
    ~GuiSession();
    GuiSession(const GuiSession&) = delete;
    GuiSession& operator=(const GuiSession&) = delete;

    const std::string& display() const { return display_; }
    // The X server's process: it draws what the window shows.
    pid_t x_server() const { return xvfb_; }
    const std::string& bus_address() const { return bus_address_; }
    // A scratch folder, removed with the session.
    const std::filesystem::path& scratch() const { return scratch_; }
    // Environment for a program in this session (own HOME and XDG folders).
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;
    // Runs a window manager (openbox) on the display, as a desktop has one:
    // windows then get the focus when shown and can be minimised. Returns
    // once it manages the screen.
    void start_window_manager();

  private:
    pid_t xvfb_ = -1, bus_ = -1, window_manager_ = -1;
    std::string display_, bus_address_;
    std::filesystem::path scratch_;
};

// A child process whose standard output is collected line by line.
class Program {
  public:
    Program(const std::string& path, const std::vector<std::string>& env);
    Program(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    // The first line containing `needle`, waiting up to `timeout` for it (a
    // web view's start on two busy processors takes a good part of a minute).
    std::optional<std::string> wait_for_line(const std::string& needle,
                                             std::chrono::milliseconds timeout = 90s);
    // The first line containing `needle` that comes after the first line
    // containing `after`, waiting up to `timeout` for both.
    std::optional<std::string> wait_for_line_after(const std::string& after,
                                                   const std::string& needle,
                                                   std::chrono::milliseconds timeout = 90s);
    // Whether `count` lines contain `needle`, waiting up to `timeout` for them.
    bool wait_for_lines(const std::string& needle, std::size_t count,
                        std::chrono::milliseconds timeout = 90s);
    std::vector<std::string> lines();
    bool running();
    // Exit code, or nullopt when it is still running after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Whether every process of its group (the web engine's helpers too) has
    // ended within `timeout`: until then they may still write its data.
    bool wait_group_gone(std::chrono::milliseconds timeout);

  private:
    void read_output();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::optional<int> exit_code_;
};

// A StatusNotifierWatcher on the session bus that records the tray icons that
// register with it, so that tests can read their properties and click their
// exported menus the way a desktop's panel would.
class TrayHost {
  public:
    explicit TrayHost(const std::string& bus_address);
    ~TrayHost();

    struct Item {
        std::string bus_name, path;
    };
    // Waits until at least `count` items have registered.
    std::vector<Item> wait_for_items(std::size_t count, std::chrono::milliseconds timeout = 90s);

    std::optional<std::string> string_property(const Item& item, const char* name);
    std::optional<std::string> menu_path(const Item& item);
    // Top-level entries of the item's menu: dbusmenu id -> label.
    std::vector<std::pair<int, std::string>> menu_entries(const Item& item);
    // Sends a "clicked" event to the menu entry with that label.
    bool click(const Item& item, const std::string& label);

  private:
    static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                          gpointer self);
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError**, gpointer self);

    GDBusConnection* bus_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Item> items_;
};

// Xlib helpers for the program's top-level windows.
class XClient {
  public:
    explicit XClient(const std::string& display);
    ~XClient();

    // The client window with this title (WM_NAME or _NET_WM_NAME), or 0.
    XWindow find_window(const std::string& title, std::chrono::milliseconds timeout = 60s);
    bool viewable(XWindow w);
    // Waits until the window's viewable state is `state`.
    bool wait_viewable(XWindow w, bool state, std::chrono::milliseconds timeout = 30s);
    std::pair<int, int> size(XWindow w);
    // What a window manager sends when the user clicks the close button.
    void send_delete(XWindow w);
    // Saves the window's pixels as PNG; returns how many distinct colours it has.
    int screenshot(XWindow w, const std::filesystem::path& png);
    // The same once the window shows a drawn page (more than `colours`
    // colours; a blank or black window has one) that holds still for a
    // moment, or whatever it shows after `timeout`.
    int rendered_screenshot(XWindow w, const std::filesystem::path& png, int colours = 8,
                            std::chrono::milliseconds timeout = 30s);
    // The window's pixels as they are now (RGB rows), to see that it changed.
    std::vector<unsigned char> pixels(XWindow w);
    // A viewable top-level window other than the one with `title`, or 0.
    XWindow find_other_window(const std::string& title, std::chrono::milliseconds timeout = 60s);
    // The window's title (_NET_WM_NAME, else WM_NAME).
    std::string title(XWindow w);
    // A viewable window that is a dialog of `owner` (its WM_TRANSIENT_FOR),
    // or 0 after `timeout`.
    XWindow find_dialog_of(XWindow owner, std::chrono::milliseconds timeout = 30s);
    // Whether the window's _NET_WM_STATE holds `state` (as "_NET_WM_STATE_MODAL").
    bool has_state(XWindow w, const std::string& state);
    // A real button press and release at this point of the window (XTEST).
    void click(XWindow w, int x, int y);
    // Turns the mouse wheel over this point of the window (XTEST): `notches`
    // up when positive, down when negative.
    void wheel(XWindow w, int x, int y, int notches);
    // Asks the window manager to minimise the window (as its title bar's button does).
    void minimise(XWindow w);
    // Asks the window manager to bring the window back and focus it (as a
    // taskbar does): restores a minimised window.
    void activate(XWindow w);
    // Shows a window of another program and gives it the focus; answers it.
    XWindow open_other_window();
    // Gives the window the keyboard (as a window manager would) and types
    // `text` on it with real key events; '\n' is Return, '\t' is Tab, '\x1b' Escape,
    // '\b' BackSpace.
    void type(XWindow w, const std::string& text);
    // Gives the window the keyboard and presses a chord `times` times: X key
    // names joined by '+', modifiers first ("shift+Tab", "ctrl+n").
    void press(XWindow w, const std::string& chord, int times = 1);

  private:
    struct Picture {
        int width = 0, height = 0;
        std::vector<unsigned char> rgb;
        int colours = 0;
    };
    Picture grab(XWindow w);
    static bool save(const Picture& picture, const std::filesystem::path& png);

    _XDisplay* display_ = nullptr;
};

}  // namespace quorvik::test
