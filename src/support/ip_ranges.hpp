#pragma once
// Which IP addresses are on the public internet. Outside input (an image
// address in a reply) must not make the program reach this computer, its
// network or any other special-purpose range.

#include <boost/asio/ip/address.hpp>

namespace quorvik {

// True for a globally reachable unicast address. False for loopback, private,
// shared (carrier-grade NAT), link-local, unique-local, site-local, multicast,
// unspecified, documentation, benchmarking and reserved ranges, and for IPv6
// forms that carry an IPv4 address (mapped, compatible, NAT64, 6to4) unless the
// IPv4 address inside is itself public (mapped and NAT64 only).
bool is_public_address(const boost::asio::ip::address& address);

}  // namespace quorvik
