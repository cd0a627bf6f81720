/*
 * Maps UTF-8 text to upper or lower case one code point at a time. ASCII letters are shifted by
 * arithmetic. A fixed table covers the Latin upper-case mappings that become several letters. The
 * C.UTF-8 locale's towupper_l and towlower_l handle everything else. Bytes that do not decode are
 * copied through unchanged.
 */
#include "platform/text_case.hpp"

#include "support/text.hpp"

#include <locale.h>
#include <wctype.h>

namespace quorvik {

namespace {

locale_t utf8_locale() {
    // Created once, on first use; when the locale cannot be made this stays null, and code points
    // above ASCII are then left as they are.
    static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return utf8;
}

// The unconditional upper-case mappings to more than one character among the
// Latin letters (the rest of the script's mappings are one to one).
std::string_view special_upper(char32_t cp) {
    switch (cp) {
        case 0x00DF:
            return "SS";
        case 0x0149:
            return "\u02BCN";
        case 0x01F0:
            return "J\u030C";
        case 0x1E96:
            return "H\u0331";
        case 0x1E97:
            return "T\u0308";
        case 0x1E98:
            return "W\u030A";
        case 0x1E99:
            return "Y\u030A";
        case 0x1E9A:
            return "A\u02BE";
        case 0xFB00:
            return "FF";
        case 0xFB01:
            return "FI";
        case 0xFB02:
            return "FL";
        case 0xFB03:
            return "FFI";
        case 0xFB04:
            return "FFL";
        case 0xFB05:
            return "ST";
        case 0xFB06:
            return "ST";
        default:
            return {};
    }
}

template <typename Map>
std::string map_case(std::string_view text, Map map) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t cp = 0;
        std::size_t length = 0;
        // When decoding fails, only the first byte is copied and decoding resumes at the next one,
        // so a single bad byte never swallows the valid characters after it.
        if (!decode_utf8_char(text, cp, length)) {
            out.push_back(text.front());
            text.remove_prefix(1);
            continue;
        }
        map(cp, out);
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace

std::string to_upper_unicode(std::string_view text) {
    return map_case(text, [](char32_t cp, std::string& out) {
        if (cp < 0x80) {
            if (cp >= 'a' && cp <= 'z') cp = cp - 'a' + 'A';
        } else if (auto special = special_upper(cp); !special.empty()) {
            out.append(special);
            return;
        } else if (locale_t utf8 = utf8_locale()) {
            cp = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), utf8));
        }
        append_utf8(out, cp);
    });
}

std::string to_lower_unicode(std::string_view text) {
    return map_case(text, [](char32_t cp, std::string& out) {
        if (cp < 0x80) {
            if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
        } else if (locale_t utf8 = utf8_locale()) {
            cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
        }
        append_utf8(out, cp);
    });
}

}  // namespace quorvik
