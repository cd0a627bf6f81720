#include "support/json.hpp"
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quorvik {
namespace {

TEST(Json, ObjectsComeOutInByteOrderAtEveryDepth) {
    json v = json::parse(
        R"({"type":"x","payload":{"skillName":"a","enabled":true,"Z":1,"é":2},"id":"1"})");
    EXPECT_EQ(dump_json(v),
              R"({"id":"1","payload":{"Z":1,"enabled":true,"skillName":"a","é":2},"type":"x"})");
}

TEST(Json, NonAsciiIsUtf8AndControlsAreEscaped) {
    json v = {{"t", "你好 \"q\"\n\\"}};
    EXPECT_EQ(dump_json(v), "{\"t\":\"你好 \\\"q\\\"\\n\\\\\"}");
}

TEST(Json, InvalidUtf8NeverThrowsOnDump) {
    json v = std::string("ok\xff\xfe");
    EXPECT_NO_THROW({ EXPECT_EQ(dump_json(v), "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\""); });
}

TEST(Json, DepthLimit) {
    std::string at_limit = std::string(128, '[') + std::string(128, ']');
    std::string too_deep = std::string(129, '[') + std::string(129, ']');
    EXPECT_TRUE(parse_json(at_limit));
    EXPECT_FALSE(parse_json(too_deep));
    // Brackets inside strings do not count.
    std::string quoted = "[\"" + std::string(500, '[') + "\"]";
    EXPECT_TRUE(parse_json(quoted));
    EXPECT_FALSE(parse_json("{\"a\":1"));
    EXPECT_FALSE(parse_json("\"\xff\""));
    EXPECT_FALSE(parse_json(""));
}

// Long strings are read outside nlohmann's lexer (which holds each token
// twice while it reads it); what is accepted, and the value, must be the same.
TEST(Json, LongStringsParseAsTheLexerWouldHaveThem) {
    const std::string pad(1 << 20, 'p');
    const char* contents[] = {
        "plain",
        "\\\"\\/\\b\\f\\n\\r\\t\\\\",  // every escape
        "\\u00e9\\u4f60\\uD83D\\uDE00\\u0000",
        "\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80\x7F",  // UTF-8 as it is
        // Refused by the lexer, so refused here too:
        "\\ud83d",         // a lone high half
        "\\ude00x",        // a lone low half
        "\\ud83d\\u0041",  // a high half before no low half
        "\\u12g4",         // no hex
        "\\x41",           // no such escape
        "\\u12",           // cut short
        "a\tb",            // a raw control character
        "\x01",
        "\xC3",              // cut UTF-8
        "\xC0\xAF",          // overlong
        "\xED\xA0\xBD",      // an encoded surrogate
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xFF",
    };
    for (const char* content : contents) {
        for (const std::string& text :
             {"{\"k\":\"" + pad + content + "\",\"n\":[1,2.5]}", "{\"" + pad + content + "\":true}",
              "[\"" + std::string(content) + pad + "\",\"" + pad + "\"]"}) {
            std::optional<json> expected;
            try {
                expected = json::parse(text);
            } catch (const json::parse_error&) {
            }
            auto parsed = parse_json(text);
            ASSERT_EQ(parsed.has_value(), expected.has_value()) << content;
            if (expected) {
                EXPECT_TRUE(*parsed == *expected) << content;
            }
        }
    }
    // A long string is never the end of the checks around it.
    EXPECT_FALSE(parse_json("{\"k\":\"" + pad + "\"} x"));
    EXPECT_FALSE(parse_json("{\"k\" \"" + pad + "\"}"));
    EXPECT_FALSE(
        parse_json("[\"" + pad + "\"" + std::string(200, '[') + std::string(200, ']') + "]"));
}

TEST(Json, UuidAndClock) {
    static const std::regex v4(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, v4)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_GT(now_millis(), 1700000000000ull);
}

TEST(Json, DebugString) {
    EXPECT_EQ(debug_string("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
    EXPECT_EQ(debug_string("é"), "\"é\"");
}

TEST(Text, LossyDecodingTable) {
    struct Case {
        std::string in, out;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xE4\xBD", R},  // truncated 3-byte sequence: one replacement
        {"\xE4\xBD"
         "a",
         R + "a"},
        {"\xED\xA0\x80", R + R + R},  // surrogate: each byte
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", R + R},  // overlong
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8("héllo"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
}

TEST(Text, PrefixCutsOnCharacterBoundary) {
    std::string s = std::string(7999, 'a') + "é";  // é spans bytes 8000-8001
    EXPECT_EQ(utf8_prefix(s, 8000).size(), 7999u);
    EXPECT_EQ(utf8_prefix(s, 8001).size(), 8001u);
    EXPECT_EQ(utf8_prefix("abc", 8000), "abc");
}

TEST(Text, TrimUnicode) {
    EXPECT_EQ(trim_unicode(" \t\n echo hi \u3000\r\n"), "echo hi");
    EXPECT_EQ(trim_unicode("   "), "");
    EXPECT_EQ(trim_unicode("\u00a0x\u2003"), "x");
}

}  // namespace
}  // namespace quorvik
