#pragma once
// The page-command dispatcher: maps the 45 command names to their handlers.

#include "app/app_state.hpp"
#include "app/invocation.hpp"

#include <string_view>

namespace quorvik {

// Answers `open_url` and `frontend_log` before returning and starts every other
// known command as a task on the runtime. Returns false, answering nothing, for
// a name that is not a command; the caller then answers "Command {} not found".
// `state` is null until the setup hook has created it.
bool dispatch_invoke(Invocation invocation, ShellServices& shell, AppState* state);

// "Command {} not found"
std::string command_not_found(std::string_view name);

bool is_command_name(std::string_view name);

// The rule for URLs that open_url hands to the system:
// ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
bool is_openable_url(std::string_view url);

}  // namespace quorvik
