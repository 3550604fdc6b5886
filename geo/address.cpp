/*
 * Turns IPv4 and IPv6 text into address values and back, and sorts addresses into global,
 * private_use and reserved. An IPv4 address is a number with its first octet in the top byte, an
 * IPv6 address sixteen bytes in network order. Both address_range overloads compare leading bits
 * with a table of blocks. The IPv6 one calls a mapped address reserved, since ::ffff:0:0/96 lies
 * outside 2000::/3, so a caller that wants the IPv4 verdict has to ask mapped_ipv4 first.
 */
#include "address.h"

#include <arpa/inet.h>

#include <array>
#include <algorithm>
#include <cstring>

namespace vantrel::geo {

std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text)
{
    std::uint32_t address = 0;
    std::size_t pos = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        // Stops after three digits, so value is at most 999 and cannot overflow; a fourth digit
        // then fails the dot check or the end check.
        while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9')
            value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
        const std::size_t digits = pos - start;
        // A lone 0 passes, while 00 and 01 are turned down.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return std::nullopt;
        address = address << 8 | value;
    }
    if (pos != text.size())
        return std::nullopt;
    return address;
}

std::string format_dotted_ipv4(std::uint32_t address)
{
    std::string text;
    text.reserve(15);
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned octet = (address >> shift) & 0xffu;
        if (octet >= 100)
            text += static_cast<char>('0' + octet / 100);
        // Tests the whole octet, not the tens digit, so that 105 keeps its inner zero.
        if (octet >= 10)
            text += static_cast<char>('0' + octet / 10 % 10);
        text += static_cast<char>('0' + octet % 10);
        if (shift > 0)
            text += '.';
    }
    return text;
}

namespace {

struct Block {
    std::uint32_t network;
    int prefix;
    AddressRange range;
};

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return a << 24 | b << 16 | c << 8 | d;
}

// IANA's special-purpose address registry (RFC 6890 and its updates), plus multicast and the
// former class E: none of these names a host in a country.
constexpr std::array kSpecialBlocks{
    Block{ip(0, 0, 0, 0), 8, AddressRange::reserved},
    Block{ip(10, 0, 0, 0), 8, AddressRange::private_use},
    Block{ip(100, 64, 0, 0), 10, AddressRange::reserved},
    Block{ip(127, 0, 0, 0), 8, AddressRange::reserved},
    Block{ip(169, 254, 0, 0), 16, AddressRange::reserved},
    Block{ip(172, 16, 0, 0), 12, AddressRange::private_use},
    Block{ip(192, 0, 0, 0), 24, AddressRange::reserved},
    Block{ip(192, 0, 2, 0), 24, AddressRange::reserved},
    Block{ip(192, 88, 99, 0), 24, AddressRange::reserved},
    Block{ip(192, 168, 0, 0), 16, AddressRange::private_use},
    Block{ip(198, 18, 0, 0), 15, AddressRange::reserved},
    Block{ip(198, 51, 100, 0), 24, AddressRange::reserved},
    Block{ip(203, 0, 113, 0), 24, AddressRange::reserved},
    Block{ip(224, 0, 0, 0), 4, AddressRange::reserved},
    Block{ip(240, 0, 0, 0), 4, AddressRange::reserved},
};

}  // namespace

AddressRange address_range(std::uint32_t address)
{
    for (const Block& block : kSpecialBlocks) {
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.prefix);
        if ((address & mask) == block.network)
            return block.range;
    }
    return AddressRange::global;
}

std::optional<Ipv6Address> parse_ipv6(std::string_view text)
{
    // Zero-filled, and the size check below leaves at least one byte over, so the copy ends in the
    // NUL that inet_pton needs.
    char terminated[INET6_ADDRSTRLEN] = {};
    if (text.size() < 2 || text.size() >= sizeof terminated || text.find(':') == std::string_view::npos)
        return std::nullopt;
    std::memcpy(terminated, text.data(), text.size());
    Ipv6Address address{};
    // Formatting the result again enforces the single spelling: inet_pton reads 2001:DB8::1, but
    // it comes back as 2001:db8::1 and differs. Text with a NUL inside fails here too, being
    // longer than what is written back.
    if (::inet_pton(AF_INET6, terminated, address.data()) != 1 || format_ipv6(address) != text)
        return std::nullopt;
    return address;
}

std::string format_ipv6(const Ipv6Address& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET6, address.data(), text, sizeof text))
        return {};
    return text;
}

std::optional<std::uint32_t> mapped_ipv4(const Ipv6Address& a)
{
    for (int i = 0; i < 10; ++i) {
        if (a[i] != 0)
            return std::nullopt;
    }
    if (a[10] != 0xff || a[11] != 0xff)
        return std::nullopt;
    // Widened before the shift, because a byte of 128 or more promoted to int would reach the sign
    // bit at << 24.
    return std::uint32_t{a[12]} << 24 | std::uint32_t{a[13]} << 16 | std::uint32_t{a[14]} << 8 | a[15];
}

namespace {

struct Block6 {
    std::array<std::uint8_t, 6> network;  // enough for every prefix below
    // At most 48, since in_block reads a byte of network for each 8 bits begun.
    int prefix;
};

bool in_block(const Ipv6Address& a, const Block6& block)
{
    for (int bit = 0; bit < block.prefix; bit += 8) {
        const int bits = std::min(8, block.prefix - bit);
        // The cast keeps the low byte: a /20 has 4 bits left in its third byte, and 0xff00 >> 4 =
        // 0x0ff0 becomes 0xf0.
        const auto mask = static_cast<std::uint8_t>(0xff00u >> bits);
        if ((a[static_cast<std::size_t>(bit / 8)] & mask) != (block.network[static_cast<std::size_t>(bit / 8)] & mask))
            return false;
    }
    return true;
}

// Special-purpose blocks inside global unicast (IANA's IPv6 special-purpose registry): IETF
// protocol assignments (Teredo, benchmarking, ORCHID among them) and documentation.
constexpr std::array kSpecialGlobal6{
    Block6{{0x20, 0x01, 0x00, 0x00}, 23},
    Block6{{0x20, 0x01, 0x0d, 0xb8}, 32},
    Block6{{0x3f, 0xff, 0x00, 0x00}, 20},
};

}  // namespace

AddressRange address_range(const Ipv6Address& address)
{
    if ((address[0] & 0xfe) == 0xfc)
        return AddressRange::private_use;
    // First bytes 0x20 to 0x3f go on, so the table below needs only blocks inside 2000::/3.
    if ((address[0] & 0xe0) != 0x20)
        return AddressRange::reserved;
    for (const Block6& block : kSpecialGlobal6) {
        if (in_block(address, block))
            return AddressRange::reserved;
    }
    return AddressRange::global;
}

}  // namespace vantrel::geo
