#pragma once
// Semantic versions ("3.0.10", "3.1.0-beta.2+build.7"), compared by the
// precedence rules of semantic versioning: build metadata is ignored, a
// pre-release sorts before its release.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

struct Semver {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers
    std::string build;                     // after "+", not compared

    std::string to_string() const;
};

// nullopt for anything that is not MAJOR.MINOR.PATCH[-PRE][+BUILD] without
// leading zeros. A leading "v" is accepted, as release feeds often write it.
std::optional<Semver> parse_semver(std::string_view text);

std::strong_ordering compare(const Semver& a, const Semver& b);
inline bool operator<(const Semver& a, const Semver& b) {
    return compare(a, b) < 0;
}
inline bool operator>(const Semver& a, const Semver& b) {
    return compare(a, b) > 0;
}
inline bool same_precedence(const Semver& a, const Semver& b) {
    return compare(a, b) == 0;
}

}  // namespace quorvik
