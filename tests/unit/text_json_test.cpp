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

// A value that cannot be held as it is (nested past the limit, a number
// beyond a double's range) reads as null where it stands when asked, and the
// rest of the text is kept; unasked, such a value still refuses the text.
TEST(Json, ExcessValuesReadAsNullInPlace) {
    const auto nested = [](int depth, const std::string& inner) {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    const std::string zeros(400, '0');
    struct Case {
        std::string text;
        std::string read;  // with JsonExcess::Null, as compact JSON; "" when refused
        bool as_plain;     // plain parse_json reads it the same
    };
    const Case cases[] = {
        {R"({"type":"chat.done","payload":{"fullContent":"hi","usage":{"tokens":1e999}}})",
         R"({"payload":{"fullContent":"hi","usage":{"tokens":null}},"type":"chat.done"})", false},
        {R"({"a":-1e999,"b":1})", R"({"a":null,"b":1})", false},
        {R"({"a":1E+400,"b":-0.5e309,"c":2.5})", R"({"a":null,"b":null,"c":2.5})", false},
        {R"({"a":1.8e308})", R"({"a":null})", false},
        {R"({"a":0.0001e313,"b":100000e304})", R"({"a":null,"b":null})", false},
        {"[1" + zeros + ",\"x\"]", R"([null,"x"])", false},  // a huge integer
        {"[-1" + zeros + ".5]", "[null]", false},
        {"{\"deep\":" + nested(200, "1") + ",\"fullContent\":\"hi\"}",
         "{\"deep\":" + nested(127, "null") + ",\"fullContent\":\"hi\"}", false},
        {nested(129, "1"), nested(128, "null"), false},
        {nested(130, R"([{"k":[1e999]}],2)"), nested(128, "null"), false},
        // The limit itself, brackets and numbers inside strings, numbers in
        // range or only too close to 0 (read as 0): as they always were.
        {nested(128, "1"), nested(128, "1"), true},
        {"{\"s\":\"" + std::string(300, '[') + "1e999\"}",
         "{\"s\":\"" + std::string(300, '[') + "1e999\"}", true},
        {"[1.7976931348623157e308,1e-999,0e999,0.000e999999,-0.0001e-400,1" +
             std::string(300, '0') + "]",
         "[1.7976931348623157e+308,0.0,0.0,0.0,-0.0,1e+300]", true},
        // Not JSON, out of range or not: nothing turns into a null.
        {"{\"o\":" + std::string(200, '{') + "}", "", false},
        {R"({"a":01e999})", "", false},
        {R"({"a":1e999x})", "", false},
        {R"({"a":1.e999})", "", false},
        {R"({"a":1e})", "", false},
        {R"({1e999:1})", "", false},
        {"[" + nested(200, "1,") + "]", "", false},
        {"[" + nested(200, R"("\x")") + "]", "", false},
        {"[" + nested(200, "\"a\xff\"") + "]", "", false},
        {"[" + nested(200, "1") + "] x", "", false},
    };
    for (const auto& c : cases) {
        const auto label = c.text.substr(0, 120);
        auto read = parse_json(c.text, JsonExcess::Null);
        ASSERT_EQ(read.has_value(), !c.read.empty()) << label;
        if (read) {
            EXPECT_EQ(dump_json(*read), c.read) << label;
        }
        auto plain = parse_json(c.text);
        ASSERT_EQ(plain.has_value(), c.as_plain) << label;
        if (plain) {
            EXPECT_EQ(dump_json(*plain), c.read) << label;
        }
    }
    // Long strings among them are still read outside the lexer, and whole.
    const std::string pad(1 << 20, 'p');
    auto read = parse_json(R"({"a":1e999,"s":")" + pad + R"(\u00e9","d":)" +
                               nested(200, "\"" + pad + "\"") + R"(,"b":-1e999})",
                           JsonExcess::Null);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->at("a").is_null());
    EXPECT_TRUE(read->at("b").is_null());
    EXPECT_EQ(read->at("s"), pad + "\xC3\xA9");
    EXPECT_EQ(json_nesting_depth(dump_json(read->at("d"))), kMaxJsonDepth - 1);
    EXPECT_FALSE(parse_json("[" + nested(200, "\"" + pad + "\\x\"") + "]", JsonExcess::Null));
}

// Python's json module writes a number it cannot write in JSON as a bare NaN,
// Infinity or -Infinity. When asked, each reads as null where it stands; any
// other spelling, and these words in strings or as keys, are as they were.
TEST(Json, NonFiniteWordsReadAsNullInPlace) {
    struct Case {
        std::string text;
        std::string read;  // with JsonExcess::Null, as compact JSON; "" when refused
    };
    const Case cases[] = {
        {R"({"type":"chat.done","payload":{"fullContent":"hi","usage":{"cost":NaN}}})",
         R"({"payload":{"fullContent":"hi","usage":{"cost":null}},"type":"chat.done"})"},
        {R"({"a":Infinity,"b":-Infinity,"c":NaN,"d":1})", R"({"a":null,"b":null,"c":null,"d":1})"},
        {"[ NaN ,\n-Infinity\t,Infinity]", "[null,null,null]"},
        {"NaN", "null"},
        {"-Infinity", "null"},
        {R"([1e999,NaN,[[-Infinity]]])", "[null,null,[[null]]]"},
        {R"({"NaN":NaN,"s":"NaN Infinity -Infinity"})",
         R"({"NaN":null,"s":"NaN Infinity -Infinity"})"},
        // Not what such an encoder writes: refused as before.
        {R"({"a":nan})", ""},
        {R"({"a":NAN})", ""},
        {R"({"a":infinity})", ""},
        {R"({"a":NaNx})", ""},
        {R"({"a":NaN1})", ""},
        {R"({"a":1NaN})", ""},
        {R"({"a":Infinityy})", ""},
        {R"({"a":Infinit})", ""},
        {R"({"a":+Infinity})", ""},
        {R"({"a":-NaN})", ""},
        {R"({"a":--Infinity})", ""},
        {R"({"a":- Infinity})", ""},
        {R"({"a":Infinity-Infinity})", ""},
        {R"({"a":"x"NaN})", ""},
        {"[NaN NaN]", ""},
        {"{NaN:1}", ""},
        {"{Infinity:1}", ""},
        {"NaN,", ""},
    };
    for (const auto& c : cases) {
        auto read = parse_json(c.text, JsonExcess::Null);
        ASSERT_EQ(read.has_value(), !c.read.empty()) << c.text;
        if (read) {
            EXPECT_EQ(dump_json(*read), c.read) << c.text;
        }
        EXPECT_FALSE(parse_json(c.text)) << c.text;
    }
    // Words in strings stay words, however the strings are read.
    const std::string pad(1 << 20, 'p');
    auto read = parse_json(R"({"s":")" + pad + R"(NaN","n":NaN,"i":-Infinity,"t":"Infinity"})",
                           JsonExcess::Null);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->at("s"), pad + "NaN");
    EXPECT_TRUE(read->at("n").is_null());
    EXPECT_TRUE(read->at("i").is_null());
    EXPECT_EQ(read->at("t"), "Infinity");
}

// However deep the text, the value built stays within the limit and nothing
// recurses per level; the inside of the value read as null is still checked.
TEST(Json, ExcessDepthCostsNoRecursion) {
    const std::size_t depth = 1 << 20;
    std::string text =
        R"({"type":"chat.done","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    auto read = parse_json(text, JsonExcess::Null);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->at("type"), "chat.done");
    EXPECT_EQ(json_nesting_depth(dump_json(*read)), kMaxJsonDepth);
    text.insert(text.size() - 1 - depth, "{");
    EXPECT_FALSE(parse_json(text, JsonExcess::Null));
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
