#include "dissector.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace vantrel {
namespace {

// Every read names its offset and width and yields nothing when the captured bytes end first.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    std::size_t size() const noexcept { return bytes_.size(); }

    // Written as a subtraction so that a huge offset cannot wrap around.
    bool has(std::size_t offset, std::size_t count) const noexcept
    {
        return offset <= bytes_.size() && count <= bytes_.size() - offset;
    }

    std::optional<std::uint8_t> u8(std::size_t offset) const noexcept
    {
        if (!has(offset, 1)) {
            return std::nullopt;
        }
        return bytes_[offset];
    }

    std::optional<std::uint16_t> be16(std::size_t offset) const noexcept
    {
        if (!has(offset, 2)) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(bytes_[offset] << 8 | bytes_[offset + 1]);
    }

    std::optional<std::uint32_t> be32(std::size_t offset) const noexcept
    {
        if (!has(offset, 4)) {
            return std::nullopt;
        }
        return std::uint32_t{bytes_[offset]} << 24 | std::uint32_t{bytes_[offset + 1]} << 16 |
               std::uint32_t{bytes_[offset + 2]} << 8 | std::uint32_t{bytes_[offset + 3]};
    }

    std::optional<std::span<const std::uint8_t>> from(std::size_t offset) const noexcept
    {
        if (!has(offset, 0)) {
            return std::nullopt;
        }
        return bytes_.subspan(offset);
    }

private:
    std::span<const std::uint8_t> bytes_;
};

constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIpv6 = 0x86dd;
constexpr std::uint16_t kEtherTypeVlan = 0x8100;     // 802.1Q
constexpr std::uint16_t kEtherTypeQinQ = 0x88a8;     // 802.1ad
constexpr std::uint16_t kEtherTypeQinQOld = 0x9100;  // pre-standard stacked tag
// Q-in-Q stacks two tags; anything deeper than this is not traffic we expect to meet.
constexpr int kMaxVlanTags = 4;

constexpr std::uint32_t kBsdAfInet = 2;
// The BSDs never agreed on a number for AF_INET6: NetBSD and OpenBSD use 24, FreeBSD 28, Darwin 30.
constexpr std::uint32_t kBsdAfInet6[] = {24, 28, 30};

constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::uint16_t kFragmentOffsetMask = 0x1fff;
constexpr std::uint8_t kProtoIcmp = 1;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kProtoIcmpv6 = 58;
// IPv6 extension headers that the chain is followed through.
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragment = 44;
constexpr std::uint8_t kAuthentication = 51;
constexpr std::uint8_t kDestinationOptions = 60;
constexpr std::size_t kFragmentHeader = 8;
constexpr std::uint16_t kIpv6FragmentOffsetMask = 0xfff8;
constexpr std::size_t kIcmpv6Header = 4;  // type, code, checksum; the body depends on the type
constexpr std::size_t kTcpFixedHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kIcmpFixedHeader = 8;
constexpr std::size_t kTcpWindowOffset = 14;

DissectResult outcome_only(Dissect outcome) noexcept
{
    DissectResult result;
    result.outcome = outcome;
    return result;
}

// 802.3 frames carry a length (at most 1500) where the ethertype would be, so they land here too.
DissectResult dissect_by_ethertype(std::uint16_t ethertype, std::span<const std::uint8_t> payload, bool ipv6) noexcept
{
    if (ethertype == kEtherTypeIpv4) {
        return dissect_ipv4(payload);
    }
    if (ipv6 && ethertype == kEtherTypeIpv6) {
        return dissect_ipv6(payload);
    }
    return outcome_only(Dissect::not_ipv4);
}

bool is_vlan_tag(std::uint16_t ethertype) noexcept
{
    return ethertype == kEtherTypeVlan || ethertype == kEtherTypeQinQ || ethertype == kEtherTypeQinQOld;
}

struct Payload {
    std::uint16_t ethertype;
    std::size_t offset;
};

// Follows stacked VLAN tags, each a 2-byte tag control field and then the next ethertype.
// `ethertype` is the link header's own; the first tag, if any, begins at `offset`.
std::optional<Payload> past_vlan_tags(const ByteReader& frame, std::uint16_t ethertype, std::size_t offset) noexcept
{
    constexpr std::size_t kTagSize = 4;
    for (int tags = 0; tags < kMaxVlanTags && is_vlan_tag(ethertype); ++tags) {
        const auto inner = frame.be16(offset + 2);
        if (!inner) {
            return std::nullopt;
        }
        ethertype = *inner;
        offset += kTagSize;
    }
    return Payload{ethertype, offset};
}

DissectResult dissect_ethernet(const ByteReader& frame, bool ipv6) noexcept
{
    constexpr std::size_t kTypeOffset = 12;
    const auto ethertype = frame.be16(kTypeOffset);
    const auto payload = ethertype ? past_vlan_tags(frame, *ethertype, kTypeOffset + 2) : std::nullopt;
    if (!payload) {
        return outcome_only(Dissect::truncated_link);
    }
    return dissect_by_ethertype(payload->ethertype, *frame.from(payload->offset), ipv6);
}

// Linux cooked captures: a fixed header with the ethertype at a version-specific offset. When
// libpcap puts back a VLAN tag stripped by the driver, the header's protocol says so and the
// tag follows the header.
template <std::size_t HeaderSize, std::size_t ProtocolOffset>
DissectResult dissect_cooked(const ByteReader& frame, bool ipv6) noexcept
{
    if (!frame.has(0, HeaderSize)) {
        return outcome_only(Dissect::truncated_link);
    }
    const auto payload = past_vlan_tags(frame, *frame.be16(ProtocolOffset), HeaderSize);
    if (!payload) {
        return outcome_only(Dissect::truncated_link);
    }
    return dissect_by_ethertype(payload->ethertype, *frame.from(payload->offset), ipv6);
}

// Raw IP frames carry IPv4 or IPv6 with nothing in front; only the version nibble tells them apart.
DissectResult dissect_raw(const ByteReader& frame, bool ipv6) noexcept
{
    constexpr std::uint8_t kIpv6Version = 6;
    const auto first = frame.u8(0);
    if (first && (*first >> 4) == kIpv6Version) {
        return ipv6 ? dissect_ipv6(*frame.from(0)) : outcome_only(Dissect::not_ipv4);
    }
    return dissect_ipv4(*frame.from(0));
}

// This link type promises IPv4, so another version nibble is a bad header, not another protocol.
DissectResult dissect_raw_ipv4(const ByteReader& frame, bool) noexcept
{
    return dissect_ipv4(*frame.from(0));
}

// This one promises IPv6: without IPv6 asked for, its packets are another family, as IPv6 is
// behind any other link layer; with it, another version nibble is a bad header.
DissectResult dissect_raw_ipv6(const ByteReader& frame, bool ipv6) noexcept
{
    return ipv6 ? dissect_ipv6(*frame.from(0)) : outcome_only(Dissect::not_ipv4);
}

bool is_bsd_inet6(std::uint32_t family) noexcept
{
    return std::find(std::begin(kBsdAfInet6), std::end(kBsdAfInet6), family) != std::end(kBsdAfInet6);
}

DissectResult dissect_by_family(std::uint32_t family, const ByteReader& frame, bool ipv6) noexcept
{
    if (family == kBsdAfInet) {
        return dissect_ipv4(*frame.from(4));
    }
    if (ipv6 && is_bsd_inet6(family)) {
        return dissect_ipv6(*frame.from(4));
    }
    return outcome_only(Dissect::not_ipv4);
}

// The family was written in the byte order of the machine that captured, which may not be ours.
DissectResult dissect_null(const ByteReader& frame, bool ipv6) noexcept
{
    const auto family = frame.be32(0);
    if (!family) {
        return outcome_only(Dissect::truncated_link);
    }
    // Every family we know fits in the low byte, so a value with only its top byte set was swapped.
    const std::uint32_t swapped = (*family & 0x00ffffffu) == 0 ? *family >> 24 : *family;
    return dissect_by_family(swapped, frame, ipv6);
}

DissectResult dissect_loop(const ByteReader& frame, bool ipv6) noexcept
{
    const auto family = frame.be32(0);
    if (!family) {
        return outcome_only(Dissect::truncated_link);
    }
    return dissect_by_family(*family, frame, ipv6);
}

struct LinkDecoder {
    int link_type;
    DissectResult (*decode)(const ByteReader&, bool ipv6) noexcept;
};

constexpr LinkDecoder kLinkDecoders[] = {
    {kLinkNull, dissect_null},
    {kLinkEthernet, dissect_ethernet},
    {kLinkRaw, dissect_raw},
    {kLinkRawAlt, dissect_raw},
    {kLinkRawLinktype, dissect_raw},
    {kLinkLoop, dissect_loop},
    {kLinkSll, dissect_cooked<16, 14>},
    {kLinkIpv4, dissect_raw_ipv4},
    {kLinkIpv6, dissect_raw_ipv6},
    {kLinkSll2, dissect_cooked<20, 0>},
};

struct TransportHeader {
    Transport kind = Transport::none;
    std::size_t fixed_size = 0;
};

TransportHeader transport_header(std::uint8_t protocol) noexcept
{
    switch (protocol) {
    case kProtoTcp:
        return {Transport::tcp, kTcpFixedHeader};
    case kProtoUdp:
        return {Transport::udp, kUdpHeader};
    case kProtoIcmp:
        return {Transport::icmp, kIcmpFixedHeader};
    default:
        return {};
    }
}

TransportHeader ipv6_transport_header(std::uint8_t next_header) noexcept
{
    if (next_header == kProtoIcmpv6) {
        return {Transport::icmp, kIcmpv6Header};
    }
    // ICMP for IPv4 inside IPv6 is no ICMP header of this packet.
    return next_header == kProtoIcmp ? TransportHeader{} : transport_header(next_header);
}

// The length of the extension header at `offset` if `next_header` is one we follow; nullopt
// when the chain ends there.
std::optional<std::size_t> extension_length(const ByteReader& ip, std::uint8_t next_header, std::size_t offset,
                                            bool* cut) noexcept
{
    *cut = false;
    switch (next_header) {
    case kHopByHop:
    case kRouting:
    case kDestinationOptions:
    case kAuthentication:
    case kFragment:
        break;
    default:
        return std::nullopt;
    }
    if (next_header == kFragment) {
        return kFragmentHeader;
    }
    const auto length = ip.u8(offset + 1);
    if (!length) {
        *cut = true;
        return std::nullopt;
    }
    // AH counts 4-byte words less two; the others 8-byte words less one.
    return next_header == kAuthentication ? (std::size_t{*length} + 2) * 4 : (std::size_t{*length} + 1) * 8;
}

}  // namespace

DissectResult dissect_frame(int link_type, std::span<const std::uint8_t> frame, bool ipv6) noexcept
{
    const auto* decoder = std::find_if(std::begin(kLinkDecoders), std::end(kLinkDecoders),
                                       [link_type](const LinkDecoder& d) { return d.link_type == link_type; });
    if (decoder == std::end(kLinkDecoders)) {
        return outcome_only(Dissect::unsupported_link);
    }
    return decoder->decode(ByteReader(frame), ipv6);
}

DissectResult dissect_ipv4(std::span<const std::uint8_t> packet) noexcept
{
    const ByteReader ip(packet);
    if (!ip.has(0, kIpv4MinHeader)) {
        return outcome_only(Dissect::too_short);
    }
    const std::uint8_t version_ihl = *ip.u8(0);
    if ((version_ihl >> 4) != 4) {
        return outcome_only(Dissect::bad_version);
    }
    const std::size_t header_length = std::size_t{version_ihl & 0x0fu} * 4;
    if (header_length < kIpv4MinHeader) {
        return outcome_only(Dissect::bad_header_length);
    }
    if (!ip.has(0, header_length)) {
        return outcome_only(Dissect::truncated_header);
    }

    DissectResult result;
    result.outcome = Dissect::ok;
    result.ip.version = 4;
    result.ip.ttl = *ip.u8(8);
    result.ip.protocol = *ip.u8(9);
    result.ip.src = *ip.be32(12);
    result.ip.dst = *ip.be32(16);

    std::size_t total_length = *ip.be16(2);
    // Segments handed over by TSO or BIG TCP on the machine's own outgoing traffic say 0 here:
    // then the captured bytes are all there is to go by.
    if (total_length == 0) {
        total_length = ip.size();
    }
    const bool first_fragment = (*ip.be16(6) & kFragmentOffsetMask) == 0;
    const TransportHeader transport = transport_header(result.ip.protocol);
    // A total length shorter than the header leaves nothing to trust after it, and clipping to the
    // total length keeps Ethernet padding from being read as a transport header.
    if (!first_fragment || transport.kind == Transport::none || total_length < header_length) {
        return result;
    }
    const std::size_t bound = std::min(ip.size(), total_length);
    if (transport.fixed_size > bound - header_length) {
        return result;
    }
    result.ip.transport = transport.kind;
    if (result.ip.transport == Transport::tcp) {
        result.ip.tcp_window = *ip.be16(header_length + kTcpWindowOffset);
    }
    return result;
}

DissectResult dissect_ipv6(std::span<const std::uint8_t> packet) noexcept
{
    const ByteReader ip(packet);
    if (!ip.has(0, kIpv6Header)) {
        return outcome_only(Dissect::too_short);
    }
    if ((*ip.u8(0) >> 4) != 6) {
        return outcome_only(Dissect::bad_version);
    }

    DissectResult result;
    result.outcome = Dissect::ok;
    result.ip.version = 6;
    result.ip.ttl = *ip.u8(7);
    std::copy_n(packet.begin() + 8, 16, result.ip.src6.begin());
    std::copy_n(packet.begin() + 24, 16, result.ip.dst6.begin());

    // A payload length of 0 is a jumbogram or an offloaded segment: the captured bytes are all
    // there is to go by. Otherwise trailing padding is never read as a header.
    const std::size_t payload_length = *ip.be16(4);
    const std::size_t bound = payload_length == 0 ? ip.size() : std::min(ip.size(), kIpv6Header + payload_length);
    const ByteReader datagram(packet.first(bound));

    std::uint8_t next = *ip.u8(6);
    std::size_t offset = kIpv6Header;
    for (;;) {
        bool cut = false;
        const std::optional<std::size_t> length = extension_length(datagram, next, offset, &cut);
        if (!length) {
            if (cut) {
                result.ip.protocol = next;
                return result;
            }
            break;
        }
        if (!datagram.has(offset, *length)) {
            result.ip.protocol = next;
            return result;
        }
        const std::uint8_t following = *datagram.u8(offset);
        if (next == kFragment && (*datagram.be16(offset + 2) & kIpv6FragmentOffsetMask) != 0) {
            // A later fragment: what it carries has no header of its own here.
            result.ip.protocol = following;
            return result;
        }
        next = following;
        offset += *length;
    }

    // ESP and "no next header" end the chain as any upper-layer protocol does.
    result.ip.protocol = next;
    const TransportHeader transport = ipv6_transport_header(next);
    if (transport.kind == Transport::none || !datagram.has(offset, transport.fixed_size)) {
        return result;
    }
    result.ip.transport = transport.kind;
    if (transport.kind == Transport::tcp) {
        result.ip.tcp_window = *datagram.be16(offset + kTcpWindowOffset);
    }
    return result;
}

}  // namespace vantrel
