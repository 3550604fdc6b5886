#include "dissector.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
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

    // In this machine's byte order, for headers written in the order of the machine that captured.
    std::optional<std::uint16_t> native16(std::size_t offset) const noexcept
    {
        if (!has(offset, 2)) {
            return std::nullopt;
        }
        std::uint16_t value = 0;
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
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
constexpr std::uint16_t kEtherTypeMpls = 0x8847;
constexpr std::uint16_t kEtherTypeMplsMulticast = 0x8848;
constexpr std::uint16_t kEtherTypePppoeSession = 0x8864;
constexpr std::uint16_t kEtherTypeMacsec = 0x88e5;
constexpr std::uint16_t kEtherTypeNsh = 0x894f;
constexpr std::uint16_t kEtherTypeArista = 0xd28b;   // Arista's vendor header: a timestamp added by the switch
// Q-in-Q stacks two tags; anything deeper than this is not traffic we expect to meet.
constexpr int kMaxVlanTags = 4;
// Headers inside headers (a vendor header, MACsec, NSH carrying Ethernet again...): real frames
// nest a few; a crafted one stops here instead of recursing as deep as its bytes allow.
constexpr int kMaxNesting = 8;
// Segment routing stacks can run to a dozen labels; more than this is not a stack we follow.
constexpr int kMaxMplsLabels = 16;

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
// The data offset's byte ends with NS, the next byte holds CWR ... FIN: read together, the low nine
// bits are the flags as flow records count them.
constexpr std::size_t kTcpFlagsOffset = 12;
constexpr std::uint16_t kTcpFlagBits = 0x01ff;

DissectResult outcome_only(Dissect outcome) noexcept
{
    DissectResult result;
    result.outcome = outcome;
    return result;
}

// IPv6 is another family unless it was asked for; once asked for, the layer below promised it, so
// another version nibble is a bad header.
DissectResult ipv6_if_asked(std::span<const std::uint8_t> packet, bool ipv6) noexcept
{
    return ipv6 ? dissect_ipv6(packet) : outcome_only(Dissect::not_ipv4);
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

// `bytes` starts right after the ethertype; `depth` counts the headers already nested in one
// another above it.
DissectResult after_ethertype(std::uint16_t ethertype, const ByteReader& bytes, bool ipv6, int depth) noexcept;

DissectResult ethernet_frame(const ByteReader& frame, bool ipv6, int depth) noexcept
{
    constexpr std::size_t kTypeOffset = 12;
    const auto ethertype = frame.be16(kTypeOffset);
    if (!ethertype) {
        return outcome_only(Dissect::truncated_link);
    }
    return after_ethertype(*ethertype, ByteReader(*frame.from(kTypeOffset + 2)), ipv6, depth);
}

// An MPLS label stack ends at the entry with the bottom-of-stack bit. Nothing in it names what
// follows, so the version nibble of what follows does; a pseudowire's control word or an Ethernet
// frame behind the stack is not IP to us, and neither is nothing at all.
DissectResult dissect_mpls(const ByteReader& bytes, bool ipv6) noexcept
{
    constexpr std::uint32_t kBottomOfStack = 0x100;
    constexpr std::size_t kEntrySize = 4;
    std::size_t offset = 0;
    for (int labels = 0; labels < kMaxMplsLabels; ++labels) {
        const auto entry = bytes.be32(offset);
        if (!entry) {
            return outcome_only(Dissect::truncated_link);
        }
        offset += kEntrySize;
        if ((*entry & kBottomOfStack) == 0) {
            continue;
        }
        const auto first = bytes.u8(offset);
        if (first && (*first >> 4) == 4) {
            return dissect_ipv4(*bytes.from(offset));
        }
        if (first && (*first >> 4) == 6) {
            return ipv6_if_asked(*bytes.from(offset), ipv6);
        }
        return outcome_only(Dissect::not_ipv4);
    }
    return outcome_only(Dissect::not_ipv4);
}

constexpr std::uint16_t kPppIpv4 = 0x0021;
constexpr std::uint16_t kPppIpv6 = 0x0057;
constexpr std::uint16_t kPppMpls = 0x0281;
constexpr std::uint16_t kPppMplsMulticast = 0x0283;
constexpr std::uint8_t kHdlcAllStations = 0xff;
constexpr std::uint8_t kHdlcUnnumbered = 0x03;  // UI frame, as PPP and RFC 2427 frame relay use it

// The PPP protocol field and what follows. A protocol number's high byte is even and its low byte
// odd, so an odd first byte is a whole field compressed to one byte.
DissectResult dissect_ppp_protocol(const ByteReader& bytes, bool ipv6) noexcept
{
    const auto first = bytes.u8(0);
    if (!first) {
        return outcome_only(Dissect::truncated_link);
    }
    std::uint16_t protocol = *first;
    std::size_t offset = 1;
    if ((*first & 1) == 0) {
        const auto field = bytes.be16(0);
        if (!field) {
            return outcome_only(Dissect::truncated_link);
        }
        protocol = *field;
        offset = 2;
    }
    const std::span<const std::uint8_t> payload = *bytes.from(offset);
    switch (protocol) {
    case kPppIpv4:
        return dissect_ipv4(payload);
    case kPppIpv6:
        return ipv6_if_asked(payload, ipv6);
    case kPppMpls:
    case kPppMplsMulticast:
        return dissect_mpls(ByteReader(payload), ipv6);
    default:
        return outcome_only(Dissect::not_ipv4);  // LCP, IPCP, CHAP, compressed TCP...
    }
}

// PPP with or without the address and control bytes of HDLC-like framing in front.
DissectResult dissect_ppp(const ByteReader& frame, bool ipv6) noexcept
{
    if (frame.u8(0) == kHdlcAllStations) {
        const auto control = frame.u8(1);
        if (!control) {
            return outcome_only(Dissect::truncated_link);
        }
        if (*control == kHdlcUnnumbered) {
            return dissect_ppp_protocol(ByteReader(*frame.from(2)), ipv6);
        }
    }
    // 0xff is odd: a one-byte protocol field no protocol has.
    return dissect_ppp_protocol(frame, ipv6);
}

constexpr std::uint8_t kChdlcUnicast = 0x0f;
constexpr std::uint8_t kChdlcBroadcast = 0x8f;

// Cisco HDLC: address, control 0, then an ethertype.
DissectResult dissect_chdlc(const ByteReader& frame, bool ipv6) noexcept
{
    constexpr std::size_t kHeader = 4;
    if (!frame.has(0, kHeader)) {
        return outcome_only(Dissect::truncated_link);
    }
    const std::uint8_t address = *frame.u8(0);
    if ((address != kChdlcUnicast && address != kChdlcBroadcast) || *frame.u8(1) != 0) {
        return outcome_only(Dissect::not_ipv4);
    }
    return after_ethertype(*frame.be16(2), ByteReader(*frame.from(kHeader)), ipv6, 0);
}

// PPP in HDLC-like framing. Routers' serial links also record Cisco HDLC under this link type,
// told apart by its address byte (PPP's is 0xff).
DissectResult dissect_ppp_serial(const ByteReader& frame, bool ipv6) noexcept
{
    const auto first = frame.u8(0);
    if (first == kChdlcUnicast || first == kChdlcBroadcast) {
        return dissect_chdlc(frame, ipv6);
    }
    return dissect_ppp(frame, ipv6);
}

// SNAP: an OUI and a protocol id, which under the zero OUI is an ethertype. Other OUIs number
// their protocols their own way.
DissectResult dissect_snap(const ByteReader& bytes, bool ipv6, int depth) noexcept
{
    constexpr std::size_t kHeader = 5;
    if (!bytes.has(0, kHeader)) {
        return outcome_only(Dissect::truncated_link);
    }
    if (*bytes.u8(0) != 0 || *bytes.u8(1) != 0 || *bytes.u8(2) != 0) {
        return outcome_only(Dissect::not_ipv4);
    }
    return after_ethertype(*bytes.be16(3), ByteReader(*bytes.from(kHeader)), ipv6, depth);
}

// Frame relay: a Q.922 address of 2 to 4 bytes, the last with its EA bit set. Then either RFC
// 2427's UI control byte and an NLPID (after one optional pad byte), or Cisco's encapsulation: an
// ethertype straight after the address (no ethertype begins with 0x03).
DissectResult dissect_frame_relay(const ByteReader& frame, bool ipv6) noexcept
{
    constexpr std::size_t kMaxAddress = 4;
    constexpr std::uint8_t kExtendedAddress = 0x01;
    constexpr std::uint8_t kNlpidPad = 0x00;
    constexpr std::uint8_t kNlpidIpv4 = 0xcc;
    constexpr std::uint8_t kNlpidIpv6 = 0x8e;
    constexpr std::uint8_t kNlpidSnap = 0x80;
    std::size_t address = 0;
    for (std::size_t index = 0; index < kMaxAddress && address == 0; ++index) {
        const auto byte = frame.u8(index);
        if (!byte) {
            return outcome_only(Dissect::truncated_link);
        }
        if ((*byte & kExtendedAddress) != 0) {
            address = index + 1;
        }
    }
    // No end within four bytes, or an address of one byte: no Q.922 address.
    if (address < 2) {
        return outcome_only(Dissect::not_ipv4);
    }
    const auto control = frame.u8(address);
    if (!control) {
        return outcome_only(Dissect::truncated_link);
    }
    if (*control != kHdlcUnnumbered) {
        const auto ethertype = frame.be16(address);
        if (!ethertype) {
            return outcome_only(Dissect::truncated_link);
        }
        return after_ethertype(*ethertype, ByteReader(*frame.from(address + 2)), ipv6, 0);
    }
    std::size_t offset = address + 1;
    if (frame.u8(offset) == kNlpidPad) {
        ++offset;
    }
    const auto nlpid = frame.u8(offset);
    if (!nlpid) {
        return outcome_only(Dissect::truncated_link);
    }
    const std::span<const std::uint8_t> payload = *frame.from(offset + 1);
    switch (*nlpid) {
    case kNlpidIpv4:
        return dissect_ipv4(payload);
    case kNlpidIpv6:
        return ipv6_if_asked(payload, ipv6);
    case kNlpidSnap:
        return dissect_snap(ByteReader(payload), ipv6, 1);
    default:
        return outcome_only(Dissect::not_ipv4);  // Q.933, IS-IS, CLNP...
    }
}

// Linux NFLOG: family, version and resource id, then netlink attributes whose length (header
// included) and type are in the byte order of the machine that captured; libpcap turns those of
// a file from a machine of the other order around as it reads them, so here they are in ours.
// Each attribute is padded to 4 bytes; the one of type 9 holds the packet.
DissectResult dissect_nflog(const ByteReader& frame, bool ipv6) noexcept
{
    constexpr std::size_t kHeader = 4;
    constexpr std::size_t kAttributeHeader = 4;
    constexpr std::uint16_t kTypeMask = 0x3fff;  // without netlink's "nested" and "network order" flags
    constexpr std::uint16_t kPayload = 9;
    constexpr std::uint8_t kInet = 2;
    constexpr std::uint8_t kInet6 = 10;
    if (!frame.has(0, kHeader)) {
        return outcome_only(Dissect::truncated_link);
    }
    const std::uint8_t family = *frame.u8(0);
    if (*frame.u8(1) != 0 || (family != kInet && !(ipv6 && family == kInet6))) {
        return outcome_only(Dissect::not_ipv4);
    }
    std::size_t offset = kHeader;
    // Every attribute moves on by at least its own header, so this ends with the frame.
    while (offset < frame.size()) {
        const auto length = frame.native16(offset);
        const auto type = frame.native16(offset + 2);
        if (!length || !type) {
            return outcome_only(Dissect::truncated_link);
        }
        if (*length < kAttributeHeader) {
            return outcome_only(Dissect::not_ipv4);
        }
        if ((*type & kTypeMask) == kPayload) {
            // As much of the packet as was captured, and nothing of what may follow it.
            const std::span<const std::uint8_t> value = *frame.from(offset + kAttributeHeader);
            const std::span<const std::uint8_t> packet = value.first(std::min<std::size_t>(value.size(), *length - kAttributeHeader));
            return family == kInet ? dissect_ipv4(packet) : dissect_ipv6(packet);
        }
        if (!frame.has(offset, *length)) {
            return outcome_only(Dissect::truncated_link);
        }
        offset += (std::size_t{*length} + 3) & ~std::size_t{3};
    }
    return outcome_only(Dissect::not_ipv4);  // a message without the packet
}

// IP over InfiniBand as Linux records it: 40 bytes of addressing (the destination's 20-byte
// hardware address in the second half, or a global route header), then the encapsulation header:
// an ethertype and 2 reserved bytes.
DissectResult dissect_ipoib(const ByteReader& frame, bool ipv6) noexcept
{
    constexpr std::size_t kTypeOffset = 40;
    constexpr std::size_t kHeader = 44;
    if (!frame.has(0, kHeader)) {
        return outcome_only(Dissect::truncated_link);
    }
    return after_ethertype(*frame.be16(kTypeOffset), ByteReader(*frame.from(kHeader)), ipv6, 0);
}

// Solaris ipnet: version 1, Solaris's address family, hook type, length, interface and zone ids.
DissectResult dissect_ipnet(const ByteReader& frame, bool ipv6) noexcept
{
    constexpr std::size_t kHeader = 24;
    constexpr std::uint8_t kVersion = 1;
    constexpr std::uint8_t kInet = 2;
    constexpr std::uint8_t kInet6 = 26;
    if (!frame.has(0, kHeader)) {
        return outcome_only(Dissect::truncated_link);
    }
    const std::uint8_t family = *frame.u8(1);
    if (*frame.u8(0) != kVersion || (family != kInet && family != kInet6)) {
        return outcome_only(Dissect::not_ipv4);
    }
    const std::span<const std::uint8_t> packet = *frame.from(kHeader);
    return family == kInet ? dissect_ipv4(packet) : ipv6_if_asked(packet, ipv6);
}

// Juniper's pseudo-header ("MGC", flags and, with the extension flag, a length and that many bytes
// of extensions) in front of the Ethernet frame, unless the flags say its link header was stripped.
DissectResult dissect_juniper_ethernet(const ByteReader& frame, bool ipv6) noexcept
{
    constexpr std::size_t kHeader = 4;
    constexpr std::uint8_t kExtensions = 0x80;
    constexpr std::uint8_t kNoLinkHeader = 0x02;
    if (!frame.has(0, kHeader)) {
        return outcome_only(Dissect::truncated_link);
    }
    const std::uint8_t flags = *frame.u8(3);
    if (*frame.u8(0) != 'M' || *frame.u8(1) != 'G' || *frame.u8(2) != 'C' || (flags & kNoLinkHeader) != 0) {
        return outcome_only(Dissect::not_ipv4);
    }
    std::size_t offset = kHeader;
    if ((flags & kExtensions) != 0) {
        const auto length = frame.be16(kHeader);
        if (!length) {
            return outcome_only(Dissect::truncated_link);
        }
        offset = kHeader + 2 + *length;
    }
    const auto ethernet = frame.from(offset);
    if (!ethernet) {
        return outcome_only(Dissect::truncated_link);
    }
    return ethernet_frame(ByteReader(*ethernet), ipv6, 0);
}

// Linux ARCnet: source, destination, 2 offset bytes, then a protocol id. RFC 1051's IP follows it
// at once; RFC 1201 adds a split flag and a sequence number and splits large packets, of which
// only whole ones (flag 0) are read: fragments and exception packets are laid out otherwise.
DissectResult dissect_arcnet_linux(const ByteReader& frame, bool ipv6) noexcept
{
    constexpr std::uint8_t kIpRfc1051 = 0xf0;
    constexpr std::uint8_t kIpRfc1201 = 0xd4;
    constexpr std::uint8_t kIpv6Rfc1201 = 0xc4;
    const auto protocol = frame.u8(4);
    if (!protocol) {
        return outcome_only(Dissect::truncated_link);
    }
    if (*protocol == kIpRfc1051) {
        return dissect_ipv4(*frame.from(5));
    }
    if (*protocol != kIpRfc1201 && *protocol != kIpv6Rfc1201) {
        return outcome_only(Dissect::not_ipv4);
    }
    if (!frame.has(5, 3)) {
        return outcome_only(Dissect::truncated_link);
    }
    if (*frame.u8(5) != 0) {
        return outcome_only(Dissect::not_ipv4);
    }
    const std::span<const std::uint8_t> packet = *frame.from(8);
    return *protocol == kIpRfc1201 ? dissect_ipv4(packet) : ipv6_if_asked(packet, ipv6);
}

// MACsec: the SecTAG (TCI and association number, short length, packet number, and the SCI when
// the TCI says so); when the data is neither encrypted nor changed, the frame's own ethertype.
DissectResult dissect_macsec(const ByteReader& bytes, bool ipv6, int depth) noexcept
{
    constexpr std::uint8_t kVersion = 0x80;
    constexpr std::uint8_t kHasSci = 0x20;
    constexpr std::uint8_t kEncrypted = 0x08;
    constexpr std::uint8_t kChanged = 0x04;
    constexpr std::size_t kSecTag = 6;
    constexpr std::size_t kSci = 8;
    const auto tci = bytes.u8(0);
    if (!tci) {
        return outcome_only(Dissect::truncated_link);
    }
    if ((*tci & (kVersion | kEncrypted | kChanged)) != 0) {
        return outcome_only(Dissect::not_ipv4);
    }
    const std::size_t tag = kSecTag + ((*tci & kHasSci) != 0 ? kSci : 0);
    const auto ethertype = bytes.be16(tag);
    if (!ethertype) {
        return outcome_only(Dissect::truncated_link);
    }
    return after_ethertype(*ethertype, ByteReader(*bytes.from(tag + 2)), ipv6, depth);
}

// Network service header: version 0, its length in 4-byte words (the base and service path
// headers at least, then context), and the next protocol.
DissectResult dissect_nsh(const ByteReader& bytes, bool ipv6, int depth) noexcept
{
    constexpr std::size_t kWord = 4;
    constexpr std::size_t kMinLength = 2 * kWord;
    constexpr std::uint8_t kNextIpv4 = 1;
    constexpr std::uint8_t kNextIpv6 = 2;
    constexpr std::uint8_t kNextEthernet = 3;
    constexpr std::uint8_t kNextMpls = 5;
    if (!bytes.has(0, kWord)) {
        return outcome_only(Dissect::truncated_link);
    }
    const std::size_t length = std::size_t{*bytes.u8(1) & 0x3fu} * kWord;
    if ((*bytes.u8(0) >> 6) != 0 || length < kMinLength) {
        return outcome_only(Dissect::not_ipv4);
    }
    if (!bytes.has(0, length)) {
        return outcome_only(Dissect::truncated_link);
    }
    const std::span<const std::uint8_t> inner = *bytes.from(length);
    switch (*bytes.u8(3)) {
    case kNextIpv4:
        return dissect_ipv4(inner);
    case kNextIpv6:
        return ipv6_if_asked(inner, ipv6);
    case kNextEthernet:
        return ethernet_frame(ByteReader(inner), ipv6, depth);
    case kNextMpls:
        return dissect_mpls(ByteReader(inner), ipv6);
    default:
        return outcome_only(Dissect::not_ipv4);
    }
}

// Arista's timestamp header: subtype 1, a version naming the timestamp's size (64 or 48 bits; TAI
// or UTC), the timestamp, then the frame's own ethertype.
DissectResult dissect_arista(const ByteReader& bytes, bool ipv6, int depth) noexcept
{
    constexpr std::size_t kHeader = 4;
    constexpr std::uint16_t kSubtypeTimestamp = 0x0001;
    if (!bytes.has(0, kHeader)) {
        return outcome_only(Dissect::truncated_link);
    }
    if (*bytes.be16(0) != kSubtypeTimestamp) {
        return outcome_only(Dissect::not_ipv4);
    }
    std::size_t stamp = 0;
    switch (*bytes.be16(2)) {
    case 0x0010:  // 64 bits, TAI
    case 0x0110:  // 64 bits, UTC
        stamp = 8;
        break;
    case 0x0020:  // 48 bits, TAI
    case 0x0120:  // 48 bits, UTC
        stamp = 6;
        break;
    default:
        return outcome_only(Dissect::not_ipv4);
    }
    const auto ethertype = bytes.be16(kHeader + stamp);
    if (!ethertype) {
        return outcome_only(Dissect::truncated_link);
    }
    return after_ethertype(*ethertype, ByteReader(*bytes.from(kHeader + stamp + 2)), ipv6, depth);
}

// PPPoE session stage: version and type 1, code 0, session id and length, then PPP's protocol field.
DissectResult dissect_pppoe_session(const ByteReader& bytes, bool ipv6) noexcept
{
    constexpr std::size_t kHeader = 6;
    constexpr std::uint8_t kVersionType = 0x11;
    if (!bytes.has(0, kHeader)) {
        return outcome_only(Dissect::truncated_link);
    }
    if (*bytes.u8(0) != kVersionType || *bytes.u8(1) != 0) {
        return outcome_only(Dissect::not_ipv4);
    }
    return dissect_ppp_protocol(ByteReader(*bytes.from(kHeader)), ipv6);
}

// 802.3 frames carry a length (at most 1500) where the ethertype would be, so they land in the
// default case, with ARP and every protocol we do not look into.
DissectResult after_ethertype(std::uint16_t ethertype, const ByteReader& bytes, bool ipv6, int depth) noexcept
{
    if (depth > kMaxNesting) {
        return outcome_only(Dissect::not_ipv4);
    }
    const auto tagged = past_vlan_tags(bytes, ethertype, 0);
    if (!tagged) {
        return outcome_only(Dissect::truncated_link);
    }
    const ByteReader payload(*bytes.from(tagged->offset));
    switch (tagged->ethertype) {
    case kEtherTypeIpv4:
        return dissect_ipv4(*payload.from(0));
    case kEtherTypeIpv6:
        return ipv6_if_asked(*payload.from(0), ipv6);
    case kEtherTypeMpls:
    case kEtherTypeMplsMulticast:
        return dissect_mpls(payload, ipv6);
    case kEtherTypePppoeSession:
        return dissect_pppoe_session(payload, ipv6);
    case kEtherTypeMacsec:
        return dissect_macsec(payload, ipv6, depth + 1);
    case kEtherTypeNsh:
        return dissect_nsh(payload, ipv6, depth + 1);
    case kEtherTypeArista:
        return dissect_arista(payload, ipv6, depth + 1);
    default:
        return outcome_only(Dissect::not_ipv4);
    }
}

DissectResult dissect_ethernet(const ByteReader& frame, bool ipv6) noexcept
{
    return ethernet_frame(frame, ipv6, 0);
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
    return after_ethertype(*frame.be16(ProtocolOffset), ByteReader(*frame.from(HeaderSize)), ipv6, 0);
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
    {kLinkPpp, dissect_ppp},
    {kLinkRaw, dissect_raw},
    {kLinkRawAlt, dissect_raw},
    {kLinkPppSerial, dissect_ppp_serial},
    {kLinkRawLinktype, dissect_raw},
    {kLinkChdlc, dissect_chdlc},
    {kLinkFrameRelay, dissect_frame_relay},
    {kLinkLoop, dissect_loop},
    {kLinkSll, dissect_cooked<16, 14>},
    {kLinkArcnetLinux, dissect_arcnet_linux},
    {kLinkJuniperEthernet, dissect_juniper_ethernet},
    {kLinkIpnet, dissect_ipnet},
    {kLinkIpv4, dissect_raw_ipv4},
    {kLinkIpv6, dissect_raw_ipv6},
    {kLinkNflog, dissect_nflog},
    {kLinkIpoib, dissect_ipoib},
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

// Captures are far below 4 GiB; the clamp only keeps a crafted span from wrapping the count.
std::uint32_t octets(std::size_t count) noexcept
{
    return static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// The caller has found the fixed part of a `kind` header at `offset` inside `bytes` (and inside
// the datagram's stated length), so every read below is in bounds.
void read_transport(const ByteReader& bytes, std::size_t offset, Transport kind, IpInfo* ip) noexcept
{
    ip->transport = kind;
    switch (kind) {
    case Transport::tcp:
        ip->src_port = *bytes.be16(offset);
        ip->dst_port = *bytes.be16(offset + 2);
        ip->tcp_flags = *bytes.be16(offset + kTcpFlagsOffset) & kTcpFlagBits;
        ip->tcp_window = *bytes.be16(offset + kTcpWindowOffset);
        break;
    case Transport::udp:
        ip->src_port = *bytes.be16(offset);
        ip->dst_port = *bytes.be16(offset + 2);
        break;
    case Transport::icmp:
        ip->icmp_type_code = *bytes.be16(offset);  // type, then code
        break;
    case Transport::none:
        break;
    }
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
    // A stated length below the header's own says nothing of the packet: count what was captured.
    result.ip.ip_length = octets(total_length < header_length ? ip.size() : total_length);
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
    read_transport(ip, header_length, transport.kind, &result.ip);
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
    result.ip.ip_length = octets(payload_length == 0 ? ip.size() : kIpv6Header + payload_length);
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
    read_transport(datagram, offset, transport.kind, &result.ip);
    return result;
}

}  // namespace vantrel
