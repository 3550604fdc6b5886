#include "address.h"

#include <array>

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
        while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9')
            value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
        const std::size_t digits = pos - start;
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

}  // namespace vantrel::geo
