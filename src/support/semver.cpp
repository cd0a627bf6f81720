/*
 * Parses, prints and orders semantic versions. parse_semver cuts off the build after the first
 * "+", then the pre-release after the first "-", and reads what is left as exactly three
 * dot-separated numbers. compare ranks major, minor and patch, then the pre-release identifiers,
 * and never looks at the build.
 */
#include "support/semver.hpp"

#include "support/text.hpp"

#include <algorithm>

namespace quorvik {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> numeric(std::string_view s) {
    // A lone "0" passes; "01" is refused.
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    return parse_unsigned<std::uint64_t>(s);
}

// Dot-separated identifiers, none empty; numeric ones without leading zeros.
bool split_identifiers(std::string_view s, bool numeric_rule, std::vector<std::string>& out) {
    while (true) {
        auto dot = s.find('.');
        std::string_view id = s.substr(0, dot);
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
        // Leading zeros are refused only in all-digit identifiers and only when numeric_rule is
        // set, so a build "001" is accepted while a pre-release "01" is not.
        if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
        out.emplace_back(id);
        // An empty text, a trailing dot or two dots in a row give an empty identifier, which fails
        // above.
        if (dot == std::string_view::npos) return true;
        s.remove_prefix(dot + 1);
    }
}

}  // namespace

std::optional<Semver> parse_semver(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    Semver v;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        std::vector<std::string> ignored;
        if (!split_identifiers(text.substr(plus + 1), false, ignored)) return std::nullopt;
        // Build identifiers are only checked; the whole text after "+" is kept as written.
        v.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    // Searched only after the build is cut off, so a "-" inside the build starts no pre-release:
    // in "1.0.0-rc.1+x-y" the pre-release is "rc.1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        if (!split_identifiers(text.substr(dash + 1), true, v.pre_release)) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = numeric(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    return v;
}

std::string Semver::to_string() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // Rejoined with "-" before the first identifier and "." between the others.
    for (std::size_t i = 0; i < pre_release.size(); ++i) s += (i == 0 ? "-" : ".") + pre_release[i];
    if (!build.empty()) s += "+" + build;
    return s;
}

std::strong_ordering compare(const Semver& a, const Semver& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above every pre-release of it.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() <=> b.pre_release.empty();
    std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string &x = a.pre_release[i], &y = b.pre_release[i];
        bool xn = is_digits(x), yn = is_digits(y);
        if (xn && yn) {
            // Equal lengths without leading zeros compare as numbers do.
            if (auto c = x.size() <=> y.size(); c != 0) return c;
            if (auto c = x <=> y; c != 0) return c;
        } else if (xn != yn) {
            // Numeric identifiers rank below alphanumeric ones: "1" < "alpha".
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    // When one list is a prefix of the other, the longer one ranks higher: 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace quorvik
