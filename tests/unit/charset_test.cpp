// Body decoding by charset label, byte-order mark and replacement of bad input.
#include "support/charset.hpp"

#include <gtest/gtest.h>

namespace quorvik {
namespace {

// The name matches in any case with spaces around =, quotes are stripped with a backslash escaping
// the next character, a charset inside another parameter's quoted value is skipped, and a bare
// name without = yields nullopt.
TEST(Charset, ParameterOfContentType) {
    struct Case {
        std::string content_type;
        std::optional<std::string> charset;
    };
    const Case cases[] = {
        {"text/html; charset=utf-8", "utf-8"},
        {"text/html;charset=\"Shift_JIS\"", "Shift_JIS"},
        {"text/html; CharSet = koi8-r ", "koi8-r"},
        {"text/plain; format=flowed; charset=latin1; x=y", "latin1"},
        {"text/plain; name=\"a;charset=b\"; charset=gbk", "gbk"},
        {"text/plain; charset=\"a\\\"b\"", "a\"b"},
        {"text/plain", std::nullopt},
        {"text/plain; charset", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(charset_param(c.content_type), c.charset) << c.content_type;
}

// Labels are trimmed and matched in any case under the WHATWG Encoding Standard: several Latin
// labels land on windows encodings, iso-2022-kr maps to replacement, and utf-32 or unknown labels
// give nullopt.
TEST(Charset, WhatwgLabels) {
    struct Case {
        std::string label;
        std::optional<std::string_view> encoding;
    };
    const Case cases[] = {
        {"utf-8", "UTF-8"},
        {" UTF8\t", "UTF-8"},
        {"ISO-8859-1", "windows-1252"},
        {"latin1", "windows-1252"},
        {"us-ascii", "windows-1252"},
        {"iso-8859-9", "windows-1254"},
        {"iso-8859-11", "windows-874"},
        {"ISO-8859-15", "ISO-8859-15"},
        {"gb2312", "GBK"},
        {"GB18030", "gb18030"},
        {"big5-hkscs", "Big5"},
        {"sjis", "Shift_JIS"},
        {"windows-31j", "Shift_JIS"},
        {"ks_c_5601-1987", "EUC-KR"},
        {"koi8-ru", "KOI8-U"},
        {"utf-16", "UTF-16LE"},
        {"iso-2022-kr", "replacement"},
        {"utf-32", std::nullopt},
        {"x-unknown", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(encoding_for_label(c.label), c.encoding) << c.label;
}

// Output is UTF-8; with no content type or an unknown label the bytes are read as UTF-8, and a
// byte-order mark overrides the declared charset and is dropped.
TEST(Charset, DecodesBodies) {
    struct Case {
        std::optional<std::string> content_type;
        std::string bytes;
        std::string text;
    };
    // Truncated or malformed sequences and an unpaired UTF-16 surrogate each become U+FFFD;
    // hz-gb-2312 turns all of abc into one U+FFFD but leaves empty input empty.
    const Case cases[] = {
        {std::nullopt, "h\xC3\xA9llo", "h\xC3\xA9llo"},
        {"text/plain; charset=utf-8", "h\xC3\xA9llo", "h\xC3\xA9llo"},
        // windows-1252 behind the Latin-1 label: 0x80 is the euro sign, 0x81 a C1 control.
        {"text/plain; charset=ISO-8859-1", "\xE9\x80\x81", "\xC3\xA9\xE2\x82\xAC\xC2\x81"},
        {"text/plain; charset=windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"text/plain; charset=\"KOI8-R\"", "\xF0\xD2\xC9\xD7\xC5\xD4",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"text/plain; charset=gbk", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"text/plain; charset=gbk", "\x80", "\xE2\x82\xAC"},
        {"text/plain; charset=shift_jis", "\x82\xB1\x82\xF1", "\xE3\x81\x93\xE3\x82\x93"},
        {"text/plain; charset=euc-kr", "\xC7\xD1", "\xED\x95\x9C"},
        {"text/plain; charset=iso-2022-jp", "\x1B$B$3$s\x1B(Ba",
         "\xE3\x81\x93\xE3\x82\x93"
         "a"},
        {"text/plain; charset=x-unknown", "h\xC3\xA9", "h\xC3\xA9"},
        // The mark decides over the header and is dropped.
        {"text/plain; charset=windows-1251", "\xEF\xBB\xBFh\xC3\xA9", "h\xC3\xA9"},
        {"text/plain; charset=iso-8859-1", std::string("\xFF\xFEh\0i\0", 6), "hi"},
        {std::nullopt, std::string("\xFE\xFF\0h\0i", 6), "hi"},
        {"text/plain; charset=utf-16le", std::string("h\0\x3D\xD8\0\xDE", 6), "h\xF0\x9F\x98\x80"},
        // Malformed input becomes U+FFFD instead of failing.
        {std::nullopt,
         "a\xFF"
         "b\xE2\x82",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"text/plain; charset=gbk", "a\xC4", "a\xEF\xBF\xBD"},
        {"text/plain; charset=shift_jis", "\x82 a", "\xEF\xBF\xBD a"},
        {"text/plain; charset=utf-16be", std::string("\xD8\x3D\0a\0", 5),
         "\xEF\xBF\xBD"
         "a\xEF\xBF\xBD"},
        {"text/plain; charset=iso-8859-3", "\xA5", "\xEF\xBF\xBD"},
        {"text/plain; charset=hz-gb-2312", "abc", "\xEF\xBF\xBD"},
        {"text/plain; charset=hz-gb-2312", "", ""},
    };
    for (const auto& c : cases) {
        // The view points into c, which outlives the call.
        std::optional<std::string_view> type;
        if (c.content_type) type = *c.content_type;
        EXPECT_EQ(decode_body_text(c.bytes, type), c.text) << c.content_type.value_or("(none)");
    }
}

// Each of the 100000 two-byte pairs must become three UTF-8 bytes, giving 300000, so a decoder
// that stopped after one buffer of input fails the size check.
TEST(Charset, LargeLegacyBodyDecodesWhole) {
    std::string bytes;
    for (int i = 0; i < 100000; ++i) bytes += "\xC4\xE3";
    std::string text = decode_body_text(bytes, "text/plain; charset=gb18030");
    EXPECT_EQ(text.size(), 300000u);
    EXPECT_EQ(text.substr(0, 3), "\xE4\xBD\xA0");
}

}  // namespace
}  // namespace quorvik
