#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::geo {

// The address in dotted-decimal form exactly: four octets of 0-255 without leading zeros,
// separated by single dots, nothing before or after. Anything else is rejected, so that one
// address has one spelling (and one cache entry in the program).
std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text);

std::string format_dotted_ipv4(std::uint32_t address);

enum class AddressRange {
    global,       // may have a country
    private_use,  // 10/8, 172.16/12, 192.168/16
    reserved,     // every other special-purpose block: loopback, link-local, documentation, ...
};

AddressRange address_range(std::uint32_t address);

using Ipv6Address = std::array<std::uint8_t, 16>;  // network byte order

// The address in RFC 5952 text exactly, as the program writes it: lower case, the longest run of
// zero groups compressed, an IPv4-mapped address as ::ffff:a.b.c.d; no zone, nothing around it.
// Any other spelling is rejected, for the same reason as above.
std::optional<Ipv6Address> parse_ipv6(std::string_view text);

std::string format_ipv6(const Ipv6Address& address);

// The IPv4 address that an IPv4-mapped address (::ffff:0:0/96) stands for.
std::optional<std::uint32_t> mapped_ipv4(const Ipv6Address& address);

// IPv6: fc00::/7 is private_use; global unicast (2000::/3) less its special-purpose blocks may
// have a country; everything else (loopback, link-local, multicast, documentation, ...) is reserved.
AddressRange address_range(const Ipv6Address& address);

}  // namespace vantrel::geo
