#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vantrel {

// Why a frame did or did not yield an IP header, in the order the checks are made.
enum class Dissect {
    ok,
    unsupported_link,   // link type we do not decode
    truncated_link,     // link-layer header, or one between it and IP (labels, NSH...), not fully captured
    not_ipv4,           // ARP, 802.3 length frames, other families or protocols, values we do not know,
                        // encrypted MACsec, stacks deeper than we follow; IPv6 unless it was asked for
    too_short,          // fewer than 20 bytes where the IPv4 header should start (40 for IPv6)
    bad_version,        // version nibble is not 4 (not 6 where the link layer promised IPv6)
    bad_header_length,  // IHL below 5 words
    truncated_header,   // IHL larger than what was captured
};

enum class Transport : std::uint8_t { none, tcp, udp, icmp };

using Ipv6Address = std::array<std::uint8_t, 16>;  // network byte order

struct IpInfo {
    std::uint8_t version = 0;  // 4 or 6 once decoded
    std::uint32_t src = 0;  // IPv4, host byte order
    std::uint32_t dst = 0;  // IPv4, host byte order
    Ipv6Address src6{};     // IPv6 only
    Ipv6Address dst6{};
    std::uint8_t ttl = 0;       // IPv4 time-to-live or IPv6 hop limit
    // IPv4: the protocol field. IPv6: the header the extension chain ends at (for a later
    // fragment, what the fragment header says it carries).
    std::uint8_t protocol = 0;
    // Set only when the packet is the first fragment and the fixed part of that transport
    // header lies inside both the captured bytes and the datagram's stated length.
    Transport transport = Transport::none;
    std::uint16_t tcp_window = 0;  // raw 16-bit field, 0 without a TCP header
    // Ports, ICMP type and code and TCP flags come from that same transport header, so they are 0
    // whenever `transport` says there is none of their kind.
    std::uint16_t src_port = 0, dst_port = 0;  // TCP or UDP
    std::uint16_t icmp_type_code = 0;           // ICMP or ICMPv6: type * 256 + code
    // TCP: the nine flag bits, NS (0x100, in the data-offset byte) above CWR (0x80) ... FIN (0x01).
    std::uint16_t tcp_flags = 0;
    // The IP packet's octets as its header states them: IPv4's total length, or the bytes captured
    // from the IPv4 header on when that length is below the header's own; IPv6's 40 + payload
    // length, or the bytes captured from the IPv6 header on when the payload length is 0
    // (jumbograms, offloaded segments). Set for every decoded packet, fragments included.
    std::uint32_t ip_length = 0;
};

struct DissectResult {
    Dissect outcome = Dissect::not_ipv4;
    IpInfo ip;
};

// Link types handled by dissect_frame (pcap DLT values). Anything else is unsupported_link.
// Wherever an ethertype says what follows (Ethernet, cooked captures, Cisco HDLC, frame relay,
// IPoIB), VLAN tags, MPLS label stacks, PPPoE sessions, MACsec when neither encrypted nor changed,
// NSH and Arista's timestamp header are followed to the IP packet they carry; PPP's MPLS too.
inline constexpr int kLinkNull = 0;        // BSD loopback, family in host byte order
inline constexpr int kLinkEthernet = 1;    // with 802.1Q / 802.1ad tags
inline constexpr int kLinkPpp = 9;         // PPP, with or without 0xff 0x03 in front; IP and MPLS
inline constexpr int kLinkRaw = 12;        // raw IP (DLT_RAW as Linux numbers it)
inline constexpr int kLinkRawAlt = 14;     // raw IP as some BSDs number it
inline constexpr int kLinkPppSerial = 50;  // PPP in HDLC-like framing, or Cisco HDLC recorded as such
inline constexpr int kLinkRawLinktype = 101;  // LINKTYPE_RAW as written in files
inline constexpr int kLinkChdlc = 104;     // Cisco HDLC
inline constexpr int kLinkFrameRelay = 107;  // RFC 2427 (NLPID, SNAP) or Cisco encapsulation
inline constexpr int kLinkLoop = 108;      // OpenBSD loopback, family in network byte order
inline constexpr int kLinkSll = 113;       // Linux cooked capture v1
inline constexpr int kLinkArcnetLinux = 129;  // ARCnet with Linux's header, RFC 1051 and RFC 1201
inline constexpr int kLinkJuniperEthernet = 178;  // Juniper's pseudo-header, then Ethernet
inline constexpr int kLinkIpnet = 226;     // Solaris ipnet
inline constexpr int kLinkIpv4 = 228;      // raw IPv4
inline constexpr int kLinkIpv6 = 229;      // raw IPv6, read only when IPv6 is asked for
inline constexpr int kLinkNflog = 239;     // Linux NFLOG, attributes in this machine's byte order
inline constexpr int kLinkIpoib = 242;     // IP over InfiniBand
inline constexpr int kLinkSll2 = 276;      // Linux cooked capture v2

// Decodes the link layer of one captured frame and then its IPv4 header; with `ipv6`, IPv6
// packets too (without it they are not_ipv4, as any other family).
DissectResult dissect_frame(int link_type, std::span<const std::uint8_t> frame, bool ipv6 = false) noexcept;

// Decodes bytes that should start with an IPv4 header.
DissectResult dissect_ipv4(std::span<const std::uint8_t> packet) noexcept;

// Decodes bytes that should start with an IPv6 header, and its chain of extension headers.
DissectResult dissect_ipv6(std::span<const std::uint8_t> packet) noexcept;

}  // namespace vantrel
