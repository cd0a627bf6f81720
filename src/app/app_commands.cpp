#include "app/app_commands.hpp"

#include "agents/agent_commands.hpp"
#include "app/plugin_commands.hpp"
#include "commands/commands.hpp"
#include "platform/opener.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "updater/updater_commands.hpp"

#include <cctype>

namespace quorvik {

namespace {

// \w of the opener rule: a letter, digit or underscore, in any script.
bool starts_with_word_char(std::string_view s, std::size_t& length) {
    char32_t cp = 0;
    if (!decode_utf8_char(s, cp, length)) return false;
    if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) || cp == '_';
    return !is_unicode_space(cp);
}

CommandOutcome open_url(std::string url) {
    if (!is_openable_url(url))
        return CommandOutcome::error(
            "Refused to open URL: only http, https, mailto and tel links are opened");
    if (auto error = open_with_default_handler(url)) return CommandOutcome::error(*error);
    return CommandOutcome::null();
}

CommandOutcome frontend_log(std::string msg) {
    log_line("[Frontend] " + msg);
    return CommandOutcome::null();
}

}  // namespace

bool is_openable_url(std::string_view url) {
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (url.substr(0, prefix.size()) != prefix) continue;
        std::string_view rest = url.substr(prefix.size());
        std::size_t length = 0;
        if (!starts_with_word_char(rest, length)) return false;
        std::string_view after = rest.substr(length);
        // ".+" needs one more character that is not a line break.
        return !after.empty() && after[0] != '\n';
    }
    return false;
}

void add_app_commands(ipc::Router& router) {
    router.add_now("open_url", open_url, ipc::text("url"));
    router.add_now("frontend_log", frontend_log, ipc::text("msg"));
}

void add_all_commands(ipc::Router& router) {
    add_app_commands(router);
    commands::add_commands(router);
    agents::add_commands(router);
    add_plugin_commands(router);
    updater::add_commands(router);
}

void check_permissions_with(ipc::Router& router, CommandPermissionTable table) {
    router.set_permission_check(
        [table = std::move(table)](std::string_view key, const CallOrigin& origin) {
            return is_granted(table, key, origin);
        });
}

}  // namespace quorvik
