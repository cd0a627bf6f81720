/*
 * Holds what ending and restarting need: the executable path, the original arguments, the exit
 * callback and an optional updater. restart spawns the executable in a new process group with the
 * take-over variable set. It calls the exit callback with 0 only after the spawn succeeds. On
 * failure it tries a roll-back through the updater and returns one combined message, which is also
 * logged.
 */
#include "app/process_control.hpp"

#include "platform/process.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace quorvik {

ProcessControl::ProcessControl(std::string executable, std::vector<std::string> args, ExitFn exit,
                               std::shared_ptr<updater::Updater> updater)
    : executable_(std::move(executable)),
      args_(std::move(args)),
      exit_(std::move(exit)),
      updater_(std::move(updater)) {}

void ProcessControl::exit(int code) {
    exit_(code);
}

Expected<void> ProcessControl::restart() {
    SpawnRequest request;
    request.program = executable_;
    request.args = args_;
    request.stdin_null = false;  // the new program takes over this one's standard streams
    request.new_process_group = true;
    request.env_set.emplace_back(kTakeOverVariable, "1");
    auto child = spawn_process(runtime().executor(), request);
    if (!child) {
        std::string why = "the program could not be started again: " + child.error();
        // roll_back yields an error, true when it restored something, or false, which adds nothing
        // to the message.
        if (updater_) {
            // Said only when an update had been installed: otherwise nothing moved.
            if (auto back = updater_->roll_back(); !back)
                why += "; putting the previous version back failed too: " + back.error();
            else if (*back)
                why += "; the previous version is back in place";
        }
        log_line("[Process] " + why);
        return unexpected(why);
    }
    log_line("[Process] restarting as pid " + std::to_string(child->handle.id()));
    exit_(0);
    return {};
}

}  // namespace quorvik
