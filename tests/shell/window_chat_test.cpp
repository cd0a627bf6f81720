// Where the chat's view stays in the real window while a reply streams and
// when it ends: the product's page in the program's shell under Xvfb (the
// shell probe with a reporter of the view in front of the page), typed to and
// scrolled with real key and wheel events, against the fake platform, whose
// reply the test sends piece by piece.

#include "desktop_fixture.hpp"
#include "page_storage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

namespace quorvik::test {
namespace {

using nlohmann::json;

// One "[Frontend] chat view: ..." line of the reporter (chat_probe/reporter.js).
struct View {
    bool streaming = false;
    int rows = 0, reply = 0, from_end = 0, top = 0;
    std::string anchor;
    std::map<std::string, int> in_view;  // label -> offset from the view's top
    int stop_x = -1, stop_y = -1;
    std::string line;
};

std::optional<View> parse_view(const std::string& line) {
    auto at = line.find("chat view: ");
    if (at == std::string::npos) return std::nullopt;
    View v;
    v.line = line;
    std::istringstream in(line.substr(at + 11));
    for (std::string field; in >> field;) {
        auto eq = field.find('=');
        if (eq == std::string::npos) continue;
        auto key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == "streaming") v.streaming = value == "1";
        if (key == "rows") v.rows = std::stoi(value);
        if (key == "reply") v.reply = std::stoi(value);
        if (key == "fromEnd") v.from_end = std::stoi(value);
        if (key == "top") v.top = std::stoi(value);
        if (key == "anchor") v.anchor = value;
        if (key == "inView" && value != "none") {
            std::istringstream rows(value);
            for (std::string row; std::getline(rows, row, ',');) {
                auto at_sign = row.find('@');
                if (at_sign != std::string::npos)
                    v.in_view[row.substr(0, at_sign)] = std::stoi(row.substr(at_sign + 1));
            }
        }
        if (key == "stop" && value != "none") {
            auto comma = value.find(',');
            v.stop_x = std::stoi(value.substr(0, comma));
            v.stop_y = std::stoi(value.substr(comma + 1));
        }
    }
    return v;
}

std::string paragraph(int n) {
    return "Paragraph " + std::to_string(n) +
           " of the reply. It goes on for a while so that it takes a few lines in the bubble. "
           "It goes on for a while so that it takes a few lines in the bubble. It goes on for a "
           "while so that it takes a few lines in the bubble.\n\n";
}

constexpr int kStored = 30;
constexpr int kPieces = 8;

class ChatInWindow : public ProbeWithPlatform {
  protected:
    void SetUp() override {
        ProbeWithPlatform::SetUp();
        if (HasFatalFailure()) return;

        // The fake's first account is "user-1": a conversation of theirs, kept
        // from earlier days.
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        json conversations = json::array({{{"id", "conv-window"},
                                           {"title", "window"},
                                           {"mode", "builtin"},
                                           {"userId", "user-1"},
                                           {"createdAt", now},
                                           {"updatedAt", now}}});
        ASSERT_TRUE(write_page_item(data(), "quorvik-single-conv-migrated", "1"));
        ASSERT_TRUE(write_page_item(data(), "quorvik-conversations", conversations.dump()));
        ASSERT_TRUE(store_conversation(kStored));
    }

    // `count` stored messages of the conversation: questions and two-paragraph answers.
    bool store_conversation(int count) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        json messages = json::array();
        for (int i = 0; i < count; ++i) {
            bool answer = i % 2 == 1;
            messages.push_back(
                {{"id", "stored-" + std::to_string(i)},
                 {"conversationId", "conv-window"},
                 {"role", answer ? "assistant" : "user"},
                 {"content", answer ? "Answer " + std::to_string(i) +
                                          ".\n\nIt has two paragraphs, the second one long "
                                          "enough to wrap once or twice in the bubble."
                                    : "Question " + std::to_string(i)},
                 {"timestamp", now - (count - i) * 60'000}});
        }
        return write_page_item(data(), "quorvik-messages-conv-window", messages.dump());
    }

    void push(const std::string& type, const json& payload) {
        tell_fake("push", {{"type", type}, {"payload", payload}});
    }

    // The first view report after the `seen`th line of the program that
    // satisfies `holds`; `seen` moves past it.
    View wait_view(Program& program, std::size_t& seen, const std::string& what,
                   const std::function<bool(const View&)>& holds,
                   std::chrono::milliseconds timeout = 60s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string reports;
        for (;;) {
            auto lines = program.lines();
            for (; seen < lines.size(); ++seen) {
                auto view = parse_view(lines[seen]);
                if (!view) continue;
                reports += view->line + "\n";
                if (holds(*view)) {
                    ++seen;
                    return *view;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no view report of " << what << "; reports seen:\n" << reports;
                return {};
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    // Logs in from the keyboard and waits for the stored conversation (`rows` of it on screen), at
    // its end.
    View open_chat(Program& program, XClient& x, XWindow window, std::size_t& seen,
                   int rows = kStored) {
        log_in_from_keyboard(program, x, window, /*past_greeting=*/false);
        if (::testing::Test::HasFatalFailure()) return {};
        auto view = wait_view(program, seen, "the stored conversation",
                              [rows](const View& v) { return v.rows == rows && !v.streaming; });
        EXPECT_LE(view.from_end, 1) << view.line;
        return view;
    }

    // Sends a message whose reply the fake starts with the first paragraph.
    View ask(Program& program, XClient& x, XWindow window, std::size_t& seen) {
        tell_fake("script", {{"method", "WS"},
                             {"path", "chat.send"},
                             {"times", 1},
                             {"reply", json::array({{{"type", "chat.chunk"},
                                                     {"payload", {{"delta", paragraph(1)}}}}})}});
        x.type(window, "Tell me a long story\n");
        return wait_view(program, seen, "the reply's first paragraph",
                         [](const View& v) { return v.streaming && v.reply == 1; });
    }

    View piece(Program& program, std::size_t& seen, int n) {
        push("chat.chunk", {{"delta", paragraph(n)}});
        return wait_view(program, seen, "paragraph " + std::to_string(n),
                         [n](const View& v) { return v.streaming && v.reply == n; });
    }

    // Ends the reply: "chat.done" from the fake, or a click on Stop.
    View end(Program& program, XClient& x, XWindow window, std::size_t& seen, bool stop,
             const View& last, int rows) {
        if (stop) {
            EXPECT_GE(last.stop_x, 0) << "no stop button in " << last.line;
            x.click(window, last.stop_x, last.stop_y);
        } else {
            std::string full;
            for (int n = 1; n <= kPieces; ++n) full += paragraph(n);
            push("chat.done", {{"fullContent", full}});
        }
        return wait_view(program, seen, "the finished reply", [rows](const View& v) {
            return !v.streaming && v.rows == rows && v.reply == kPieces;
        });
    }
};

TEST_F(ChatInWindow, FollowsTheReplyAndStaysAtTheEndWhenItEndsOrIsStopped) {
    Program program = start_probe();
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    std::size_t seen = 0;
    open_chat(program, x, window, seen);
    if (HasFatalFailure()) return;

    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "done");
        View view = ask(program, x, window, seen);
        for (int n = 2; n <= kPieces; ++n) {
            view = piece(program, seen, n);
            EXPECT_LE(view.from_end, 1) << "behind the reply: " << view.line;
        }
        int rows = kStored + (stop ? 4 : 2);
        View ended = end(program, x, window, seen, stop, view, rows);
        EXPECT_LE(ended.from_end, 1) << "moved away from the end: " << ended.line;
        x.screenshot(window, artifacts / (stop ? "window-chat-stopped-at-end.png"
                                               : "window-chat-at-end.png"));
    }
}

TEST_F(ChatInWindow, LeavesAReaderWhoScrolledUpWhereTheyAre) {
    Program program = start_probe();
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    std::size_t seen = 0;
    open_chat(program, x, window, seen);
    if (HasFatalFailure()) return;
    auto [width, height] = x.size(window);

    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "done");
        ask(program, x, window, seen);
        piece(program, seen, 2);
        View before = piece(program, seen, 3);
        // Up to read an earlier answer, with the wheel over the messages.
        x.wheel(window, width / 2 + 120, height / 3, 8);
        View reading = wait_view(program, seen, "the view scrolled up",
                                 [](const View& v) { return v.streaming && v.from_end > 300; });
        EXPECT_LT(reading.top, before.top);

        View view;
        for (int n = 4; n <= kPieces; ++n) view = piece(program, seen, n);
        EXPECT_EQ(view.top, reading.top) << "taken along by the reply: " << view.line;
        EXPECT_EQ(view.anchor, reading.anchor) << view.line;

        int rows = kStored + (stop ? 4 : 2);
        View ended = end(program, x, window, seen, stop, view, rows);
        EXPECT_EQ(ended.top, reading.top) << "moved when the reply ended: " << ended.line;
        EXPECT_EQ(ended.anchor, reading.anchor) << ended.line;
        x.screenshot(window, artifacts / (stop ? "window-chat-stopped-reading.png"
                                               : "window-chat-reading.png"));
        // Back to the end for the next message.
        x.wheel(window, width / 2 + 120, height / 3, -60);
        wait_view(program, seen, "the view back at the end",
                  [](const View& v) { return v.from_end <= 1; });
    }
}

TEST_F(ChatInWindow, MovesWhatTheReaderSeesOnlyAsFarAsTheWheelTurns) {
    // Rows never in view wait at an estimated height until they come near
    // it; their real one must not move what the reader sees. Up from the end
    // of a long conversation, through older pages as they come in.
    ASSERT_TRUE(store_conversation(150));
    Program program = start_probe();
    XClient x(session.display());
    XWindow window = x.find_window("ZALTO Desktop");
    ASSERT_NE(window, 0u);
    std::size_t seen = 0;
    View before = open_chat(program, x, window, seen, 50);
    if (HasFatalFailure()) return;
    auto [width, height] = x.size(window);

    // A turn during which the rows above change height (older messages come
    // in, a group is laid out) may end short: putting the view back over the
    // reader's row stops WebKit's smooth scroll there. It never jumps.
    std::vector<std::string> moves, short_moves;
    while (before.top > 0 && moves.size() < 40) {
        x.wheel(window, width / 2 + 120, height / 3, 1);
        int top = before.top;
        View after = wait_view(program, seen, "the view after a turn of the wheel",
                               [top](const View& v) { return v.top != top; });
        if (HasFailure()) return;
        // Near the top a turn goes only as far as is left.
        if (after.top == 0) break;
        std::string move = "every row in view gone from it";
        bool changed = after.top + after.from_end != before.top + before.from_end;
        for (const auto& [row, offset] : before.in_view) {
            auto now = after.in_view.find(row);
            if (now == after.in_view.end()) continue;
            move = row + " moved " + std::to_string(now->second - offset);
            break;
        }
        (changed && move.find(" moved ") != std::string::npos ? short_moves : moves)
            .push_back(move);
        before = after;
    }
    ASSERT_GE(moves.size(), 20u) << "turns of the wheel before the top";
    ASSERT_NE(moves.front().find(" moved "), std::string::npos) << moves.front();
    auto first = moves.front().substr(moves.front().find(" moved "));
    for (const auto& move : moves) EXPECT_EQ(move, move.substr(0, move.find(" moved ")) + first);
    EXPECT_GE(short_moves.size(), 1u) << "rows above changed height on the way up";
    int full = std::stoi(first.substr(7));
    for (const auto& move : short_moves) {
        int moved = std::stoi(move.substr(move.find(" moved ") + 7));
        EXPECT_GT(moved, 0) << move;
        EXPECT_LE(moved, full) << move;
    }
}

}  // namespace
}  // namespace quorvik::test
