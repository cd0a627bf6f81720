#pragma once
// Which of the shell's own commands ("plugin:{group}|{command}") the page may
// call. The catalogue lists every command of every group with its "allow-" and
// "deny-" permission and the group's default set; the program's one capability
// (the window "main", four default sets) resolves against it into the command
// table that the router's permission check consults. Nothing here changes
// while the program runs.

#include "ipc/invocation.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

struct PermissionGroup {
    std::string name;                      // "core:window", "updater"
    std::vector<std::string> commands;     // snake_case command names
    std::vector<std::string> default_set;  // "allow-title", or another set "core:path:default"
};

struct PermissionCatalogue {
    std::vector<PermissionGroup> groups;

    const PermissionGroup* group(std::string_view name) const;
    std::size_t command_count() const;
    // Two per command: "allow-{name}" and "deny-{name}", underscores as hyphens.
    std::size_t permission_count() const { return 2 * command_count(); }
};

// The shell's groups, with their commands and default sets.
const PermissionCatalogue& permission_catalogue();

// One grant of a command: calls from the app's own page (never a remote
// address) in a window whose label matches one of the patterns.
struct CommandGrant {
    bool local = true;
    std::vector<std::string> windows;  // glob patterns
};

// Command key ("plugin:window|title") -> its grants, in key order.
using CommandPermissionTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct Capability {
    std::vector<std::string> windows;      // glob patterns of window labels
    std::vector<std::string> permissions;  // "core:default", "updater:default", "shell:allow-open"
    bool local = true;
};

// The program's capability: the window "main" with the default sets of the
// core, the process plugin, the shell opener and the updater.
Capability app_capability();

// Resolves the capability's permissions (default sets expanded, recursively)
// into one grant per allowed command. Throws std::invalid_argument for a
// permission the catalogue does not know.
CommandPermissionTable resolve_capability(const PermissionCatalogue& catalogue,
                                          const Capability& capability);

// "allow-set-title" for the command "set_title".
std::string allow_permission(std::string_view command);

// Whether the call may run the command `key`.
bool is_granted(const CommandPermissionTable& table, std::string_view key,
                const CallOrigin& origin);

// A glob of '*' (any run of characters) and '?' (one character).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace quorvik
