#pragma once
// The GTK side of claim_instance (shell.hpp): the program's GApplication on
// the user's session bus.

#include <functional>

namespace quorvik::shell {

// Takes the restart's take-over marker out of the environment, so that the
// program's own children never see it. Call before other threads start.
void read_take_over_marker();

// What the running program does when a later launch asks it to show its
// window, and when a restarted program has taken its place. Called on the UI
// thread; nullptr stops them.
void on_instance_events(std::function<void()> activated, std::function<void()> replaced);

}  // namespace quorvik::shell
