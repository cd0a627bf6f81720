#pragma once
// GET requests whose address comes from outside input (an image in a reply):
// the host of every hop, redirects included, is resolved here, each of its
// addresses checked, and the connection made only to a checked address, so
// that neither a name, a redirect nor a second lookup that answers otherwise
// (DNS rebinding) leads the request to this computer or its network.

#include "platform/http_client.hpp"
#include "support/expected.hpp"
#include "support/ip_ranges.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvik {

using HostAddresses = std::vector<boost::asio::ip::address>;

// The system's resolver: the addresses of a host name or of an address literal.
Expected<HostAddresses> resolve_host(const std::string& host);

struct HopCheck {
    std::function<Expected<HostAddresses>(const std::string& host)> resolve = resolve_host;
    // Whether the request may connect to an address. A host is refused when
    // any of its addresses is refused.
    std::function<bool(const boost::asio::ip::address&)> allowed = is_public_address;
    // Hops to this URL's scheme, host and port are made as any other request
    // (the platform's own server, which may well be on a private network).
    std::optional<std::string> trusted;
};

inline constexpr int kMaxCheckedRedirects = 10;

// Runs `request` (a GET; its own follow_redirects and connect_only_to are
// set here) under `check`. A refused hop fails with a Send error that names
// the host and the address. The request's total time-out spans every hop.
HttpResult http_request_checked_blocking(HttpRequest request, const HopCheck& check);
boost::asio::awaitable<HttpResult> http_request_checked(HttpRequest request, HopCheck check);

}  // namespace quorvik
