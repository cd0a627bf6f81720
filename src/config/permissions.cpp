/*
 * Builds a fixed catalogue of the shell's command groups and turns a capability's permission names
 * into a table from command key to grants. The first call of permission_catalogue builds the
 * catalogue, and it is only read afterwards. resolve_capability sends each permission through
 * expand, which follows default sets recursively down to single allow permissions and records one
 * grant per command. is_granted then looks up a key and checks the call's locality and window
 * label against each grant with glob_match.
 */
#include "config/permissions.hpp"

#include "ipc/plugins.hpp"

#include <stdexcept>

namespace quorvik {

namespace {

// Keeps order: {"listen", "emit_to"} gives {"allow-listen", "allow-emit-to"}.
std::vector<std::string> allow_all(const std::vector<std::string>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(allow_permission(c));
    return out;
}

// The group's commands are its default commands followed by the others. Its default set holds the
// allow permissions of the defaults alone, so "shell" gets commands {open, execute, kill, spawn,
// stdin_write} and default set {allow-open}.
PermissionGroup group_with_defaults(std::string name, std::vector<std::string> defaults,
                                    std::vector<std::string> others) {
    PermissionGroup g{std::move(name), defaults, allow_all(defaults)};
    g.commands.insert(g.commands.end(), others.begin(), others.end());
    return g;
}

PermissionCatalogue build_catalogue() {
    PermissionCatalogue c;
    // The core group has no commands of its own. Each member of its default set contains a colon,
    // so expand resolves "core:default" by expanding every named set in turn.
    c.groups.push_back({"core",
                        {},
                        {"core:path:default", "core:event:default", "core:window:default",
                         "core:webview:default", "core:app:default", "core:image:default",
                         "core:resources:default", "core:menu:default", "core:tray:default"}});
    c.groups.push_back(group_with_defaults(
        "core:app",
        {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
         "remove_listener"},
        {"app_show", "app_hide", "default_window_icon", "fetch_data_store_identifiers",
         "remove_data_store", "set_app_theme", "set_dock_visibility"}));
    c.groups.push_back(
        group_with_defaults("core:event", {"listen", "unlisten", "emit", "emit_to"}, {}));
    c.groups.push_back(
        group_with_defaults("core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}));
    c.groups.push_back(group_with_defaults("core:menu",
                                           {"append",
                                            "create_default",
                                            "get",
                                            "insert",
                                            "is_checked",
                                            "is_enabled",
                                            "items",
                                            "new",
                                            "popup",
                                            "prepend",
                                            "remove",
                                            "remove_at",
                                            "set_accelerator",
                                            "set_as_app_menu",
                                            "set_as_help_menu_for_nsapp",
                                            "set_as_window_menu",
                                            "set_as_windows_menu_for_nsapp",
                                            "set_checked",
                                            "set_enabled",
                                            "set_icon",
                                            "set_text",
                                            "text"},
                                           {}));
    c.groups.push_back(group_with_defaults("core:path",
                                           {"basename", "dirname", "extname", "is_absolute", "join",
                                            "normalize", "resolve", "resolve_directory"},
                                           {}));
    c.groups.push_back(group_with_defaults("core:resources", {"close"}, {}));
    c.groups.push_back(
        group_with_defaults("core:tray",
                            {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                             "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                             "set_title", "set_tooltip", "set_visible"},
                            {}));
    c.groups.push_back(group_with_defaults(
        "core:webview",
        {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
        {"create_webview", "create_webview_window", "webview_close", "webview_show", "webview_hide",
         "set_webview_position", "set_webview_size", "set_webview_focus", "set_webview_zoom",
         "reparent", "print", "set_webview_background_color", "set_webview_auto_resize",
         "clear_all_browsing_data"}));
    c.groups.push_back(group_with_defaults("core:window",
                                           {"available_monitors",
                                            "current_monitor",
                                            "cursor_position",
                                            "get_all_windows",
                                            "inner_position",
                                            "inner_size",
                                            "internal_toggle_maximize",
                                            "is_always_on_top",
                                            "is_closable",
                                            "is_decorated",
                                            "is_enabled",
                                            "is_focused",
                                            "is_fullscreen",
                                            "is_maximizable",
                                            "is_maximized",
                                            "is_minimizable",
                                            "is_minimized",
                                            "is_resizable",
                                            "is_visible",
                                            "monitor_from_point",
                                            "outer_position",
                                            "outer_size",
                                            "primary_monitor",
                                            "scale_factor",
                                            "theme",
                                            "title"},
                                           {"show",
                                            "hide",
                                            "close",
                                            "destroy",
                                            "create",
                                            "center",
                                            "minimize",
                                            "unminimize",
                                            "maximize",
                                            "unmaximize",
                                            "toggle_maximize",
                                            "set_focus",
                                            "set_position",
                                            "set_size",
                                            "set_min_size",
                                            "set_max_size",
                                            "set_size_constraints",
                                            "set_title",
                                            "set_icon",
                                            "set_decorations",
                                            "set_shadow",
                                            "set_cursor_grab",
                                            "set_cursor_visible",
                                            "set_cursor_icon",
                                            "set_cursor_position",
                                            "set_ignore_cursor_events",
                                            "set_effects",
                                            "set_badge_count",
                                            "set_badge_label",
                                            "set_overlay_icon",
                                            "set_progress_bar",
                                            "start_dragging",
                                            "start_resize_dragging",
                                            "set_always_on_top",
                                            "set_always_on_bottom",
                                            "set_resizable",
                                            "set_maximizable",
                                            "set_minimizable",
                                            "set_closable",
                                            "set_fullscreen",
                                            "set_simple_fullscreen",
                                            "set_skip_taskbar",
                                            "set_visible_on_all_workspaces",
                                            "set_content_protected",
                                            "set_enabled",
                                            "set_focusable",
                                            "set_title_bar_style",
                                            "set_theme",
                                            "set_background_color",
                                            "request_user_attention"}));
    c.groups.push_back(group_with_defaults("process", {"exit", "restart"}, {}));
    c.groups.push_back(
        group_with_defaults("shell", {"open"}, {"execute", "kill", "spawn", "stdin_write"}));
    c.groups.push_back(group_with_defaults(
        "updater", {"check", "download", "install", "download_and_install"}, {}));
    return c;
}

// "core:window" -> "window": the command key names core groups without "core:".
std::string_view key_group(std::string_view group) {
    // substr clamps its count, so a name shorter than the prefix, such as "core", compares unequal
    // and comes back unchanged.
    constexpr std::string_view core = "core:";
    return group.substr(0, core.size()) == core ? group.substr(core.size()) : group;
}

// Splits at the last colon: "core:window:default" is group "core:window" with name "default", and
// "shell:allow-open" is group "shell" with name "allow-open". Throws std::invalid_argument for a
// missing colon, an unknown group or an unknown name.
void expand(const PermissionCatalogue& catalogue, std::string_view permission,
            const Capability& capability, CommandPermissionTable& table, int depth) {
    // The limit ends a default set that names itself, directly or through others. The shown
    // catalogue reaches depth 2: core:default, then core:window:default, then
    // core:window:allow-title.
    if (depth > 8) throw std::invalid_argument("permission sets nest too deeply");
    auto colon = permission.rfind(':');
    if (colon == std::string_view::npos)
        throw std::invalid_argument("permission without a group: " + std::string(permission));
    const PermissionGroup* group = catalogue.group(permission.substr(0, colon));
    std::string_view name = permission.substr(colon + 1);
    if (!group) throw std::invalid_argument("unknown permission group: " + std::string(permission));
    // A bare member such as "allow-title" is qualified with this group's name, giving
    // "core:window:allow-title".
    if (name == "default") {
        for (const auto& member : group->default_set) {
            // A member is a set of another group, or a permission of this one.
            if (member.find(':') != std::string::npos)
                expand(catalogue, member, capability, table, depth + 1);
            else
                expand(catalogue, group->name + ":" + member, capability, table, depth + 1);
        }
        return;
    }
    for (const auto& command : group->commands) {
        if (allow_permission(command) == name) {
            // The key drops "core:", so group "core:window" with command "title" is keyed by
            // ipc::plugin_key("window", "title"). operator[] creates an empty grant list on first
            // use.
            auto& grants = table[ipc::plugin_key(key_group(group->name), command)];
            // Every grant carries the whole capability's locality and window patterns.
            CommandGrant grant{capability.local, capability.windows};
            // Merging: the same grant twice is one grant.
            bool known = false;
            // Grants are equal only when the flag and the exact pattern list match; the same
            // patterns in another order make a second grant.
            for (const auto& g : grants)
                known = known || (g.local == grant.local && g.windows == grant.windows);
            if (!known) grants.push_back(std::move(grant));
            return;
        }
        // Swaps the six characters of "allow-" for "deny-", so "set_title" gives "deny-set-title".
        // A matching deny name adds no grant and raises no error.
        std::string deny = "deny-" + allow_permission(command).substr(6);
        if (deny == name) return;  // nothing is denied by the program's capability
    }
    // Reached when no command of the group has a matching allow or deny name, as with
    // "updater:allow-foo".
    throw std::invalid_argument("unknown permission: " + std::string(permission));
}

}  // namespace

// A linear scan by exact name; nullptr for an absent name, which expand reports as an unknown
// group.
const PermissionGroup* PermissionCatalogue::group(std::string_view name) const {
    for (const auto& g : groups)
        if (g.name == name) return &g;
    return nullptr;
}

std::size_t PermissionCatalogue::command_count() const {
    std::size_t n = 0;
    for (const auto& g : groups) n += g.commands.size();
    return n;
}

const PermissionCatalogue& permission_catalogue() {
    // A function-local static: the language runs this initialization once, even for concurrent
    // first calls, and the reference stays valid for the rest of the program.
    static const PermissionCatalogue catalogue = build_catalogue();
    return catalogue;
}

std::string allow_permission(std::string_view command) {
    std::string out = "allow-";
    // Only underscores change, so "set_as_help_menu_for_nsapp" gives
    // "allow-set-as-help-menu-for-nsapp".
    for (char c : command) out.push_back(c == '_' ? '-' : c);
    return out;
}

Capability app_capability() {
    // Aggregate order is windows, permissions, local: the pattern "main", four default sets, and
    // grants limited to local calls.
    return {
        {"main"}, {"core:default", "process:default", "shell:default", "updater:default"}, true};
}

CommandPermissionTable resolve_capability(const PermissionCatalogue& catalogue,
                                          const Capability& capability) {
    CommandPermissionTable table;
    // Expands in list order into one shared table. The first unknown permission throws, and the
    // partly filled table goes with the exception.
    for (const auto& permission : capability.permissions)
        expand(catalogue, permission, capability, table, 0);
    return table;
}

// Compares bytes with no escape for '*' or '?'. Tracing "m*n" against "main": 'm' matches, and '*'
// records star 1 and mark 1. Then 'a' and 'i' each fail against 'n', so the star swallows one more
// character each time. Finally 'n' matches and the pattern is used up, giving true.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matching with one backtrack point for the last '*'.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // After a mismatch the star takes one more text character, and matching restarts just
            // past the star.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // True only when the pattern is used up, trailing stars included, so "" matches "*" but not
    // "?".
    return p == pattern.size();
}

// An unknown key is refused. A local grant is skipped for a call that is not local. Any other
// grant allows the call when one of its patterns matches the window label, so "main" passes the
// app capability and "settings" does not.
bool is_granted(const CommandPermissionTable& table, std::string_view key,
                const CallOrigin& origin) {
    auto it = table.find(key);
    if (it == table.end()) return false;
    for (const auto& grant : it->second) {
        if (grant.local && !origin.local) continue;
        for (const auto& pattern : grant.windows)
            if (glob_match(pattern, origin.window)) return true;
    }
    return false;
}

}  // namespace quorvik
