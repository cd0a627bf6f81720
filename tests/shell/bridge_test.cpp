// The bridge's parts that need no display: the isolated-world script (run in
// JavaScriptCore against a stand-in window), message parsing, the ordered
// reply queue, navigation rules and dialog filter globs.

#include "shell/bridge.hpp"

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace quorvik::shell {
namespace {

// --- the isolated-world script ---

class BridgeScript : public ::testing::Test {
  protected:
    void SetUp() override {
        context = jsc_context_new();
        // Just what the script touches: a window with addEventListener and the handler.
        eval(R"JS(
            var posted = [];
            var listeners = [];
            var window = {
              addEventListener(type, fn) { if (type === "message") listeners.push(fn); },
              webkit: { messageHandlers: { quorvik: { postMessage(m) { posted.push(m); } } } },
            };
            var other = {};
        )JS");
        eval(bridge_script());
    }
    void TearDown() override { g_object_unref(context); }

    std::string eval(const std::string& code) {
        JSCValue* v = jsc_context_evaluate(context, code.c_str(), static_cast<gssize>(code.size()));
        JSCException* e = jsc_context_get_exception(context);
        EXPECT_EQ(e, nullptr) << (e ? jsc_exception_get_message(e) : "");
        gchar* s = jsc_value_to_string(v);
        std::string out = s ? s : "";
        g_free(s);
        g_object_unref(v);
        return out;
    }

    // Dispatches one message event to the script; returns what it forwarded.
    std::string deliver(const std::string& event) {
        return eval("posted = []; listeners.forEach((l) => l(" + event + ")); posted.join('|')");
    }

    JSCContext* context = nullptr;
};

TEST_F(BridgeScript, ForwardsOnlyTheTopWindowsOwnInvokes) {
    EXPECT_EQ(eval("listeners.length"), "1");
    const std::string data =
        R"({__quorvik: "invoke", id: 3, cmd: "frontend_log", args: {msg: "hi"}, bytes: false})";
    EXPECT_EQ(deliver("{source: window, origin: 'quorvik://localhost', data: " + data + "}"),
              R"({"id":3,"cmd":"frontend_log","args":{"msg":"hi"},"bytes":false})");

    struct Case {
        const char* what;
        std::string event;
    };
    const Case dropped[] = {
        {"another frame's window",
         "{source: other, origin: 'quorvik://localhost', data: " + data + "}"},
        {"no source", "{source: null, origin: 'quorvik://localhost', data: " + data + "}"},
        {"another origin", "{source: window, origin: 'https://example.com', data: " + data + "}"},
        {"an opaque origin", "{source: window, origin: 'null', data: " + data + "}"},
        {"a look-alike origin",
         "{source: window, origin: 'quorvik://localhost.example', data: " + data + "}"},
        {"no marker",
         R"({source: window, origin: 'quorvik://localhost', data: {id: 1, cmd: "x"}})"},
        {"another marker",
         R"({source: window, origin: 'quorvik://localhost', data: {__quorvik: "reply", id: 1}})"},
        {"no data", "{source: window, origin: 'quorvik://localhost', data: null}"},
        {"text data",
         R"({source: window, origin: 'quorvik://localhost', data: '{"__quorvik":"invoke"}'})"},
    };
    for (const auto& c : dropped) EXPECT_EQ(deliver(c.event), "") << c.what;
}

TEST_F(BridgeScript, SendsOnlyTheFourFields) {
    EXPECT_EQ(deliver(R"({source: window, origin: 'quorvik://localhost',
                          data: {__quorvik: "invoke", id: 1, cmd: "c", extra: 5}})"),
              R"({"id":1,"cmd":"c"})");
}

// A page's string cut inside an emoji holds a lone half of a surrogate pair:
// the engine's JSON.stringify writes it as its escape, and the native side
// reads that as U+FFFD.
TEST_F(BridgeScript, ALoneSurrogateCrossesAsTheReplacementCharacter) {
    std::string posted = deliver(R"({source: window, origin: 'quorvik://localhost',
        data: {__quorvik: "invoke", id: 9, cmd: "frontend_log", args: {msg: "cut \uD83D"}}})");
    EXPECT_EQ(posted, R"({"id":9,"cmd":"frontend_log","args":{"msg":"cut \ud83d"}})");
    auto call = parse_bridge_message(posted);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, "9");
    EXPECT_EQ(call->args["msg"], "cut \xEF\xBF\xBD");
}

// --- the platform address handed to the page ---

TEST_F(BridgeScript, HandsThePagePlatformAddressReadOnly) {
    const std::string tricky = "ws://h/ws?a=\"b\"\\c\n\u2028</script>";
    eval(platform_url_script(tricky));
    EXPECT_EQ(eval("window.__QUORVIK_PLATFORM_URL__"), tricky);
    // Page scripts can neither replace nor remove it.
    eval("try { window.__QUORVIK_PLATFORM_URL__ = 'ws://evil/ws'; } catch (e) {}");
    eval("try { delete window.__QUORVIK_PLATFORM_URL__; } catch (e) {}");
    EXPECT_EQ(eval("window.__QUORVIK_PLATFORM_URL__"), tricky);
}

// --- parsing what the script sends ---

TEST(BridgeMessage, Parses) {
    auto call = parse_bridge_message(R"({"id":7,"cmd":"list_agents","args":{"a":1},"bytes":true})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, "7");
    EXPECT_EQ(call->command, "list_agents");
    EXPECT_EQ(call->args, json({{"a", 1}}));
    EXPECT_TRUE(call->bytes);

    // A bytes payload comes with args null; absent args read as an empty object.
    for (const char* text :
         {R"({"id":1,"cmd":"x","args":null,"bytes":true})", R"({"id":1,"cmd":"x"})"}) {
        auto c = parse_bridge_message(text);
        ASSERT_TRUE(c) << text;
        EXPECT_EQ(c->args, json::object()) << text;
    }
    EXPECT_FALSE(parse_bridge_message(R"({"id":1,"cmd":"x"})")->bytes);
    EXPECT_EQ(parse_bridge_message(R"({"id":2.5,"cmd":"x"})")->id, "2.5");
}

// Nothing can answer a message without a number id.
TEST(BridgeMessage, RejectsWhatHasNoNumberId) {
    for (const char* text : {
             "",
             "not json",
             "[]",
             R"([{"id":1,"cmd":"x"}])",
             "7",
             R"("text")",
             R"({"cmd":"x"})",
             R"({"id":"1","cmd":"x"})",
             R"({"id":null,"cmd":"x"})",
             R"({"id":[1],"cmd":"x"})",
             R"({"cmd":"x","bytes":"yes"})",
             // The text stops being JSON before the id.
             R"({"args":{"a":"\x"},"id":4,"cmd":"x"})",
             R"({"note":"\udc00\x","id":4,"cmd":"x"})",
         })
        EXPECT_FALSE(parse_bridge_message(text)) << text;
}

// A message whose number id could be read is answered under it, also when it
// is no call: the page's call must not wait for good. The window dropped
// these, and a call whose text broke after a lone surrogate's escape too.
TEST(BridgeMessage, AMessageWithANumberIdIsAnsweredUnderIt) {
    struct Case {
        std::string text;
        std::string id;
        std::string command;  // "" for one that is no call: answered kBadRequest
    };
    const Case cases[] = {
        {R"({"id":24,"cmd":"get_connection_status","bytes":"yes"})", "24", ""},
        {R"({"id":1,"cmd":"x","bytes":1})", "1", ""},
        {R"({"id":1,"cmd":"x","bytes":{}})", "1", ""},
        {R"({"id":1})", "1", ""},
        {R"({"id":1,"cmd":5})", "1", ""},
        {R"({"id":1,"cmd":null,"args":{}})", "1", ""},
        {R"({"id":2.5,"cmd":["x"]})", "2.5", ""},
        // A name that is not UTF-8.
        {std::string(R"({"id":25,"cmd":")") + "\xff\xfe" + R"(","args":{}})", "25", ""},
        {std::string(R"({"id":26,"cmd":"get_connection_status)") + "\xc3" + R"("})", "26", ""},
        // The text stops being JSON after the id, before the name.
        {R"({"id":4,"args":{"a":"\x"},"cmd":"x"})", "4", ""},
        // ... after a lone surrogate's escape, which is read past as U+FFFD.
        {std::string(R"({"note":"\udc00","id":8,"cmd":")") + "\xff" + R"("})", "8", ""},
        {R"({"note":"\ud800","id":7,"cmd":"x","bytes":"yes"})", "7", ""},
        // Calls whose text breaks after their name, past a lone surrogate.
        {R"({"id":3,"note":"\udc00","cmd":"get_connection_status","args":{}} trailing)", "3",
         "get_connection_status"},
        {R"({"note":"\ud800","id":9,"cmd":"frontend_log","args":{"msg":1e999}})", "9",
         "frontend_log"},
        {R"({"id":10,"cmd":"x\udc00","args":{"a":"\x"}})", "10", "x\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto call = parse_bridge_message(c.text);
        if (!call) {
            ADD_FAILURE() << "not answered: " << c.text;
            continue;
        }
        EXPECT_EQ(call->id, c.id) << c.text;
        EXPECT_EQ(call->bad, c.command.empty()) << c.text;
        EXPECT_EQ(call->command, c.command) << c.text;
        EXPECT_EQ(call->args, json::object()) << c.text;
        if (!c.command.empty()) {
            ASSERT_TRUE(call->unreadable) << c.text;
            EXPECT_FALSE(call->unreadable->empty()) << c.text;
        }
    }
    // A call is never bad.
    EXPECT_FALSE(parse_bridge_message(R"({"id":1,"cmd":"x","bytes":null})")->bad);
}

// A call whose arguments nest deeper than the JSON limit is still a call: it
// keeps its id and name, so that the router can answer it.
TEST(BridgeMessage, ACallTooDeepToReadKeepsItsIdAndName) {
    std::string deep = R"({"id":1,"cmd":"x","args":{"a":)" + std::string(200, '[') +
                       std::string(200, ']') + R"(},"bytes":true})";
    auto call = parse_bridge_message(deep);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, "1");
    EXPECT_EQ(call->command, "x");
    EXPECT_TRUE(call->bytes);
    EXPECT_EQ(call->unreadable, "recursion limit exceeded");
    EXPECT_EQ(call->args, json::object());
    // Not a call however deep: no id to answer.
    EXPECT_FALSE(parse_bridge_message(R"({"cmd":"x","args":)" + std::string(200, '[') +
                                      std::string(200, ']') + "}"));
    EXPECT_FALSE(parse_bridge_message(std::string(200, '[') + std::string(200, ']')));
    // Within the limit nothing is lost.
    EXPECT_FALSE(parse_bridge_message(R"({"id":1,"cmd":"x","args":{"a":[[1]]}})")->unreadable);
}

// JSON.stringify writes a lone half of a surrogate pair (a string cut inside
// an emoji) as its escape, which strict JSON refuses: the window dropped such
// a call, and the page's promise never settled.
TEST(BridgeMessage, ALoneSurrogateReadsAsTheReplacementCharacter) {
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        const char* escaped;
        std::string read;
    };
    const Case cases[] = {
        {R"(a\ud800b)", "a" + R + "b"},
        {R"(\udc00)", R},
        {R"(\ud83d\u0041)", R + "A"},
        {R"(\ud83d\ud83d\ude00)", R + "\xF0\x9F\x98\x80"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(\\ud800)", "\\ud800"},  // an escaped backslash, then text
    };
    for (const auto& c : cases) {
        auto call = parse_bridge_message(
            std::string(R"({"id":3,"cmd":"frontend_log","args":{"msg":")") + c.escaped + R"("}})");
        ASSERT_TRUE(call) << c.escaped;
        EXPECT_EQ(call->id, "3");
        EXPECT_FALSE(call->unreadable) << *call->unreadable;
        EXPECT_EQ(call->args["msg"], c.read) << c.escaped;
    }
    // In a key too.
    EXPECT_EQ(parse_bridge_message(R"({"id":3,"cmd":"x","args":{"\udc00":1}})")->args,
              json({{R, 1}}));
}

// A call whose text stops being JSON after its id and name keeps them, with
// the reader's words, so that the page's call gets its answer; before them
// there is no call.
TEST(BridgeMessage, ACallThatStopsBeingJsonKeepsItsIdAndName) {
    for (const std::string& text : std::vector<std::string>{
             R"({"id":4,"cmd":"x","args":{"a":"\x"}})",
             R"({"id":4,"cmd":"x","args":{"a":1e999}})",
             R"({"id":4,"cmd":"x","args":{"a":"\ud800)",
             R"({"id":4,"cmd":"x","args":{}} more)",
             std::string(R"({"id":4,"cmd":"x","args":{"a":")") + "\xff" + R"("}})",
         }) {
        auto call = parse_bridge_message(text);
        ASSERT_TRUE(call) << text;
        EXPECT_EQ(call->id, "4");
        EXPECT_EQ(call->command, "x");
        EXPECT_EQ(call->args, json::object());
        ASSERT_TRUE(call->unreadable) << text;
        EXPECT_FALSE(call->unreadable->empty());
    }
    for (const char* text : {
             R"({"args":{"a":"\x"},"id":4,"cmd":"x"})",
             R"({"cmd":"x","args":{"a":"\x"},"id":4})",
         })
        EXPECT_FALSE(parse_bridge_message(text)) << text;
    EXPECT_TRUE(parse_bridge_message(R"({"id":4,"args":{"a":"\x"},"cmd":"x"})")->bad);
}

// --- the queue towards the page ---

TEST(PageQueue, BatchesEverythingIntoOneCallInOrder) {
    int scheduled = 0;
    PageQueue q([&] { ++scheduled; });
    auto gen = q.generation();
    q.push_reply(gen, "1", CommandOutcome::value(json({{"b", 1}, {"a", 2}})));
    EXPECT_TRUE(q.push_channel(gen, 4, R"({"type":"chat.chunk"})"));
    q.push_reply(gen, "2", CommandOutcome::error("Not \"connected\"\n"));
    q.push_reply(gen, "3", CommandOutcome::null());
    EXPECT_EQ(scheduled, 1) << "one drain per batch";
    EXPECT_EQ(q.drain(),
              "window.__QUORVIK_IPC__ && window.__QUORVIK_IPC__.receive(["
              R"({"kind":"reply","id":1,"ok":true,"value":{"a":2,"b":1}},)"
              R"({"kind":"channel","channel":4,"message":{"type":"chat.chunk"}},)"
              R"({"kind":"reply","id":2,"ok":false,"error":"Not \"connected\"\n"},)"
              R"({"kind":"reply","id":3,"ok":true,"value":null}]);)");
    EXPECT_EQ(q.drain(), "");
    q.push_reply(gen, "4", CommandOutcome::null());
    EXPECT_EQ(scheduled, 2) << "the next push after a drain schedules again";
}

TEST(PageQueue, DropsWhatWasMeantForAnEarlierPage) {
    int scheduled = 0;
    PageQueue q([&] { ++scheduled; });
    auto old_page = q.generation();
    q.push_reply(old_page, "1", CommandOutcome::null());
    q.next_generation();  // reload
    EXPECT_EQ(q.drain(), "");
    EXPECT_FALSE(q.push_channel(old_page, 1, "1")) << "a channel of the old page is closed";
    q.push_reply(old_page, "2", CommandOutcome::null());
    EXPECT_EQ(q.drain(), "");
    EXPECT_TRUE(q.push_channel(q.generation(), 1, "2"));
    EXPECT_NE(q.drain(), "");
}

TEST(PageQueue, ManyThreadsKeepTheirOwnOrderAndLoseNothing) {
    std::atomic<int> scheduled{0};
    PageQueue q([&] { ++scheduled; });
    auto gen = q.generation();
    constexpr int kThreads = 4, kEach = 25000;
    std::vector<std::thread> threads;
    std::atomic<bool> done{false};
    std::string all;
    std::thread drainer([&] {
        while (!done) all += q.drain();
        all += q.drain();
    });
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                q.push_channel(gen, static_cast<std::uint32_t>(t), std::to_string(i));
        });
    for (auto& t : threads) t.join();
    done = true;
    drainer.join();

    int last[kThreads] = {-1, -1, -1, -1};
    int count = 0;
    const std::string tag = R"({"kind":"channel","channel":)";
    for (auto pos = all.find(tag); pos != std::string::npos; pos = all.find(tag, pos + 1)) {
        int channel = all[pos + tag.size()] - '0';
        auto m = all.find(R"("message":)", pos) + 10;
        int value = static_cast<int>(std::strtol(all.c_str() + m, nullptr, 10));
        EXPECT_EQ(value, last[channel] + 1);
        last[channel] = value;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kEach);
    EXPECT_LE(scheduled.load(), count);
}

// What is queued counts against the page's backlog until the page has run the
// script that carries it; a reload voids the old page's share.
TEST(PageQueue, TheBacklogLastsUntilThePageHasRunTheScript) {
    PageQueue q([] {});
    auto gen = q.generation();
    const std::string event(1000, 'x');
    EXPECT_TRUE(q.push_channel(gen, 1, '"' + event + '"'));
    EXPECT_TRUE(q.push_channel(gen, 1, '"' + event + '"'));
    std::size_t queued = q.flow().outstanding();
    EXPECT_GT(queued, 2 * event.size());
    auto batch = q.take();
    EXPECT_EQ(q.flow().outstanding(), queued) << "sent, not yet run";
    q.delivered(batch);
    EXPECT_EQ(q.flow().outstanding(), 0u);

    EXPECT_TRUE(q.push_channel(gen, 1, '"' + event + '"'));
    auto old_batch = q.take();
    q.next_generation();  // reload while the script was on its way
    EXPECT_EQ(q.flow().outstanding(), 0u);
    EXPECT_TRUE(q.push_channel(q.generation(), 1, "1"));
    std::size_t fresh = q.flow().outstanding();
    q.delivered(old_batch);  // the old page's script does not count for the new one
    EXPECT_EQ(q.flow().outstanding(), fresh);
    EXPECT_EQ(q.drain().empty(), false);
    EXPECT_EQ(q.flow().outstanding(), 0u);
}

// --- navigation ---

TEST(Navigation, KeepsThePageOnItsOrigin) {
    using V = NavigationVerdict;
    struct Case {
        const char* url;
        bool from_link;
        V verdict;
    };
    const Case cases[] = {
        {"quorvik://localhost/index.html", false, V::Allow},
        {"quorvik://localhost/", false, V::Allow},
        {"quorvik://localhost", false, V::Allow},
        {"quorvik://localhost/index.html#chat", true, V::Allow},
        {"about:blank", false, V::Allow},
        {"about:srcdoc", false, V::Allow},
        {"blob:quorvik://localhost/5f0c", false, V::Allow},
        {"quorvik://localhost.evil/index.html", true, V::Refuse},
        {"quorvik://other/index.html", true, V::Refuse},
        {"quorvik://localhost:8080/", false, V::Refuse},
        {"blob:https://example.com/5f0c", true, V::Refuse},
        {"https://example.com/", false, V::Refuse},
        {"https://example.com/", true, V::OpenExternally},
        {"http://example.com/a?b", true, V::OpenExternally},
        {"https:///nohost", true, V::Refuse},
        {"data:text/html,hi", true, V::Refuse},
        {"file:///etc/passwd", true, V::Refuse},
        {"javascript:alert(1)", true, V::Refuse},
        {"mailto:someone@example.com", true, V::OpenExternally},
        {"tel:0123456", true, V::OpenExternally},
        {"mailto:someone@example.com", false, V::Refuse},
        {"tel:0123456", false, V::Refuse},
        {"tel:+123", true, V::Refuse},  // the opener's rule: a word character first
        {"mailto:", true, V::Refuse},
        {"sms:0123456", true, V::Refuse},
        {"about:config", false, V::Refuse},
    };
    for (const auto& c : cases) EXPECT_EQ(judge_navigation(c.url, c.from_link), c.verdict) << c.url;
}

TEST(Navigation, FramesLoadOnlyThePlatformAndTheTradingAnalysis) {
    using V = NavigationVerdict;
    const auto origins = frame_origins(std::nullopt);
    EXPECT_EQ(origins, (std::vector<std::string>{"https://platform.zalto.chat",
                                                 "https://trade.zalto.chat"}));
    struct Case {
        const char* url;
        bool from_link;
        V verdict;
    };
    const Case cases[] = {
        {"https://platform.zalto.chat/cs", false, V::Allow},
        {"https://PLATFORM.zalto.chat:443/cs", false, V::Allow},
        {"https://trade.zalto.chat/?embedded=true&wsUrl=wss%3A%2F%2Fx", false, V::Allow},
        // Another scheme, port or host is another origin.
        {"http://platform.zalto.chat/cs", false, V::Refuse},
        {"https://platform.zalto.chat:8443/cs", false, V::Refuse},
        {"https://platform.zalto.chat.evil.example/cs", false, V::Refuse},
        {"https://evil.example/?https://platform.zalto.chat", false, V::Refuse},
        {"https://platform.zalto.chat@evil.example/cs", false, V::Refuse},
        {"https://evil.example\\@platform.zalto.chat/", false, V::Refuse},
        {"https://example.com/", false, V::Refuse},
        // A followed link still goes to the browser, whatever its origin.
        {"https://platform.zalto.chat/cs", true, V::OpenExternally},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge_navigation(c.url, c.from_link, origins), c.verdict) << c.url;
}

TEST(Navigation, AGivenPlatformAddressMovesThePlatformsFrames) {
    struct Case {
        std::optional<std::string> platform_url;
        const char* origin;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:3100/ws", "http://127.0.0.1:3100"},
        {"wss://Self.Hosted.example/ws", "https://self.hosted.example"},
        {"wss://self.hosted.example:443/base/ws", "https://self.hosted.example"},
        // Nothing usable: the platform's own stays.
        {"http://127.0.0.1:3100/ws", "https://platform.zalto.chat"},
        {"ws://", "https://platform.zalto.chat"},
        {"ws://user@evil.example/ws", "https://platform.zalto.chat"},
    };
    for (const auto& c : cases) {
        auto origins = frame_origins(c.platform_url);
        ASSERT_EQ(origins.size(), 2u);
        EXPECT_EQ(origins[0], c.origin) << *c.platform_url;
        EXPECT_EQ(origins[1], "https://trade.zalto.chat");
    }
}

TEST(Navigation, TheWindowKeepsItsTopDocument) {
    EXPECT_TRUE(keeps_top_document("quorvik://localhost/index.html"));
    EXPECT_FALSE(keeps_top_document("https://platform.zalto.chat/cs"));
    EXPECT_FALSE(keeps_top_document("https://trade.zalto.chat/"));
    EXPECT_FALSE(keeps_top_document("quorvik://localhost.evil/"));
}

// --- dialog filters ---

TEST(FilterGlob, MatchesTheExtensionInAnyCase) {
    EXPECT_EQ(case_insensitive_glob("jpg"), "*.[jJ][pP][gG]");
    EXPECT_EQ(case_insensitive_glob("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
    EXPECT_EQ(case_insensitive_glob("mp4"), "*.[mM][pP]4");
    struct Case {
        const char* ext;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"jpg", "photo.jpg", true},   {"jpg", "photo.JPG", true},   {"jpg", "photo.Jpg", true},
        {"jpg", "photo.jpeg", false}, {"jpg", "photojpg", false},   {"JPG", "photo.jpg", true},
        {"a*", "x.a*", true},         {"a*", "x.abc", false},       {"[x]", "f.[x]", true},
        {"[x]", "f.x", false},        {"tar.gz", "a.TAR.GZ", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fnmatch(case_insensitive_glob(c.ext).c_str(), c.name, 0) == 0, c.match)
            << c.ext << " " << c.name;
}

}  // namespace
}  // namespace quorvik::shell
