// send_message's history: each item in either form, and the argument's
// rejection texts under its key.
#include "commands/chat_history.hpp"

#include <gtest/gtest.h>

namespace quorvik::commands {
namespace {

// An object needs string role and content and may carry extra fields; an array must hold exactly
// role then content. On rejection no value comes back and reason is set, on success reason stays
// empty.
TEST(ChatHistory, Items) {
    struct Case {
        const char* item;
        std::string reason;  // empty: accepted
    };
    const std::string two = "struct ChatMessage with 2 elements";
    // With role and content both of the wrong type the reason names content's value 2, not role's;
    // too many array elements get a different length wording from too few.
    const Case cases[] = {
        {R"({"role":"user","content":"hi","id":"m1","timestamp":5})", ""},
        {R"(["assistant","ok"])", ""},
        {R"({"role":"user"})", "missing field `content`"},
        {R"({"content":"x"})", "missing field `role`"},
        {R"({})", "missing field `role`"},
        {R"({"role":1,"content":2})", "invalid type: integer `2`, expected a string"},
        {R"({"role":1})", "invalid type: integer `1`, expected a string"},
        {R"([])", "invalid length 0, expected " + two},
        {R"(["user"])", "invalid length 1, expected " + two},
        {R"([1])", "invalid type: integer `1`, expected a string"},
        {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
        {R"(["a",null])", "invalid type: unit value, expected a string"},
        {R"(null)", "invalid type: unit value, expected struct ChatMessage"},
        {R"("hi")", "invalid type: string \"hi\", expected struct ChatMessage"},
        {R"(true)", "invalid type: boolean `true`, expected struct ChatMessage"},
    };
    for (const auto& c : cases) {
        std::string reason;
        auto m = read_chat_message(json::parse(c.item), reason);
        EXPECT_EQ(m.has_value(), c.reason.empty()) << c.item;
        EXPECT_EQ(reason, c.reason) << c.item;
    }
    // A second read checks that the array form fills role and content by position.
    std::string reason;
    auto m = read_chat_message(json::parse(R"(["assistant","ok"])"), reason);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->role, "assistant");
    EXPECT_EQ(m->content, "ok");
}

TEST(ChatHistory, Argument) {
    struct Case {
        const char* args;
        bool bytes;
        std::string error;  // empty: read, as `read`
        const char* read = "";
    };
    const std::string prefix = "invalid args `history` for command `send_message`: ";
    // An item's reason, such as the missing content in the second element, follows the same prefix
    // as the argument's own type errors; accepted items are written back with only content and
    // role, so id and timestamp are not kept.
    const Case cases[] = {
        {R"({"history":[{"role":"user","content":"hi","id":"m1"},["assistant","ok"]]})", false, "",
         R"([{"content":"hi","role":"user"},{"content":"ok","role":"assistant"}])"},
        {R"({"history":[]})", false, "", "[]"},
        {R"({"history":"x"})", false, prefix + "invalid type: string \"x\", expected a sequence"},
        {R"({"history":null})", false, prefix + "invalid type: unit value, expected a sequence"},
        {R"({"history":[["user","hi"],{"role":"user"}]})", false,
         prefix + "missing field `content`"},
        {R"({})", false, prefix + "command send_message missing required key history"},
        {"null", true,
         prefix + "command send_message expected a value for key history but the IPC call used "
                  "a bytes payload"},
    };
    // One state and one resource table serve every case.
    ipc::ManagedState state;
    ipc::ResourceTable resources;
    for (const auto& c : cases) {
        ipc::Call call("send_message", json::parse(c.args), c.bytes, nullptr, state, resources);
        // The result tests true and holds the messages, or tests false and gives the full error
        // text through error().
        auto history = chat_history("history").read(call);
        if (c.error.empty()) {
            ASSERT_TRUE(history) << c.args << ": " << history.error();
            // The dump is compared as exact text, so key order and escaping are part of the
            // expectation.
            EXPECT_EQ(dump_json(chat_messages_to_json(*history)), c.read);
        } else {
            ASSERT_FALSE(history) << c.args;
            EXPECT_EQ(history.error(), c.error) << c.args;
        }
    }
}

TEST(ChatHistory, ToJsonKeepsOrderAndDropsNothing) {
    // Quotes inside content come back escaped and an empty content is kept; an empty list gives
    // [].
    std::vector<ChatMessage> history = {{"user", "hi \"q\""}, {"assistant", ""}};
    EXPECT_EQ(dump_json(chat_messages_to_json(history)),
              R"([{"content":"hi \"q\"","role":"user"},{"content":"","role":"assistant"}])");
    EXPECT_EQ(dump_json(chat_messages_to_json({})), "[]");
}

}  // namespace
}  // namespace quorvik::commands
