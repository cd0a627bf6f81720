#pragma once
// The application frame seen from the core: start-up steps, the setup hook and
// the tray and window handlers, written against a small interface that the GTK
// shell implements (and tests fake).

#include "app/app_state.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

class WindowHandle {
  public:
    virtual ~WindowHandle() = default;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void set_focus() = 0;
};

struct MenuItemSpec {
    std::string id;
    std::string text;
};

struct TrayEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class State { Pressed, Released };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    State state = State::Released;
};

struct TrayIconSpec {
    std::string tooltip;
    std::vector<MenuItemSpec> menu;
    std::function<void(std::string_view id)> on_menu;
    std::function<void(const TrayEvent&)> on_click;
};

class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // nullptr when no window has that label.
    virtual WindowHandle* window(std::string_view label) = 0;
    // Ends the event loop and the process with this exit code.
    virtual void exit(int code) = 0;
    // Shows a tray icon for the life of the program; false when it cannot be made.
    virtual bool add_tray_icon(TrayIconSpec spec) = 0;
};

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kProductName = "ZALTO Desktop";

// Builds the tray menu and icon, then creates the state. Returns nullptr (and
// creates no state) when the tray cannot be set up.
std::unique_ptr<AppState> setup_hook(AppHandle& app);

void on_tray_menu_event(AppHandle& app, std::string_view id);
void on_tray_icon_click(AppHandle& app, const TrayEvent& event);

// The program was launched again while it runs: the window "main" is shown
// and focused, as "Show Window" does (the way back where no tray is shown).
void on_relaunch(AppHandle& app);

// Window-event listener: a close request hides the window and is cancelled.
// Returns true when the close must be cancelled.
bool hide_on_close(WindowHandle& window, bool close_requested);

// Runs `build` on a thread with an 8 MiB stack and waits for it. When the
// thread cannot be made, or `build` throws, the process ends: 101 for a failed
// build, as a panicking context builder does.
template <typename T>
T run_on_context_thread(std::function<T()> build);

void run_on_context_thread_impl(std::function<void()> body);

template <typename T>
T run_on_context_thread(std::function<T()> build) {
    std::optional<T> result;
    run_on_context_thread_impl([&] { result.emplace(build()); });
    return std::move(*result);
}

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

}  // namespace quorvik
