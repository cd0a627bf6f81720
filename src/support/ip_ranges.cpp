#include "support/ip_ranges.hpp"

#include <array>
#include <cstdint>

namespace quorvik {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

struct V4Range {
    std::uint32_t base;
    int bits;
};

constexpr std::uint32_t v4(int a, int b, int c, int d) {
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
           std::uint32_t(d);
}

// The special-purpose ranges that are not globally reachable.
constexpr V4Range kSpecialV4[] = {
    {v4(0, 0, 0, 0), 8},        // "this network"
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // shared address space (carrier-grade NAT)
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // IETF protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 88, 99, 0), 24},   // 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, and the broadcast address
};

bool in_v4(std::uint32_t a, const V4Range& r) {
    std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - r.bits);
    return (a & mask) == r.base;
}

bool is_public_v4(const address_v4& address) {
    std::uint32_t a = address.to_uint();
    for (const auto& r : kSpecialV4)
        if (in_v4(a, r)) return false;
    return true;
}

using Bytes = address_v6::bytes_type;

// Whether the first `bits` bits of `a` are those of `prefix`.
bool has_prefix(const Bytes& a, std::array<std::uint8_t, 16> prefix, int bits) {
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
        if ((a[i] & mask) != (prefix[i] & mask)) return false;
    }
    return true;
}

address_v4 last_four(const Bytes& a) {
    return address_v4(address_v4::bytes_type{a[12], a[13], a[14], a[15]});
}

bool is_public_v6(const address_v6& address) {
    const Bytes a = address.to_bytes();
    // Forms that lead to an IPv4 address are judged by that address: a
    // DNS64 network gives public IPv4 hosts such NAT64 addresses.
    if (address.is_v4_mapped()) return is_public_v4(last_four(a));
    if (has_prefix(a, {0x00, 0x64, 0xff, 0x9b}, 96)) return is_public_v4(last_four(a));
    // Global unicast only: this leaves out unspecified, loopback, the
    // IPv4-compatible ::/96, unique-local fc00::/7, link-local fe80::/10,
    // site-local fec0::/10, multicast, local-use NAT64 and every reserved range.
    if (!has_prefix(a, {0x20}, 3)) return false;
    // Special ranges inside it: protocol assignments (Teredo, ORCHID,
    // benchmarking), documentation, and 6to4, which reaches any IPv4 address.
    if (has_prefix(a, {0x20, 0x01, 0x00, 0x00}, 23)) return false;
    if (has_prefix(a, {0x20, 0x01, 0x0d, 0xb8}, 32)) return false;
    if (has_prefix(a, {0x20, 0x02}, 16)) return false;
    if (has_prefix(a, {0x3f, 0xff}, 20)) return false;  // documentation
    return true;
}

}  // namespace

bool is_public_address(const boost::asio::ip::address& address) {
    return address.is_v4() ? is_public_v4(address.to_v4()) : is_public_v6(address.to_v6());
}

}  // namespace quorvik
