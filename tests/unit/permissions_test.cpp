// The permission check of the shell's own commands, through the router that
// carries every page command of the program.

#include "config/permissions.hpp"
#include "app/app_commands.hpp"
#include "config/app_context.hpp"
#include "support/no_carrier.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <future>

namespace quorvik::test {
namespace {

using namespace std::chrono_literals;

struct FirstAnswer : Reply {
    std::promise<CommandOutcome> promise;
    std::once_flag once;
    void answer(CommandOutcome outcome) override {
        std::call_once(once, [&] { promise.set_value(std::move(outcome)); });
    }
};

// No service is managed: a granted command gets as far as its handler's
// inputs and stops there, so nothing is opened, installed or ended.
struct Program {
    ipc::Router router{runtime().executor()};
    Program() {
        add_all_commands(router);
        check_permissions_with(router, build_app_config().permissions.commands);
    }
    std::string error_of(const std::string& command, CallOrigin origin = {},
                         std::optional<std::string> unreadable = std::nullopt) {
        auto reply = std::make_shared<FirstAnswer>();
        auto answered = reply->promise.get_future();
        Invocation inv;
        inv.command = command;
        inv.reply = reply;
        inv.carrier = std::make_shared<NoCarrier>();
        inv.origin = std::move(origin);
        inv.unreadable = std::move(unreadable);
        router.invoke(std::move(inv));
        EXPECT_EQ(answered.wait_for(20s), std::future_status::ready) << command;
        auto outcome = answered.get();
        return outcome.ok ? std::string() : outcome.text;
    }
};

std::string refusal(const std::string& key) {
    return "Command " + key + " not allowed by ACL";
}

TEST(Permissions, TheCapabilityResolvesToTheGrantedCommands) {
    const auto& catalogue = permission_catalogue();
    EXPECT_EQ(catalogue.groups.size(), 13u);
    EXPECT_EQ(catalogue.command_count(), 170u);
    EXPECT_EQ(catalogue.permission_count(), 340u);
    auto table = build_app_config().permissions.commands;
    EXPECT_EQ(table.size(), 95u);
    std::map<std::string, int> per_group;
    for (const auto& [key, grants] : table) {
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_TRUE(grants[0].local);
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
        per_group[key.substr(0, key.find('|'))]++;
    }
    EXPECT_EQ(per_group, (std::map<std::string, int>{{"plugin:app", 7},
                                                     {"plugin:event", 4},
                                                     {"plugin:image", 5},
                                                     {"plugin:menu", 22},
                                                     {"plugin:path", 8},
                                                     {"plugin:process", 2},
                                                     {"plugin:resources", 1},
                                                     {"plugin:shell", 1},
                                                     {"plugin:tray", 11},
                                                     {"plugin:updater", 4},
                                                     {"plugin:webview", 4},
                                                     {"plugin:window", 26}}));
    EXPECT_EQ(allow_permission("set_title"), "allow-set-title");
}

TEST(AppConfiguration, HoldsTheProgramsFixedDescription) {
    AppConfig c = build_app_config();
    EXPECT_EQ(c.identity.version, "3.0.10");
    EXPECT_EQ(c.identity.identifier, "com.quorvik.desktop");
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.width, 1200);
    EXPECT_EQ(c.window.height, 800);
    EXPECT_TRUE(c.window.center);
    ASSERT_TRUE(c.plugins.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : c.plugins.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"shell", "updater"}));
    EXPECT_EQ(c.plugins["shell"], json({{"open", true}}));
    EXPECT_EQ(c.plugins["updater"]["windows"], json({{"installMode", "passive"}}));
    EXPECT_EQ(c.plugins["updater"]["endpoints"].size(), 1u);
}

TEST(Permissions, TheTableDecidesEveryShellCommandCall) {
    Program program;
    const CallOrigin main_page{"main", true};
    struct Case {
        std::string command;
        CallOrigin origin;
        bool refused;
    };
    std::vector<Case> cases = {
        {"plugin:window|title", main_page, false},
        {"plugin:updater|check", main_page, false},
        {"plugin:updater|download_and_install", main_page, false},
        {"plugin:process|restart", main_page, false},
        {"plugin:process|exit", main_page, false},
        {"plugin:shell|open", main_page, false},
        {"plugin:resources|close", main_page, false},
        {"plugin:window|set_title", main_page, true},
        {"plugin:shell|execute", main_page, true},
        {"plugin:shell|spawn", main_page, true},
        {"plugin:webview|create_webview", main_page, true},
        {"plugin:nosuch|thing", main_page, true},
        // Another window, or a page that is not the program's own.
        {"plugin:updater|check", {"settings", true}, true},
        {"plugin:updater|check", {"main-2", true}, true},
        {"plugin:updater|check", {"main", false}, true},
        {"plugin:process|restart", {"", true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " from " + c.origin.window + (c.origin.local ? "" : " (remote)"));
        std::string error = program.error_of(c.command, c.origin);
        if (c.refused)
            EXPECT_EQ(error, refusal(c.command));
        else
            EXPECT_EQ(error.find("not allowed by ACL"), std::string::npos) << error;
    }
    // Granted, but nothing here takes it.
    EXPECT_EQ(program.error_of("plugin:window|title", main_page),
              "Command plugin:window|title not found");
}

TEST(Permissions, TheProgramsOwnCommandsAreNeverChecked) {
    Program program;
    std::vector<std::string> own;
    for (const auto& name : program.router.command_names())
        if (name.rfind("plugin:", 0) != 0) own.push_back(name);
    EXPECT_EQ(own.size(), 45u);
    // Arguments that cannot be read stop each call right after the check, so
    // no handler runs (some would install or end programs for real).
    for (const auto& name : own) {
        SCOPED_TRACE(name);
        EXPECT_EQ(program.error_of(name, {"elsewhere", false}, "probe"),
                  "invalid args for command `" + name + "`: probe");
    }
}

}  // namespace
}  // namespace quorvik::test
