#pragma once
// The application shell: the window "main" hosting the page, the tray icons,
// the page bridge and the file dialogs. No platform type shows here; the GTK
// backend lives behind the pimpl.
//
// Threading contract: the UI thread is the thread that called gtk_init (the
// main thread). Shell is made, run and destroyed there, and every handler
// below is called there. The only way in from another thread is
// post_to_ui(); replies and channel messages use it through one ordered
// queue, so the page sees them in the order they were produced.

#include "app/app_state.hpp"
#include "app/frame.hpp"
#include "config/app_context.hpp"
#include "ipc/invocation.hpp"
#include "support/unique_function.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace quorvik::shell {

struct ShellHandlers {
    // Called once after the window "main" exists; nullptr ends start-up.
    std::function<std::unique_ptr<AppState>(AppHandle&)> setup;
    // Every page call, whatever its name: the router answers each one.
    std::function<void(Invocation)> invoke;
    // Window events; true cancels the close that was requested.
    std::function<bool(WindowHandle&, bool close_requested)> window_event;
    // The program was launched again while running (see claim_instance).
    std::function<void(AppHandle&)> relaunched;
};

// Prepares the UI toolkit on the calling thread, which becomes the UI thread.
// Call first, before other threads start (it may set environment variables).
void init_ui();

// One program per user session: two would both connect as this desktop and
// write the same page storage. The first launch owns `app_id` on the session
// bus; a later one asks that program to show its window and leaves. Call
// after init_ui, before other threads start. Without a session bus there is
// no one to ask: every launch is First.
enum class Launch {
    First,       // this process is the program
    HandedOver,  // the running program has shown its window: exit 0
    NoAnswer,    // the running program holds the id but did not answer in time: exit 1
};
Launch claim_instance(std::string_view app_id);

class Shell {
  public:
    // Needs an initialised GTK; call on the UI thread.
    Shell(const AppContext& context, ShellHandlers handlers);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Shows the configured tray icon, runs the event loop (window and setup
    // hook once it is ready) and returns the exit code asked for by exit().
    int run();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs `fn` on the UI thread, later, in the order of the calls. Safe from any
// thread, including the UI thread itself (it never runs `fn` inline).
void post_to_ui(UniqueFunction<void()> fn);

}  // namespace quorvik::shell
