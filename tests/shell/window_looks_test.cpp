// How views are drawn in the real window, where the web view draws some
// things its own way (list markers, a search field's own clear button): the
// product's page in the program's shell under Xvfb (the shell probe with a
// reporter in front of the page that measures computed styles and boxes),
// driven with real clicks, keys and wheel turns, against the fake platform.

#include "desktop_fixture.hpp"
#include "page_storage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>

namespace quorvik::test {
namespace {

using nlohmann::json;

class LooksInWindow : public ProbeWithPlatform {
  protected:
    // The first report of the page's looks (chat_probe/looks.js) after the
    // `seen`th line of the program that satisfies `holds`; `seen` moves past it.
    json wait_looks(Program& program, std::size_t& seen, const std::string& what,
                    const std::function<bool(const json&)>& holds,
                    std::chrono::milliseconds timeout = 60s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string reports;
        for (;;) {
            auto lines = program.lines();
            for (; seen < lines.size(); ++seen) {
                auto at = lines[seen].find("looks: ");
                if (at == std::string::npos) continue;
                json looks = json::parse(lines[seen].substr(at + 7), nullptr, false);
                if (looks.is_discarded()) continue;
                reports += lines[seen].substr(at + 7) + "\n";
                if (holds(looks)) {
                    ++seen;
                    return looks;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no report of " << what << "; reports seen:\n" << reports;
                return json::object();
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    // Where the report says the test's next click goes.
    static bool has_target(const json& looks, const std::string& name) {
        return looks.contains("targets") && looks["targets"].contains(name) &&
               looks["targets"][name].is_array();
    }
    void click_target(XClient& x, XWindow window, const json& looks, const std::string& name) {
        ASSERT_TRUE(has_target(looks, name)) << "nowhere to click for " << name << ": " << looks;
        const auto& at = looks["targets"][name];
        x.click(window, at[0].get<int>(), at[1].get<int>());
    }

    // Logs in from the keyboard and opens the skills library from the sidebar.
    json open_skills(Program& program, XClient& x, XWindow window, std::size_t& seen) {
        log_in_from_keyboard(program, x, window, /*past_greeting=*/false);
        if (HasFatalFailure()) return {};
        json looks = wait_looks(program, seen, "the sidebar's skills button",
                                [](const json& l) { return has_target(l, "sidebarSkills"); });
        click_target(x, window, looks, "sidebarSkills");
        return wait_looks(program, seen, "the skills library",
                          [](const json& l) { return has_target(l, "search"); });
    }

    void picture(XClient& x, XWindow window, const std::string& name) {
        int colours = x.rendered_screenshot(window, artifacts / name);
        EXPECT_GT(colours, 8) << "see " << (artifacts / name);
    }
};

TEST_F(LooksInWindow, TheVersionNoticeGivesEachItemItsOwnBulletAlone) {
    json entry = {
        {"version", "3.1.0"},
        {"force_update", false},
        {"changelog",
         {{"zh",
           json::array({{{"title", "启动更快"}, {"detail", "冷启动时间减半"}}, "修复若干问题"})},
          {"en", json::array({"Faster start", "Several fixes"})}}},
        {"mohuan_message", {{"zh", "这次更新我很满意！"}, {"en", "I like this one!"}}},
    };
    tell_fake("script", {{"method", "GET"},
                         {"path", "/api/changelog"},
                         {"status", 200},
                         {"times", 1},
                         {"body",
                          {{"versions", json::array({entry})},
                           {"should_show_pre", true},
                           {"should_show_post", false}}}});
    if (HasFatalFailure()) return;
    Program program = start_probe();
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    std::size_t seen = 0;
    log_in_from_keyboard(program, x, window, /*past_greeting=*/false);
    if (HasFatalFailure()) return;
    json looks = wait_looks(program, seen, "the version notice",
                            [](const json& l) { return l.contains("changelog"); });
    picture(x, window, "window-changelog-items.png");
    const json item = {{"marker", "none"}, {"bullets", json::array({"·"})}};
    EXPECT_EQ(looks["changelog"], json::array({item, item})) << looks;
}

TEST_F(LooksInWindow, TaskListsKeepOrdinaryBulletsAndTheSkillsButtonCoversNoMessage) {
    // A conversation of "user-1" (the fake's first account), kept from
    // earlier: questions and answers, the last answer with lists of ordinary
    // and task items.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    constexpr int kStored = 30;
    json messages = json::array();
    for (int i = 0; i < kStored; ++i) {
        bool answer = i % 2 == 1;
        std::string content =
            answer ? "Answer " + std::to_string(i) +
                         ".\n\nIt has two paragraphs, the second one long enough to wrap once "
                         "or twice in the bubble."
                   : "Question " + std::to_string(i);
        if (i == kStored - 1)
            content =
                "Plan:\n\n- buy milk\n- [x] write the report\n- [ ] call the bank\n- walk the "
                "dog\n\nSteps:\n\n1. first step\n2. [x] checked step\n3. last step";
        messages.push_back({{"id", "stored-" + std::to_string(i)},
                            {"conversationId", "conv-looks"},
                            {"role", answer ? "assistant" : "user"},
                            {"content", content},
                            {"timestamp", now - (kStored - i) * 60'000}});
    }
    json conversations = json::array({{{"id", "conv-looks"},
                                       {"title", "looks"},
                                       {"mode", "builtin"},
                                       {"userId", "user-1"},
                                       {"createdAt", now},
                                       {"updatedAt", now}}});
    ASSERT_TRUE(write_page_item(data(), "quorvik-single-conv-migrated", "1"));
    ASSERT_TRUE(write_page_item(data(), "quorvik-conversations", conversations.dump()));
    ASSERT_TRUE(write_page_item(data(), "quorvik-messages-conv-looks", messages.dump()));

    Program program = start_probe();
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    std::size_t seen = 0;
    log_in_from_keyboard(program, x, window, /*past_greeting=*/false);
    if (HasFatalFailure()) return;
    json looks = wait_looks(program, seen, "the stored conversation's lists", [](const json& l) {
        return l.contains("items") && l["items"].size() == 7 && l.contains("skills");
    });
    picture(x, window, "window-chat-task-lists.png");
    auto item = [](const std::string& text, const std::string& marker, bool task) {
        return json{{"text", text}, {"marker", marker}, {"task", task}};
    };
    EXPECT_EQ(looks["items"], json::array({
                                  item("buy milk", "disc", false),
                                  item("write the report", "none", true),
                                  item("call the bank", "none", true),
                                  item("walk the dog", "disc", false),
                                  item("first step", "decimal", false),
                                  item("checked step", "none", true),
                                  item("last step", "decimal", false),
                              }))
        << looks;

    // Up from the end a notch of the wheel at a time: what shows of each
    // bubble and avatar keeps clear of the skills button, which stays on top.
    auto [width, height] = x.size(window);
    std::vector<std::string> faults;
    int top = looks["skills"]["top"].get<int>();
    for (int notch = 0; notch <= 14 && top > 0; ++notch) {
        if (notch > 0) {
            x.wheel(window, width / 2 + 120, height / 3, 1);
            looks = wait_looks(
                program, seen, "the list after a turn of the wheel",
                [top](const json& l) { return l.contains("skills") && l["skills"]["top"] != top; });
            if (!looks.contains("skills")) return;
            top = looks["skills"]["top"].get<int>();
        }
        if (!looks["skills"]["onTop"].get<bool>())
            faults.push_back("at " + std::to_string(top) + ": the button is hidden");
        for (const auto& part : looks["skills"]["covers"])
            faults.push_back("at " + std::to_string(top) + ": over the " + part.get<std::string>());
        if (notch == 3) picture(x, window, "window-chat-skills-button.png");
    }
    EXPECT_EQ(faults, std::vector<std::string>{});
}

TEST_F(LooksInWindow, TheSkillsSearchHasOneClearButtonAndTheAddSkillHeadersRoomForTheBackButton) {
    Program program = start_probe();
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    std::size_t seen = 0;
    json looks = open_skills(program, x, window, seen);
    if (HasFailure()) return;

    // The search, typed: the page's "×" is its one clear button, and a click
    // where the web view draws a search field's own leaves the text.
    click_target(x, window, looks, "search");
    x.type(window, "weather");
    looks = wait_looks(program, seen, "the typed search", [](const json& l) {
        return l.contains("search") && l["search"].value("value", "") == "weather";
    });
    EXPECT_EQ(looks["search"]["clears"], 1) << looks;
    picture(x, window, "window-skills-search.png");
    const int clicks = looks["clicks"].get<int>();
    const auto& spot = looks["search"]["spot"];
    x.click(window, spot[0].get<int>(), spot[1].get<int>());
    looks =
        wait_looks(program, seen, "the search after a click at its end", [clicks](const json& l) {
            return l["clicks"].get<int>() > clicks && l.contains("search");
        });
    EXPECT_EQ(looks["search"]["value"], "weather") << "the web view's own clear button cleared it";
    EXPECT_EQ(looks["search"]["clears"], 1) << looks;

    // The add-skill menu, then the SKILL.md form: the back button keeps
    // clear of the title.
    click_target(x, window, looks, "addSkill");
    looks = wait_looks(program, seen, "the add-skill menu", [](const json& l) {
        return l.contains("headers") && has_target(l, "options");
    });
    picture(x, window, "window-add-skill-menu.png");
    ASSERT_EQ(looks["headers"].size(), 1u) << looks;
    EXPECT_EQ(looks["headers"][0]["back"], "← 返回");
    EXPECT_EQ(looks["headers"][0]["title"], "添加技能");
    EXPECT_GE(looks["headers"][0]["gap"].get<int>(), 8) << looks;
    const auto& option = looks["targets"]["options"][1];
    x.click(window, option[0].get<int>(), option[1].get<int>());
    looks = wait_looks(program, seen, "the SKILL.md form", [](const json& l) {
        return l.contains("headers") && l["headers"][0]["title"] == "导入 SKILL.md";
    });
    picture(x, window, "window-add-skill-md.png");
    EXPECT_EQ(looks["headers"][0]["back"], "← 返回");
    EXPECT_GE(looks["headers"][0]["gap"].get<int>(), 8) << looks;
}

// The question before installing a skill that needs "exec" is the program's
// own dialog, titled with its name, modal to its window; its answers decide.
TEST_F(LooksInWindow, TheInstallQuestionIsTheProgramsOwnDialog) {
    Program program = start_probe();
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    std::size_t seen = 0;
    json looks = open_skills(program, x, window, seen);
    if (HasFailure()) return;
    // The skill's card, found by a search, in view at the top of the list.
    click_target(x, window, looks, "search");
    x.type(window, "organizer");
    looks = wait_looks(program, seen, "the skill's card",
                       [](const json& l) { return has_target(l, "installFiles"); });
    if (HasFailure()) return;
    const std::string installed = "[fake] POST /api/skill-library/install";

    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accepted" : "refused");
        click_target(x, window, looks, "installFiles");
        XWindow dialog = x.find_dialog_of(window);
        if (dialog == 0) {
            picture(x, window, "window-install-question-missing.png");
            FAIL() << "no dialog window over the program's window";
        }
        EXPECT_EQ(x.title(dialog), "ZALTO Desktop");
        EXPECT_TRUE(x.has_state(dialog, "_NET_WM_STATE_MODAL")) << "the dialog is not modal";
        if (!accept)
            x.rendered_screenshot(dialog, artifacts / "window-install-question.png", 2, 10s);
        x.type(dialog, accept ? "\n" : "\x1b");
        EXPECT_TRUE(x.wait_viewable(dialog, false)) << "the dialog stayed after its answer";
        const int clicks = looks["clicks"].get<int>();
        looks = wait_looks(program, seen, "the library after the answer", [&](const json& l) {
            return l["clicks"].get<int>() > clicks && has_target(l, "installFiles") != accept;
        });
    }
    EXPECT_TRUE(fake->wait_for_line(installed, 30s));
    std::size_t sent = 0;
    for (const auto& line : fake->lines()) sent += line.find(installed) != std::string::npos;
    EXPECT_EQ(sent, 1u) << "the refused install was sent too";
}

// The keyboard under each overlay the fake platform can bring over the chat,
// in one run: 20 Tabs and 20 Shift+Tabs stop only on the overlay's own
// controls (each of them), what is typed there with Enter reaches no chat,
// and once Escape has closed the overlays (and the view beneath) the chat's
// input has the keyboard.
TEST_F(LooksInWindow, EachOverlayHoldsTheKeyboardAndHandsItToTheChatWhenItCloses) {
    // The payment page goes to a browser that does nothing.
    auto bin = session.scratch() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    for (auto& e : env)
        if (e.starts_with("PATH="))
            e = "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin");
    Program program = start_probe();
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    std::size_t seen = 0;
    log_in_from_keyboard(program, x, window, /*past_greeting=*/true);
    if (HasFatalFailure()) return;
    json looks = wait_looks(program, seen, "the chat", [](const json& l) {
        return l["chat"].is_string() && has_target(l, "sidebarSettings");
    });
    int presses = looks["presses"].get<int>();
    // What the page shows once the keys typed so far have reached it.
    auto typed = [&](const std::string& what, int keys) {
        presses += keys;
        return wait_looks(program, seen, what,
                          [&](const json& l) { return l["presses"].get<int>() >= presses; });
    };
    auto open_by_click = [&](const std::vector<std::string>& targets) {
        for (const auto& target : targets) {
            // The last report holds it when nothing has changed since.
            if (!has_target(looks, target))
                looks = wait_looks(program, seen, target,
                                   [&](const json& l) { return has_target(l, target); });
            click_target(x, window, looks, target);
        }
    };

    struct Overlay {
        std::string name;
        std::function<void()> open;
        // Whether the typing there ends with Enter: not where Enter presses the
        // control that the Tabs left the focus on and that opens a system window.
        bool enter = true;
    };
    const std::vector<Overlay> overlays = {
        {"额度已用完",
         [&] {
             tell_fake("script",
                       R"({"method":"WS","path":"chat.send","times":1,"reply":[{"type":"error",
                 "payload":{"message":"今日免费额度已用完，明天再来吧","code":"RATE_LIMITED"}}]})");
             x.type(window, "quota\n");
         }},
        {"image-lightbox",
         [&] {
             tell_fake("script", R"({"method":"WS","path":"chat.send","times":1,"reply":[
                 {"type":"chat.chunk","payload":{"delta":"a picture"}},
                 {"type":"chat.done","payload":{"fullContent":"a picture","skillsInvoked":[],
                  "attachments":[{"id":"a1","type":"image","url":"/api/invite/poster?code=preview",
                  "name":"poster.png","size":10,"mimeType":"image/png"}]}}]})");
             x.type(window, "image\n");
             open_by_click({"image"});
         }},
        {"添加技能",
         [&] {
             open_by_click({"sidebarSkills", "addSkill"});
         }},
        {"投诉与举报",
         [&] {
             open_by_click({"sidebarSettings", "complaintEntry"});
         }},
        {"邀请好友送会员",
         [&] {
             open_by_click({"sidebarSettings", "inviteEntry"});
         }},
        {"invite poster",
         [&] {
             open_by_click({"sidebarSettings", "inviteEntry", "poster"});
         },
         // Enter would press its save button, as it should, and open the save dialog.
         false},
        {"请在浏览器中完成支付",
         [&] {
             open_by_click({"sidebarMembership", "pay"});
         }},
        {"设置秘洞密码",
         [&] {
             tell_fake("push",
                       R"({"type":"vault.password.request","payload":{"isFirstTime":true}})");
         }},
    };

    for (std::size_t i = 0; i < overlays.size(); ++i) {
        const auto& overlay = overlays[i];
        SCOPED_TRACE(overlay.name);
        overlay.open();
        if (HasFatalFailure()) return;
        looks = wait_looks(program, seen, "the overlay",
                           [&](const json& l) { return l["overlay"] == overlay.name; });
        if (HasFailure()) return picture(x, window, "window-keys-missing.png");
        presses = looks["presses"].get<int>();
        x.press(window, "Tab", 20);
        x.press(window, "shift+Tab", 20);
        looks = wait_looks(program, seen, "the overlay after its Tabs", [&](const json& l) {
            return l["keys"].contains(overlay.name) && l["keys"][overlay.name]["tabs"] == 40;
        });
        presses += 40;
        picture(x, window, "window-keys-" + std::to_string(i) + ".png");
        const json& keys = looks["keys"][overlay.name];
        EXPECT_EQ(keys["outside"], json::array()) << keys;
        auto sorted = [](json list) {
            std::vector<std::string> names = list.get<std::vector<std::string>>();
            std::sort(names.begin(), names.end());
            names.erase(std::unique(names.begin(), names.end()), names.end());
            return names;
        };
        EXPECT_EQ(sorted(keys["stops"]), sorted(keys["own"])) << "not every control took its turn";

        // Typed there (with Enter, where it may press what holds the focus): none of it reaches
        // the chat.
        const std::string leak = overlay.enter ? "leak\n" : "leak";
        x.type(window, leak);
        looks = typed("the overlay after typing", static_cast<int>(leak.size()));
        // Escape, one layer at a time, until the chat shows with no overlay.
        for (int n = 0; n < 5 && !(looks["overlay"].is_null() && looks["chat"].is_string()); ++n) {
            x.type(window, "\x1b");
            looks = typed("the page after Escape", 1);
        }
        ASSERT_TRUE(looks["overlay"].is_null() && looks["chat"].is_string()) << looks;
        // Only Enter or Space presses the control holding the focus; letters and Escape press none.
        for (const auto& pressed : looks["keys"][overlay.name]["pressed"])
            EXPECT_TRUE(pressed["key"] == "Enter" || pressed["key"] == " ") << pressed;
        const std::string back = "back" + std::to_string(i);
        x.type(window, back);
        looks = typed("the chat after the overlay closed", static_cast<int>(back.size()));
        EXPECT_EQ(looks["chat"], back) << "the keyboard did not go to the chat's input";
        x.type(window, std::string(back.size() + 4, '\b'));
        looks = typed("the chat cleared", static_cast<int>(back.size()) + 4);
    }
    for (const auto& line : fake->lines()) EXPECT_EQ(line.find("leak"), std::string::npos) << line;
}

}  // namespace
}  // namespace quorvik::test
