#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vantrel::ipfix {

// What the exporter needs of one packet, taken on the capture thread from the dissected headers
// and the row made of them: fixed size, no allocation.
struct Observation {
    std::uint64_t time_ns = 0;            // capture time, nanoseconds since the Unix epoch
    std::array<std::uint8_t, 16> src{};   // network byte order; IPv4 in the first four bytes
    std::array<std::uint8_t, 16> dst{};
    std::uint32_t domain = 0;             // observation domain the packet was seen in
    std::uint32_t octets = 0;             // the IP packet's length as its header states
    // Packets it stands for: 1 for a packet seen here; a flow another exporter reported (a
    // collected record handed on) counts as its packets, with their octets above.
    std::uint32_t packets = 1;
    std::uint32_t source_as = 0;          // the source's autonomous system; 0: not known
    std::uint16_t src_port = 0;           // TCP and UDP only
    std::uint16_t dst_port = 0;
    std::uint16_t icmp_type_code = 0;     // ICMP and ICMPv6 only: type * 256 + code
    std::uint16_t tcp_flags = 0;
    std::uint8_t version = 4;             // 4 or 6
    std::uint8_t protocol = 0;            // the IP protocol number
    std::uint8_t ttl = 0;
    std::uint8_t country_length = 0;
    std::array<char, 8> country{};        // the row's country: "ES", "LAN", "??"
    std::string_view os;                  // the row's OS guess (text with static storage)
    std::string_view label;               // the row's protocol label (likewise); empty: not told

    std::string_view country_text() const { return {country.data(), country_length}; }
};

// The autonomous system number of a text such as "AS15169 Google LLC"; 0 for anything else.
constexpr std::uint32_t as_number(std::string_view text)
{
    if (text.size() < 3 || text[0] != 'A' || text[1] != 'S')
        return 0;
    std::uint64_t number = 0;
    std::size_t i = 2;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        number = number * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (number > 0xffffffffu)
            return 0;
    }
    if (i == 2 || (i < text.size() && text[i] != ' '))
        return 0;
    return static_cast<std::uint32_t>(number);
}

}  // namespace vantrel::ipfix
