/*
 * Builds the feed's request address and turns the feed's JSON answer into a Release. feed_url
 * fills the placeholders with URL-encoded values. parse_feed parses the body and reads version,
 * notes and pub_date from the top level. It then takes url and signature from the top level, or
 * from the platform key's entry when "platforms" is present and not null. Each failure returns an
 * error text naming the field and where it was looked for.
 */
#include "updater/feed.hpp"

namespace quorvik::updater {

namespace {

// Percent-encodes every byte outside the RFC 3986 unreserved set, byte by byte, so a multi-byte
// UTF-8 character becomes several escapes and a space becomes "%20".
std::string url_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

void replace_all(std::string& s, std::string_view what, const std::string& with) {
    // The search resumes after the inserted text, so a value that itself contains the placeholder
    // is not expanded again.
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

// A short, one-line excerpt of a body that is not JSON, for the error text.
std::string excerpt(std::string_view body) {
    std::string out;
    // Reads at most 200 bytes and keeps at most 60, with control characters turned into spaces; a
    // body of only line breaks trims to nothing and reads as "an empty body".
    for (char c : body.substr(0, 200)) {
        unsigned char u = static_cast<unsigned char>(c);
        out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
        if (out.size() >= 60) break;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out.empty() ? "an empty body" : "\"" + out + "\"";
}

Expected<std::string> text_field(const json& object, const char* key, std::string_view where) {
    auto it = object.find(key);
    // A null value counts as absent; an empty string or a value of another type is reported as not
    // a text.
    if (it == object.end() || it->is_null())
        return unexpected("the release feed's " + std::string(where) + " has no \"" + key + "\"");
    if (!it->is_string() || it->get_ref<const std::string&>().empty())
        return unexpected("the release feed's \"" + std::string(key) + "\" in its " +
                          std::string(where) + " is not a text");
    return it->get<std::string>();
}

}  // namespace

std::string feed_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                     std::string_view current_version) {
    std::string url(endpoint);
    replace_all(url, "{{target}}", url_encode(target));
    replace_all(url, "{{arch}}", url_encode(arch));
    replace_all(url, "{{current_version}}", url_encode(current_version));
    return url;
}

Expected<Release> parse_feed(std::string_view body, std::string_view platform_key) {
    auto parsed = parse_json(body);
    if (!parsed) return unexpected("the release feed did not answer JSON but " + excerpt(body));
    if (!parsed->is_object()) return unexpected("the release feed's answer is not a JSON object");
    const json& feed = *parsed;
    Release r;
    auto version = text_field(feed, "version", "answer");
    if (!version) return unexpected(version.error());
    r.version_text = *version;
    auto semver = parse_semver(r.version_text);
    if (!semver)
        return unexpected("the release feed's version \"" + r.version_text +
                          "\" is not a semantic version");
    r.version = *semver;
    if (auto n = feed.find("notes"); n != feed.end() && n->is_string())
        r.notes = n->get<std::string>();
    if (auto d = feed.find("pub_date"); d != feed.end() && d->is_string())
        r.pub_date = d->get<std::string>();

    const json* entry = &feed;
    std::string where = "answer";
    // A null "platforms" is treated like a missing one, so the top-level url and signature are
    // used.
    if (auto platforms = feed.find("platforms"); platforms != feed.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            return unexpected("the release feed's \"platforms\" is not a JSON object");
        auto it = platforms->find(std::string(platform_key));
        if (it == platforms->end() || !it->is_object())
            return unexpected("the release feed has no release for " + std::string(platform_key));
        entry = &*it;
        where = "entry for " + std::string(platform_key);
    }
    auto url = text_field(*entry, "url", where);
    if (!url) return unexpected(url.error());
    auto signature = text_field(*entry, "signature", where);
    if (!signature) return unexpected(signature.error());
    r.url = *url;
    r.signature = *signature;
    r.raw = feed;
    return r;
}

}  // namespace quorvik::updater
