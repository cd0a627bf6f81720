#pragma once
// Where the page lives: the shell serves it from its own scheme on this host,
// and the local agents are told to accept it from there.

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace quorvik {

inline constexpr std::string_view kAppScheme = "quorvik";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "quorvik://localhost";
static_assert(kAppOrigin.substr(0, kAppScheme.size()) == kAppScheme &&
              kAppOrigin.substr(kAppScheme.size(), 3) == "://" &&
              kAppOrigin.substr(kAppScheme.size() + 3) == kAppHost);

// Every origin an app shell may give its page, in this order: the host name
// under the scheme over plain HTTP and over HTTPS (how engines without custom
// schemes serve it), then the scheme's own origin.
inline std::array<std::string, 3> app_page_origins() {
    std::string host(kAppScheme);
    host += '.';
    host += kAppHost;
    std::string http = "http://";
    http += host;
    std::string https = "https://";
    https += host;
    return {std::move(http), std::move(https), std::string(kAppOrigin)};
}

}  // namespace quorvik
