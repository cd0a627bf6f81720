/*
 * UTF-8 and text helpers built on one decoder, decode_one, which checks a single sequence against
 * the well-formed byte ranges and reports the length of the ill-formed part. Validation, lossy
 * repair, single-character decoding and Unicode trimming all step through text with it. The
 * remaining helpers check path names, escape text for logs, cut prefixes and encode base64.
 */
#include "support/text.hpp"

#include <cstdint>
#include <cstdio>

namespace quorvik {

namespace {

// Length of the valid sequence starting at s[i], or 0 when ill-formed; `bad`
// receives how many bytes form the maximal ill-formed subpart.
std::size_t decode_one(std::string_view s, std::size_t i, std::size_t& bad,
                       char32_t* cp = nullptr) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // bad starts at 1, so an invalid lead byte or a wrong first continuation byte yields a
    // one-byte ill-formed part.
    bad = 1;
    if (c < 0x80) {
        if (cp) *cp = c;
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t v;
    // 0xC0 and 0xC1 are left out because they could only encode ASCII in overlong form; 0xF5 and
    // above and stray continuation bytes fall through to return 0.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        v = c & 0x0F;
        // Bounds on the second byte: after E0 at least A0 (no overlong forms), after ED at most 9F
        // (no surrogates), after F0 at least 90, and after F4 at most 8F (nothing above U+10FFFF).
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        v = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of the input fails, with bad counting the bytes accepted
        // so far.
        if (i + k >= s.size()) return 0;
        unsigned char t = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80;
        unsigned char h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) return 0;
        // For "C3 A9", v starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
        v = (v << 6) | (t & 0x3F);
        // bad grows with each accepted continuation byte: for "E2 82 41" it ends at 2, so E2 82
        // becomes one U+FFFD and the "A" is kept.
        bad = k + 1;
    }
    if (cp) *cp = v;
    return need + 1;
}

}  // namespace

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // U+2000 through U+200A are the remaining space characters.
            return c >= 0x2000 && c <= 0x200A;
    }
}

void append_utf8(std::string& out, char32_t cp) {
    // Picks one to four bytes by range: U+00E9 gives C3 A9, and U+20AC gives E2 82 AC.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string loggable(std::string_view bytes) {
    // Repaired first, so every byte at or above 0x80 below belongs to a valid character and passes
    // through unchanged.
    std::string text = utf8_lossy(bytes);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", u);
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool is_plain_name(std::string_view name) {
    // Accepts only a single path component: refuses empty text, "." and "..", any slash and any
    // NUL byte.
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string_view strip_trailing_separators(std::string_view path) {
    for (;;) {
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
            path.remove_suffix(2);
            continue;
        }
        return path;
    }
}

bool decode_utf8_char(std::string_view text, char32_t& cp, std::size_t& length) {
    if (text.empty()) return false;
    std::size_t bad = 0;
    // Only the first character is decoded; length receives its byte count, or 0 when it is
    // ill-formed.
    length = decode_one(text, 0, bad, &cp);
    return length != 0;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        std::size_t n = decode_one(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        // Fast path for runs of ASCII.
        std::size_t j = i;
        while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
        if (j > i) {
            out.append(bytes.substr(i, j - i));
            i = j;
            continue;
        }
        // Each ill-formed part becomes one U+FFFD, and decoding resumes right after it.
        std::size_t n = decode_one(bytes, i, bad);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    // The cut steps back to a character boundary: "h\xC3\xA9llo" with max_bytes 2 finds A9, a
    // continuation byte, at index 2 and returns "h".
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Step back over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t start = 0, bad = 0;
    while (start < text.size()) {
        char32_t cp = 0;
        std::size_t n = decode_one(text, start, bad, &cp);
        // Stops at the first ill-formed sequence, which is kept in the result.
        if (n == 0 || !is_unicode_space(cp)) break;
        start += n;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        char32_t cp = 0;
        std::size_t n = decode_one(text, begin, bad, &cp);
        // The decoded length must reach exactly end, so a stray continuation byte or an ill-formed
        // tail stops the trim and stays.
        if (n != end - begin || !is_unicode_space(cp)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

std::string_view trim_ascii(std::string_view text) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::size_t a = 0, b = text.size();
    while (a < b && space(text[a])) ++a;
    while (b > a && space(text[b - 1])) --b;
    return text.substr(a, b - a);
}

std::size_t base64_size(std::size_t bytes) {
    // Rounds up to whole groups of three bytes: 4 bytes give (6 / 3) * 4 = 8 characters, padding
    // included.
    return (bytes + 2) / 3 * 4;
}

void append_base64(std::string& out, std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t start = out.size();
    // The output is grown once to its final size and then filled through a pointer.
    out.resize(start + base64_size(bytes.size()));
    char* o = out.data() + start;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    for (; i + 3 <= n; i += 3) {
        std::uint32_t v =
            (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    // One or two leftover bytes are zero-padded: one byte gives two characters and "==", two bytes
    // give three characters and "=".
    if (i < n) {
        std::uint32_t v = std::uint32_t(in[i]) << 16;
        if (i + 1 < n) v |= std::uint32_t(in[i + 1]) << 8;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
}

}  // namespace quorvik
