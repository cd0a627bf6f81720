/*
 * Turns body bytes into UTF-8 text using the WHATWG Encoding Standard's labels. decode_body_text
 * takes the charset parameter out of a Content-Type, encoding_for_label maps it to an encoding
 * name, and decode_with_encoding lets one of three leading byte prefixes override that choice
 * before decode_known picks a decoder. UTF-8, both UTF-16 byte orders, replacement and
 * x-user-defined are decoded here directly. The other listed encodings go through glibc's iconv:
 * single-byte ones via a 256-entry table cached per encoding for the process's lifetime,
 * multi-byte ones by a fresh converter on each call. Undecodable input becomes kReplacement rather
 * than an error, and unknown names fall back to lossy UTF-8.
 */
#include "support/charset.hpp"

#include "support/text.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quorvik {

namespace {

// Written in place of every byte or sequence that cannot be decoded.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Only these five ASCII characters count as blanks; vertical tab and non-ASCII spaces do not.
bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Lowercases ASCII letters only and leaves every other byte as it is, so label matching never
// depends on the locale.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The WHATWG Encoding Standard's labels, by encoding (blank-separated).
struct EncodingLabels {
    std::string_view name;
    // encoding_for_label splits this string on single blanks, so two blanks in a row would add an
    // empty label.
    std::string_view labels;
};

// If a label appeared under two encodings, emplace would keep the one listed first.
constexpr EncodingLabels kLabels[] = {
    {"UTF-8", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 "
     "iso_8859-5:1988"},
    {"ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
     "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
     "iso_8859-8 iso_8859-8:1988 visual"},
    {"ISO-8859-8-I", "csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", "iso-8859-16"},
    {"KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", "koi8-ru koi8-u"},
    {"macintosh", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 "
     "iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
     "latin5 windows-1254 x-cp1254"},
    {"windows-1255", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian"},
    {"GBK", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", "gb18030"},
    {"Big5", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {"Shift_JIS", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"EUC-KR",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
     "ksc_5601 windows-949"},
    {"replacement", "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"UTF-16BE", "unicodefffe utf-16be"},
    {"UTF-16LE", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", "x-user-defined"},
};

// glibc's converter for each legacy encoding, and whether it is one byte per
// character (decoded through a table built once).
struct Converter {
    // The name handed to iconv_open, which may differ from the WHATWG name; for example,
    // windows-1252 is opened as CP1252.
    std::string_view iconv_name;
    // True routes decoding through the cached byte table; false routes it through a streaming
    // iconv conversion.
    bool single_byte;
};

// UTF-8, UTF-16, replacement and x-user-defined are absent here because decode_known handles them
// before looking in this map. A name missing from both falls back to lossy UTF-8.
const std::unordered_map<std::string_view, Converter>& converters() {
    static const std::unordered_map<std::string_view, Converter> table = {
        {"IBM866", {"IBM866", true}},
        {"ISO-8859-2", {"ISO-8859-2", true}},
        {"ISO-8859-3", {"ISO-8859-3", true}},
        {"ISO-8859-4", {"ISO-8859-4", true}},
        {"ISO-8859-5", {"ISO-8859-5", true}},
        {"ISO-8859-6", {"ISO-8859-6", true}},
        {"ISO-8859-7", {"ISO-8859-7", true}},
        {"ISO-8859-8", {"ISO-8859-8", true}},
        {"ISO-8859-8-I", {"ISO-8859-8", true}},
        {"ISO-8859-10", {"ISO-8859-10", true}},
        {"ISO-8859-13", {"ISO-8859-13", true}},
        {"ISO-8859-14", {"ISO-8859-14", true}},
        {"ISO-8859-15", {"ISO-8859-15", true}},
        {"ISO-8859-16", {"ISO-8859-16", true}},
        {"KOI8-R", {"KOI8-R", true}},
        {"KOI8-U", {"KOI8-U", true}},
        {"macintosh", {"MACINTOSH", true}},
        {"x-mac-cyrillic", {"MAC-CYRILLIC", true}},
        {"windows-874", {"CP874", true}},
        {"windows-1250", {"CP1250", true}},
        {"windows-1251", {"CP1251", true}},
        {"windows-1252", {"CP1252", true}},
        {"windows-1253", {"CP1253", true}},
        {"windows-1254", {"CP1254", true}},
        {"windows-1255", {"CP1255", true}},
        {"windows-1256", {"CP1256", true}},
        {"windows-1257", {"CP1257", true}},
        {"windows-1258", {"CP1258", true}},
        // The WHATWG GBK decoder is the gb18030 one.
        {"GBK", {"GB18030", false}},
        {"gb18030", {"GB18030", false}},
        {"Big5", {"BIG5-HKSCS", false}},
        {"EUC-JP", {"EUC-JP", false}},
        {"ISO-2022-JP", {"ISO-2022-JP", false}},
        {"Shift_JIS", {"CP932", false}},
        {"EUC-KR", {"CP949", false}},
    };
    return table;
}

// Reads 16-bit units two bytes at a time and joins a high unit (D800 to DBFF) with a following low
// unit (DC00 to DFFF) into one code point. For example, big-endian D8 3D DE 00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](std::size_t i) -> char32_t {
        auto a = static_cast<unsigned char>(bytes[i]);
        auto b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? (char32_t{a} << 8 | b) : (char32_t{b} << 8 | a);
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A pair is taken only when four bytes remain from i. A high unit in the last two
            // bytes, or one followed by a non-low unit, becomes one replacement, and the next unit
            // is then read on its own.
            if (i + 3 < bytes.size()) {
                char32_t low = unit(i + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                    i += 2;
                    continue;
                }
            }
            out += kReplacement;  // lone high surrogate
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            out += kReplacement;  // lone low surrogate
        } else {
            append_utf8(out, u);
        }
    }
    // With an odd length the loop stops one byte short; for example, 5 bytes give two units
    // followed by one replacement.
    if (i < bytes.size()) out += kReplacement;  // odd trailing byte
    return out;
}

// Owns one iconv descriptor that converts into UTF-8. iconv_open reports failure as (iconv_t)-1,
// which ok() tests, and only a real descriptor is closed.
class Iconv {
  public:
    explicit Iconv(std::string_view from) : cd_(iconv_open("UTF-8", std::string(from).c_str())) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

  private:
    iconv_t cd_;
};

// One UTF-8 text (empty when unmapped) per byte value.
using ByteTable = std::array<std::string, 256>;

// Converts each byte on its own. Bytes below 0x80 map to themselves, and higher bytes map to
// whatever iconv yields. A byte that iconv rejects, or every high byte when the converter cannot
// be opened, stays empty and later decodes as kReplacement.
std::shared_ptr<const ByteTable> build_byte_table(std::string_view encoding,
                                                  std::string_view iconv_name) {
    auto table = std::make_shared<ByteTable>();
    Iconv cd(iconv_name);
    for (int b = 0; b < 256; ++b) {
        auto& slot = (*table)[b];
        if (b < 0x80) {
            slot.assign(1, static_cast<char>(b));
            continue;
        }
        if (!cd.ok()) continue;
        char in_byte = static_cast<char>(b);
        char* in = &in_byte;
        std::size_t in_left = 1;
        char buf[16];
        char* out = buf;
        std::size_t out_left = sizeof buf;
        // Resetting the converter's state before each byte keeps one byte's result independent of
        // the byte converted before it.
        iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
        // A conversion counts only when it consumed the single byte; otherwise the slot stays
        // empty.
        if (iconv(cd.get(), &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1) &&
            in_left == 0)
            slot.assign(buf, static_cast<std::size_t>(out - buf));
    }
    // WHATWG's windows code pages decode their unassigned 0x80-0x9F bytes as the
    // C1 controls of the same value.
    if (encoding.substr(0, 8) == "windows-") {
        // Only bytes that iconv left empty are filled. An unmapped byte such as 0x81 becomes
        // U+0081, while mapped bytes keep iconv's result.
        for (int b = 0x80; b <= 0x9F; ++b)
            if ((*table)[b].empty()) {
                std::string s;
                append_utf8(s, static_cast<char32_t>(b));
                (*table)[b] = s;
            }
    }
    // WHATWG's KOI8-U is the KOI8-RU variant with the Belarusian short U.
    if (encoding == "KOI8-U") {
        (*table)[0xAE].clear();
        // The slots are cleared first because append_utf8 appends to whatever iconv already put
        // there.
        append_utf8((*table)[0xAE], 0x045E);
        (*table)[0xBE].clear();
        append_utf8((*table)[0xBE], 0x040E);
    }
    return table;
}

// Builds each single-byte table once, on first use, under a process-wide lock. It hands out shared
// pointers so the table can be read after the lock is released. The key is the caller's
// string_view, which must outlive the cache, so decode_known passes the static converters() map's
// own key.
std::shared_ptr<const ByteTable> byte_table(std::string_view encoding,
                                            std::string_view iconv_name) {
    static std::mutex mutex;
    static std::unordered_map<std::string_view, std::shared_ptr<const ByteTable>> cache;
    std::lock_guard lk(mutex);
    auto& slot = cache[encoding];
    if (!slot) slot = build_byte_table(encoding, iconv_name);
    return slot;
}

// Each input byte yields exactly one table entry, so output order follows input order; an empty
// entry becomes kReplacement.
std::string decode_single_byte(std::string_view bytes, const ByteTable& table) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (char c : bytes) {
        const auto& s = table[static_cast<unsigned char>(c)];
        if (s.empty()) {
            out += kReplacement;
        } else {
            out += s;
        }
    }
    return out;
}

// Streams the whole input through one iconv descriptor, 64 KiB of output at a time. If the
// converter cannot be opened, the bytes are decoded as lossy UTF-8 instead.
std::string decode_multi_byte(std::string_view bytes, std::string_view encoding,
                              std::string_view iconv_name) {
    Iconv cd(iconv_name);
    if (!cd.ok()) return utf8_lossy(bytes);
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    // iconv takes its input as char**, hence the const_cast; the input pointer is only advanced,
    // and the bytes are never written.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buf[65536];
    auto flush = [&](char* end) { out.append(buf, static_cast<std::size_t>(end - buf)); };
    for (;;) {
        char* o = buf;
        std::size_t o_left = sizeof buf;
        // Once in_left is zero, a null input pointer is passed, which asks iconv to write out its
        // shift state instead of converting more bytes.
        std::size_t r = iconv(cd.get(), in_left ? &in : nullptr, &in_left, &o, &o_left);
        // errno is saved at once, before flush appends to the output and could change it.
        int err = errno;
        flush(o);
        if (r != static_cast<std::size_t>(-1)) {
            if (in_left == 0) {
                // End of input: let a stateful decoder write what it still holds.
                o = buf;
                o_left = sizeof buf;
                iconv(cd.get(), nullptr, nullptr, &o, &o_left);
                flush(o);
                break;
            }
            continue;
        }
        // E2BIG only means the output buffer filled. It has already been flushed, so the loop goes
        // on with a fresh buffer.
        if (err == E2BIG) continue;
        // EILSEQ leaves in pointing at the offending byte. Skipping exactly that byte and writing
        // one replacement lets decoding resume right after it, so each rejected byte costs one
        // replacement.
        if (err == EILSEQ) {
            // gb18030 has one single-byte mapping beyond ASCII that glibc lacks.
            if (static_cast<unsigned char>(*in) == 0x80 &&
                (encoding == "GBK" || encoding == "gb18030"))
                append_utf8(out, 0x20AC);
            else
                out += kReplacement;
            ++in;
            --in_left;
            continue;
        }
        // EINVAL: the input ends inside a sequence.
        out += kReplacement;
        // A truncated final sequence yields a single replacement and ends decoding.
        break;
    }
    return out;
}

// Chooses the decoder for a WHATWG encoding name as returned by encoding_for_label; a name not
// handled here or in converters() gets lossy UTF-8.
std::string decode_known(std::string_view bytes, std::string_view encoding) {
    if (encoding == "UTF-8") return utf8_lossy(bytes);
    if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
    if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
    // The replacement encoding turns any non-empty input into exactly one kReplacement, and empty
    // input into empty text.
    if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
    if (encoding == "x-user-defined") {
        std::string out;
        for (char c : bytes) {
            auto b = static_cast<unsigned char>(c);
            // ASCII bytes stay as they are, and each high byte maps to one code point from 0xF780
            // up; for example, 0x80 becomes 0xF780 and 0xFF becomes 0xF7FF.
            append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{0xF780} + (b - 0x80));
        }
        return out;
    }
    auto it = converters().find(encoding);
    if (it == converters().end()) return utf8_lossy(bytes);
    if (it->second.single_byte)
        return decode_single_byte(bytes, *byte_table(it->first, it->second.iconv_name));
    return decode_multi_byte(bytes, encoding, it->second.iconv_name);
}

}  // namespace

// Scans the parameters after the first ';' for one named charset, comparing the name
// case-insensitively. A quoted value is returned unquoted and unescaped, and an unquoted value
// trimmed; for example, text/html; Charset = "utf-8" yields utf-8. The value's case is kept, and
// nullopt means no charset was found.
std::optional<std::string> charset_param(std::string_view content_type) {
    std::size_t i = content_type.find(';');
    while (i != std::string_view::npos && i < content_type.size()) {
        ++i;  // past ';'
        while (i < content_type.size() && ascii_space(content_type[i])) ++i;
        std::size_t eq = i;
        while (eq < content_type.size() && content_type[eq] != '=' && content_type[eq] != ';') ++eq;
        std::string_view name = trim_ascii(content_type.substr(i, eq - i));
        // A parameter with no '=' is skipped by resuming at its ';' or at the end of the text.
        if (eq >= content_type.size() || content_type[eq] == ';') {
            i = eq;
            continue;
        }
        std::size_t v = eq + 1;
        while (v < content_type.size() && ascii_space(content_type[v])) ++v;
        std::string value;
        std::size_t end = v;
        if (v < content_type.size() && content_type[v] == '"') {
            end = v + 1;
            while (end < content_type.size() && content_type[end] != '"') {
                // Inside quotes a backslash makes the next character literal, so an escaped quote
                // stays in the value instead of ending it.
                if (content_type[end] == '\\' && end + 1 < content_type.size()) ++end;
                value.push_back(content_type[end]);
                ++end;
            }
            // Text after the closing quote, up to the next ';', is ignored. An unclosed quote runs
            // to the end, where find returns npos and ends the outer loop.
            end = content_type.find(';', end);
        } else {
            end = content_type.find(';', v);
            value = std::string(
                trim_ascii(content_type.substr(v, end == std::string_view::npos ? end : end - v)));
        }
        // The first charset parameter wins, and later ones are never looked at.
        if (ascii_lower(name) == "charset") return value;
        i = end;
    }
    return std::nullopt;
}

std::optional<std::string_view> encoding_for_label(std::string_view label) {
    // The label map is built once, on the first call, and its keys are views into the constant
    // strings of kLabels.
    static const auto table = [] {
        std::unordered_map<std::string_view, std::string_view> m;
        for (const auto& e : kLabels) {
            std::string_view rest = e.labels;
            while (!rest.empty()) {
                auto blank = rest.find(' ');
                m.emplace(rest.substr(0, blank), e.name);
                rest =
                    blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
            }
        }
        return m;
    }();
    // Blanks are trimmed from both ends and the label is lowercased before lookup, so " UTF8 "
    // finds UTF-8.
    std::size_t a = 0, b = label.size();
    while (a < b && ascii_space(label[a])) ++a;
    while (b > a && ascii_space(label[b - 1])) --b;
    auto it = table.find(ascii_lower(label.substr(a, b - a)));
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// A leading prefix overrides the given encoding and is dropped from the output; for example, a
// body labelled windows-1252 that starts with FF FE is still read as little-endian UTF-16.
std::string decode_with_encoding(std::string_view bytes, std::string_view encoding) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return utf8_lossy(bytes.substr(3));
    if (bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), false);
    if (bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), true);
    return decode_known(bytes, encoding);
}

// Falls back to UTF-8 when there is no Content-Type, no charset parameter, or a label the table
// does not know; for example, charset=foo decodes as UTF-8.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
    std::string_view encoding = "UTF-8";
    if (content_type) {
        if (auto label = charset_param(*content_type)) {
            if (auto e = encoding_for_label(*label)) encoding = *e;
        }
    }
    return decode_with_encoding(bytes, encoding);
}

}  // namespace quorvik
