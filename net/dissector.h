#pragma once

#include <cstdint>
#include <span>

namespace vantrel {

// Why a frame did or did not yield an IPv4 header, in the order the checks are made.
enum class Dissect {
    ok,
    unsupported_link,   // link type we do not decode
    truncated_link,     // link-layer header not fully captured
    not_ipv4,           // ARP, IPv6, 802.3 length frames, other families
    too_short,          // fewer than 20 bytes where the IPv4 header should start
    bad_version,        // version nibble is not 4
    bad_header_length,  // IHL below 5 words
    truncated_header,   // IHL larger than what was captured
};

enum class Transport : std::uint8_t { none, tcp, udp, icmp };

struct Ipv4Info {
    std::uint32_t src = 0;  // host byte order
    std::uint32_t dst = 0;  // host byte order
    std::uint8_t ttl = 0;
    std::uint8_t protocol = 0;
    // Set only when the packet is the first fragment and the fixed part of that transport
    // header lies inside both the captured bytes and the IPv4 total length.
    Transport transport = Transport::none;
    std::uint16_t tcp_window = 0;  // raw 16-bit field, 0 without a TCP header
};

struct DissectResult {
    Dissect outcome = Dissect::not_ipv4;
    Ipv4Info ip;
};

// Link types handled by dissect_frame (pcap DLT values). Anything else is unsupported_link.
inline constexpr int kLinkNull = 0;        // BSD loopback, family in host byte order
inline constexpr int kLinkEthernet = 1;    // with 802.1Q / 802.1ad tags
inline constexpr int kLinkRaw = 12;        // raw IP (DLT_RAW as Linux numbers it)
inline constexpr int kLinkRawAlt = 14;     // raw IP as some BSDs number it
inline constexpr int kLinkLoop = 108;      // OpenBSD loopback, family in network byte order
inline constexpr int kLinkRawLinktype = 101;  // LINKTYPE_RAW as written in files
inline constexpr int kLinkSll = 113;       // Linux cooked capture v1
inline constexpr int kLinkIpv4 = 228;      // raw IPv4
inline constexpr int kLinkSll2 = 276;      // Linux cooked capture v2

// Decodes the link layer of one captured frame and then its IPv4 header.
DissectResult dissect_frame(int link_type, std::span<const std::uint8_t> frame) noexcept;

// Decodes bytes that should start with an IPv4 header.
DissectResult dissect_ipv4(std::span<const std::uint8_t> packet) noexcept;

}  // namespace vantrel
