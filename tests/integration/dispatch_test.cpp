// Page-command dispatch through the real test host.
#include "peers/host_process.hpp"
#include "peers/processes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quorvik::test {
namespace {

namespace fs = std::filesystem;

std::string invalid(std::string_view key, std::string_view cmd, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) +
           "`: " + std::string(reason);
}

TEST(Dispatch, RejectionTexts) {
    HostProcess host;
    struct Case {
        std::string cmd;
        json args;
        std::string err;
    };
    const std::string ch = "`, expected a string in the `__CHANNEL__:ID` format";
    const Case cases[] = {
        {"Open_url", {{"url", "https://x.y"}}, "Command Open_url not found"},
        {"open_url ", {{"url", "https://x.y"}}, "Command open_url  not found"},
        {"nope", json::object(), "Command nope not found"},
        {"send_message",
         {{"conversationId", "c"}},
         invalid("content", "send_message", "command send_message missing required key content")},
        {"start_local_pelmo",
         {{"port", 70000}},
         invalid("port", "start_local_pelmo", "invalid value: integer `70000`, expected u16")},
        {"start_local_pelmo",
         {{"port", "8088"}},
         invalid("port", "start_local_pelmo", "invalid type: string \"8088\", expected u16")},
        {"connect_server",
         {{"url", "ws://x"}, {"mode", "m"}, {"onEvent", "channel-1"}},
         invalid("onEvent", "connect_server", "invalid channel value `channel-1" + ch)},
        {"connect_server",
         {{"url", "ws://x"}, {"mode", "m"}, {"authToken", 5}, {"onEvent", "__CHANNEL__:1"}},
         invalid("authToken", "connect_server", "invalid type: integer `5`, expected a string")},
        {"toggle_skill",
         {{"name", "a"}, {"enabled", "true"}},
         invalid("enabled", "toggle_skill", "invalid type: string \"true\", expected a boolean")},
        {"frontend_log",
         {{"msg", nullptr}},
         invalid("msg", "frontend_log", "invalid type: unit value, expected a string")},
        {"open_url", json::array(),
         invalid("url", "open_url", "command open_url missing required key url")},
    };
    for (const auto& c : cases) {
        auto reply = host.call(c.cmd, c.args);
        EXPECT_EQ(err_of(reply), c.err) << c.cmd << " " << c.args;
    }
}

TEST(Dispatch, NullOptionalIsAbsent) {
    HostProcess host;
    // Both calls get past argument reading and reach the same body.
    auto a = host.call("start_local_pelmo", {{"port", nullptr}});
    auto b = host.call("start_local_pelmo", json::object());
    EXPECT_EQ(err_of(a), err_of(b));
    EXPECT_EQ(err_of(a).find("invalid args"), std::string::npos);
}

TEST(Dispatch, BytesPayload) {
    HostProcess host;
    int id = host.send("frontend_log", nullptr, /*bytes=*/true);
    auto reply = host.wait_reply(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(err_of(*reply),
              invalid("msg", "frontend_log",
                      "command frontend_log expected a value for key msg but the IPC call used a "
                      "bytes payload"));
}

// A "bytes" that is no boolean used to abort the host; such a line is answered
// like any other line that is no call, and the host goes on.
TEST(Dispatch, ABytesMemberThatIsNoBooleanIsABadRequest) {
    HostProcess host;
    for (const char* bytes : {R"("yes")", "1", "{}", "[true]"}) {
        host.send_raw(R"({"id":5,"cmd":"frontend_log","args":{"msg":"x"},"bytes":)" +
                      std::string(bytes) + "}");
        auto reply = host.wait_reply(5);
        ASSERT_TRUE(reply) << bytes;
        EXPECT_EQ(err_of(*reply), "host: bad request line") << bytes;
    }
    EXPECT_EQ(host.call("frontend_log", {{"msg", "still here"}})["ok"], nullptr);
}

// Every line whose id can be read is answered once, under that id: one that
// is no call as a bad request line, one whose text breaks after its name
// (past a lone surrogate's escape, read as U+FFFD) by the router. Only a line
// without a readable id gets id null.
TEST(Dispatch, ALineWhoseIdCanBeReadIsAnsweredOnceUnderIt) {
    HostProcess host;
    const std::string bad = "host: bad request line";
    const std::string unreadable = "invalid args for command `get_connection_status`: ";
    struct Case {
        std::string line;
        json id;
        std::string err;  // the whole error, or its start when it ends in ": "
    };
    const Case cases[] = {
        {R"({"id":24,"cmd":"get_connection_status","bytes":"yes"})", 24, bad},
        {R"({"id":"s25","cmd":"get_connection_status","bytes":1})", "s25", bad},
        {std::string(R"({"id":26,"cmd":")") + "get_\xff\xfestatus" + R"(","args":{}})", 26, bad},
        {std::string(R"({"id":27,"cmd":"get_connection_status)") + "\xc3" + R"("})", 27, bad},
        {R"({"id":28})", 28, bad},
        {R"({"id":29,"cmd":5,"args":{}})", 29, bad},
        {R"({"id":30,"args":{"a":"\x"},"cmd":"get_connection_status"})", 30, bad},
        {std::string(R"({"note":"\udc00","id":31,"cmd":")") + "\xff" + R"("})", 31, bad},
        {R"({"note":"\ud800","id":32,"cmd":"get_connection_status","bytes":"no"})", 32, bad},
        {R"({"id":3,"note":"\udc00","cmd":"get_connection_status","args":{}} trailing)", 3,
         unreadable},
        {R"({"note":"\ud83d","id":33,"cmd":"get_connection_status","args":{"a":1e999}})", 33,
         unreadable},
        {R"({"id":34,"cmd":"get_connection_status\udc00","args":{"a":"\x"}})", 34,
         "Command get_connection_status\xEF\xBF\xBD not found"},
    };
    const std::string nameless[] = {
        "not json",
        R"({"cmd":"get_connection_status","bytes":"yes"})",
        R"({"note":"\udc00\x","id":35,"cmd":"get_connection_status"})",
    };
    for (const auto& c : cases) host.send_raw(c.line);
    for (const auto& line : nameless) host.send_raw(line);
    // Each of these is answered before the next line is read: all are in once
    // the call after them is.
    EXPECT_TRUE(ok_of(host.call("frontend_log", {{"msg", "after"}})).is_null());
    for (const auto& c : cases) {
        auto reply = host.wait_reply(c.id, 0ms);
        if (!reply) {
            ADD_FAILURE() << "not answered under its id: " << c.line;
            continue;
        }
        const std::string err = err_of(*reply);
        if (c.err.ends_with(": ")) {
            EXPECT_EQ(err.rfind(c.err, 0), 0u) << c.line << " -> " << err;
            EXPECT_GT(err.size(), c.err.size()) << c.line;
        } else {
            EXPECT_EQ(err, c.err) << c.line;
        }
    }
    // Without a readable id: null, as before.
    for (const auto& line : nameless) {
        auto reply = host.wait_reply(json(nullptr), 0ms);
        ASSERT_TRUE(reply) << line;
        EXPECT_EQ(err_of(*reply), bad) << line;
    }
    EXPECT_EQ(host.close_and_wait(), 0);
    // Each was answered once.
    for (const auto& c : cases) EXPECT_FALSE(host.wait_reply(c.id, 0ms)) << c.line;
    EXPECT_FALSE(host.wait_reply(json(nullptr), 0ms));
}

TEST(Dispatch, FrontendLogWritesTheLineAsIs) {
    HostProcess host;
    EXPECT_TRUE(ok_of(host.call("frontend_log", {{"msg", "page loaded"}})).is_null());
    EXPECT_TRUE(ok_of(host.call("frontend_log", {{"msg", ""}})).is_null());
    EXPECT_TRUE(ok_of(host.call("frontend_log", {{"msg", "two\nlines"}})).is_null());
    host.close_and_wait();
    auto logs = host.log_lines();
    auto has = [&](const std::string& l) {
        return std::find(logs.begin(), logs.end(), l) != logs.end();
    };
    EXPECT_TRUE(has("[Frontend] page loaded"));
    EXPECT_TRUE(has("[Frontend] "));
    EXPECT_TRUE(has("[Frontend] two"));  // not escaped: the break splits the line
    EXPECT_TRUE(has("lines"));
}

class OpenUrl : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("quorvik-open-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        record_ = dir_ / "args";
        std::ofstream script(dir_ / "xdg-open");
        // Writes each argument on its own line, so splitting or re-parsing would show.
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
               << record_.string() << ".tmp'\nmv '" << record_.string() << ".tmp' '"
               << record_.string() << "'\n";
        script.close();
        fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // What the opener was given: it runs on its own after the call's answer,
    // and moves its record into place whole.
    std::string recorded() {
        EXPECT_TRUE(eventually([&] { return fs::exists(record_); }, 60s))
            << "the opener never wrote " << record_;
        std::ifstream in(record_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_, record_;
};

TEST_F(OpenUrl, HandsTheUrlWholeToTheOpener) {
    HostProcess host({}, {{"PATH", dir_.string() + ":/usr/bin:/bin"}});
    const std::string url = "https://example.com/a b?q=1&r=$(touch /tmp/pwned)";
    EXPECT_TRUE(ok_of(host.call("open_url", {{"url", url}})).is_null());
    EXPECT_EQ(recorded(), url + "\n");
}

TEST_F(OpenUrl, RefusesOtherSchemes) {
    HostProcess host({}, {{"PATH", dir_.string() + ":/usr/bin:/bin"}});
    for (std::string url : {"file:///etc/passwd", "javascript:alert(1)", "calc & https://x", "",
                            "ftp://host/file", "https://"}) {
        auto reply = host.call("open_url", {{"url", url}});
        EXPECT_EQ(err_of(reply),
                  "Refused to open URL: only http, https, mailto and tel links are opened")
            << url;
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(OpenUrl, MissingOpener) {
    HostProcess host({}, {{"PATH", (dir_ / "empty").string()}});
    EXPECT_EQ(err_of(host.call("open_url", {{"url", "https://example.com"}})), "program not found");
}

// Log lines to a standard stream whose reader has gone are lost; the program
// goes on and keeps answering.
TEST(Dispatch, ALogWriteToAClosedStreamIsLostSilently) {
    HostProcess host({}, {}, /*read_logs=*/false);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(ok_of(host.call("frontend_log", {{"msg", "into the void"}})).is_null());
    EXPECT_EQ(err_of(host.call("nope")), "Command nope not found");
    EXPECT_EQ(host.close_and_wait(), 0);
}

// A call nested deeper than the JSON limit still gets exactly one answer.
TEST(Dispatch, ACallTooDeepToReadGetsOneErrorAnswer) {
    HostProcess host;
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    host.send_raw(R"({"id":41,"cmd":"frontend_log","args":{"msg":)" + deep + "}}");
    host.send_raw(R"({"id":42,"cmd":"no_such_command","args":{"x":)" + deep + "}}");
    auto first = host.wait_reply(41);
    ASSERT_TRUE(first);
    EXPECT_EQ(err_of(*first), "invalid args for command `frontend_log`: recursion limit exceeded");
    auto second = host.wait_reply(42);
    ASSERT_TRUE(second);
    EXPECT_EQ(err_of(*second), "Command no_such_command not found");
    // Nothing else was answered, and the host carries on.
    EXPECT_TRUE(ok_of(host.call("frontend_log", {{"msg", "after"}})).is_null());
    host.close_and_wait();
    auto logs = host.log_lines();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "[Frontend] after"), 1);
}

// JSON.stringify writes a lone half of a surrogate pair (a string cut inside
// an emoji) as its escape, which strict JSON refuses: such a call used to be
// answered with no id.
TEST(Dispatch, ALoneSurrogateReadsAsTheReplacementCharacter) {
    HostProcess host;
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string escaped;  // the message as JSON.stringify writes it
        std::string logged;
    };
    const Case cases[] = {
        {R"(a\ud800b)", "a" + R + "b"},
        {R"(\udc00 low)", R + " low"},
        {R"(\ud83d\u0041 high)", R + "A high"},
        {R"(\ud83d\ud83d\ude00 pair)", R + "\xF0\x9F\x98\x80 pair"},
    };
    int id = 60;
    for (const auto& c : cases) {
        host.send_raw(R"({"id":)" + std::to_string(++id) +
                      R"(,"cmd":"frontend_log","args":{"msg":")" + c.escaped + R"("}})");
        auto reply = host.wait_reply(id);
        ASSERT_TRUE(reply) << c.escaped;
        EXPECT_TRUE(ok_of(*reply).is_null()) << c.escaped;
    }
    host.close_and_wait();
    auto logs = host.log_lines();
    for (const auto& c : cases)
        EXPECT_EQ(std::count(logs.begin(), logs.end(), "[Frontend] " + c.logged), 1) << c.escaped;
}

// A call whose text stops being JSON after its id and name is answered under
// that id with the reader's words; before them there is no call to answer.
TEST(Dispatch, ACallThatStopsBeingJsonIsAnsweredUnderItsId) {
    HostProcess host;
    const std::string broken[] = {
        R"({"id":71,"cmd":"frontend_log","args":{"msg":"\x"}})",
        R"({"id":72,"cmd":"frontend_log","args":{"msg":"a"}} and more)",
        R"({"id":73,"cmd":"frontend_log","args":{"msg":1e999}})",
        R"({"id":74,"cmd":"frontend_log","args":{"msg":")" + std::string("\xff") + R"("}})",
    };
    int id = 70;
    for (const auto& line : broken) {
        host.send_raw(line);
        auto reply = host.wait_reply(++id);
        ASSERT_TRUE(reply) << line;
        const std::string head = "invalid args for command `frontend_log`: ";
        EXPECT_EQ(err_of(*reply).rfind(head, 0), 0u) << err_of(*reply);
        EXPECT_GT(err_of(*reply).size(), head.size()) << line;
    }
    host.send_raw(R"({"args":{"msg":"\x"},"id":75,"cmd":"frontend_log"})");
    auto reply = host.wait_reply(json(nullptr));
    ASSERT_TRUE(reply);
    EXPECT_EQ(err_of(*reply), "host: bad request line");
    EXPECT_TRUE(ok_of(host.call("frontend_log", {{"msg", "after"}})).is_null());
    host.close_and_wait();
    auto logs = host.log_lines();
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.rfind("[Frontend]", 0) == 0; }),
              1);
}

TEST(Dispatch, AgentCommandsCheckTheirArgumentsFirst) {
    HostProcess host;
    auto reply = host.call("launch_agent", {{"name", "a"}, {"command", "b"}});
    EXPECT_EQ(err_of(reply),
              invalid("args", "launch_agent", "command launch_agent missing required key args"));
}

}  // namespace
}  // namespace quorvik::test
