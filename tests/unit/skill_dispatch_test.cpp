// The tool dispatcher and the argument rules shared by every tool.
#include "agents/mcp_bridge.hpp"
#include "skill_executor/tool_args.hpp"
#include "unit/tool_test_support.hpp"

#include <gtest/gtest.h>

namespace quorvik::test {
namespace {

// The dispatcher matches tool names byte for byte. Case, leading or trailing spaces, a dropped
// underscore, the empty name, a prefix of a real name and a name with a trailing NUL are all
// unknown. The `std::string(..., 10)` form keeps that NUL as the tenth byte. Each is refused with
// the name quoted back as given.
TEST(SkillDispatch, NamesMatchExactly) {
    LogCapture log;
    for (const std::string& name :
         std::vector<std::string>{"READ_FILE", " read_file", "read_file ", "Run_shell", "readfile",
                                  "", "run_claude", std::string("run_shell\0", 10)}) {
        // The arguments are ones `read_file` and `run_shell` would accept, so the refusal can only
        // come from the name.
        EXPECT_EQ(err(call_tool(name, {{"path", "/etc/hostname"}, {"command", "true"}})),
                  "Unknown function: " + name);
    }
    // An unknown name is refused before any tool writes its log line.
    EXPECT_TRUE(log.lines().empty());
}

// For every tool, arguments that are not a JSON object, including an empty object, give that
// tool's first "Missing" message. A string "path" or an array holding "path" is never read as the
// argument.
TEST(SkillDispatch, ArgumentsThatAreNoObjectCountAsAbsent) {
    bridge().set_endpoint({1, ""});  // past the bridge check, to the arguments
    const std::pair<std::string, std::string> tools[] = {
        {"run_shell", "Missing 'command' argument"},
        {"read_file", "Missing 'path' argument"},
        {"send_file", "Missing 'path' argument"},
        {"write_file", "Missing 'path' argument"},
        {"call_mcp_tool", "Missing 'server' argument"},
        {"list_directory", "Missing 'path' argument"},
        {"run_claude_code", "Missing 'prompt'"},
    };
    // `json::object()` is an object, but one without keys, so it also reaches the first
    // missing-argument check.
    const json non_objects[] = {nullptr,       json::array({"path", "x"}), "path", 5, true,
                                json::object()};
    LogCapture log;
    for (const auto& [tool, text] : tools) {
        for (const auto& args : non_objects)
            EXPECT_EQ(err(call_tool(tool, args)), text) << tool << args;
    }
    // Clears the endpoint so later tests start with no bridge.
    bridge().set_endpoint({});
    EXPECT_TRUE(log.lines().empty());  // a missing argument writes no line
}

// A present key with the wrong JSON type is treated as absent. Keys are checked in a fixed order,
// so for `write_file` an array `path` is reported even though `content` is also wrong. Key names
// are matched with case ("Path" is not "path").
TEST(SkillDispatch, WrongTypesCountAsAbsentInOrder) {
    bridge().set_endpoint({1, ""});
    struct Case {
        std::string tool;
        json args;
        std::string text;
    };
    // A `null` value counts as missing, just like an absent key.
    const Case cases[] = {
        {"read_file", {{"path", 5}}, "Missing 'path' argument"},
        {"read_file", {{"path", nullptr}}, "Missing 'path' argument"},
        {"read_file", {{"Path", "/etc/hostname"}}, "Missing 'path' argument"},
        {"write_file", {{"content", "x"}}, "Missing 'path' argument"},
        {"write_file", {{"path", json::array()}, {"content", 1}}, "Missing 'path' argument"},
        {"write_file", {{"path", "/tmp/never-written"}}, "Missing 'content' argument"},
        {"write_file",
         {{"path", "/tmp/never-written"}, {"content", nullptr}},
         "Missing 'content' argument"},
        {"run_shell", {{"command", json::array({"echo"})}}, "Missing 'command' argument"},
        {"run_claude_code", {{"prompt", 1}, {"project_path", "/"}}, "Missing 'prompt'"},
        {"call_mcp_tool", {{"tool", "t"}}, "Missing 'server' argument"},
        {"call_mcp_tool", {{"server", "s"}, {"tool", false}}, "Missing 'tool' argument"},
        {"send_file", {{"path", {{"a", 1}}}}, "Missing 'path' argument"},
    };
    for (const auto& c : cases) EXPECT_EQ(err(call_tool(c.tool, c.args)), c.text) << c.args;
    bridge().set_endpoint({});
    // No case reached the write, so the named file must not exist.
    EXPECT_FALSE(fs::exists("/tmp/never-written"));
}

// `u64_arg` accepts only JSON integers from 0 to 18446744073709551615 (2^64-1). The next value,
// 18446744073709551616, fails. So do negatives, any number written with a point or exponent
// ("1.0", "1e3"), quoted numbers, and non-numbers.
TEST(SkillDispatch, NumberArgumentsOnlyAsUnsignedIntegers) {
    struct Case {
        const char* text;  // as the server would send it
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"5", 5},
        {"0", 0},
        {"-0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"10.5", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"\"30\"", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"[5]", std::nullopt},
        {"{\"v\":5}", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each value is parsed from text so it gets the number type the JSON parser picks, as it
        // would for a server's message.
        json args = json::parse(std::string("{\"timeout\":") + c.text + "}");
        EXPECT_EQ(u64_arg(args, "timeout"), c.value) << c.text;
    }
    // The literal 7 is stored as a signed integer but is non-negative, so it is accepted.
    EXPECT_EQ(u64_arg(json{{"timeout", 7}}, "timeout"), 7u);  // signed when built in code
    // The literal -7 is stored as a signed integer and rejected.
    EXPECT_EQ(u64_arg(json{{"timeout", -7}}, "timeout"), std::nullopt);
    // Arguments that are not an object yield no value.
    EXPECT_EQ(u64_arg(json::array({5}), "timeout"), std::nullopt);
}

TEST(SkillDispatch, TimeoutThatIsNoIntegerFallsBackToTheDefault) {
    // Read as 0 these would time out at once; the default of 30 s lets the
    // command finish.
    for (const char* timeout : {"\"0\"", "0.0", "-1", "10.5", "null", "false", "[0]", "1e0"}) {
        // "sleep 0.2; echo done" only prints if the command is allowed to run for at least 0.2 s.
        json args = json::parse(std::string("{\"command\":\"sleep 0.2; echo done\",\"timeout\":") +
                                timeout + "}");
        auto r = ok(call_tool("run_shell", args));
        EXPECT_EQ(r["stdout"], "done\n") << timeout;
    }
    // A true integer 0 is honoured: the 2 s sleep is cut and the message reports 0s.
    EXPECT_EQ(err(call_tool("run_shell", json::parse(R"({"command":"sleep 2","timeout":0})"))),
              "Command timed out after 0s");
}

// Each tool logs one line naming what it acted on. `run_shell` logs the command with surrounding
// blanks, tabs and newline trimmed. `run_claude_code` logs "~" and 25 when `project_path` and
// `max_turns` are absent. A timeout of 0 keeps both Claude runs short.
TEST(SkillDispatch, LogLines) {
    TempDir dir;
    std::string file = dir.write("a.txt", "x");
    LogCapture log;
    (void)call_tool("read_file", {{"path", file}});
    (void)call_tool("write_file", {{"path", dir / "b.txt"}, {"content", ""}});
    (void)call_tool("list_directory", {{"path", dir.path().string()}});
    (void)call_tool("run_shell", {{"command", " \t true\n"}});
    (void)call_tool("run_claude_code", {{"prompt", "p"}, {"timeout", 0}});
    (void)call_tool("run_claude_code",
                    {{"prompt", "p"}, {"project_path", "/x y"}, {"max_turns", 3}, {"timeout", 0}});
    // The order of the log lines matches the order of the calls.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[SkillExecutor] read_file: " + file,
                  "[SkillExecutor] write_file: " + (dir / "b.txt"),
                  "[SkillExecutor] list_directory: " + dir.path().string(),
                  "[SkillExecutor] run_shell: true",
                  "[SkillExecutor] run_claude_code: project=~, max_turns=25, timeout=0s",
                  "[SkillExecutor] run_claude_code: project=/x y, max_turns=3, timeout=0s",
              }));
}

}  // namespace
}  // namespace quorvik::test
