/*
 * Implements the frame's tray and window behaviour against the AppHandle and WindowHandle
 * interfaces, plus the runner that builds a context on a large-stack thread. setup_hook registers
 * a three-item tray menu whose callbacks capture the AppHandle by reference, so that handle must
 * outlive the tray. The "show" entry, a released left click on the icon and a relaunch all call
 * show_and_focus on the window labelled "main". run_on_context_thread_impl turns an exception from
 * the body, or a failure to start the thread, into a message on stderr and exit code 101.
 */
#include "app/frame.hpp"

#include "platform/thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace quorvik {

std::unique_ptr<AppState> setup_hook(AppHandle& app) {
    TrayIconSpec tray;
    tray.tooltip = std::string(kProductName);
    tray.menu = {{"show", "Show Window"}, {"hide", "Hide Window"}, {"quit", "Quit"}};
    tray.on_menu = [&app](std::string_view id) { on_tray_menu_event(app, id); };
    tray.on_click = [&app](const TrayEvent& e) { on_tray_icon_click(app, e); };
    // If the tray cannot be added, no AppState is made and the caller receives nullptr.
    if (!app.add_tray_icon(std::move(tray))) return nullptr;
    return std::make_unique<AppState>();
}

namespace {
void show_and_focus(AppHandle& app) {
    // A missing main window is silently ignored, so these handlers do nothing until that window
    // exists.
    if (auto* w = app.window(kMainWindow)) {
        w->show();
        w->set_focus();
    }
}
}  // namespace

// Ids other than the three registered in setup_hook fall through and do nothing.
void on_tray_menu_event(AppHandle& app, std::string_view id) {
    if (id == "show") {
        show_and_focus(app);
    } else if (id == "hide") {
        if (auto* w = app.window(kMainWindow)) w->hide();
    } else if (id == "quit") {
        app.exit(0);
    }
}

void on_tray_icon_click(AppHandle& app, const TrayEvent& event) {
    // Only a left click acted on at release shows the window; presses, double clicks, hovering and
    // other buttons are ignored.
    if (event.kind == TrayEvent::Kind::Click && event.button == TrayEvent::Button::Left &&
        event.state == TrayEvent::State::Released) {
        show_and_focus(app);
    }
}

void on_relaunch(AppHandle& app) {
    show_and_focus(app);
}

bool hide_on_close(WindowHandle& window, bool close_requested) {
    // Events that are not close requests return false and go ahead unchanged.
    if (!close_requested) return false;
    window.hide();
    return true;
}

void run_on_context_thread_impl(std::function<void()> body) {
    // This flag is set on the worker thread and read after the call returns, which depends on
    // run_on_thread_with_stack waiting for the thread.
    bool panicked = false;
    auto guarded = [&] {
        try {
            body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "generated context panicked during creation: %s\n", e.what());
            panicked = true;
        } catch (...) {
            std::fprintf(stderr, "generated context panicked during creation\n");
            panicked = true;
        }
    };
    auto ran = run_on_thread_with_stack(kContextThreadStack, guarded);
    if (!ran) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", ran.error().c_str());
        std::fflush(stderr);
        std::exit(101);
    }
    // Exiting here instead of returning keeps run_on_context_thread from dereferencing a result
    // that was never filled.
    if (panicked) {
        std::fflush(stderr);
        std::exit(101);
    }
}

}  // namespace quorvik
