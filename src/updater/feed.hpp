#pragma once
// The release feed: the address asked for this build, and what its answer
// says. The answer names the newest release with "version", "notes",
// "pub_date" and either "url" and "signature" at the top or a "platforms"
// object keyed "{os}-{arch}" whose entries hold them.

#include "support/expected.hpp"
#include "support/json.hpp"
#include "support/semver.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvik::updater {

// A feed answer larger than this is refused unread.
inline constexpr std::size_t kMaxFeedBytes = 1 << 20;

// The endpoint with "{{target}}", "{{arch}}" and "{{current_version}}" filled in
// (each value URL-encoded).
std::string feed_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                     std::string_view current_version);

struct Release {
    Semver version;
    std::string version_text;  // as the feed wrote it
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature;  // base64 of the signature file, as the feed carries it
    json raw;               // the whole answer
};

// The answer of a successful (2xx) request: its release for `platform_key`
// ("linux-x86_64"), or an error text naming what is missing or malformed.
Expected<Release> parse_feed(std::string_view body, std::string_view platform_key);

}  // namespace quorvik::updater
