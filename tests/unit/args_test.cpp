/*
 * Table-driven checks of ArgReader, which is built from a command name, a JSON argument value and
 * a flag for a bytes payload. Its typed readers return false on rejection and leave one error text
 * behind. Every expected error is the prefix below followed by the reader's reason, and the exact
 * wording is pinned down. The tests also fix that the first rejected key names the error and that
 * a bytes payload refuses keyed reads.
 */
#include "ipc/args.hpp"

#include <gtest/gtest.h>

namespace quorvik {
namespace {

// Builds the fixed start of every rejection text, e.g. key "port" and command "start_local_pelmo"
// give "invalid args `port` for command `start_local_pelmo`: ".
std::string prefix(std::string_view key, std::string_view cmd = "cmd") {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: ";
}

TEST(ArgReader, TextKinds) {
    struct Case {
        const char* args;
        bool ok;
        std::string error;
    };
    // An empty string is accepted, while each other JSON kind gets a type reason naming that kind;
    // a top-level array reads as an object missing the key, not as a type error.
    const Case cases[] = {
        {R"({"k":"v"})", true, ""},
        {R"({"k":""})", true, ""},
        {R"({})", false, prefix("k") + "command cmd missing required key k"},
        {R"({"k":null})", false, prefix("k") + "invalid type: unit value, expected a string"},
        {R"({"k":5})", false, prefix("k") + "invalid type: integer `5`, expected a string"},
        {R"({"k":-5})", false, prefix("k") + "invalid type: integer `-5`, expected a string"},
        {R"({"k":1.5})", false,
         prefix("k") + "invalid type: floating point `1.5`, expected a string"},
        {R"({"k":true})", false, prefix("k") + "invalid type: boolean `true`, expected a string"},
        {R"({"k":[]})", false, prefix("k") + "invalid type: sequence, expected a string"},
        {R"({"k":{}})", false, prefix("k") + "invalid type: map, expected a string"},
        {R"([1,2])", false, prefix("k") + "command cmd missing required key k"},
    };
    for (const auto& c : cases) {
        json args = json::parse(c.args);
        // false marks a call that carried JSON rather than a bytes payload.
        ArgReader r("cmd", args, false);
        std::string out;
        EXPECT_EQ(r.text("k", out), c.ok) << c.args;
        EXPECT_EQ(r.error(), c.error) << c.args;
    }
}

TEST(ArgReader, OptionalPortTable) {
    struct Case {
        const char* args;
        bool ok;
        std::optional<std::uint16_t> value;
        std::string reason;
    };
    // Missing and null both succeed with no value; 0 and 65535 are the u16 bounds, 70000 and -1
    // fail as values, and a numeric string or even 80.0 fails as a type instead of being
    // converted.
    const Case cases[] = {
        {R"({})", true, std::nullopt, ""},
        {R"({"port":null})", true, std::nullopt, ""},
        {R"({"port":0})", true, 0, ""},
        {R"({"port":65535})", true, 65535, ""},
        {R"({"port":70000})", false, std::nullopt, "invalid value: integer `70000`, expected u16"},
        {R"({"port":-1})", false, std::nullopt, "invalid value: integer `-1`, expected u16"},
        {R"({"port":"8088"})", false, std::nullopt, "invalid type: string \"8088\", expected u16"},
        {R"({"port":80.0})", false, std::nullopt,
         "invalid type: floating point `80.0`, expected u16"},
    };
    for (const auto& c : cases) {
        json args = json::parse(c.args);
        ArgReader r("start_local_pelmo", args, false);
        std::optional<std::uint16_t> out;
        EXPECT_EQ(r.opt_u16("port", out), c.ok) << c.args;
        if (c.ok) {
            EXPECT_EQ(out, c.value) << c.args;
        } else {
            EXPECT_EQ(r.error(), prefix("port", "start_local_pelmo") + c.reason) << c.args;
        }
    }
}

TEST(ArgReader, FirstRejectionWins) {
    json args = json::object();
    ArgReader r("send_message", args, false);
    std::string a, b;
    json history;
    // && stops at the first false, so content and history are never read and the error names
    // conversationId alone.
    EXPECT_FALSE(r.text("conversationId", a) && r.text("content", b) &&
                 r.value("history", history));
    EXPECT_EQ(r.error(), prefix("conversationId", "send_message") +
                             "command send_message missing required key conversationId");
}

TEST(ArgReader, BytesPayloadRejectsFirstKeyRead) {
    json args = nullptr;
    // true marks a bytes payload, so any keyed read is refused with the bytes-payload reason
    // rather than a missing-key one.
    ArgReader r("frontend_log", args, true);
    std::string msg;
    EXPECT_FALSE(r.text("msg", msg));
    EXPECT_EQ(r.error(), prefix("msg", "frontend_log") +
                             "command frontend_log expected a value for key msg but the IPC call "
                             "used a bytes payload");
}

TEST(ArgReader, ChannelForms) {
    struct Case {
        json value;
        bool ok;
        std::uint32_t id;
        std::string reason;
    };
    const std::string fmt = "`, expected a string in the `__CHANNEL__:ID` format";
    // Only the exact upper-case prefix followed by decimal digits is accepted: 4294967295 is the
    // largest u32 and one more fails, as do an empty ID, a sign, lower case and a trailing space;
    // a non-string gets the plain type reason.
    const Case cases[] = {
        {"__CHANNEL__:7", true, 7, ""},
        {"__CHANNEL__:4294967295", true, 4294967295u, ""},
        {"__CHANNEL__:4294967296", false, 0, "invalid channel value `__CHANNEL__:4294967296" + fmt},
        {"__CHANNEL__:", false, 0, "invalid channel value `__CHANNEL__:" + fmt},
        {"__CHANNEL__:-1", false, 0, "invalid channel value `__CHANNEL__:-1" + fmt},
        {"__channel__:1", false, 0, "invalid channel value `__channel__:1" + fmt},
        {"__CHANNEL__:1 ", false, 0, "invalid channel value `__CHANNEL__:1 " + fmt},
        {5, false, 0, "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        json args = {{"onEvent", c.value}};
        ArgReader r("connect_server", args, false);
        std::uint32_t id = 0;
        EXPECT_EQ(r.channel("onEvent", id), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(id, c.id);
        } else {
            EXPECT_EQ(r.error(), prefix("onEvent", "connect_server") + c.reason);
        }
    }
}

TEST(ArgReader, JsonValueTakesNullButNotMissing) {
    json with_null = {{"config", nullptr}};
    ArgReader r1("set_skill_config", with_null, false);
    json v = 1;
    // value takes null as a value, replacing the 1 that v held, while a missing key still fails.
    EXPECT_TRUE(r1.value("config", v));
    EXPECT_TRUE(v.is_null());
    json empty = json::object();
    ArgReader r2("set_skill_config", empty, false);
    EXPECT_FALSE(r2.value("config", v));
    EXPECT_EQ(r2.error(), prefix("config", "set_skill_config") +
                              "command set_skill_config missing required key config");
}

TEST(ArgReader, TextListAndU64) {
    // The list fails at its second element, 1, and the reason names that element; -3 for a u64
    // gets the value reason, not a type one.
    json args = {{"args", {"a", 1}}, {"lines", -3}};
    ArgReader r("launch_agent", args, false);
    std::vector<std::string> list;
    EXPECT_FALSE(r.text_list("args", list));
    EXPECT_EQ(r.error(),
              prefix("args", "launch_agent") + "invalid type: integer `1`, expected a string");
    ArgReader r2("get_agent_logs", args, false);
    std::optional<std::uint64_t> lines;
    EXPECT_FALSE(r2.opt_u64("lines", lines));
    EXPECT_EQ(r2.error(),
              prefix("lines", "get_agent_logs") + "invalid value: integer `-3`, expected u64");
}

}  // namespace
}  // namespace quorvik
