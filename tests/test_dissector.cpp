/*
 * Checks the packet dissector with frames built byte by byte and with saved captures. Builder
 * functions make one header each and append a payload, so a frame is nested from the inside out:
 * transport header, IP header, link header. The test slots come mostly in pairs, where a data slot
 * streams rows of frame and expected result and its partner dissects each row, often once with
 * IPv6 asked for and once without. The capture tests need no table: they compare the dissector
 * with the system's own header structures and with what tcpdump prints. The tests share constants
 * but no changing state, so a slot can run alone.
 */
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <arpa/inet.h>
#include <net/ethernet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <pcap/pcap.h>

#include "dissector.h"

namespace vantrel {

// Failure messages name the outcome instead of printing a bare number.
char* toString(Dissect outcome)
{
    // Qt Test finds this overload through the enum's namespace and frees the returned text with
    // delete[], so each branch has to return a fresh copy from qstrdup and not a string literal.
    // link_header_cuts calls it directly and takes over the same duty with a unique_ptr<char[]>.
    switch (outcome) {
    case Dissect::ok:
        return qstrdup("ok");
    case Dissect::unsupported_link:
        return qstrdup("unsupported_link");
    case Dissect::truncated_link:
        return qstrdup("truncated_link");
    case Dissect::not_ipv4:
        return qstrdup("not_ipv4");
    case Dissect::too_short:
        return qstrdup("too_short");
    case Dissect::bad_version:
        return qstrdup("bad_version");
    case Dissect::bad_header_length:
        return qstrdup("bad_header_length");
    case Dissect::truncated_header:
        return qstrdup("truncated_header");
    }
    // Reached only by a value that has no case above. As there is no default label, a compiler
    // that checks switches over enums can still point out an enumerator added later.
    return qstrdup("?");
}

// Has the same ownership rule as the overload for Dissect: the caller gets memory from qstrdup and
// must release it with delete[].
char* toString(Transport transport)
{
    switch (transport) {
    case Transport::none:
        return qstrdup("none");
    case Transport::tcp:
        return qstrdup("tcp");
    case Transport::udp:
        return qstrdup("udp");
    case Transport::icmp:
        return qstrdup("icmp");
    }
    return qstrdup("?");
}

}  // namespace vantrel

using vantrel::Dissect;
using vantrel::Transport;

namespace {

// Addresses are kept as host-order numbers. put32 writes this one as the bytes c0 a8 01 0a, and
// the tests compare the dissected address with the number itself, so a dissector that forgot to
// convert from network order would fail on a little-endian machine.
constexpr quint32 kSrc = 0xc0a8010a;  // 192.168.1.10
constexpr quint32 kDst = 0x5db8d822;  // 93.184.216.34
// Must not be 0, because crafted_frames expects 0 from a rejected frame and has to tell that apart
// from a TTL that was read.
constexpr quint8 kTtl = 57;

// Ethertypes as host-order numbers; the builders turn them into network order with put16. The
// three tag types at the end of this group may stand in front of another ethertype, which is how
// ethernet() uses them in its tag list.
constexpr quint16 kEtherIpv4 = 0x0800;
constexpr quint16 kEtherArp = 0x0806;
constexpr quint16 kEtherIpv6 = 0x86dd;
constexpr quint16 kEtherVlan = 0x8100;
constexpr quint16 kEtherQinQ = 0x88a8;
constexpr quint16 kEtherQinQOld = 0x9100;

// Values of the protocol byte in the IPv4 header, which are also valid as IPv6 next-header values.
// The tests expect ports or types from ICMP, TCP and UDP only; GRE and IP-in-IP are reported by
// number with no transport.
constexpr quint8 kProtoIcmp = 1;
constexpr quint8 kProtoIpIp = 4;
constexpr quint8 kProtoTcp = 6;
constexpr quint8 kProtoUdp = 17;
constexpr quint8 kProtoGre = 47;

// Next-header values met in IPv6. Hop-by-hop, routing, fragment, authentication and destination
// options lead on to a further header, while ESP and "no next header" end the walk. Hop-by-hop is
// 0, so a protocol of 0 in an expected result can be a real answer and not just an unset field.
constexpr quint8 kProtoIcmpv6 = 58;
constexpr quint8 kProtoIpv6 = 41;
constexpr quint8 kHopByHop = 0;
constexpr quint8 kRouting = 43;
constexpr quint8 kFragment = 44;
constexpr quint8 kEsp = 50;
constexpr quint8 kAuthentication = 51;
constexpr quint8 kNoNextHeader = 59;
constexpr quint8 kDestinationOptions = 60;

// These flags share their 16 bits with the fragment offset, which takes the low 13 and counts
// 8-byte units. So kFlagMoreFragments | 185 is 0x20b9: more fragments follow, and this one starts
// at byte 185 * 8 = 1480.
constexpr quint16 kFlagMoreFragments = 0x2000;
constexpr quint16 kFlagDontFragment = 0x4000;

// Shifts instead of copying memory, so the high byte comes first whatever the byte order of the
// host: 0x0800 is appended as 08 00.
void put16(QByteArray& bytes, quint16 value)
{
    bytes.append(static_cast<char>(value >> 8));
    bytes.append(static_cast<char>(value & 0xff));
}

// High half first, each half through put16, which gives network order: 0x11223344 becomes 11 22 33
// 44.
void put32(QByteArray& bytes, quint32 value)
{
    put16(bytes, static_cast<quint16>(value >> 16));
    put16(bytes, static_cast<quint16>(value & 0xffff));
}

QByteArray filled(int size, char byte)
{
    return QByteArray(size, byte);
}

// The defaults describe a valid 20-byte header carrying TCP, and a row overrides just the fields
// it is about. Designated initializers have to follow the order of declaration, so moving a member
// here breaks the rows that set two or more. Nothing is validated: version 5 or an IHL of 4 are
// wanted inputs.
struct Ipv4Fields {
    quint8 version = 4;
    quint8 ihl = 5;
    // Optional, because 0 cannot serve as "unset": {.total_length = 0} is a tested case of its own
    // and has to reach the header as 0.
    std::optional<quint16> total_length = std::nullopt;  // header plus payload when unset
    quint16 flags_fragment = 0;
    quint8 ttl = kTtl;
    quint8 protocol = kProtoTcp;
    quint32 src = kSrc;
    quint32 dst = kDst;
};

// Options are NOPs, so that a dissector ignoring IHL reads them as transport bytes.
QByteArray ipv4(const Ipv4Fields& f, const QByteArray& payload = {})
{
    // Counted in bytes from IHL's 4-byte words: 5 gives 20, 15 gives 60. An IHL below 5 only
    // changes the number stated; the 20 fixed bytes are still written, so that the header is wrong
    // in its claim and not in its size.
    const int header_length = f.ihl * 4;
    QByteArray bytes;
    // Version in the high four bits and IHL in the low four; the defaults give 0x45.
    bytes.append(static_cast<char>(f.version << 4 | f.ihl));
    bytes.append('\0');
    // The default length covers what is really written, hence the lower bound of 20. IHL 15 with a
    // 20-byte TCP header states 80; IHL 4 with the same payload states 40, not 36.
    put16(bytes, f.total_length.value_or(static_cast<quint16>(std::max(header_length, 20) + payload.size())));
    put16(bytes, 0x1c46);
    put16(bytes, f.flags_fragment);
    bytes.append(static_cast<char>(f.ttl));
    bytes.append(static_cast<char>(f.protocol));
    // The header checksum stays 0. Rows built this way expect Dissect::ok, so they would fail if
    // the dissector began to verify checksums.
    put16(bytes, 0);
    put32(bytes, f.src);
    put32(bytes, f.dst);
    // Pads up to the size IHL states: IHL 6 adds 4 bytes, IHL 15 adds 40. With IHL 5 or less
    // nothing is added.
    if (header_length > 20) {
        bytes.append(filled(header_length - 20, '\x01'));
    }
    return bytes + payload;
}

// Shorthand for the common case where only the protocol differs from the defaults. The total
// length then follows the payload, so cutting the payload beforehand gives a short but consistent
// datagram, whereas cutting the finished packet gives a snapped one.
QByteArray ip_packet(quint8 protocol, const QByteArray& payload)
{
    Ipv4Fields fields;
    fields.protocol = protocol;
    return ipv4(fields, payload);
}

// The source port is above 32767, so a port read as a signed 16-bit number would not compare
// equal.
constexpr quint16 kTcpSrcPort = 51514;
constexpr quint16 kTcpDstPort = 443;
constexpr quint16 kTcpAckPsh = 0x5018;  // data offset 5, ACK|PSH

// Ports and sequence numbers differ from the window, so a misplaced read shows. `offset_flags` is
// the 16 bits of data offset, reserved bits, NS and the eight other flags.
QByteArray tcp(quint16 window, quint16 offset_flags = kTcpAckPsh, quint16 src = kTcpSrcPort, quint16 dst = kTcpDstPort)
{
    // Exactly 20 bytes: ports at 0 and 2, sequence at 4, acknowledgement at 8, offset and flags at
    // 12, window at 14, checksum and urgent pointer last. Rows that take left(19) are therefore
    // one byte short of a whole header, although the window is already there.
    QByteArray bytes;
    put16(bytes, src);
    put16(bytes, dst);
    put32(bytes, 0x11223344);
    put32(bytes, 0x55667788);
    put16(bytes, offset_flags);
    put16(bytes, window);
    put16(bytes, 0);
    put16(bytes, 0);
    return bytes;
}

QByteArray udp(quint16 src = 53000, quint16 dst = 53)
{
    // The length field always says 8, the header alone, even where a row appends data behind it.
    // Such rows still expect their ports, so the datagram's extent has to come from the IP header
    // and not from here.
    QByteArray bytes;
    put16(bytes, src);
    put16(bytes, dst);
    put16(bytes, 8);
    put16(bytes, 0);
    return bytes;
}

QByteArray icmp_echo()
{
    // Type 8, code 0, then checksum, identifier and sequence: 8 bytes in all. Flow rows expect
    // type and code joined as 0x0800.
    QByteArray bytes;
    bytes.append('\x08');
    bytes.append('\0');
    put16(bytes, 0);
    put32(bytes, 0x00010001);
    return bytes;
}

// ICMP and ICMPv6 share this layout: type, code, checksum, then 4 bytes whose meaning depends on the type.
QByteArray icmp_message(quint8 type, quint8 code)
{
    // Gives 8 bytes with the checksum left at 0. A row expects the first two bytes as one number
    // with the type on top, so icmp_message(11, 1) is compared with 0x0b01.
    QByteArray bytes;
    bytes.append(static_cast<char>(type));
    bytes.append(static_cast<char>(code));
    put16(bytes, 0);
    put32(bytes, 0x00010001);
    return bytes;
}

// IPv6 test addresses: a documentation source and a public destination, neither all zeros.
const QByteArray kSrc6 = QByteArray::fromHex("20010db885a3000000008a2e03707334");  // 2001:db8:85a3::8a2e:370:7334
// Held as the 16 bytes that go on the wire, so ipv6_frames can compare them with the dissected
// address without any conversion.
const QByteArray kDst6 = QByteArray::fromHex("26064700000000000000000000001111");  // 2606:4700::1111
// Differs from kTtl, so an IPv6 row cannot pass with the value that belongs to the IPv4 builder.
constexpr quint8 kHopLimit = 117;

// Works as Ipv4Fields does: the defaults give a valid header carrying TCP, rows override single
// fields in order of declaration, and wrong values are written as they are.
struct Ipv6Fields {
    quint8 version = 6;
    quint8 next_header = kProtoTcp;
    // Optional for the same reason as IPv4's total length: a stated 0 is a case of its own, met in
    // jumbograms and offloaded segments.
    std::optional<quint16> payload_length = std::nullopt;  // the payload's size when unset
    quint8 hop_limit = kHopLimit;
};

// Writes the 40 fixed bytes, 8 followed by two addresses of 16, and then the payload. Extension
// headers are not known here; a caller sets next_header to the first of them and puts them at the
// front of the payload.
QByteArray ipv6(const Ipv6Fields& f, const QByteArray& payload = {})
{
    QByteArray bytes;
    // With the next line the first four bytes are 60 0a bc de: version 6, traffic class 0 and flow
    // label 0xabcde. The version has the whole high nibble, so there is no length nibble beside it
    // as in IPv4.
    bytes.append(static_cast<char>(f.version << 4));
    bytes.append(QByteArray::fromHex("0abcde"));  // traffic class and flow label
    // Counts only what follows the fixed header, unlike IPv4's total length. A bare TCP header
    // states 20 here, and the flow rows expect 20 + 40 = 60 as the IP length.
    put16(bytes, f.payload_length.value_or(static_cast<quint16>(payload.size())));
    bytes.append(static_cast<char>(f.next_header));
    bytes.append(static_cast<char>(f.hop_limit));
    return bytes + kSrc6 + kDst6 + payload;
}

// Hop-by-hop, routing or destination options: `units` 8-byte words after the first, padded with
// bytes that would read as a TCP header with window 0x0101 if the length were ignored.
QByteArray options_header(quint8 next_header, quint8 units)
{
    // The length byte does not count the first 8 bytes, so the header takes (units + 1) * 8: 0
    // gives 8 bytes and 3 gives 32. Two bytes are written here and the filler supplies the other 6
    // + 8 * units.
    QByteArray bytes;
    bytes.append(static_cast<char>(next_header));
    bytes.append(static_cast<char>(units));
    return bytes + filled(6 + 8 * units, '\x01');
}

QByteArray fragment_header(quint8 next_header, quint16 offset_units, bool more)
{
    // Fixed at 8 bytes, with a reserved byte where the options headers keep their length. A walker
    // that treated this as an ordinary options header would get the right size only because that
    // byte is 0.
    QByteArray bytes;
    bytes.append(static_cast<char>(next_header));
    bytes.append('\0');
    // The offset sits above three low bits, the lowest of which says that more fragments follow.
    // Offset 181 with more set gives 181 * 8 + 1 = 1449, and as the units are 8 bytes the fragment
    // starts at byte 1448.
    put16(bytes, static_cast<quint16>(offset_units << 3 | (more ? 1 : 0)));
    put32(bytes, 0xcafe0001);
    return bytes;
}

// Authentication header: its length counts 4-byte words less two.
QByteArray authentication_header(quint8 next_header, quint8 length_field)
{
    // The whole header is (length_field + 2) * 4 bytes, two of them written here. A field of 4
    // gives 24 bytes; read in the 8-byte units of the options headers it would give 40 and miss
    // the transport header.
    QByteArray bytes;
    bytes.append(static_cast<char>(next_header));
    bytes.append(static_cast<char>(length_field));
    return bytes + filled((length_field + 2) * 4 - 2, '\x01');
}

// A hop-by-hop header carrying the jumbo payload option.
QByteArray jumbo_header(quint8 next_header, quint32 length)
{
    // Exactly 8 bytes, so the length byte is 0: next header, length, option type, option size 4,
    // then the 32-bit payload length. Rows pair it with a payload_length of 0 in the fixed header.
    QByteArray bytes;
    bytes.append(static_cast<char>(next_header));
    bytes.append('\0');
    bytes.append('\xc2');
    bytes.append('\x04');
    put32(bytes, length);
    return bytes;
}

// Type 128 and code 0, expected as 0x8000 in flow_fields. Split in two halves of 4 bytes: the
// first holds type, code and checksum, which is all the tests require for an ICMPv6 header to
// count.
QByteArray icmpv6_echo()
{
    return QByteArray::fromHex("80000000") + QByteArray::fromHex("00070001");
}

// The tags go between the addresses and the final ethertype, outermost first. With {kEtherQinQ,
// kEtherVlan} and IPv4 the bytes after the addresses are 88a8 0064 8100 0064 0800, making a header
// of 12 + 2 * 4 + 2 = 22 bytes. No frame check sequence or minimum-size padding is added; rows
// that want padding append it.
QByteArray ethernet(quint16 ethertype, const QByteArray& payload, std::initializer_list<quint16> tags = {})
{
    QByteArray bytes;
    bytes.append(QByteArray::fromHex("001122334455"));
    bytes.append(QByteArray::fromHex("66778899aabb"));
    for (const quint16 tpid : tags) {
        put16(bytes, tpid);
        put16(bytes, 0x0064);  // VLAN 100
    }
    put16(bytes, ethertype);
    return bytes + payload;
}

// A VLAN tag as it follows a cooked header: tag control field, then the inner ethertype.
QByteArray vlan_tag(quint16 vlan, quint16 ethertype)
{
    // Four bytes only, because the 0x8100 that announces the tag is already in the cooked header's
    // protocol field, or in the ethertype of the MACsec or Arista header in front.
    QByteArray bytes;
    put16(bytes, vlan);
    put16(bytes, ethertype);
    return bytes;
}

// Sixteen bytes with the protocol last. Two rows depend on that size: left(15) cuts inside the
// protocol field, and a VLAN tag has to start at byte 16.
QByteArray sll(quint16 protocol, const QByteArray& payload)
{
    QByteArray bytes;
    put16(bytes, 0);  // to us
    put16(bytes, 1);  // ARPHRD_ETHER
    put16(bytes, 6);
    // The address field always has 8 bytes; the 6 of the Ethernet address are followed by two
    // zeros, as the length of 6 above says.
    bytes.append(QByteArray::fromHex("66778899aabb0000"));
    put16(bytes, protocol);
    return bytes + payload;
}

// Twenty bytes with the protocol first, where version 1 has it last. So left(19) still holds a
// readable protocol and tests that the whole header is required, not only the field that matters.
QByteArray sll2(quint16 protocol, const QByteArray& payload)
{
    QByteArray bytes;
    put16(bytes, protocol);
    put16(bytes, 0);
    put32(bytes, 2);  // interface index
    put16(bytes, 1);  // ARPHRD_ETHER
    bytes.append('\0');
    bytes.append('\x06');
    bytes.append(QByteArray::fromHex("66778899aabb0000"));
    return bytes + payload;
}

// The 4-byte family of BSD loopback captures comes in the order of the machine that recorded them:
// family 2 is 02 00 00 00 or 00 00 00 02. Both orders are built by hand here, so the result does
// not depend on the host running the test.
QByteArray family_header(quint32 family, bool little_endian, const QByteArray& payload)
{
    QByteArray bytes;
    if (little_endian) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.append(static_cast<char>(family >> shift & 0xff));
        }
    } else {
        put32(bytes, family);
    }
    return bytes + payload;
}

// Link layers that carry IP behind headers of their own, and what may stand between Ethernet's
// ethertype and the IP header.
constexpr quint16 kEtherMpls = 0x8847;
// The tests expect unicast and multicast MPLS to be followed alike. PPPoE discovery and SLARP are
// here as counterexamples: they are put in front of a good IPv4 packet and still have to be
// refused.
constexpr quint16 kEtherMplsMulticast = 0x8848;
constexpr quint16 kEtherPppoeDiscovery = 0x8863;
constexpr quint16 kEtherPppoeSession = 0x8864;
constexpr quint16 kEtherMacsec = 0x88e5;
constexpr quint16 kEtherNsh = 0x894f;
constexpr quint16 kEtherArista = 0xd28b;
constexpr quint16 kEtherSlarp = 0x8035;

// The protocol numbers of PPP end in an odd byte. Where the high byte is 0, as for IPv4 and IPv6,
// PPP may leave it out and send 21 or 57 alone; the MPLS and control protocols have a high byte
// that is needed.
constexpr quint16 kPppIpv4 = 0x0021;
constexpr quint16 kPppIpv6 = 0x0057;
constexpr quint16 kPppMpls = 0x0281;
constexpr quint16 kPppMplsMulticast = 0x0283;
constexpr quint16 kPppIpcp = 0x8021;
constexpr quint16 kPppLcp = 0xc021;

// One-byte protocol identifiers of Frame Relay's standard encapsulation. The SNAP value does not
// name a protocol itself: an OUI and a 16-bit protocol number follow, built by snap().
constexpr quint8 kNlpidIpv4 = 0xcc;
constexpr quint8 kNlpidIpv6 = 0x8e;
constexpr quint8 kNlpidSnap = 0x80;
constexpr quint8 kNlpidQ933 = 0x08;
constexpr quint8 kNlpidIsis = 0x83;

// Bits of the first SecTAG byte, joined with | by the rows; the two lowest bits, which hold the
// association number, stay 0. The SCI bit also changes the size of the header, so macsec() looks
// at it. Encrypted or changed text cannot be read as an IP packet, which is why rows with either
// bit expect a refusal.
constexpr quint8 kMacsecVersion1 = 0x80;
constexpr quint8 kMacsecEndStation = 0x40;
constexpr quint8 kMacsecSci = 0x20;
constexpr quint8 kMacsecSingleCopy = 0x10;
constexpr quint8 kMacsecEncrypted = 0x08;
constexpr quint8 kMacsecChanged = 0x04;

// PPP's header: address and control bytes when framed, then the protocol field.
QByteArray ppp(quint16 protocol, const QByteArray& payload, bool framed = true)
{
    // The header is 4 bytes when framed and 2 when not. The reader has to look at the first byte
    // to know which, since nothing else in the frame tells.
    QByteArray bytes = framed ? QByteArray::fromHex("ff03") : QByteArray();
    put16(bytes, protocol);
    return bytes + payload;
}

// The protocol field compressed to its low byte.
QByteArray ppp_compressed(quint16 protocol, const QByteArray& payload, bool framed = true)
{
    // Drops the high byte without a check, so it is right only for protocols below 0x0100. The
    // header shrinks to 3 bytes framed or 1 byte unframed.
    QByteArray bytes = framed ? QByteArray::fromHex("ff03") : QByteArray();
    bytes.append(static_cast<char>(protocol & 0xff));
    return bytes + payload;
}

// Four bytes, the same size as a framed PPP header. On a PPP serial link both framings occur, and
// the first byte decides: 0x0f or 0x8f here against 0xff for PPP.
QByteArray chdlc(quint16 ethertype, const QByteArray& payload, quint8 address = 0x0f, quint8 control = 0)
{
    QByteArray bytes;
    bytes.append(static_cast<char>(address));
    bytes.append(static_cast<char>(control));
    put16(bytes, ethertype);
    return bytes + payload;
}

// A Q.922 address of `size` bytes: EA clear on all but the last.
QByteArray q922(int size)
{
    // The lowest bit of each byte is the EA bit: clear in 0x18, set in 0x41. A size of 3 gives 18
    // 18 41. The size has to be at least 1, because the last byte is overwritten by index.
    QByteArray bytes(size, '\x18');
    bytes[size - 1] = '\x41';
    return bytes;
}

// RFC 2427: address, UI control, an optional pad byte, NLPID.
QByteArray frame_relay(quint8 nlpid, const QByteArray& payload, int address = 2, bool pad = false)
{
    // Header size is address + 2, plus 1 with the pad: 4 bytes by default and 7 for a 4-byte
    // address with pad. link_header_cuts_data relies on these sums.
    QByteArray bytes = q922(address);
    bytes.append('\x03');
    if (pad) {
        bytes.append('\0');
    }
    bytes.append(static_cast<char>(nlpid));
    return bytes + payload;
}

// Cisco's encapsulation: an ethertype straight after the address.
QByteArray frame_relay_cisco(quint16 ethertype, const QByteArray& payload, int address = 2)
{
    // There is no control byte here. The reader can tell the two encapsulations apart by what
    // follows the address: 03 for the standard one, the high byte of an ethertype such as 08 for
    // this one.
    QByteArray bytes = q922(address);
    put16(bytes, ethertype);
    return bytes + payload;
}

QByteArray snap(quint32 oui, quint16 protocol, const QByteArray& payload)
{
    QByteArray bytes;
    // Only the low 24 bits of the OUI are used. An OUI of 0 makes the protocol number an
    // ethertype; under another OUI the same number means something else, and the rows check that
    // it is not taken for IPv4.
    bytes.append(static_cast<char>(oui >> 16));
    bytes.append(static_cast<char>(oui >> 8 & 0xff));
    bytes.append(static_cast<char>(oui & 0xff));
    put16(bytes, protocol);
    return bytes + payload;
}

// An NFLOG attribute: length (its header included, unless `length` says otherwise) and type in
// this machine's byte order, or in the other one; padded to 4 bytes.
QByteArray nflog_tlv(quint16 type, const QByteArray& value, std::optional<quint16> length = std::nullopt,
                     bool other_order = false)
{
    // The default length counts the 4 header bytes and the value but not the padding: a value of 1
    // byte states 5 and takes 8 bytes on the wire. A caller can state a false length while the
    // value is still written whole.
    quint16 fields[2] = {length.value_or(static_cast<quint16>(4 + value.size())), type};
    // Both fields are swapped, so to a reader in host order a length of 8 appears as 0x0800, which
    // is 2048.
    if (other_order) {
        fields[0] = qbswap(fields[0]);
        fields[1] = qbswap(fields[1]);
    }
    // Copies the numbers as they lie in memory, which is what makes them host order. put16 would
    // be wrong here, as it always writes network order.
    QByteArray bytes(reinterpret_cast<const char*>(fields), sizeof fields);
    bytes += value;
    // Keeps the next attribute on a 4-byte boundary. The reader has to round the stated length up
    // in the same way, or it would look for the next attribute inside the padding.
    while (bytes.size() % 4 != 0) {
        bytes.append('\0');
    }
    return bytes;
}

QByteArray nflog(quint8 family, const QByteArray& attributes, quint8 version = 0)
{
    // A 4-byte header with the address family first. Unlike the attributes, the resource id is in
    // network order on any machine, so it goes through put16.
    QByteArray bytes;
    bytes.append(static_cast<char>(family));
    bytes.append(static_cast<char>(version));
    put16(bytes, 20);  // resource id
    return bytes + attributes;
}

// What a real message holds before its packet: packet header, an empty prefix (5 bytes, so
// padded) and the input interface.
QByteArray nflog_preamble()
{
    // Three attributes of 8 bytes each, 24 in all. With the 4-byte NFLOG header before them and
    // the payload attribute's own 4 bytes after, the IP packet starts at byte 32.
    return nflog_tlv(1, QByteArray::fromHex("08000100")) + nflog_tlv(10, QByteArray(1, '\0'))
        + nflog_tlv(4, QByteArray::fromHex("00000002"));
}

// The attribute type whose value is the packet. It need not come first or last, so a reader has to
// walk the attributes until it meets this one.
constexpr quint16 kNflogPayload = 9;

// 20 bytes Linux leaves unused, the destination's QPN and GID, then ethertype and reserved bytes.
QByteArray ipoib(quint16 ethertype, const QByteArray& payload)
{
    // 20 bytes unused, 20 of address and 4 of ethertype and reserved make 44. A frame with just
    // the last 4 in front of the packet is far too short for this and is tested as truncated.
    QByteArray bytes(20, '\0');
    bytes += QByteArray::fromHex("80000550fe800000000000000010e000664ab451");
    put16(bytes, ethertype);
    put16(bytes, 0);
    return bytes + payload;
}

QByteArray ipnet(quint8 family, const QByteArray& payload, quint8 version = 1)
{
    // A 24-byte header: version, family, hook, packet length, then four 32-bit fields. The rows
    // use family 2 for IPv4 and 26 for IPv6, which differ from the values of the BSD loopback
    // headers.
    QByteArray bytes;
    bytes.append(static_cast<char>(version));
    bytes.append(static_cast<char>(family));
    put16(bytes, 0);  // hook: inbound
    put32(bytes, static_cast<quint32>(payload.size()));
    put32(bytes, 2);  // interface index
    put32(bytes, 0);
    put32(bytes, 0xffffffff);  // zones
    put32(bytes, 0);
    return bytes + payload;
}

// The extensions bit decides whether a length and extension bytes follow the flags. With the
// no-link-header bit set, what follows is not an Ethernet frame, and the matching row expects a
// refusal.
constexpr quint8 kJuniperExtensions = 0x80;
constexpr quint8 kJuniperNoLinkHeader = 0x02;
constexpr quint8 kJuniperIncoming = 0x01;

QByteArray juniper(const QByteArray& frame, quint8 flags = kJuniperExtensions | kJuniperIncoming,
                   const QByteArray& extensions = QByteArray::fromHex("03010106010e0102"))
{
    // The constructor copies the three letters without the terminating zero, so the flags are byte
    // 3. With the default extensions the header is 3 + 1 + 2 + 8 = 14 bytes; without the
    // extensions bit the frame starts at byte 4.
    QByteArray bytes("MGC");
    bytes.append(static_cast<char>(flags));
    if ((flags & kJuniperExtensions) != 0) {
        put16(bytes, static_cast<quint16>(extensions.size()));
        bytes += extensions;
    }
    return bytes + frame;
}

// The protocol byte also chooses the header's shape: the RFC 1051 values are followed by the
// packet, the RFC 1201 values by three more bytes. arcnet() does not enforce that, so the caller
// has to pass a split flag with an RFC 1201 value.
constexpr quint8 kArcnetIpRfc1051 = 0xf0;
constexpr quint8 kArcnetArpRfc1051 = 0xf1;
constexpr quint8 kArcnetIpRfc1201 = 0xd4;
constexpr quint8 kArcnetIpv6Rfc1201 = 0xc4;

// Linux's ARCnet header; RFC 1201 adds a split flag and a sequence number.
QByteArray arcnet(quint8 protocol, const QByteArray& payload, std::optional<quint8> split_flag = std::nullopt)
{
    // Five bytes with the protocol, or 8 when a split flag is given. In the rows a split flag of 0
    // is a whole packet and 1 is a first fragment; 0xff marks an exception packet.
    QByteArray bytes = QByteArray::fromHex("be50ab08");
    bytes.append(static_cast<char>(protocol));
    if (split_flag) {
        bytes.append(static_cast<char>(*split_flag));
        put16(bytes, 0x0001);
    }
    return bytes + payload;
}

// An MPLS label stack of `labels` entries, the bottom-of-stack bit on the last.
QByteArray mpls(int labels, const QByteArray& payload)
{
    // Each entry has the label in the top 20 bits, the bottom-of-stack bit at 0x100 and a TTL of
    // 64. A single label gives 16000 << 12 | 0x100 | 64, the bytes 03 e8 01 40. Nothing in the
    // stack names the payload, so a reader can only judge by the first nibble behind the bottom
    // entry. Zero labels return the payload alone.
    QByteArray bytes;
    for (int index = 0; index < labels; ++index) {
        put32(bytes, (16000u + static_cast<quint32>(index)) << 12 | (index + 1 == labels ? 0x100u : 0u) | 64u);
    }
    return bytes + payload;
}

// MACsec's SecTAG with this TCI (and an SCI when it says so), then the frame's own ethertype.
QByteArray macsec(quint8 tci, quint16 ethertype, const QByteArray& payload)
{
    // Without SCI the header is 1 + 1 + 4 + 2 = 8 bytes, with it 16. The inner ethertype is
    // counted in, since it directly precedes the payload. No integrity check value is added at the
    // end, so the payload runs to the end of the frame.
    QByteArray bytes;
    bytes.append(static_cast<char>(tci));
    bytes.append('\0');  // short length
    put32(bytes, 0x44);  // packet number
    if ((tci & kMacsecSci) != 0) {
        bytes += QByteArray::fromHex("2eb73f3995c30001");
    }
    put16(bytes, ethertype);
    return bytes + payload;
}

// Values of NSH's next-protocol byte, a numbering of its own unrelated to ethertypes or IP
// protocol numbers. The rows expect IP, Ethernet and MPLS to be followed, but not NSH within NSH.
constexpr quint8 kNshIpv4 = 1;
constexpr quint8 kNshIpv6 = 2;
constexpr quint8 kNshEthernet = 3;
constexpr quint8 kNshNsh = 4;
constexpr quint8 kNshMpls = 5;

// NSH with a TTL of 63 (its bits border the length's), `words` 4-byte words long.
QByteArray nsh(quint8 next, const QByteArray& payload, quint8 words = 6, quint8 version = 0)
{
    QByteArray bytes;
    // The TTL of 63 is spread over two bytes, four ones here and two at the top of the next. For 6
    // words the header starts 0f c6, so a reader that forgets to mask the length with 0x3f takes
    // 198 words instead of 6.
    bytes.append(static_cast<char>(version << 6 | 0x0f));
    bytes.append(static_cast<char>(0xc0 | (words & 0x3f)));
    bytes.append(static_cast<char>(words == 2 ? 2 : 1));  // metadata type
    bytes.append(static_cast<char>(next));
    put32(bytes, 0x00030907);  // service path 0x309, index 7
    // Zero context up to the stated size: 6 words add 16 bytes to the 8 fixed ones, 2 words add
    // none. With words = 1 the loop does not run either, so 8 bytes are written under a stated
    // length of 4, which a row needs.
    while (bytes.size() < words * 4) {
        bytes.append('\0');
    }
    return bytes + payload;
}

// Arista's timestamp header; versions 0x0010 and 0x0110 carry 64 bits, 0x0020 and 0x0120 48.
QByteArray arista(quint16 version, quint16 ethertype, const QByteArray& payload, quint16 subtype = 1)
{
    QByteArray bytes;
    put16(bytes, subtype);
    put16(bytes, version);
    // The low byte of the version picks the timestamp size. The whole header is 14 bytes with 64
    // bits and 12 with 48; a version whose low byte is neither 0x10 nor 0x20 gets the long form.
    bytes += QByteArray::fromHex("5ceeed57384f59c8").left((version & 0xff) == 0x20 ? 6 : 8);
    put16(bytes, ethertype);
    return bytes + payload;
}

QByteArray pppoe(quint16 protocol, const QByteArray& payload, quint8 version_type = 0x11, quint8 code = 0)
{
    QByteArray bytes;
    bytes.append(static_cast<char>(version_type));
    bytes.append(static_cast<char>(code));
    put16(bytes, 0x0017);  // session id
    // PPPoE's length covers the PPP protocol field too, hence the 2: a 40-byte packet states 42.
    // The header with that field is 8 bytes, so behind Ethernet the packet starts at byte 22.
    put16(bytes, static_cast<quint16>(payload.size() + 2));
    put16(bytes, protocol);
    return bytes + payload;
}

// `count` MACsec headers inside one another around the packet, in an Ethernet frame.
QByteArray nested_macsec(int count, const QByteArray& packet)
{
    // Wraps from the inside out. Only the innermost header names IPv4; after the first pass the
    // ethertype is MACsec's own, which the next header out and finally Ethernet carry. A count of
    // 0 gives a plain IPv4 frame.
    QByteArray inner = packet;
    quint16 ethertype = kEtherIpv4;
    for (int index = 0; index < count; ++index) {
        inner = macsec(0, ethertype, inner);
        ethertype = kEtherMacsec;
    }
    return ethernet(ethertype, inner);
}

// `count` NSH headers, each carrying an Ethernet frame with the next, around the packet.
QByteArray nested_nsh(int count, const QByteArray& packet)
{
    // Every level adds an NSH header of 24 bytes and an Ethernet header of 14, so the way to the
    // packet goes through Ethernet decoding again and again. This checks the depth limit by
    // another route than nested_macsec does.
    QByteArray frame = ethernet(kEtherIpv4, packet);
    for (int index = 0; index < count; ++index) {
        frame = ethernet(kEtherNsh, nsh(kNshEthernet, frame));
    }
    return frame;
}

// Only a view: the QByteArray must outlive it. Passing a temporary such as frame.left(cut) works
// inside the call to dissect_frame, because the temporary lives until that full expression ends,
// but the span must not be stored.
std::span<const std::uint8_t> as_span(const QByteArray& bytes)
{
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}


// Maps a transport back to the protocol number it must have come from, so the capture tests can
// check one field against the other. ICMP depends on the IP version: 1 for IPv4, 58 for IPv6.
// Transport::none gives -1, which equals no protocol byte; callers test for none first.
int transport_protocol(Transport transport, int version = 4)
{
    switch (transport) {
    case Transport::tcp:
        return kProtoTcp;
    case Transport::udp:
        return kProtoUdp;
    case Transport::icmp:
        return version == 6 ? kProtoIcmpv6 : kProtoIcmp;
    case Transport::none:
        break;
    }
    return -1;
}

// Ports, ICMP type and code and TCP flags come only with a transport header of their kind.
bool fields_follow_transport(const vantrel::IpInfo& ip)
{
    // Checks one direction only: a field may be nonzero just when its header was read. Zero is
    // allowed with a matching transport, since port 0, an echo reply of type 0 or a segment
    // without flags are possible on the wire.
    const bool ported = ip.transport == Transport::tcp || ip.transport == Transport::udp;
    return (ported || (ip.src_port == 0 && ip.dst_port == 0)) && (ip.transport == Transport::icmp || ip.icmp_type_code == 0)
        && (ip.transport == Transport::tcp || ip.tcp_flags == 0);
}

// Leaves out the transport and the window, which the callers compare beside it. It matters for the
// shortened frames, where a header that still counts as whole has to give the same fields as the
// full frame.
bool same_transport_fields(const vantrel::IpInfo& a, const vantrel::IpInfo& b)
{
    return a.src_port == b.src_port && a.dst_port == b.dst_port && a.icmp_type_code == b.icmp_type_code
        && a.tcp_flags == b.tcp_flags;
}

}  // namespace

// Qt Test runs the private slots in the order declared here. A slot whose name ends in _data is
// not a test of its own: it runs before its partner, which is then called once for each row. The
// partner reads the columns by name through QFETCH, so the two have to agree on names and types.
// saved_captures and ipv6_captures_match_tcpdump have no data slot and run once.
class TestDissector final : public QObject {
    Q_OBJECT

private slots:
    void crafted_frames_data();
    void crafted_frames();
    void link_layers_data();
    void link_layers();
    void link_header_cuts_data();
    void link_header_cuts();
    void nflog_from_either_byte_order_data();
    void nflog_from_either_byte_order();
    void ipv4_check_order_data();
    void ipv4_check_order();
    void saved_captures();
    void ipv6_frames_data();
    void ipv6_frames();
    void flow_fields_data();
    void flow_fields();
    void ipv6_captures_match_tcpdump();
};

void TestDissector::crafted_frames_data()
{
    // The order of the columns is the order in which both lambdas below stream their values. Link
    // type, protocol and window are plain ints, so that a failure prints numbers and -1 can be a
    // link type.
    QTest::addColumn<int>("link_type");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<Dissect>("outcome");
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<int>("window");

    const auto ok = [](const char* name, int link, const QByteArray& frame, Transport transport, quint8 protocol,
                       quint16 window = 0) {
        QTest::newRow(name) << link << frame << Dissect::ok << transport << int{protocol} << int{window};
    };
    // A refused frame is expected to leave nothing behind: no transport, protocol 0 and window 0.
    // crafted_frames adds the check that addresses and TTL are 0 too.
    const auto rejected = [](const char* name, int link, const QByteArray& frame, Dissect outcome) {
        QTest::newRow(name) << link << frame << outcome << Transport::none << 0 << 0;
    };
    using namespace vantrel;

    ok("ethernet tcp window 64240", kLinkEthernet, ethernet(kEtherIpv4, ip_packet(kProtoTcp, tcp(64240))),
       Transport::tcp, kProtoTcp, 64240);
    // The largest window, which would come out as -1 if it were read as a signed 16-bit number.
    ok("ethernet tcp window 65535", kLinkEthernet, ethernet(kEtherIpv4, ip_packet(kProtoTcp, tcp(65535))),
       Transport::tcp, kProtoTcp, 65535);
    // Here the window alone proves nothing, as 0 is also what an unread window gives. The expected
    // Transport::tcp shows that the header was found.
    ok("ethernet tcp window 0", kLinkEthernet, ethernet(kEtherIpv4, ip_packet(kProtoTcp, tcp(0))), Transport::tcp,
       kProtoTcp, 0);
    ok("ethernet udp", kLinkEthernet, ethernet(kEtherIpv4, ip_packet(kProtoUdp, udp())), Transport::udp, kProtoUdp);
    ok("ethernet icmp", kLinkEthernet, ethernet(kEtherIpv4, ip_packet(kProtoIcmp, icmp_echo())), Transport::icmp,
       kProtoIcmp);
    // The payload is a well-formed TCP header with window 1234, and the row still expects no
    // transport and window 0. Only the protocol byte may decide what the payload is.
    ok("gre is labelled by its outer header", kLinkEthernet, ethernet(kEtherIpv4, ip_packet(kProtoGre, tcp(1234))),
       Transport::none, kProtoGre);
    ok("ip-in-ip inner tcp is not looked at", kLinkEthernet,
       ethernet(kEtherIpv4, ip_packet(kProtoIpIp, ip_packet(kProtoTcp, tcp(1234)))), Transport::none, kProtoIpIp);
    ok("icmp error quoting tcp stays icmp", kLinkEthernet,
       ethernet(kEtherIpv4, ip_packet(kProtoIcmp, QByteArray::fromHex("0303000000000000") + ip_packet(kProtoTcp, tcp(4321)))),
       Transport::icmp, kProtoIcmp);
    // States 1500 bytes where 40 were captured. A length beyond the capture is normal with a snap
    // length and must not cost the transport header that is there.
    ok("snap length cut after the tcp header", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.total_length = 1500}, tcp(8192))), Transport::tcp, kProtoTcp, 8192);

    ok("802.1Q tag", kLinkEthernet, ethernet(kEtherIpv4, ip_packet(kProtoTcp, tcp(29200)), {kEtherVlan}), Transport::tcp,
       kProtoTcp, 29200);
    ok("802.1ad over 802.1Q", kLinkEthernet,
       ethernet(kEtherIpv4, ip_packet(kProtoUdp, udp()), {kEtherQinQ, kEtherVlan}), Transport::udp, kProtoUdp);
    ok("0x9100 over 802.1Q", kLinkEthernet,
       ethernet(kEtherIpv4, ip_packet(kProtoTcp, tcp(501)), {kEtherQinQOld, kEtherVlan}), Transport::tcp, kProtoTcp,
       501);
    // The frame is complete, and a seventh step would find IPv4. It has to be refused as not_ipv4
    // and not as truncated, since no bytes are missing; the walk over the tags simply stops.
    rejected("tag stack deeper than we follow", kLinkEthernet,
             ethernet(kEtherIpv4, ip_packet(kProtoTcp, tcp(501)),
                      {kEtherVlan, kEtherVlan, kEtherVlan, kEtherVlan, kEtherVlan, kEtherVlan}),
             Dissect::not_ipv4);
    // Of the 18 bytes built, 16 stay: the two addresses, the outer tag type and its control field.
    // The ethertype that should follow the tag is gone.
    rejected("frame ends inside a tag", kLinkEthernet, ethernet(kEtherVlan, {}, {kEtherQinQ}).left(16),
             Dissect::truncated_link);
    rejected("ethernet header cut short", kLinkEthernet, ethernet(kEtherIpv4, {}).left(13), Dissect::truncated_link);
    rejected("empty frame", kLinkEthernet, {}, Dissect::truncated_link);
    // All 14 link bytes are present and the ethertype is IPv4, so the complaint moves on to the IP
    // layer: too_short and not truncated_link.
    rejected("ethernet without payload", kLinkEthernet, ethernet(kEtherIpv4, {}), Dissect::too_short);
    // The payload starts with 0x45, as an ordinary IPv4 header does. The ethertype has to settle
    // the matter, not a look at the first byte.
    rejected("arp", kLinkEthernet, ethernet(kEtherArp, filled(28, '\x45')), Dissect::not_ipv4);
    rejected("ipv6", kLinkEthernet, ethernet(kEtherIpv6, filled(40, '\x45')), Dissect::not_ipv4);
    // Values below 0x0600 in this place are a length and no ethertype, so 1500 says nothing of
    // IPv4, even though a good IPv4 packet follows.
    rejected("802.3 length holding an ipv4-like payload", kLinkEthernet,
             ethernet(1500, ip_packet(kProtoTcp, tcp(1000))), Dissect::not_ipv4);

    ok("linux cooked v1", kLinkSll, sll(kEtherIpv4, ip_packet(kProtoTcp, tcp(64240))), Transport::tcp, kProtoTcp, 64240);
    rejected("linux cooked v1 ipv6", kLinkSll, sll(kEtherIpv6, ip_packet(kProtoTcp, tcp(1))), Dissect::not_ipv4);
    rejected("linux cooked v1 cut short", kLinkSll, sll(kEtherIpv4, {}).left(15), Dissect::truncated_link);
    ok("linux cooked v2", kLinkSll2, sll2(kEtherIpv4, ip_packet(kProtoUdp, udp())), Transport::udp, kProtoUdp);
    // Captures on "any" with a VLAN: libpcap puts the tag back behind the cooked header.
    ok("linux cooked v1 with a vlan tag", kLinkSll, sll(kEtherVlan, vlan_tag(100, kEtherIpv4) + ip_packet(kProtoTcp, tcp(29200))),
       Transport::tcp, kProtoTcp, 29200);
    ok("linux cooked v2 with a vlan tag", kLinkSll2, sll2(kEtherVlan, vlan_tag(7, kEtherIpv4) + ip_packet(kProtoUdp, udp())),
       Transport::udp, kProtoUdp);
    rejected("linux cooked v2 vlan tag cut short", kLinkSll2, sll2(kEtherVlan, vlan_tag(7, kEtherIpv4).left(3)),
             Dissect::truncated_link);
    rejected("linux cooked v1 vlan tag over ipv6", kLinkSll, sll(kEtherVlan, vlan_tag(7, kEtherIpv6) + ip_packet(kProtoTcp, tcp(1))),
             Dissect::not_ipv4);
    rejected("linux cooked v2 arp", kLinkSll2, sll2(kEtherArp, ip_packet(kProtoUdp, udp())), Dissect::not_ipv4);
    rejected("linux cooked v2 cut short", kLinkSll2, sll2(kEtherIpv4, {}).left(19), Dissect::truncated_link);

    ok("raw ip 12", kLinkRaw, ip_packet(kProtoTcp, tcp(1024)), Transport::tcp, kProtoTcp, 1024);
    ok("raw ip 14", kLinkRawAlt, ip_packet(kProtoUdp, udp()), Transport::udp, kProtoUdp);
    ok("raw ip 101", kLinkRawLinktype, ip_packet(kProtoIcmp, icmp_echo()), Transport::icmp, kProtoIcmp);
    ok("raw ipv4 228", kLinkIpv4, ip_packet(kProtoTcp, tcp(2048)), Transport::tcp, kProtoTcp, 2048);
    // A raw link does not say which IP version it carries, so a first nibble of 6 means another
    // protocol and gives not_ipv4. Link type 228 promises IPv4, and the same bytes there are a
    // wrong version.
    rejected("raw ip carrying ipv6", kLinkRaw, QByteArray::fromHex("6000000000000000") + filled(32, '\0'),
             Dissect::not_ipv4);
    rejected("raw ipv4 228 carrying ipv6", kLinkIpv4, QByteArray::fromHex("6000000000000000") + filled(32, '\0'),
             Dissect::bad_version);
    rejected("raw ip empty", kLinkRawLinktype, {}, Dissect::too_short);
    // Raw IPv6 gives no IPv4 row, even of a packet that looks like one.
    rejected("raw ipv6 229 carrying ipv4", kLinkIpv6, ip_packet(kProtoTcp, tcp(2048)), Dissect::not_ipv4);

    ok("bsd loopback, little-endian family", kLinkNull, family_header(2, true, ip_packet(kProtoTcp, tcp(65535))),
       Transport::tcp, kProtoTcp, 65535);
    ok("bsd loopback, big-endian family", kLinkNull, family_header(2, false, ip_packet(kProtoUdp, udp())), Transport::udp,
       kProtoUdp);
    rejected("bsd loopback ipv6", kLinkNull, family_header(24, true, ip_packet(kProtoUdp, udp())), Dissect::not_ipv4);
    rejected("bsd loopback cut short", kLinkNull, family_header(2, true, {}).left(3), Dissect::truncated_link);
    ok("openbsd loopback", kLinkLoop, family_header(2, false, ip_packet(kProtoIcmp, icmp_echo())), Transport::icmp,
       kProtoIcmp);
    // Family 2 written low byte first reads as 0x02000000 in network order. This link type has a
    // fixed byte order, so the reader must not try the other one as it does for kLinkNull.
    rejected("openbsd loopback family is network order only", kLinkLoop,
             family_header(2, true, ip_packet(kProtoIcmp, icmp_echo())), Dissect::not_ipv4);
    rejected("openbsd loopback cut short", kLinkLoop, QByteArray::fromHex("000000"), Dissect::truncated_link);

    rejected("ieee 802.11 is not decoded", 105, ethernet(kEtherIpv4, ip_packet(kProtoTcp, tcp(1))),
             Dissect::unsupported_link);
    rejected("negative link type", -1, ip_packet(kProtoTcp, tcp(1)), Dissect::unsupported_link);

    // More fragments follow, but the offset is 0, so this fragment holds the start of the datagram
    // and with it the TCP header.
    ok("first fragment with MF set", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.flags_fragment = kFlagMoreFragments}, tcp(3000))), Transport::tcp, kProtoTcp,
       3000);
    ok("DF is not a fragment offset", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.flags_fragment = kFlagDontFragment}, tcp(3001))), Transport::tcp, kProtoTcp,
       3001);
    // The bytes behind the IP header look like TCP, yet at offset 1480 they are the middle of a
    // datagram. The protocol is still reported because it comes from the IP header.
    ok("later fragment", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.flags_fragment = kFlagMoreFragments | 185}, tcp(3002))), Transport::none,
       kProtoTcp);
    ok("last fragment", kLinkEthernet, ethernet(kEtherIpv4, ipv4({.flags_fragment = 1, .protocol = kProtoUdp}, udp())), Transport::none,
       kProtoUdp);

    // The options are four bytes of 01. If IHL were ignored, the TCP fields would be read 4 bytes
    // too early and the window would come from the place of the flags.
    ok("options, ihl 6", kLinkEthernet, ethernet(kEtherIpv4, ipv4({.ihl = 6}, tcp(4006))), Transport::tcp, kProtoTcp,
       4006);
    ok("options, ihl 15", kLinkEthernet, ethernet(kEtherIpv4, ipv4({.ihl = 15}, tcp(4015))), Transport::tcp,
       kProtoTcp, 4015);
    ok("options, ihl 15, udp", kLinkRaw, ipv4({.ihl = 15, .protocol = kProtoUdp}, udp()), Transport::udp, kProtoUdp);
    // IHL 8 makes a 32-byte header, so with TCP the packet has 52 bytes. Taking off 12 leaves 8
    // bytes of TCP: the IP part decodes and the transport is given up.
    ok("options push tcp past the capture", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.ihl = 8}, tcp(4008)).chopped(12)), Transport::none, kProtoTcp);

    // IHL 6 asks for 24 bytes and only 20 are there. The fixed fields could be read, but the row
    // expects the packet to be refused as a whole.
    rejected("header options cut short", kLinkEthernet, ethernet(kEtherIpv4, ipv4({.ihl = 6}).left(20)),
             Dissect::truncated_header);
    rejected("ihl 15 with 59 bytes", kLinkRaw, ipv4({.ihl = 15}).left(59), Dissect::truncated_header);
    rejected("ihl 4", kLinkEthernet, ethernet(kEtherIpv4, ipv4({.ihl = 4}, tcp(1))), Dissect::bad_header_length);
    rejected("ihl 0", kLinkRaw, ipv4({.ihl = 0}, tcp(1)), Dissect::bad_header_length);
    rejected("version 5 behind ethertype ipv4", kLinkEthernet, ethernet(kEtherIpv4, ipv4({.version = 5}, tcp(1))),
             Dissect::bad_version);
    rejected("version 6 behind ethertype ipv4", kLinkSll, sll(kEtherIpv4, ipv4({.version = 6}, tcp(1))),
             Dissect::bad_version);
    rejected("19 bytes of ipv4", kLinkEthernet, ethernet(kEtherIpv4, ip_packet(kProtoTcp, {}).left(19)),
             Dissect::too_short);

    ok("tcp header of 19 bytes", kLinkEthernet, ethernet(kEtherIpv4, ip_packet(kProtoTcp, tcp(700).left(19))),
       Transport::none, kProtoTcp);
    ok("udp header of 7 bytes", kLinkRaw, ip_packet(kProtoUdp, udp().left(7)), Transport::none, kProtoUdp);
    ok("icmp header of 7 bytes", kLinkRaw, ip_packet(kProtoIcmp, icmp_echo().left(7)), Transport::none, kProtoIcmp);
    // The header has 24 bytes by IHL while the total length claims 20. The packet is still
    // decoded, but no room is left for a transport header, although 20 bytes of TCP follow.
    ok("total length shorter than the header", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.ihl = 6, .total_length = 20}, tcp(1))), Transport::none, kProtoTcp);
    // TSO / BIG TCP segments: the captured length stands in for a total length of 0, and only for 0.
    ok("total length zero (offloaded segment)", kLinkRaw, ipv4({.total_length = 0}, tcp(64240)), Transport::tcp,
       kProtoTcp, 64240);
    ok("total length zero, tcp header cut short", kLinkRaw, ipv4({.total_length = 0}, tcp(1).left(19)),
       Transport::none, kProtoTcp);
    ok("total length one", kLinkRaw, ipv4({.total_length = 1}, tcp(1)), Transport::none, kProtoTcp);
    // The datagram ends after 20 bytes; the other 26 bring the frame up to Ethernet's minimum
    // payload of 46. Their value 0x11 would show up as ports or a window if padding were read as
    // TCP.
    ok("ethernet padding after a bare ipv4 header", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.total_length = 20}) + filled(26, '\x11')), Transport::none, kProtoTcp);
    // The datagram holds 4 bytes of the UDP header, and the padding would supply the missing 4.
    // The limit has to be the total length of 24, not the 46 bytes captured.
    ok("ethernet padding completing a udp header", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.total_length = 24, .protocol = kProtoUdp}, udp().left(4)) + filled(22, '\0')),
       Transport::none, kProtoUdp);
    // The boundary on the good side: 20 + 20 bytes are just enough for the TCP header, with 6
    // bytes of padding behind that must not matter.
    ok("total length exactly covering a tcp header", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.total_length = 40}, tcp(777)) + filled(6, '\0')), Transport::tcp, kProtoTcp,
       777);
}

void TestDissector::crafted_frames()
{
    // Also the body of link_layers, so a column renamed here has to be renamed in both data slots.
    QFETCH(int, link_type);
    QFETCH(QByteArray, frame);
    QFETCH(Dissect, outcome);
    QFETCH(Transport, transport);
    QFETCH(int, protocol);
    QFETCH(int, window);

    const vantrel::DissectResult result = vantrel::dissect_frame(link_type, as_span(frame));
    QCOMPARE(result.outcome, outcome);
    // Addresses and TTL are not in the table. They follow from the outcome: the constants the
    // builders use when the frame decodes, and 0 when it does not.
    const bool decoded = outcome == Dissect::ok;
    QCOMPARE(result.ip.src, decoded ? kSrc : 0u);
    QCOMPARE(result.ip.dst, decoded ? kDst : 0u);
    QCOMPARE(int{result.ip.ttl}, decoded ? int{kTtl} : 0);
    QCOMPARE(int{result.ip.protocol}, protocol);
    QCOMPARE(result.ip.transport, transport);
    QCOMPARE(int{result.ip.tcp_window}, window);

    // Asking for IPv6 as well changes nothing of what IPv4 gives.
    const vantrel::DissectResult both = vantrel::dissect_frame(link_type, as_span(frame), true);
    // Frames refused as not_ipv4 are left out of this comparison, because they may hold IPv6 or
    // something labelled as such, and then the outcome can rightly change once IPv6 is asked for.
    if (decoded || outcome != Dissect::not_ipv4) {
        QCOMPARE(both.outcome, outcome);
        QCOMPARE(both.ip.src, result.ip.src);
        QCOMPARE(both.ip.dst, result.ip.dst);
        QCOMPARE(int{both.ip.ttl}, int{result.ip.ttl});
        QCOMPARE(int{both.ip.protocol}, protocol);
        QCOMPARE(both.ip.transport, transport);
        QCOMPARE(int{both.ip.tcp_window}, window);
    }
    // Holds for the frames left out above as well: asking for IPv6 must not turn a frame refused
    // before into an IPv4 packet.
    QVERIFY(both.ip.version != 4 || decoded);
}

void TestDissector::link_layers_data()
{
    // These columns have the same names and types as those of crafted_frames_data, because
    // link_layers hands its rows to crafted_frames.
    QTest::addColumn<int>("link_type");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<Dissect>("outcome");
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<int>("window");

    // The defaults match the TCP sample below, so most rows state only a name, a link type and a
    // frame. A row that passes another transport gets an expected window of 0 whatever the default
    // says.
    const auto ok = [](const char* name, int link, const QByteArray& frame, Transport transport = Transport::tcp,
                       quint8 protocol = kProtoTcp, quint16 window = 31000) {
        QTest::newRow(name) << link << frame << Dissect::ok << transport << int{protocol}
                            << int{transport == Transport::tcp ? window : quint16{0}};
    };
    const auto udp_ok = [&ok](const char* name, int link, const QByteArray& frame) {
        ok(name, link, frame, Transport::udp, kProtoUdp);
    };
    const auto rejected = [](const char* name, int link, const QByteArray& frame, Dissect outcome) {
        QTest::newRow(name) << link << frame << outcome << Transport::none << 0 << 0;
    };
    using namespace vantrel;
    // Good packets that the rows wrap in different link headers. In a refused row the packet is
    // usually fine, so the refusal can only come from the link header around it. sample6 is IPv6
    // and has to be refused here, as crafted_frames first asks for IPv4 only.
    const QByteArray sample = ip_packet(kProtoTcp, tcp(31000));
    const QByteArray sample_udp = ip_packet(kProtoUdp, udp());
    const QByteArray sample6 = ipv6({}, tcp(31000));

    ok("ppp", kLinkPpp, ppp(kPppIpv4, sample));
    ok("ppp without address and control", kLinkPpp, ppp(kPppIpv4, sample, false));
    ok("ppp, protocol field compressed", kLinkPpp, ppp_compressed(kPppIpv4, sample));
    ok("ppp, protocol field compressed, unframed", kLinkPpp, ppp_compressed(kPppIpv4, sample, false));
    ok("ppp mpls", kLinkPpp, ppp(kPppMpls, mpls(1, sample)));
    udp_ok("ppp mpls multicast, two labels", kLinkPpp, ppp(kPppMplsMulticast, mpls(2, sample_udp)));
    rejected("ppp lcp", kLinkPpp, ppp(kPppLcp, sample), Dissect::not_ipv4);
    rejected("ppp ipcp", kLinkPpp, ppp(kPppIpcp, sample), Dissect::not_ipv4);
    rejected("ppp ipv6", kLinkPpp, ppp(kPppIpv6, sample6), Dissect::not_ipv4);
    // The first byte is PPP's address but the control byte is 05, not 03. The row expects no
    // decoding even though the rest is a valid unframed PPP packet.
    rejected("ppp address without the ui control byte", kLinkPpp, QByteArray::fromHex("ff05") + ppp(kPppIpv4, sample, false),
             Dissect::not_ipv4);
    rejected("ppp ipv4 holding version 6", kLinkPpp, ppp(kPppIpv4, ipv4({.version = 6}, tcp(1))), Dissect::bad_version);
    // The payload starts with a zero nibble, which is neither version 4 nor 6. A pseudowire's
    // control word begins like this, so MPLS without an IP nibble has to be refused and not
    // searched further.
    rejected("ppp mpls with a pseudowire behind", kLinkPpp, ppp(kPppMpls, mpls(1, QByteArray(4, '\0') + sample)),
             Dissect::not_ipv4);
    rejected("ppp empty", kLinkPpp, {}, Dissect::truncated_link);
    // This link type carries two framings. The rows from here on feed it PPP and Cisco HDLC, and
    // both have to be recognised from the first bytes.
    ok("ppp serial", kLinkPppSerial, ppp(kPppIpv4, sample));
    ok("cisco hdlc recorded as ppp serial", kLinkPppSerial, chdlc(kEtherIpv4, sample));
    udp_ok("cisco hdlc broadcast recorded as ppp serial", kLinkPppSerial, chdlc(kEtherIpv4, sample_udp, 0x8f));
    rejected("ppp serial lcp", kLinkPppSerial, ppp(kPppLcp, sample), Dissect::not_ipv4);
    rejected("ppp serial, cisco hdlc slarp", kLinkPppSerial, chdlc(kEtherSlarp, sample), Dissect::not_ipv4);

    ok("cisco hdlc", kLinkChdlc, chdlc(kEtherIpv4, sample));
    udp_ok("cisco hdlc broadcast", kLinkChdlc, chdlc(kEtherIpv4, sample_udp, 0x8f));
    ok("cisco hdlc mpls", kLinkChdlc, chdlc(kEtherMpls, mpls(2, sample)));
    rejected("cisco hdlc slarp", kLinkChdlc, chdlc(kEtherSlarp, sample), Dissect::not_ipv4);
    rejected("cisco hdlc unknown address", kLinkChdlc, chdlc(kEtherIpv4, sample, 0x0e), Dissect::not_ipv4);
    rejected("cisco hdlc control not 0", kLinkChdlc, chdlc(kEtherIpv4, sample, 0x0f, 0x03), Dissect::not_ipv4);
    rejected("cisco hdlc ppp framing", kLinkChdlc, ppp(kPppIpv4, sample), Dissect::not_ipv4);
    rejected("cisco hdlc 802.3 length", kLinkChdlc, chdlc(46, sample), Dissect::not_ipv4);

    ok("frame relay nlpid ipv4", kLinkFrameRelay, frame_relay(kNlpidIpv4, sample));
    ok("frame relay, 3-byte address", kLinkFrameRelay, frame_relay(kNlpidIpv4, sample, 3));
    ok("frame relay, 4-byte address", kLinkFrameRelay, frame_relay(kNlpidIpv4, sample, 4));
    ok("frame relay, pad byte before the nlpid", kLinkFrameRelay, frame_relay(kNlpidIpv4, sample, 2, true));
    ok("frame relay snap ipv4", kLinkFrameRelay, frame_relay(kNlpidSnap, snap(0, kEtherIpv4, sample), 2, true));
    ok("frame relay snap mpls", kLinkFrameRelay, frame_relay(kNlpidSnap, snap(0, kEtherMpls, mpls(1, sample)), 2, true));
    ok("frame relay cisco ipv4", kLinkFrameRelay, frame_relay_cisco(kEtherIpv4, sample));
    ok("frame relay cisco, 3-byte address", kLinkFrameRelay, frame_relay_cisco(kEtherIpv4, sample, 3));
    ok("frame relay cisco mpls", kLinkFrameRelay, frame_relay_cisco(kEtherMpls, mpls(1, sample)));
    rejected("frame relay q.933", kLinkFrameRelay, frame_relay(kNlpidQ933, sample), Dissect::not_ipv4);
    rejected("frame relay is-is", kLinkFrameRelay, frame_relay(kNlpidIsis, sample), Dissect::not_ipv4);
    // The bytes after the address are 03 00 00 cc: the second zero stands where the NLPID should
    // be. Only one pad byte may be skipped, so the cc behind it must not be found.
    rejected("frame relay, two pad bytes", kLinkFrameRelay, frame_relay(0, QByteArray(1, '\xcc') + sample, 2, true),
             Dissect::not_ipv4);
    rejected("frame relay snap, bridged ethernet", kLinkFrameRelay,
             frame_relay(kNlpidSnap, snap(0x0080c2, 0x0007, ethernet(kEtherIpv4, sample)), 2, true), Dissect::not_ipv4);
    rejected("frame relay snap, protocol id under another oui", kLinkFrameRelay,
             frame_relay(kNlpidSnap, snap(0x00000c, kEtherIpv4, sample), 2, true), Dissect::not_ipv4);
    // The address byte 41 has its EA bit set at once, which would end the address after one byte.
    // The next row has the opposite fault, four bytes with the bit clear; both are refused as
    // not_ipv4, since bytes are not what is missing.
    rejected("frame relay, one-byte address", kLinkFrameRelay, QByteArray::fromHex("4103cc") + sample, Dissect::not_ipv4);
    rejected("frame relay, no address end in 4 bytes", kLinkFrameRelay, QByteArray(4, '\x18') + QByteArray::fromHex("03cc") + sample,
             Dissect::not_ipv4);
    rejected("frame relay cisco arp", kLinkFrameRelay, frame_relay_cisco(kEtherArp, sample), Dissect::not_ipv4);
    rejected("frame relay nlpid ipv4 holding version 6", kLinkFrameRelay, frame_relay(kNlpidIpv4, ipv4({.version = 6}, tcp(1))),
             Dissect::bad_version);

    const QByteArray preamble = nflog_preamble();
    ok("nflog", kLinkNflog, nflog(2, preamble + nflog_tlv(kNflogPayload, sample)));
    // No other attribute in front: the packet begins at byte 8, right after the two 4-byte
    // headers.
    ok("nflog, payload first", kLinkNflog, nflog(2, nflog_tlv(kNflogPayload, sample)));
    ok("nflog, payload type with netlink's nested flag", kLinkNflog, nflog(2, preamble + nflog_tlv(0x8000 | kNflogPayload, sample)));
    // States 1000 bytes more than the frame holds. For the payload attribute that is an ordinary
    // snapped packet, while for another attribute, as in a row below, it means the message is cut.
    ok("nflog, payload longer than captured", kLinkNflog,
       nflog(2, preamble + nflog_tlv(kNflogPayload, sample, static_cast<quint16>(sample.size() + 1004))));
    // The packet ends with its attribute: what follows is no transport header.
    ok("nflog, payload attribute ending inside the tcp header", kLinkNflog,
       nflog(2, preamble + nflog_tlv(kNflogPayload, sample, 4 + 20 + 10)), Transport::none);
    // The stated length leaves 12 bytes for the packet, though all 40 are in the frame. The
    // attribute's end counts, so the IP header is too short.
    rejected("nflog, payload attribute shorter than an ip header", kLinkNflog,
             nflog(2, preamble + nflog_tlv(kNflogPayload, sample, 4 + 12)), Dissect::too_short);
    // An attribute's length includes its own 4 bytes, so anything below 4 is invalid. With 0 a
    // walk that advanced by the stated length would stay on the same attribute for good.
    rejected("nflog, attribute of length 0", kLinkNflog, nflog(2, nflog_tlv(1, {}, 0) + nflog_tlv(kNflogPayload, sample)),
             Dissect::not_ipv4);
    rejected("nflog, attribute of length 3", kLinkNflog, nflog(2, nflog_tlv(1, {}, 3) + nflog_tlv(kNflogPayload, sample)),
             Dissect::not_ipv4);
    rejected("nflog, attribute longer than the frame", kLinkNflog,
             nflog(2, nflog_tlv(1, QByteArray::fromHex("08000100"), 2000) + nflog_tlv(kNflogPayload, sample)),
             Dissect::truncated_link);
    // The first attribute's length 8 is read as 0x0800 = 2048, which runs past the frame, hence
    // truncated_link. Turning the order around is not the dissector's task;
    // nflog_from_either_byte_order covers who does it.
    rejected("nflog, attributes in the other byte order", kLinkNflog,
             nflog(2, nflog_tlv(1, QByteArray::fromHex("08000100"), std::nullopt, true)
                          + nflog_tlv(kNflogPayload, sample, std::nullopt, true)),
             Dissect::truncated_link);
    rejected("nflog without a payload attribute", kLinkNflog, nflog(2, preamble), Dissect::not_ipv4);
    rejected("nflog header only", kLinkNflog, nflog(2, {}), Dissect::not_ipv4);
    rejected("nflog bridge family", kLinkNflog, nflog(7, nflog_tlv(kNflogPayload, sample)), Dissect::not_ipv4);
    rejected("nflog ipv6 family", kLinkNflog, nflog(10, nflog_tlv(kNflogPayload, sample6)), Dissect::not_ipv4);
    rejected("nflog version 1", kLinkNflog, nflog(2, nflog_tlv(kNflogPayload, sample), 1), Dissect::not_ipv4);
    rejected("nflog ipv4 family holding version 6", kLinkNflog, nflog(2, nflog_tlv(kNflogPayload, sample6)),
             Dissect::bad_version);

    ok("ip over infiniband", kLinkIpoib, ipoib(kEtherIpv4, sample));
    ok("ip over infiniband, mpls", kLinkIpoib, ipoib(kEtherMpls, mpls(1, sample)));
    rejected("ip over infiniband arp", kLinkIpoib, ipoib(kEtherArp, filled(28, '\x45')), Dissect::not_ipv4);
    // The frame is 4 + 28 = 32 bytes, less than the 44 the full header takes. So the row also
    // shows that the short form of the header is not accepted.
    rejected("ip over infiniband, 4-byte header alone", kLinkIpoib, QByteArray::fromHex("08000000") + sample_udp,
             Dissect::truncated_link);

    ok("solaris ipnet", kLinkIpnet, ipnet(2, sample));
    rejected("solaris ipnet version 2", kLinkIpnet, ipnet(2, sample, 2), Dissect::not_ipv4);
    rejected("solaris ipnet family 24", kLinkIpnet, ipnet(24, sample), Dissect::not_ipv4);
    rejected("solaris ipnet ipv6", kLinkIpnet, ipnet(26, sample6), Dissect::not_ipv4);
    rejected("solaris ipnet ipv4 holding version 6", kLinkIpnet, ipnet(2, sample6), Dissect::bad_version);

    ok("juniper ethernet with extensions", kLinkJuniperEthernet, juniper(ethernet(kEtherIpv4, sample)));
    ok("juniper ethernet without extensions", kLinkJuniperEthernet, juniper(ethernet(kEtherIpv4, sample), kJuniperIncoming));
    ok("juniper ethernet, vlan tag", kLinkJuniperEthernet, juniper(ethernet(kEtherIpv4, sample, {kEtherVlan})));
    rejected("juniper ethernet arp", kLinkJuniperEthernet, juniper(ethernet(kEtherArp, sample)), Dissect::not_ipv4);
    // With this flag the IP packet follows directly. It is refused even so, because the link type
    // promises Ethernet.
    rejected("juniper, link header stripped", kLinkJuniperEthernet,
             juniper(sample, kJuniperNoLinkHeader | kJuniperIncoming), Dissect::not_ipv4);
    rejected("juniper, no magic", kLinkJuniperEthernet, QByteArray("MGD\x01") + ethernet(kEtherIpv4, sample),
             Dissect::not_ipv4);
    // The extension length 0x1388 is 5000, far beyond the frame. It has to be compared with what
    // is left before it is skipped.
    rejected("juniper, extensions longer than the frame", kLinkJuniperEthernet,
             QByteArray("MGC\x80") + QByteArray::fromHex("1388") + ethernet(kEtherIpv4, sample), Dissect::truncated_link);

    // The RFC 1051 form has the packet at byte 5. The next row passes a split flag of 0 and has it
    // at byte 8.
    ok("arcnet rfc 1051", kLinkArcnetLinux, arcnet(kArcnetIpRfc1051, sample));
    ok("arcnet rfc 1201, whole packet", kLinkArcnetLinux, arcnet(kArcnetIpRfc1201, sample, 0));
    rejected("arcnet rfc 1201, first fragment", kLinkArcnetLinux, arcnet(kArcnetIpRfc1201, sample, 1), Dissect::not_ipv4);
    rejected("arcnet rfc 1201, exception packet", kLinkArcnetLinux, arcnet(kArcnetIpRfc1201, sample, 0xff),
             Dissect::not_ipv4);
    rejected("arcnet rfc 1201 ipv6", kLinkArcnetLinux, arcnet(kArcnetIpv6Rfc1201, sample6, 0), Dissect::not_ipv4);
    rejected("arcnet arp", kLinkArcnetLinux, arcnet(kArcnetArpRfc1051, sample), Dissect::not_ipv4);

    ok("mpls, one label", kLinkEthernet, ethernet(kEtherMpls, mpls(1, sample)));
    ok("mpls, three labels", kLinkEthernet, ethernet(kEtherMpls, mpls(3, sample)));
    ok("mpls, sixteen labels", kLinkEthernet, ethernet(kEtherMpls, mpls(16, sample)));
    // One label more than the row above, which still decodes. The two together fix the limit at
    // 16, so changing the limit in the dissector means changing both.
    rejected("mpls, seventeen labels: deeper than we follow", kLinkEthernet, ethernet(kEtherMpls, mpls(17, sample)),
             Dissect::not_ipv4);
    rejected("mpls stack without a bottom", kLinkEthernet, ethernet(kEtherMpls, QByteArray(64, '\0') + sample),
             Dissect::not_ipv4);
    // Ten entries and then the end of the frame. The label limit is not reached, so the stack is
    // cut short, where the 16 entries of the row above run into the limit first.
    rejected("mpls stack running to the end of the frame", kLinkEthernet, ethernet(kEtherMpls, QByteArray(40, '\0')),
             Dissect::truncated_link);
    udp_ok("mpls multicast", kLinkEthernet, ethernet(kEtherMplsMulticast, mpls(2, sample_udp)));
    ok("mpls behind a vlan tag", kLinkEthernet, ethernet(kEtherMpls, mpls(1, sample), {kEtherVlan}));
    ok("linux cooked mpls", kLinkSll, sll(kEtherMpls, mpls(2, sample)));
    rejected("mpls, pseudowire control word and ethernet", kLinkEthernet,
             ethernet(kEtherMpls, mpls(1, QByteArray(4, '\0') + ethernet(kEtherIpv4, sample))), Dissect::not_ipv4);
    // The stack is whole but there is no byte behind it to tell the IP version. That gives
    // not_ipv4 and not too_short; link_header_cuts_data expects the same for its MPLS rows.
    rejected("mpls with nothing behind the stack", kLinkEthernet, ethernet(kEtherMpls, mpls(2, {})), Dissect::not_ipv4);
    rejected("mpls ipv6", kLinkEthernet, ethernet(kEtherMpls, mpls(1, sample6)), Dissect::not_ipv4);
    rejected("mpls, ipv4 cut short", kLinkEthernet, ethernet(kEtherMpls, mpls(1, sample.left(19))), Dissect::too_short);

    ok("macsec integrity only, with sci", kLinkEthernet, ethernet(kEtherMacsec, macsec(kMacsecSci, kEtherIpv4, sample)));
    ok("macsec integrity only, without sci", kLinkEthernet, ethernet(kEtherMacsec, macsec(0, kEtherIpv4, sample)));
    ok("macsec end station, single copy", kLinkEthernet,
       ethernet(kEtherMacsec, macsec(kMacsecEndStation | kMacsecSingleCopy, kEtherIpv4, sample)));
    ok("macsec carrying a vlan tag", kLinkEthernet,
       ethernet(kEtherMacsec, macsec(kMacsecSci, kEtherVlan, vlan_tag(7, kEtherIpv4) + sample)));
    ok("macsec behind a vlan tag", kLinkEthernet, ethernet(kEtherMacsec, macsec(0, kEtherIpv4, sample), {kEtherVlan}));
    // The payload here is readable plain IPv4, yet the bits say that it is not. The flags have to
    // be believed, as with really encrypted text the ethertype itself would be noise.
    rejected("macsec encrypted", kLinkEthernet,
             ethernet(kEtherMacsec, macsec(kMacsecSci | kMacsecEncrypted | kMacsecChanged, kEtherIpv4, sample)),
             Dissect::not_ipv4);
    rejected("macsec changed text", kLinkEthernet, ethernet(kEtherMacsec, macsec(kMacsecSci | kMacsecChanged, kEtherIpv4, sample)),
             Dissect::not_ipv4);
    rejected("macsec encrypted bit alone", kLinkEthernet, ethernet(kEtherMacsec, macsec(kMacsecEncrypted, kEtherIpv4, sample)),
             Dissect::not_ipv4);
    rejected("macsec version 1", kLinkEthernet, ethernet(kEtherMacsec, macsec(kMacsecVersion1, kEtherIpv4, sample)),
             Dissect::not_ipv4);
    rejected("macsec carrying arp", kLinkEthernet, ethernet(kEtherMacsec, macsec(kMacsecSci, kEtherArp, sample)),
             Dissect::not_ipv4);

    ok("nsh, metadata type 1", kLinkEthernet, ethernet(kEtherNsh, nsh(kNshIpv4, sample)));
    ok("nsh, metadata type 2 without context", kLinkEthernet, ethernet(kEtherNsh, nsh(kNshIpv4, sample, 2)));
    ok("nsh carrying ethernet", kLinkEthernet, ethernet(kEtherNsh, nsh(kNshEthernet, ethernet(kEtherIpv4, sample))));
    ok("nsh carrying mpls", kLinkEthernet, ethernet(kEtherNsh, nsh(kNshMpls, mpls(1, sample))));
    // A length of 1 word is 4 bytes, less than the 8 bytes of base and service path headers that
    // NSH always has.
    rejected("nsh length below its fixed headers", kLinkEthernet, ethernet(kEtherNsh, nsh(kNshIpv4, sample, 1)),
             Dissect::not_ipv4);
    rejected("nsh version 1", kLinkEthernet, ethernet(kEtherNsh, nsh(kNshIpv4, sample, 6, 1)), Dissect::not_ipv4);
    rejected("nsh carrying nsh", kLinkEthernet, ethernet(kEtherNsh, nsh(kNshNsh, nsh(kNshIpv4, sample))), Dissect::not_ipv4);
    rejected("nsh unknown next protocol", kLinkEthernet, ethernet(kEtherNsh, nsh(0x42, sample)), Dissect::not_ipv4);
    rejected("nsh ipv6", kLinkEthernet, ethernet(kEtherNsh, nsh(kNshIpv6, sample6)), Dissect::not_ipv4);
    // The second byte, ff, holds a length of 63 words, or 252 bytes, while only 48 follow the
    // Ethernet header.
    rejected("nsh longer than the frame", kLinkEthernet,
             ethernet(kEtherNsh, QByteArray::fromHex("0fff010100030907") + sample), Dissect::truncated_link);
    rejected("nsh ipv4 holding version 6", kLinkEthernet, ethernet(kEtherNsh, nsh(kNshIpv4, sample6)), Dissect::bad_version);

    ok("arista, 64-bit tai timestamp", kLinkEthernet, ethernet(kEtherArista, arista(0x0010, kEtherIpv4, sample)));
    ok("arista, 64-bit utc timestamp", kLinkEthernet, ethernet(kEtherArista, arista(0x0110, kEtherIpv4, sample)));
    ok("arista, 48-bit tai timestamp", kLinkEthernet, ethernet(kEtherArista, arista(0x0020, kEtherIpv4, sample)));
    ok("arista, 48-bit utc timestamp", kLinkEthernet, ethernet(kEtherArista, arista(0x0120, kEtherIpv4, sample)));
    ok("arista, vlan tag, mpls", kLinkEthernet,
       ethernet(kEtherArista, arista(0x0010, kEtherVlan, vlan_tag(100, kEtherMpls) + mpls(1, sample))));
    // The version selects how long the timestamp is. With an unknown one the place of the inner
    // ethertype is unknown as well, so the frame must not be read on.
    rejected("arista, unknown timestamp format", kLinkEthernet, ethernet(kEtherArista, arista(0x0030, kEtherIpv4, sample)),
             Dissect::not_ipv4);
    rejected("arista, version with hardware information", kLinkEthernet,
             ethernet(kEtherArista, arista(0x1010, kEtherIpv4, sample)), Dissect::not_ipv4);
    rejected("arista subtype 2", kLinkEthernet, ethernet(kEtherArista, arista(0x0010, kEtherIpv4, sample, 2)),
             Dissect::not_ipv4);

    ok("pppoe session", kLinkEthernet, ethernet(kEtherPppoeSession, pppoe(kPppIpv4, sample)));
    ok("pppoe session mpls", kLinkEthernet, ethernet(kEtherPppoeSession, pppoe(kPppMpls, mpls(1, sample))));
    rejected("pppoe session lcp", kLinkEthernet, ethernet(kEtherPppoeSession, pppoe(kPppLcp, sample)), Dissect::not_ipv4);
    rejected("pppoe discovery", kLinkEthernet, ethernet(kEtherPppoeDiscovery, pppoe(kPppIpv4, sample, 0x11, 0x09)),
             Dissect::not_ipv4);
    rejected("pppoe session, code not 0", kLinkEthernet, ethernet(kEtherPppoeSession, pppoe(kPppIpv4, sample, 0x11, 0x07)),
             Dissect::not_ipv4);
    rejected("pppoe session, version 2", kLinkEthernet, ethernet(kEtherPppoeSession, pppoe(kPppIpv4, sample, 0x21)),
             Dissect::not_ipv4);

    // Eight nested headers decode and nine do not. The NSH rows below find the same limit, though
    // each of their levels also passes through an Ethernet header.
    ok("eight macsec headers in one another", kLinkEthernet, nested_macsec(8, sample));
    rejected("nine macsec headers in one another: deeper than we follow", kLinkEthernet, nested_macsec(9, sample),
             Dissect::not_ipv4);
    ok("eight nsh headers, each with ethernet", kLinkEthernet, nested_nsh(8, sample));
    rejected("nine nsh headers, each with ethernet: deeper than we follow", kLinkEthernet, nested_nsh(9, sample),
             Dissect::not_ipv4);

    // Other code takes unsupported_link for "this link layer is not read"; these stay so.
    rejected("slip is not read", 8, QByteArray(16, '\0') + sample, Dissect::unsupported_link);
    // The bytes hold a correct IPv4 packet at a fixed place. The link type alone must lead to
    // unsupported_link, before anything in the frame is looked at.
    rejected("sunatm is not read", 123, QByteArray::fromHex("00000000aaaa03000000") + QByteArray::fromHex("0800") + sample,
             Dissect::unsupported_link);
    rejected("dsa tags are not read", 284, ethernet(kEtherIpv4, sample), Dissect::unsupported_link);
}

// The same checks as the crafted frames'.
void TestDissector::link_layers()
{
    // QFETCH looks its columns up in the table of the test that is running, so the body works on
    // the rows of link_layers_data.
    crafted_frames();
}

// Every cut inside a link header reports the link header truncated (or, where it falls at the end
// of a whole NFLOG attribute, a message without a packet); no cut gives a packet.
void TestDissector::link_header_cuts_data()
{
    QTest::addColumn<int>("link_type");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("header");
    // Lengths at which a cut leaves only whole NFLOG attributes. The 5-byte prefix attribute
    // starts at 12 and ends at 17, and its padding goes up to 20, so each length from 17 to 20 is
    // a clean end. The other link headers have none, and their rows leave the list empty.
    QTest::addColumn<QList<int>>("clean_ends");
    QTest::addColumn<Dissect>("at_header");

    using namespace vantrel;
    const QByteArray sample = ip_packet(kProtoTcp, tcp(31000));
    // Parameters come in another order than columns, so that the rarely needed list can be left
    // out. The stream below has to keep the order of the columns: list first, then outcome.
    const auto row = [](const char* name, int link, const QByteArray& frame, int header, Dissect at_header = Dissect::too_short,
                        const QList<int>& clean_ends = {}) {
        QTest::newRow(name) << link << frame << header << clean_ends << at_header;
    };
    row("ppp", kLinkPpp, ppp(kPppIpv4, sample), 4);
    row("ppp, protocol field compressed", kLinkPpp, ppp_compressed(kPppIpv4, sample), 3);
    // PPP's 4 bytes and two labels of 4 make 12. Cut exactly there, no nibble is left to tell the
    // IP version, hence not_ipv4 in place of the usual too_short.
    row("ppp mpls", kLinkPpp, ppp(kPppMpls, mpls(2, sample)), 12, Dissect::not_ipv4);
    row("ppp serial", kLinkPppSerial, ppp(kPppIpv4, sample), 4);
    row("ppp serial, cisco hdlc", kLinkPppSerial, chdlc(kEtherIpv4, sample), 4);
    row("cisco hdlc", kLinkChdlc, chdlc(kEtherIpv4, sample), 4);
    row("frame relay", kLinkFrameRelay, frame_relay(kNlpidIpv4, sample), 4);
    // Address 4, control 1, pad 1, NLPID 1. The length of the address is itself found byte by
    // byte, so cuts inside it are covered too.
    row("frame relay, 4-byte address and pad", kLinkFrameRelay, frame_relay(kNlpidIpv4, sample, 4, true), 7);
    row("frame relay snap", kLinkFrameRelay, frame_relay(kNlpidSnap, snap(0, kEtherIpv4, sample), 2, true), 10);
    row("frame relay cisco, 3-byte address", kLinkFrameRelay, frame_relay_cisco(kEtherIpv4, sample, 3), 5);
    // Header 4, packet header 8, prefix 5 padded to 8, interface 8, then the payload's header.
    row("nflog", kLinkNflog, nflog(2, nflog_preamble() + nflog_tlv(kNflogPayload, sample)), 32, Dissect::too_short,
        {4, 12, 17, 18, 19, 20, 28});
    row("ip over infiniband", kLinkIpoib, ipoib(kEtherIpv4, sample), 44);
    row("solaris ipnet", kLinkIpnet, ipnet(2, sample), 24);
    // The 14 bytes of Juniper's header with its extensions, and then 14 of Ethernet.
    row("juniper ethernet", kLinkJuniperEthernet, juniper(ethernet(kEtherIpv4, sample)), 28);
    row("arcnet rfc 1051", kLinkArcnetLinux, arcnet(kArcnetIpRfc1051, sample), 5);
    row("arcnet rfc 1201", kLinkArcnetLinux, arcnet(kArcnetIpRfc1201, sample, 0), 8);
    row("ethernet mpls", kLinkEthernet, ethernet(kEtherMpls, mpls(2, sample)), 22, Dissect::not_ipv4);
    row("ethernet macsec", kLinkEthernet, ethernet(kEtherMacsec, macsec(kMacsecSci, kEtherIpv4, sample)), 30);
    row("ethernet nsh", kLinkEthernet, ethernet(kEtherNsh, nsh(kNshIpv4, sample)), 38);
    // Ethernet 14, NSH 24 and the inner Ethernet header 14. Cuts inside the inner header have to
    // be reported as truncated just like those in the outer one.
    row("ethernet nsh, ethernet", kLinkEthernet, ethernet(kEtherNsh, nsh(kNshEthernet, ethernet(kEtherIpv4, sample))), 52);
    row("ethernet arista, 48-bit", kLinkEthernet, ethernet(kEtherArista, arista(0x0020, kEtherIpv4, sample)), 26);
    row("ethernet arista, vlan tag, mpls", kLinkEthernet,
        ethernet(kEtherArista, arista(0x0010, kEtherVlan, vlan_tag(100, kEtherMpls) + mpls(1, sample))), 36,
        Dissect::not_ipv4);
    row("ethernet pppoe", kLinkEthernet, ethernet(kEtherPppoeSession, pppoe(kPppIpv4, sample)), 22);
}

void TestDissector::link_header_cuts()
{
    QFETCH(int, link_type);
    QFETCH(QByteArray, frame);
    QFETCH(int, header);
    QFETCH(QList<int>, clean_ends);
    QFETCH(Dissect, at_header);

    // Tries each length from 0 up to one byte less than the link header. IPv6 is asked for as
    // well, so neither version may come out of half a header.
    for (int cut = 0; cut < header; ++cut) {
        const Dissect expected = clean_ends.contains(cut) ? Dissect::not_ipv4 : Dissect::truncated_link;
        const vantrel::DissectResult result = vantrel::dissect_frame(link_type, as_span(frame.left(cut)), true);
        // toString returns memory that its caller owns. Here it is not Qt Test that calls it, so
        // the pointer has to be released with delete[].
        const std::unique_ptr<char[]> said(vantrel::toString(result.outcome));
        QVERIFY2(result.outcome == expected && result.ip.version == 0,
                 qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(QString::fromLatin1(said.get()))));
    }
    // With just the link header present, the complaint has to move from the link layer to the IP
    // layer.
    QCOMPARE(vantrel::dissect_frame(link_type, as_span(frame.left(header)), true).outcome, at_header);
    // Shows that the row's frame is good, so the refusals above were caused by the cuts and not by
    // a faulty frame.
    const vantrel::DissectResult whole = vantrel::dissect_frame(link_type, as_span(frame), true);
    QCOMPARE(whole.outcome, Dissect::ok);
    QCOMPARE(whole.ip.src, kSrc);
    QCOMPARE(whole.ip.dst, kDst);
    QCOMPARE(whole.ip.transport, Transport::tcp);
    QCOMPARE(int{whole.ip.tcp_window}, 31000);
}

// NFLOG's attributes are in the byte order of the machine that captured; libpcap turns those of a
// file from a machine of the other order around, so a file from either gives the packet.
void TestDissector::nflog_from_either_byte_order_data()
{
    QTest::addColumn<bool>("big_endian");
    QTest::newRow("little-endian machine") << false;
    QTest::newRow("big-endian machine") << true;
}

void TestDissector::nflog_from_either_byte_order()
{
    QFETCH(bool, big_endian);
    // Produces the bytes of a number as the chosen machine would write them. The value is first
    // converted and then copied from memory, so the result is the same on any host: 2 gives 00 00
    // 00 02 for big-endian.
    const auto u32 = [big_endian](quint32 value) {
        value = big_endian ? qToBigEndian(value) : qToLittleEndian(value);
        return QByteArray(reinterpret_cast<const char*>(&value), sizeof value);
    };
    const auto u16 = [big_endian](quint16 value) {
        value = big_endian ? qToBigEndian(value) : qToLittleEndian(value);
        return QByteArray(reinterpret_cast<const char*>(&value), sizeof value);
    };
    // nflog_tlv writes host order unless told otherwise, so a swap is needed just when the
    // imitated machine differs from this one. On a little-endian host that is the big-endian row.
    const bool other_order = big_endian != (QSysInfo::ByteOrder == QSysInfo::BigEndian);
    const QByteArray frame = nflog(2, nflog_tlv(1, QByteArray::fromHex("08000100"), std::nullopt, other_order)
                                          + nflog_tlv(10, QByteArray(1, '\0'), std::nullopt, other_order)
                                          + nflog_tlv(kNflogPayload, ip_packet(kProtoUdp, udp()), std::nullopt, other_order));
    // Declared before the pcap handle, so the handle is closed first and the directory removed
    // after it when the function ends, also when a check fails and returns early.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("nflog.pcap")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // A capture file of one packet: a 24-byte file header with magic number, version 2.4, zone,
    // accuracy, snap length and link type, then a 16-byte record header with time and both
    // lengths. libpcap learns the byte order from the magic, so all these numbers have to be in
    // the order of the attributes.
    const QByteArray bytes = u32(0xa1b2c3d4) + u16(2) + u16(4) + u32(0) + u32(0) + u32(65535) + u32(DLT_NFLOG)
        + u32(1700000000) + u32(0) + u32(static_cast<quint32>(frame.size())) + u32(static_cast<quint32>(frame.size())) + frame;
    QCOMPARE(file.write(bytes), bytes.size());
    // Closing writes out what QFile has buffered; libpcap opens the file by name and would
    // otherwise find it incomplete.
    file.close();

    char error[PCAP_ERRBUF_SIZE] = {};
    // unique_ptr calls pcap_close only for a non-null handle, so a failed open needs no special
    // case.
    const std::unique_ptr<pcap_t, decltype(&pcap_close)> handle(
        pcap_open_offline(QFile::encodeName(file.fileName()).constData(), error), &pcap_close);
    QVERIFY2(handle, error);
    // Ties the dissector's own constant to libpcap's number for this link type.
    QCOMPARE(pcap_datalink(handle.get()), vantrel::kLinkNflog);
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    QCOMPARE(pcap_next_ex(handle.get(), &header, &data), 1);
    // The data belong to libpcap and stay valid until the next read or the close. The span takes
    // caplen, the bytes really present.
    const vantrel::DissectResult result = vantrel::dissect_frame(pcap_datalink(handle.get()), {data, header->caplen});
    QCOMPARE(result.outcome, Dissect::ok);
    QCOMPARE(result.ip.src, kSrc);
    QCOMPARE(result.ip.dst, kDst);
    QCOMPARE(result.ip.transport, Transport::udp);
}

// Each packet breaks exactly one rule, and the earliest broken rule is the one reported.
void TestDissector::ipv4_check_order_data()
{
    // The checks have an order: 20 bytes present, version 4, IHL at least 5, and then the whole
    // header present. The rows put two faults together where they can, to show which is reported.
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<Dissect>("outcome");

    QTest::newRow("19 bytes with version 6") << ipv4({.version = 6}).left(19) << Dissect::too_short;
    QTest::newRow("version 6 with ihl 4") << ipv4({.version = 6, .ihl = 4}) << Dissect::bad_version;
    // Twenty zero bytes have both version 0 and IHL 0. The version is looked at first, so
    // bad_version is expected.
    QTest::newRow("version 0") << QByteArray(20, '\0') << Dissect::bad_version;
    QTest::newRow("ihl 4 in a 20-byte packet") << ipv4({.ihl = 4}) << Dissect::bad_header_length;
    QTest::newRow("ihl 6 in a 20-byte packet") << ipv4({.ihl = 6}).left(20) << Dissect::truncated_header;
    // A header with nothing behind it. The missing TCP header is no error at this level; the
    // packet is ok.
    QTest::newRow("ihl 5, exactly 20 bytes") << ipv4({}) << Dissect::ok;
}

void TestDissector::ipv4_check_order()
{
    QFETCH(QByteArray, packet);
    QFETCH(Dissect, outcome);
    // Calls the IPv4 layer directly, so no link header can hide or change the outcome.
    QCOMPARE(vantrel::dissect_ipv4(as_span(packet)).outcome, outcome);
}

// Filled as an aggregate by expected_from_layout, so the order of the members matters there.
// ip_length has 32 bits, since captured bytes can stand in for the total length and may exceed
// 65535.
struct Expected {
    std::uint32_t src, dst;
    std::uint8_t ttl, protocol;
    Transport transport;
    std::uint16_t tcp_window;
    std::uint16_t src_port, dst_port, icmp_type_code, tcp_flags;
    std::uint32_t ip_length;
};

// What an untagged Ethernet frame holding IPv4 says, read with <netinet/*.h>'s structures. A
// transport header counts when the datagram (as its total length says, or as far as it was
// captured when that length is 0, as offloaded segments have it) holds it whole, in fragment 0.
std::optional<Expected> expected_from_layout(int link_type, std::span<const std::uint8_t> frame)
{
    ether_header ether{};
    ip header{};
    // Everything the function does not judge gives an empty optional, which the caller skips. The
    // size test comes before the copies, which read 14 + 20 = 34 bytes.
    if (link_type != DLT_EN10MB || frame.size() < sizeof ether + sizeof header) {
        return std::nullopt;
    }
    // Copied and not cast, because the IP header lies at byte 14 of the frame and is not aligned
    // for a structure with 32-bit members.
    std::memcpy(&ether, frame.data(), sizeof ether);
    std::memcpy(&header, frame.data() + sizeof ether, sizeof header);
    const std::size_t header_bytes = header.ip_hl * 4u;
    // Still includes Ethernet padding. The total length cuts that off below, when the datagram's
    // extent is worked out.
    const std::span<const std::uint8_t> captured = frame.subspan(sizeof ether);
    if (ntohs(ether.ether_type) != ETHERTYPE_IP || header.ip_v != 4 || header_bytes < sizeof header
        || header_bytes > captured.size()) {
        return std::nullopt;
    }
    // A stated length below the header's own is no length: the captured bytes stand in.
    const std::uint32_t ip_length = ntohs(header.ip_len) >= header_bytes ? ntohs(header.ip_len)
                                                                         : static_cast<std::uint32_t>(captured.size());
    // Ports, types and flags start at 0 and are filled in only if a transport header counts, which
    // is the rule the dissector is checked against.
    Expected expected{ntohl(header.ip_src.s_addr), ntohl(header.ip_dst.s_addr), header.ip_ttl, header.ip_p,
                      Transport::none, 0, 0, 0, 0, 0, ip_length};
    // Not the same as ip_length: only a total length of 0 is replaced here. For IHL 6, a total
    // length of 20 and 44 bytes captured, ip_length is 44, but the datagram is 20 bytes, so no
    // transport header fits.
    const std::size_t datagram = ntohs(header.ip_len) == 0 ? captured.size()
                                                            : std::min<std::size_t>(captured.size(), ntohs(header.ip_len));
    const bool first_fragment = (ntohs(header.ip_off) & IP_OFFMASK) == 0;
    // Both conditions have to hold for the three protocols alike: the offset is 0, and the
    // datagram reaches past the IP header by the size asked for.
    const auto holds = [&](std::size_t size) { return first_fragment && datagram >= header_bytes + size; };
    if (header.ip_p == IPPROTO_TCP && holds(sizeof(tcphdr))) {
        tcphdr tcp{};
        std::memcpy(&tcp, captured.data() + header_bytes, sizeof tcp);
        expected.transport = Transport::tcp;
        expected.tcp_window = ntohs(tcp.th_win);
        expected.src_port = ntohs(tcp.th_sport);
        expected.dst_port = ntohs(tcp.th_dport);
        // NS is the lowest of the four bits beside the data offset.
        expected.tcp_flags = static_cast<std::uint16_t>((tcp.th_x2 & 1u) << 8 | tcp.th_flags);
    } else if (header.ip_p == IPPROTO_UDP && holds(sizeof(udphdr))) {
        udphdr udp{};
        std::memcpy(&udp, captured.data() + header_bytes, sizeof udp);
        expected.transport = Transport::udp;
        expected.src_port = ntohs(udp.uh_sport);
        expected.dst_port = ntohs(udp.uh_dport);
    } else if (header.ip_p == IPPROTO_ICMP && holds(ICMP_MINLEN)) {
        // ICMP_MINLEN is 8, the size of icmphdr, so the copy stays within the bytes that were just
        // checked.
        icmphdr icmp{};
        std::memcpy(&icmp, captured.data() + header_bytes, sizeof icmp);
        expected.transport = Transport::icmp;
        // Type in the high byte, code in the low one: port unreachable, 3 and 3, gives 0x0303.
        expected.icmp_type_code = static_cast<std::uint16_t>(icmp.type << 8 | icmp.code);
    }
    return expected;
}

// Real traffic, malformed captures included: nothing may crash, every decoded packet must be
// self-consistent, and plain Ethernet/IPv4 frames, checked here by hand, must decode to their bytes.
void TestDissector::saved_captures()
{
    // The macro has to be a string literal, since QStringLiteral needs one at compile time.
    const QDir folder(QStringLiteral(VANTREL_CAPTURES_DIR));
    // The captures ship with the sources: a missing folder is a broken checkout, not a reason to skip.
    QVERIFY2(folder.exists(), qPrintable(QStringLiteral("no folder of saved captures at %1").arg(folder.path())));

    // Enough for any stack of headers we decode: a link header with its tags, labels or vendor
    // header (IPoIB's alone is 44 bytes), the longest IPv4 header and a TCP header.
    constexpr std::size_t kPrefixLimit = 192;
    // The counts are printed at the end and guard against a run that passes because it looked at
    // nothing.
    int files = 0;
    int frames = 0;
    int decoded = 0;
    int plain = 0;
    int decoded6 = 0;
    for (const QFileInfo& entry : folder.entryInfoList(QDir::Files, QDir::Name)) {
        char error[PCAP_ERRBUF_SIZE] = {};
        const std::unique_ptr<pcap_t, decltype(&pcap_close)> handle(
            pcap_open_offline(QFile::encodeName(entry.filePath()).constData(), error), &pcap_close);
        // A file libpcap cannot open is passed over, so other files may lie in the folder. If that
        // happens to all of them, the check on the file count after the loop fails.
        if (!handle) {
            continue;
        }
        ++files;
        const int link_type = pcap_datalink(handle.get());
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        int index = 0;
        // Any result but 1 ends the file, whether it is the end or a read error. A damaged capture
        // therefore contributes the packets before the damage.
        while (pcap_next_ex(handle.get(), &header, &data) == 1) {
            ++frames;
            ++index;
            // Counts from 1, as tcpdump does, so that a failing packet can be looked up under the
            // same number.
            const QByteArray where = QStringLiteral("%1, packet %2").arg(entry.fileName()).arg(index).toUtf8();
            // Points into libpcap's buffer, which the next read may overwrite. All use of it stays
            // within this pass of the loop.
            const std::span<const std::uint8_t> frame(data, header->caplen);
            const vantrel::DissectResult result = vantrel::dissect_frame(link_type, frame);

            if (result.outcome == Dissect::ok) {
                ++decoded;
                // A transport may be missing for a known protocol, as in later fragments, but one
                // that is present has to match the protocol byte.
                if (result.ip.transport != Transport::none) {
                    QVERIFY2(transport_protocol(result.ip.transport) == result.ip.protocol, where.constData());
                }
                if (result.ip.transport != Transport::tcp) {
                    QVERIFY2(result.ip.tcp_window == 0, where.constData());
                }
                QVERIFY2(fields_follow_transport(result.ip), where.constData());
                // True for both ways to get the length: a stated one counts only if it covers the
                // header, and the captured bytes hold the header as well.
                QVERIFY2(result.ip.ip_length >= 20, where.constData());
            } else {
                // A refused frame must not leave partly read values behind, so that a caller who
                // uses them by mistake sees zeros.
                QVERIFY2(result.ip.transport == Transport::none && result.ip.src == 0 && result.ip.protocol == 0 &&
                             result.ip.ip_length == 0,
                         where.constData());
            }

            // With IPv6 asked for, IPv4 gives the same; IPv6 packets decode as consistently.
            const vantrel::DissectResult six = vantrel::dissect_frame(link_type, frame, true);
            if (result.outcome == Dissect::ok) {
                QVERIFY2(six.outcome == Dissect::ok && six.ip.version == 4 && six.ip.src == result.ip.src &&
                             six.ip.dst == result.ip.dst && six.ip.ttl == result.ip.ttl &&
                             six.ip.protocol == result.ip.protocol && six.ip.transport == result.ip.transport &&
                             six.ip.tcp_window == result.ip.tcp_window,
                         where.constData());
            } else if (six.outcome == Dissect::ok) {
                // Reached only by frames that IPv4 refused, so the two counts never include the
                // same packet.
                ++decoded6;
                QVERIFY2(six.ip.version == 6, where.constData());
                if (six.ip.transport != Transport::none) {
                    QVERIFY2(transport_protocol(six.ip.transport, 6) == six.ip.protocol, where.constData());
                }
                QVERIFY2(six.ip.transport == Transport::tcp || six.ip.tcp_window == 0, where.constData());
                QVERIFY2(fields_follow_transport(six.ip) && six.ip.ip_length >= 40, where.constData());
            }
            // Dissects the frame at every length up to the limit, starting at 0. The limit keeps
            // the work per packet fixed, however large the packets of a capture are.
            for (std::size_t length = 0; length < std::min(frame.size(), kPrefixLimit); ++length) {
                const vantrel::DissectResult cut = vantrel::dissect_frame(link_type, frame.first(length), true);
                if (cut.outcome != Dissect::ok) {
                    continue;
                }
                // The protocol is not compared for IPv6: a cut inside the extension headers ends
                // the walk early and reports the header where it stopped, for instance hop-by-hop
                // in place of TCP.
                QVERIFY2(six.outcome == Dissect::ok && cut.ip.version == six.ip.version && cut.ip.src6 == six.ip.src6 &&
                             cut.ip.dst6 == six.ip.dst6 && cut.ip.ttl == six.ip.ttl,
                         where.constData());
                QVERIFY2(cut.ip.transport == Transport::none || (cut.ip.transport == six.ip.transport &&
                                                                 cut.ip.tcp_window == six.ip.tcp_window &&
                                                                 same_transport_fields(cut.ip, six.ip)),
                         where.constData());
            }

            // Fewer captured bytes can lose the transport header or the whole packet, never change
            // what was read.
            for (std::size_t length = 0; length < std::min(frame.size(), kPrefixLimit); ++length) {
                // The same for IPv4 alone. Here the protocol is compared too, since it lies in the
                // fixed header, which a decoded cut has whole. The IP length is not, as captured
                // bytes may stand in for it and they change with the cut.
                const vantrel::DissectResult cut = vantrel::dissect_frame(link_type, frame.first(length));
                if (cut.outcome != Dissect::ok) {
                    continue;
                }
                // A shorter frame must not succeed where the full one failed.
                QVERIFY2(result.outcome == Dissect::ok, where.constData());
                QVERIFY2(cut.ip.src == result.ip.src && cut.ip.dst == result.ip.dst && cut.ip.ttl == result.ip.ttl &&
                             cut.ip.protocol == result.ip.protocol,
                         where.constData());
                QVERIFY2(cut.ip.transport == Transport::none || (cut.ip.transport == result.ip.transport &&
                                                                 cut.ip.tcp_window == result.ip.tcp_window &&
                                                                 same_transport_fields(cut.ip, result.ip)),
                         where.constData());
            }

            // Untagged Ethernet carrying IPv4: read here through the system's own header layouts.
            const std::optional<Expected> expected = expected_from_layout(link_type, frame);
            // No second opinion exists for tagged, cooked or malformed frames; the checks above
            // are all they get.
            if (!expected) {
                continue;
            }
            ++plain;
            // The layout reading accepted this frame, so the dissector has to accept it as well;
            // from here on each field is compared with the structures' reading.
            QVERIFY2(result.outcome == Dissect::ok, where.constData());
            QVERIFY2(result.ip.ttl == expected->ttl && result.ip.protocol == expected->protocol, where.constData());
            QVERIFY2(result.ip.src == expected->src && result.ip.dst == expected->dst, where.constData());
            QVERIFY2(result.ip.transport == expected->transport, where.constData());
            QVERIFY2(result.ip.tcp_window == expected->tcp_window, where.constData());
            QVERIFY2(result.ip.src_port == expected->src_port && result.ip.dst_port == expected->dst_port,
                     where.constData());
            QVERIFY2(result.ip.icmp_type_code == expected->icmp_type_code, where.constData());
            QVERIFY2(result.ip.tcp_flags == expected->tcp_flags, where.constData());
            QVERIFY2(result.ip.ip_length == expected->ip_length, where.constData());
        }
    }

    qInfo("%d capture files, %d frames, %d decoded as IPv4, %d plain Ethernet/IPv4, %d more as IPv6", files, frames,
          decoded, plain, decoded6);
    // Without this, captures that lost their IPv6 packets would leave the IPv6 branch above
    // untested and still pass.
    QVERIFY(decoded6 > 0);
    QVERIFY2(files > 0, "libpcap opened none of the saved captures");
    QVERIFY2(plain > 0, "the saved captures hold no plain Ethernet/IPv4 frame to check against");
    // Follows from the loop: a plain frame is counted only where its decoding is then required to
    // succeed.
    QVERIFY(decoded >= plain);
}

// IPv6 frames, decoded only when asked for: without the option each gives what it gave before.
void TestDissector::ipv6_frames_data()
{
    // One column more than the IPv4 tables: without_ipv6 holds the outcome of the same frame when
    // IPv6 is not asked for.
    QTest::addColumn<int>("link_type");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<Dissect>("outcome");
    QTest::addColumn<Dissect>("without_ipv6");
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<int>("window");

    // Without the option IPv6 is normally refused as not_ipv4, which is the default here. Rows
    // whose link header promises IPv4 pass bad_version for it.
    const auto ok = [](const char* name, int link, const QByteArray& frame, Transport transport, quint8 protocol,
                       quint16 window = 0, Dissect without = Dissect::not_ipv4) {
        QTest::newRow(name) << link << frame << Dissect::ok << without << transport << int{protocol} << int{window};
    };
    const auto rejected = [](const char* name, int link, const QByteArray& frame, Dissect outcome,
                             Dissect without = Dissect::not_ipv4) {
        QTest::newRow(name) << link << frame << outcome << without << Transport::none << 0 << 0;
    };
    using namespace vantrel;
    const auto eth = [](const QByteArray& packet) { return ethernet(kEtherIpv6, packet); };
    const QByteArray sample = ipv6({}, tcp(28800));

    ok("tcp window 64800", kLinkEthernet, eth(ipv6({}, tcp(64800))), Transport::tcp, kProtoTcp, 64800);
    ok("tcp window 0", kLinkEthernet, eth(ipv6({}, tcp(0))), Transport::tcp, kProtoTcp, 0);
    ok("udp", kLinkEthernet, eth(ipv6({.next_header = kProtoUdp}, udp())), Transport::udp, kProtoUdp);
    ok("icmpv6 is icmp", kLinkEthernet, eth(ipv6({.next_header = kProtoIcmpv6}, icmpv6_echo())), Transport::icmp,
       kProtoIcmpv6);
    // Four bytes are enough for ICMPv6, whereas the IPv4 rows require 8 for ICMP. The row after
    // this one, with 3 bytes, marks the lower bound.
    ok("icmpv6 header of 4 bytes", kLinkEthernet, eth(ipv6({.next_header = kProtoIcmpv6}, icmpv6_echo().left(4))),
       Transport::icmp, kProtoIcmpv6);
    ok("icmpv6 header of 3 bytes", kLinkEthernet, eth(ipv6({.next_header = kProtoIcmpv6}, icmpv6_echo().left(3))),
       Transport::none, kProtoIcmpv6);
    // Protocol 1 is ICMP only under IPv4. Under IPv6 just 58 counts, so the number is reported
    // without a transport.
    ok("icmp for ipv4 inside ipv6 is no icmp", kLinkEthernet, eth(ipv6({.next_header = kProtoIcmp}, icmp_echo())),
       Transport::none, kProtoIcmp);
    ok("ipv6 in ipv6: inner tcp is not looked at", kLinkEthernet,
       eth(ipv6({.next_header = kProtoIpv6}, ipv6({}, tcp(1234)))), Transport::none, kProtoIpv6);

    ok("hop-by-hop, then tcp", kLinkEthernet, eth(ipv6({.next_header = kHopByHop}, options_header(kProtoTcp, 0) + tcp(5000))),
       Transport::tcp, kProtoTcp, 5000);
    // Each builder call names the header that follows it: hop-by-hop takes 16 bytes, destination
    // options 24 and routing 8. TCP therefore starts at 40 + 48 = 88, and a wrong length in one of
    // them would land in the 01 filler.
    ok("hop-by-hop, destination options, routing, tcp", kLinkEthernet,
       eth(ipv6({.next_header = kHopByHop}, options_header(kDestinationOptions, 1) + options_header(kRouting, 2)
                                                + options_header(kProtoTcp, 0) + tcp(5001))),
       Transport::tcp, kProtoTcp, 5001);
    // The field of 4 means 24 bytes, by the authentication header's own way of counting. UDP is
    // found only if that is kept apart from the 8-byte units of the others.
    ok("authentication header, then udp", kLinkEthernet,
       eth(ipv6({.next_header = kAuthentication}, authentication_header(kProtoUdp, 4) + udp())), Transport::udp, kProtoUdp);
    // What follows ESP is encrypted as a rule, so the bytes are not interpreted, even though they
    // would make a good TCP header here.
    ok("esp ends the chain", kLinkEthernet, eth(ipv6({.next_header = kEsp}, tcp(1) + tcp(2))), Transport::none, kEsp);
    ok("no next header ends the chain", kLinkEthernet,
       eth(ipv6({.next_header = kDestinationOptions}, options_header(kNoNextHeader, 0) + tcp(3))), Transport::none,
       kNoNextHeader);
    ok("hop-by-hop after a routing header is followed too", kLinkEthernet,
       eth(ipv6({.next_header = kRouting}, options_header(kHopByHop, 0) + options_header(kProtoUdp, 0) + udp())),
       Transport::udp, kProtoUdp);

    ok("first fragment", kLinkEthernet, eth(ipv6({.next_header = kFragment}, fragment_header(kProtoTcp, 0, true) + tcp(6000))),
       Transport::tcp, kProtoTcp, 6000);
    // Offset 0 and no more fragments: the whole datagram in one fragment, so its ports can be
    // read.
    ok("atomic fragment", kLinkEthernet,
       eth(ipv6({.next_header = kFragment}, fragment_header(kProtoUdp, 0, false) + udp())), Transport::udp, kProtoUdp);
    // The reported protocol is the one named by the fragment header, TCP, and not 44. Only the
    // transport is withheld, since the data starts at byte 1448 of the datagram.
    ok("later fragment is ip", kLinkEthernet,
       eth(ipv6({.next_header = kFragment}, fragment_header(kProtoTcp, 181, true) + tcp(6001))), Transport::none,
       kProtoTcp);
    ok("last fragment is ip", kLinkEthernet,
       eth(ipv6({.next_header = kFragment}, fragment_header(kProtoIcmpv6, 1, false) + icmpv6_echo())), Transport::none,
       kProtoIcmpv6);
    ok("later fragment behind hop-by-hop", kLinkEthernet,
       eth(ipv6({.next_header = kHopByHop}, options_header(kFragment, 0) + fragment_header(kProtoUdp, 8, false) + udp())),
       Transport::none, kProtoUdp);

    // With 7 of 8 bytes the next protocol is readable but the header does not count as whole, so
    // the walk stops at 44.
    ok("fragment header cut short", kLinkEthernet, eth(ipv6({.next_header = kFragment}, fragment_header(kProtoTcp, 0, true).left(7))),
       Transport::none, kFragment);
    // The header claims 32 bytes and the capture holds 24 of them. The protocol reported is the
    // header that could not be passed, not the TCP it names.
    ok("options header longer than the capture", kLinkEthernet,
       eth(ipv6({.next_header = kHopByHop}, options_header(kProtoTcp, 3) + tcp(1)).left(40 + 24)), Transport::none,
       kHopByHop);
    // All bytes are in the frame, but the payload length of 16 ends inside the 32-byte header. The
    // stated payload is a limit just as the end of the capture is.
    ok("options header longer than the payload length", kLinkEthernet,
       eth(ipv6({.next_header = kDestinationOptions, .payload_length = 16}, options_header(kProtoTcp, 3) + tcp(1))),
       Transport::none, kDestinationOptions);
    ok("options header with only its first byte", kLinkEthernet,
       eth(ipv6({.next_header = kHopByHop}, QByteArray(1, static_cast<char>(kProtoTcp)))), Transport::none, kHopByHop);
    ok("authentication header cut short", kLinkEthernet,
       eth(ipv6({.next_header = kAuthentication}, authentication_header(kProtoTcp, 4).left(20))), Transport::none,
       kAuthentication);
    ok("tcp header of 19 bytes", kLinkEthernet, eth(ipv6({}, tcp(700).left(19))), Transport::none, kProtoTcp);
    ok("udp header of 7 bytes", kLinkRaw, ipv6({.next_header = kProtoUdp}, udp().left(7)), Transport::none, kProtoUdp);
    // Twelve bytes of TCP and 8 of padding would make a full header with window 0x0202. The
    // payload length of 12 forbids that.
    ok("padding never completes a tcp header", kLinkEthernet,
       eth(ipv6({.payload_length = 12}, tcp(1).left(12)) + filled(8, '\x02')), Transport::none, kProtoTcp);
    ok("payload length exactly covering a tcp header", kLinkEthernet,
       eth(ipv6({.payload_length = 20}, tcp(777)) + filled(6, '\0')), Transport::tcp, kProtoTcp, 777);
    // Jumbograms and offloaded segments say 0: the captured bytes are all there is.
    ok("jumbo payload length 0", kLinkEthernet,
       eth(ipv6({.next_header = kHopByHop, .payload_length = 0}, jumbo_header(kProtoTcp, 80040) + tcp(2128))),
       Transport::tcp, kProtoTcp, 2128);
    // The rule for a length of 0 does not depend on the jumbo option: the captured bytes are taken
    // in both cases.
    ok("payload length 0 without a jumbo option", kLinkRaw, ipv6({.payload_length = 0}, tcp(64240)), Transport::tcp,
       kProtoTcp, 64240);
    ok("payload length 0, tcp header cut short", kLinkRaw, ipv6({.payload_length = 0}, tcp(1).left(19)),
       Transport::none, kProtoTcp);

    rejected("39 bytes", kLinkEthernet, eth(sample.left(39)), Dissect::too_short);
    rejected("no payload behind the ethertype", kLinkEthernet, eth({}), Dissect::too_short);
    rejected("version 4 behind ethertype ipv6", kLinkEthernet, eth(ipv6({.version = 4}, tcp(1))), Dissect::bad_version);
    // The ethertype promises IPv4, so asking for IPv6 does not rescue the packet; the outcome is
    // bad_version either way.
    rejected("version 6 behind ethertype ipv4 stays bad", kLinkEthernet, ethernet(kEtherIpv4, sample),
             Dissect::bad_version, Dissect::bad_version);

    ok("802.1Q tag", kLinkEthernet, ethernet(kEtherIpv6, sample, {kEtherVlan}), Transport::tcp, kProtoTcp, 28800);
    ok("802.1ad over 802.1Q", kLinkEthernet, ethernet(kEtherIpv6, sample, {kEtherQinQ, kEtherVlan}), Transport::tcp,
       kProtoTcp, 28800);
    ok("linux cooked v1", kLinkSll, sll(kEtherIpv6, sample), Transport::tcp, kProtoTcp, 28800);
    ok("linux cooked v1 with a vlan tag", kLinkSll, sll(kEtherVlan, vlan_tag(7, kEtherIpv6) + sample), Transport::tcp,
       kProtoTcp, 28800);
    ok("linux cooked v2", kLinkSll2, sll2(kEtherIpv6, sample), Transport::tcp, kProtoTcp, 28800);
    ok("raw ip 12", kLinkRaw, sample, Transport::tcp, kProtoTcp, 28800);
    ok("raw ip 14", kLinkRawAlt, sample, Transport::tcp, kProtoTcp, 28800);
    ok("raw ip 101", kLinkRawLinktype, sample, Transport::tcp, kProtoTcp, 28800);
    rejected("raw ipv4 228 stays ipv4 only", kLinkIpv4, sample, Dissect::bad_version, Dissect::bad_version);
    ok("raw ipv6 229", kLinkIpv6, sample, Transport::tcp, kProtoTcp, 28800);
    ok("raw ipv6 229 udp", kLinkIpv6, ipv6({.next_header = kProtoUdp}, udp()), Transport::udp, kProtoUdp);
    ok("raw ipv6 229, tcp header cut short", kLinkIpv6, ipv6({}, tcp(1).left(19)), Transport::none, kProtoTcp);
    // With IPv6 asked for, the link type's promise is broken, which gives bad_version. Without it
    // the link is not IPv4 in the first place, so the default not_ipv4 applies.
    rejected("raw ipv6 229 carrying ipv4", kLinkIpv6, ip_packet(kProtoTcp, tcp(2048)), Dissect::bad_version);
    rejected("raw ipv6 229, 39 bytes", kLinkIpv6, sample.left(39), Dissect::too_short);
    rejected("raw ipv6 229 empty", kLinkIpv6, {}, Dissect::too_short);
    // The BSD systems disagree on the number of the IPv6 family: 24, 28 and 30 are all in use, and
    // a capture does not say which system wrote it. All three have to be accepted.
    for (const quint32 family : {24u, 28u, 30u}) {
        // The names are kept in local variables because constData points into them and they have
        // to live through the calls below.
        const QByteArray little = QByteArray("bsd loopback, little-endian ") + QByteArray::number(family);
        const QByteArray big = QByteArray("bsd loopback, big-endian ") + QByteArray::number(family);
        const QByteArray loop = QByteArray("openbsd loopback ") + QByteArray::number(family);
        ok(little.constData(), kLinkNull, family_header(family, true, sample), Transport::tcp, kProtoTcp, 28800);
        ok(big.constData(), kLinkNull, family_header(family, false, sample), Transport::tcp, kProtoTcp, 28800);
        ok(loop.constData(), kLinkLoop, family_header(family, false, sample), Transport::tcp, kProtoTcp, 28800);
    }
    rejected("bsd loopback, family 10 (linux's) is no bsd family", kLinkNull, family_header(10, true, sample),
             Dissect::not_ipv4);
    rejected("openbsd loopback family is network order only", kLinkLoop, family_header(24, true, sample),
             Dissect::not_ipv4);

    // A good IPv4 packet for headers that promise IPv6. Such rows expect bad_version when IPv6 is
    // asked for and, by the default, not_ipv4 when it is not.
    const QByteArray sample4 = ip_packet(kProtoTcp, tcp(2048));
    ok("ppp", kLinkPpp, ppp(kPppIpv6, sample), Transport::tcp, kProtoTcp, 28800);
    ok("ppp, protocol field compressed, unframed", kLinkPpp, ppp_compressed(kPppIpv6, sample, false), Transport::tcp,
       kProtoTcp, 28800);
    ok("ppp mpls", kLinkPpp, ppp(kPppMpls, mpls(1, sample)), Transport::tcp, kProtoTcp, 28800);
    ok("ppp serial", kLinkPppSerial, ppp(kPppIpv6, sample), Transport::tcp, kProtoTcp, 28800);
    rejected("ppp ipv6 holding version 4", kLinkPpp, ppp(kPppIpv6, sample4), Dissect::bad_version);
    ok("cisco hdlc", kLinkChdlc, chdlc(kEtherIpv6, sample), Transport::tcp, kProtoTcp, 28800);
    ok("cisco hdlc recorded as ppp serial", kLinkPppSerial, chdlc(kEtherIpv6, sample), Transport::tcp, kProtoTcp, 28800);
    ok("frame relay nlpid", kLinkFrameRelay, frame_relay(kNlpidIpv6, sample), Transport::tcp, kProtoTcp, 28800);
    ok("frame relay cisco", kLinkFrameRelay, frame_relay_cisco(kEtherIpv6, sample), Transport::tcp, kProtoTcp, 28800);
    ok("frame relay snap", kLinkFrameRelay, frame_relay(kNlpidSnap, snap(0, kEtherIpv6, sample), 2, true), Transport::tcp,
       kProtoTcp, 28800);
    rejected("frame relay nlpid ipv6 holding version 4", kLinkFrameRelay, frame_relay(kNlpidIpv6, sample4),
             Dissect::bad_version);
    ok("nflog", kLinkNflog, nflog(10, nflog_preamble() + nflog_tlv(kNflogPayload, sample)), Transport::tcp, kProtoTcp,
       28800);
    // The attribute ends 10 bytes into the TCP header, after its own 4 and the 40 of IPv6. The
    // packet decodes and the transport does not, although the rest lies in the frame.
    ok("nflog, payload attribute ending inside the tcp header", kLinkNflog,
       nflog(10, nflog_preamble() + nflog_tlv(kNflogPayload, sample, 4 + 40 + 10)), Transport::none, kProtoTcp);
    rejected("nflog ipv6 family holding version 4", kLinkNflog, nflog(10, nflog_tlv(kNflogPayload, sample4)),
             Dissect::bad_version);
    rejected("nflog ipv4 family holding version 6 stays bad", kLinkNflog, nflog(2, nflog_tlv(kNflogPayload, sample)),
             Dissect::bad_version, Dissect::bad_version);
    ok("ip over infiniband", kLinkIpoib, ipoib(kEtherIpv6, sample), Transport::tcp, kProtoTcp, 28800);
    ok("solaris ipnet", kLinkIpnet, ipnet(26, sample), Transport::tcp, kProtoTcp, 28800);
    rejected("solaris ipnet ipv6 holding version 4", kLinkIpnet, ipnet(26, sample4), Dissect::bad_version);
    ok("juniper ethernet", kLinkJuniperEthernet, juniper(eth(sample)), Transport::tcp, kProtoTcp, 28800);
    ok("arcnet rfc 1201", kLinkArcnetLinux, arcnet(kArcnetIpv6Rfc1201, sample, 0), Transport::tcp, kProtoTcp, 28800);
    ok("mpls", kLinkEthernet, ethernet(kEtherMpls, mpls(2, sample)), Transport::tcp, kProtoTcp, 28800);
    // One byte less than the fixed header. The nibble 6 behind the label is enough to choose IPv6,
    // so the complaint is too_short and not not_ipv4.
    rejected("mpls, ipv6 cut short", kLinkEthernet, ethernet(kEtherMpls, mpls(1, sample.left(39))), Dissect::too_short);
    ok("macsec", kLinkEthernet, ethernet(kEtherMacsec, macsec(kMacsecSci, kEtherIpv6, sample)), Transport::tcp, kProtoTcp,
       28800);
    ok("nsh", kLinkEthernet, ethernet(kEtherNsh, nsh(kNshIpv6, sample)), Transport::tcp, kProtoTcp, 28800);
    ok("nsh carrying ethernet", kLinkEthernet, ethernet(kEtherNsh, nsh(kNshEthernet, eth(sample))), Transport::tcp,
       kProtoTcp, 28800);
    rejected("nsh ipv6 holding version 4", kLinkEthernet, ethernet(kEtherNsh, nsh(kNshIpv6, sample4)), Dissect::bad_version);
    ok("arista", kLinkEthernet, ethernet(kEtherArista, arista(0x0120, kEtherIpv6, sample)), Transport::tcp, kProtoTcp,
       28800);
    ok("pppoe session", kLinkEthernet, ethernet(kEtherPppoeSession, pppoe(kPppIpv6, sample)), Transport::tcp, kProtoTcp,
       28800);
}

void TestDissector::ipv6_frames()
{
    QFETCH(int, link_type);
    QFETCH(QByteArray, frame);
    QFETCH(Dissect, outcome);
    QFETCH(Dissect, without_ipv6);
    QFETCH(Transport, transport);
    QFETCH(int, protocol);
    QFETCH(int, window);

    const vantrel::DissectResult result = vantrel::dissect_frame(link_type, as_span(frame), true);
    QCOMPARE(result.outcome, outcome);
    const bool decoded = outcome == Dissect::ok;
    // Turns the address array into a QByteArray, so that QCOMPARE can set it beside the constants
    // the builder used.
    const auto bytes = [](const vantrel::Ipv6Address& address) {
        return QByteArray(reinterpret_cast<const char*>(address.data()), static_cast<qsizetype>(address.size()));
    };
    QCOMPARE(bytes(result.ip.src6), decoded ? kSrc6 : QByteArray(16, '\0'));
    QCOMPARE(bytes(result.ip.dst6), decoded ? kDst6 : QByteArray(16, '\0'));
    // A version of 0 is the sign that nothing was decoded; link_header_cuts relies on the same.
    QCOMPARE(int{result.ip.version}, decoded ? 6 : 0);
    QCOMPARE(int{result.ip.ttl}, decoded ? int{kHopLimit} : 0);
    QCOMPARE(int{result.ip.protocol}, protocol);
    QCOMPARE(result.ip.transport, transport);
    QCOMPARE(int{result.ip.tcp_window}, window);
    // The IPv4 address has a field of its own, which has to stay 0 for an IPv6 packet.
    QCOMPARE(result.ip.src, 0u);

    // Second run with the option left out. The outcome may be one of several refusals, but no
    // version must be set.
    const vantrel::DissectResult before = vantrel::dissect_frame(link_type, as_span(frame));
    QCOMPARE(before.outcome, without_ipv6);
    QCOMPARE(int{before.ip.version}, 0);
}

// What a flow record takes from each packet: ports, ICMP type and code, TCP flags from the transport
// header the dissector read (none from a later fragment or a header cut short), and the IP length
// the header states.
void TestDissector::flow_fields_data()
{
    QTest::addColumn<int>("link_type");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<Dissect>("outcome");
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<int>("src_port");
    QTest::addColumn<int>("dst_port");
    QTest::addColumn<int>("icmp_type_code");
    QTest::addColumn<int>("tcp_flags");
    QTest::addColumn<int>("ip_length");

    // All zeros and no transport by default, which is what a packet without a readable transport
    // header has to give. The value named none below is just that.
    struct Fields {
        Transport transport = Transport::none;
        int src_port = 0, dst_port = 0, icmp_type_code = 0, tcp_flags = 0;
    };
    // The expected IP length stands apart from the other fields because it is known even where the
    // transport is not. Only a refused packet expects it to be 0.
    const auto row = [](const char* name, int link, const QByteArray& frame, Fields f, int ip_length,
                        Dissect outcome = Dissect::ok) {
        QTest::newRow(name) << link << frame << outcome << f.transport << f.src_port << f.dst_port << f.icmp_type_code
                            << f.tcp_flags << ip_length;
    };
    const auto tcp_fields = [](int flags, int src = kTcpSrcPort, int dst = kTcpDstPort) {
        return Fields{Transport::tcp, src, dst, 0, flags};
    };
    const auto udp_fields = [](int src, int dst) { return Fields{Transport::udp, src, dst, 0, 0}; };
    const auto icmp_fields = [](int type_code) { return Fields{Transport::icmp, 0, 0, type_code, 0}; };
    const Fields none;
    using namespace vantrel;
    const auto eth4 = [](const QByteArray& packet) { return ethernet(kEtherIpv4, packet); };
    const auto eth6 = [](const QByteArray& packet) { return ethernet(kEtherIpv6, packet); };

    // TCP flags: the low byte of the 13th and 14th bytes, NS above them; neither the data offset
    // nor the three reserved bits count.
    row("tcp ack|psh", kLinkEthernet, eth4(ip_packet(kProtoTcp, tcp(1))), tcp_fields(0x018), 40);
    // Of 0x5002 the top nibble is the data offset and the rest the SYN flag, so 0x002 is expected.
    row("tcp syn", kLinkEthernet, eth4(ip_packet(kProtoTcp, tcp(1, 0x5002, 40000, 22))), tcp_fields(0x002, 40000, 22), 40);
    row("tcp fin alone", kLinkEthernet, eth4(ip_packet(kProtoTcp, tcp(1, 0x5001))), tcp_fields(0x001), 40);
    row("tcp all nine flags", kLinkEthernet, eth4(ip_packet(kProtoTcp, tcp(1, 0x51ff))), tcp_fields(0x1ff), 40);
    row("tcp ns with ece|cwr", kLinkEthernet, eth4(ip_packet(kProtoTcp, tcp(1, 0x51c0))), tcp_fields(0x1c0), 40);
    // In 0xfe11 the offset is 15, the three reserved bits are set and NS is clear, which leaves
    // ACK and FIN: 0x011. The offset claims 60 bytes where 20 exist, and the row still expects the
    // fields.
    row("tcp reserved bits and data offset 15 are no flags", kLinkEthernet,
        eth4(ip_packet(kProtoTcp, tcp(1, 0xfe11))), tcp_fields(0x011), 40);
    row("tcp ports 0 and 65535", kLinkEthernet, eth4(ip_packet(kProtoTcp, tcp(1, kTcpAckPsh, 0, 65535))),
        tcp_fields(0x018, 0, 65535), 40);
    // A header of 60 bytes and 20 of TCP: the options count towards the IP length.
    row("tcp behind ip options", kLinkRaw, ipv4({.ihl = 15}, tcp(1, 0x5012, 8080, 1025)), tcp_fields(0x012, 8080, 1025), 80);
    // The tag and the labels belong to the link, so the length stays at 40.
    row("tcp behind a vlan tag and mpls", kLinkEthernet,
        ethernet(kEtherMpls, mpls(2, ip_packet(kProtoTcp, tcp(1, 0x5004, 1, 2))), {kEtherVlan}), tcp_fields(0x004, 1, 2),
        40);
    row("udp ports", kLinkEthernet, eth4(ip_packet(kProtoUdp, udp(5353, 5354))), udp_fields(5353, 5354), 28);
    row("udp behind linux cooked v2", kLinkSll2, sll2(kEtherIpv4, ip_packet(kProtoUdp, udp(123, 65000))),
        udp_fields(123, 65000), 28);
    row("icmp echo request", kLinkEthernet, eth4(ip_packet(kProtoIcmp, icmp_echo())), icmp_fields(0x0800), 28);
    row("icmp port unreachable", kLinkEthernet, eth4(ip_packet(kProtoIcmp, icmp_message(3, 3))), icmp_fields(0x0303), 28);
    row("icmp time exceeded in reassembly", kLinkRaw, ip_packet(kProtoIcmp, icmp_message(11, 1)), icmp_fields(0x0b01), 28);
    row("icmp type 255 code 255", kLinkRaw, ip_packet(kProtoIcmp, icmp_message(255, 255)), icmp_fields(0xffff), 28);

    // IPv4's length is what the header states, never the padding or snap length around it.
    row("total length with ethernet padding after it", kLinkEthernet,
        eth4(ipv4({.protocol = kProtoUdp}, udp(7, 9)) + filled(18, '\0')), udp_fields(7, 9), 28);
    row("total length beyond the snap length", kLinkEthernet, eth4(ipv4({.total_length = 1500}, tcp(1))),
        tcp_fields(0x018), 1500);
    // A length just equal to the header's 24 bytes is valid and is kept. It is the boundary to the
    // next row, where 20 is below the header and the 44 captured bytes are expected.
    row("total length equal to the header", kLinkEthernet, eth4(ipv4({.ihl = 6, .total_length = 24}) + filled(22, '\x11')),
        none, 24);
    row("total length below the header: captured bytes", kLinkEthernet,
        eth4(ipv4({.ihl = 6, .total_length = 20}, tcp(1))), none, 44);
    row("total length one: captured bytes", kLinkRaw, ipv4({.total_length = 1}, tcp(1)), none, 40);
    // 20 + 20 + 1448 = 1488 captured bytes replace the 0. Unlike the lengths 1 and 20 of the rows
    // above, 0 also leaves the transport header readable.
    row("total length zero (offloaded segment): captured bytes", kLinkRaw,
        ipv4({.total_length = 0}, tcp(1, 0x5010) + filled(1448, 'x')), tcp_fields(0x010), 1488);
    row("later fragment: length, no ports", kLinkEthernet,
        eth4(ipv4({.flags_fragment = kFlagMoreFragments | 185}, tcp(1, 0x5002))), none, 40);
    // 20 + 8 + 100 = 128. The 8 bytes look like a UDP header with ports 1000 and 2000, but at
    // offset 8 they are data.
    row("last udp fragment: length, no ports", kLinkEthernet,
        eth4(ipv4({.flags_fragment = 1, .protocol = kProtoUdp}, udp(1000, 2000) + filled(100, 'u'))), none, 128);
    row("first fragment keeps its ports", kLinkEthernet,
        eth4(ipv4({.flags_fragment = kFlagMoreFragments, .protocol = kProtoUdp}, udp(1000, 2000))),
        udp_fields(1000, 2000), 28);
    row("tcp header of 19 bytes: no ports or flags", kLinkEthernet, eth4(ip_packet(kProtoTcp, tcp(1, 0x51ff).left(19))),
        none, 39);
    // All 20 bytes of TCP are captured, but the datagram ends one short of them. Flags at byte 13
    // would be within reach, and still nothing is taken from an incomplete header.
    row("total length ending inside the tcp header: no ports or flags", kLinkEthernet,
        eth4(ipv4({.total_length = 39}, tcp(1, 0x51ff))), none, 39);
    row("udp header of 7 bytes: no ports", kLinkRaw, ip_packet(kProtoUdp, udp(1, 2).left(7)), none, 27);
    row("icmp header of 7 bytes: no type", kLinkRaw, ip_packet(kProtoIcmp, icmp_message(3, 1).left(7)), none, 27);
    row("gre has no ports", kLinkRaw, ip_packet(kProtoGre, udp(1, 2)), none, 28);
    row("ipv4 header cut short: nothing", kLinkEthernet, eth4(ipv4({.ihl = 6}).left(20)), none, 0,
        Dissect::truncated_header);

    row("ipv6 tcp", kLinkEthernet, eth6(ipv6({}, tcp(1, 0x5012, 443, 50000))), tcp_fields(0x012, 443, 50000), 60);
    row("ipv6 tcp all nine flags", kLinkRaw, ipv6({}, tcp(1, 0x51ff)), tcp_fields(0x1ff), 60);
    // The stated payload covers the extension headers, 16 and 8 bytes, so they are part of the
    // length along with the fixed 40.
    row("ipv6 tcp behind extension headers", kLinkEthernet,
        eth6(ipv6({.next_header = kHopByHop}, options_header(kDestinationOptions, 1) + options_header(kProtoTcp, 0)
                                                  + tcp(1, 0x5011, 2000, 3000))),
        tcp_fields(0x011, 2000, 3000), 40 + 16 + 8 + 20);
    row("ipv6 udp", kLinkEthernet, eth6(ipv6({.next_header = kProtoUdp}, udp(546, 547))), udp_fields(546, 547), 48);
    row("icmpv6 echo request", kLinkEthernet, eth6(ipv6({.next_header = kProtoIcmpv6}, icmpv6_echo())),
        icmp_fields(0x8000), 48);
    row("icmpv6 port unreachable", kLinkEthernet, eth6(ipv6({.next_header = kProtoIcmpv6}, icmp_message(1, 4))),
        icmp_fields(0x0104), 48);
    row("icmpv6 header of 4 bytes", kLinkRaw, ipv6({.next_header = kProtoIcmpv6}, icmp_message(135, 0).left(4)),
        icmp_fields(0x8700), 44);
    row("icmp for ipv4 inside ipv6 has no type", kLinkRaw, ipv6({.next_header = kProtoIcmp}, icmp_message(3, 3)), none, 48);
    row("ipv6 payload length with ethernet padding after it", kLinkEthernet,
        eth6(ipv6({.payload_length = 20}, tcp(1)) + filled(6, '\0')), tcp_fields(0x018), 60);
    // 1460 stated and 40 fixed bytes give 1500, though just 60 were captured. The stated length
    // wins when it is not 0.
    row("ipv6 payload length beyond the snap length", kLinkEthernet, eth6(ipv6({.payload_length = 1460}, tcp(1))),
        tcp_fields(0x018), 1500);
    // The jumbo option says 80040, but the expected length is the 168 bytes captured: the option
    // is stepped over like any other and its value is not used.
    row("ipv6 jumbogram: captured bytes", kLinkEthernet,
        eth6(ipv6({.next_header = kHopByHop, .payload_length = 0}, jumbo_header(kProtoTcp, 80040) + tcp(1, 0x5010)
                                                                        + filled(100, 'j'))),
        tcp_fields(0x010), 40 + 8 + 20 + 100);
    row("ipv6 later fragment: length, no ports", kLinkEthernet,
        eth6(ipv6({.next_header = kFragment}, fragment_header(kProtoUdp, 181, true) + udp(1, 2))), none, 40 + 8 + 8);
    row("ipv6 first fragment keeps its ports", kLinkEthernet,
        eth6(ipv6({.next_header = kFragment}, fragment_header(kProtoUdp, 0, true) + udp(1, 2))), udp_fields(1, 2),
        40 + 8 + 8);
    row("ipv6 tcp header of 19 bytes: no ports or flags", kLinkEthernet, eth6(ipv6({}, tcp(1, 0x51ff).left(19))), none,
        59);
    row("ipv6 payload length ending inside the tcp header: no ports or flags", kLinkEthernet,
        eth6(ipv6({.payload_length = 19}, tcp(1, 0x51ff))), none, 59);
    // The header was built before the cut, so it states 32 + 20 = 52 bytes. Of these 24 were
    // captured, which costs the transport but not the length: 40 + 52 = 92.
    row("ipv6 extension header cut short: length from the header", kLinkEthernet,
        eth6(ipv6({.next_header = kHopByHop}, options_header(kProtoTcp, 3) + tcp(1)).left(40 + 24)), none, 40 + 32 + 20);
    row("ipv6 header cut short: nothing", kLinkRaw, ipv6({}, tcp(1)).left(39), none, 0, Dissect::too_short);
}

void TestDissector::flow_fields()
{
    QFETCH(int, link_type);
    QFETCH(QByteArray, frame);
    QFETCH(Dissect, outcome);
    QFETCH(Transport, transport);
    QFETCH(int, src_port);
    QFETCH(int, dst_port);
    QFETCH(int, icmp_type_code);
    QFETCH(int, tcp_flags);
    QFETCH(int, ip_length);

    // IPv6 is asked for in every row, so both versions run through one call.
    const vantrel::DissectResult result = vantrel::dissect_frame(link_type, as_span(frame), true);
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.ip.transport, transport);
    QCOMPARE(int{result.ip.src_port}, src_port);
    QCOMPARE(int{result.ip.dst_port}, dst_port);
    QCOMPARE(int{result.ip.icmp_type_code}, icmp_type_code);
    QCOMPARE(int{result.ip.tcp_flags}, tcp_flags);
    // Compared as 64-bit numbers, because the length is unsigned and 32 bits wide and a braced
    // conversion to int would not compile.
    QCOMPARE(qint64{result.ip.ip_length}, qint64{ip_length});

    // IPv4 gives the same whether or not IPv6 was asked for.
    if (result.ip.version == 4) {
        const vantrel::DissectResult only4 = vantrel::dissect_frame(link_type, as_span(frame));
        QCOMPARE(only4.ip.transport, transport);
        QCOMPARE(int{only4.ip.src_port}, src_port);
        QCOMPARE(int{only4.ip.dst_port}, dst_port);
        QCOMPARE(int{only4.ip.icmp_type_code}, icmp_type_code);
        QCOMPARE(int{only4.ip.tcp_flags}, tcp_flags);
        QCOMPARE(qint64{only4.ip.ip_length}, qint64{ip_length});
    }
}

namespace {

// What tcpdump says of one IPv6 packet; the transport only where its words leave no doubt.
struct Printed {
    // The two numbers start at -1 for "not printed". Window 0 is a real value that tcpdump prints,
    // so it cannot mark absence.
    QString src, dst;
    int hop_limit = -1;
    // Three states are needed: empty means tcpdump's words allow no verdict, while Transport::none
    // is a positive statement that there is no readable transport header.
    std::optional<Transport> transport;
    int window = -1;
};

QString address_text(const vantrel::Ipv6Address& address)
{
    // INET6_ADDRSTRLEN has room for the longest IPv6 text and its terminator, so inet_ntop cannot
    // run out of space.
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return QString::fromLatin1(text);
}

// tcpdump writes a port after the address with a dot.
bool same_address(const QString& printed, const QString& ours)
{
    // Anchored at both ends, so what follows our address has to be a dot and digits only.
    // "2606:4700::1111.443" matches "2606:4700::1111", but "2606:4700::1111" does not match
    // "2606:4700::11", although it starts with it.
    static const QRegularExpression port(QStringLiteral("^\\.\\d+$"));
    return printed == ours || (printed.startsWith(ours) && port.match(printed.mid(ours.size())).hasMatch());
}

// `tcpdump -# -nn -v -t` of one file: packet number to what its first line says of outer IPv6.
std::map<int, Printed> tcpdump_ipv6(const QString& tcpdump, const QString& file)
{
    QProcess process;
    // Packet numbers are needed to pair the results, -nn keeps addresses and ports numeric, -v
    // prints hop limit and next header, and -t leaves out the time, which the pattern below does
    // not expect. The arguments go to the program as a list, without a shell.
    process.start(tcpdump, {QStringLiteral("-#"), QStringLiteral("-nn"), QStringLiteral("-v"), QStringLiteral("-t"),
                            QStringLiteral("-r"), file});
    // Blocks for at most a minute and needs no event loop. If tcpdump does not start, the output
    // is empty, and the caller then fails on the first IPv6 packet that it decoded itself.
    process.waitForFinished(60000);
    // The groups are packet number, the bracketed details of the fixed header, source, destination
    // and the rest of the line. The optional parts in front allow for the interface and direction
    // printed for some link types. Further lines of a packet, and packets whose first header is
    // IPv4, do not match and are passed over.
    static const QRegularExpression line(QStringLiteral(
        "^\\s*(\\d+)\\s+(?:\\S+\\s+)?(?:(?:In|Out|B|M|P)\\s+)?IP6 (?:truncated-ip6 - \\d+ bytes missing!)?\\(((?:[^()]|\\([^()]*\\))*)\\) (\\S+) > (\\S+): (.*)$"));
    // These read single values out of the groups. They are static, as is the line pattern, so that
    // they are compiled once and not for each capture file.
    static const QRegularExpression hop_limit(QStringLiteral("hlim (\\d+)"));
    static const QRegularExpression first_header(QStringLiteral("next-header [^(]*\\((\\d+)\\)"));
    static const QRegularExpression fragment(QStringLiteral("frag \\((?:0x[0-9a-f]+:)?(\\d+)\\|"));
    static const QRegularExpression window(QStringLiteral(" win (\\d+)"));
    std::map<int, Printed> printed;
    for (const QByteArray& raw : process.readAllStandardOutput().split('\n')) {
        const QRegularExpressionMatch m = line.match(QString::fromLatin1(raw));
        if (!m.hasMatch())
            continue;
        Printed p;
        p.src = m.captured(3);
        p.dst = m.captured(4);
        p.hop_limit = hop_limit.match(m.captured(2)).captured(1).toInt();
        // The number of the first next header, which may be an extension header. Then it says
        // nothing of the transport, and the words at the end of the line have to decide.
        const int first = first_header.match(m.captured(2)).captured(1).toInt();
        const QString rest = m.captured(5);
        const bool extension = first == kHopByHop || first == kRouting || first == kFragment
            || first == kAuthentication || first == kDestinationOptions;
        // Truncated, malformed or tunnelled packets: only the fixed header is compared.
        const bool doubtful = rest.contains(QLatin1String("[|")) || raw.contains("truncated")
            || rest.contains(QLatin1String("IP6 ")) || rest.contains(QLatin1String("IP ")) || raw.contains("invalid")
            || raw.contains("bad-len") || raw.contains("[len") || raw.contains("too long");
        // A nonzero offset is clear even in a line that is doubtful otherwise, so it is tested
        // first. Offset 0 goes on to the other tests, because a first fragment can hold its
        // transport header.
        const QRegularExpressionMatch frag = fragment.match(rest);
        if (frag.hasMatch() && frag.captured(1).toInt() != 0) {
            p.transport = Transport::none;
        } else if (!doubtful) {
            if (rest.contains(QLatin1String("Flags ["))) {
                // The transport is only stated when the window was found too. So a line with flags
                // but no window gives no verdict, and no TCP comparison runs without a window.
                const QRegularExpressionMatch w = window.match(rest);
                if (w.hasMatch()) {
                    p.transport = Transport::tcp;
                    p.window = w.captured(1).toInt();
                }
            } else if (rest.contains(QLatin1String("ICMP6"))) {
                p.transport = Transport::icmp;
            } else if (rest.contains(QLatin1String("UDP, length")) || first == kProtoUdp) {
                // Many protocols over UDP are printed in their own words without "UDP, length",
                // which is why the next-header number counts as well.
                p.transport = Transport::udp;
            } else if (!extension && first != kProtoTcp && first != kProtoIcmpv6) {
                // Remains for lines where the first header is neither an extension nor a transport
                // we read, such as ESP. For TCP or ICMPv6 without the usual words the field stays
                // empty, since the reason is not known.
                p.transport = Transport::none;
            }
        }
        printed.emplace(m.captured(1).toInt(), p);
    }
    return printed;
}

}  // namespace

// Every IPv6 packet of the saved captures, decoded here and printed by tcpdump, field by field:
// addresses, hop limit, and the transport and TCP window wherever tcpdump's words are plain.
void TestDissector::ipv6_captures_match_tcpdump()
{
    // Searches the two given directories and not PATH, because sbin is often missing from a user's
    // PATH.
    const QString tcpdump = QStandardPaths::findExecutable(QStringLiteral("tcpdump"),
                                                           {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin")});
    if (tcpdump.isEmpty())
        QSKIP("tcpdump is not installed (scripts/install-deps --test installs it)");
    const QDir folder(QStringLiteral(VANTREL_CAPTURES_DIR));
    int packets = 0, transports = 0, windows = 0;
    bool dual_stack = false;
    // Narrower than saved_captures: only files named *.pcap are taken, since each is handed to
    // tcpdump as well.
    for (const QFileInfo& entry : folder.entryInfoList({QStringLiteral("*.pcap")}, QDir::Files, QDir::Name)) {
        char error[PCAP_ERRBUF_SIZE] = {};
        const std::unique_ptr<pcap_t, decltype(&pcap_close)> handle(
            pcap_open_offline(QFile::encodeName(entry.filePath()).constData(), error), &pcap_close);
        if (!handle)
            continue;
        // An empty frame is enough to ask whether the link type is read at all: a type that is
        // read complains of missing bytes, and only an unread one answers unsupported_link.
        const int link_type = pcap_datalink(handle.get());
        // tcpdump reads IPv6 in a raw IPv4 link too; to us that link promises IPv4 only.
        if (vantrel::dissect_frame(link_type, {}).outcome == Dissect::unsupported_link || link_type == vantrel::kLinkIpv4)
            continue;
        // Holds only the packets decoded as IPv6, keyed by their number in the file, so that the
        // two maps can be compared in both directions.
        std::map<int, vantrel::DissectResult> ours;
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        // Starts at 1 and counts packets that are not IPv6 as well, to stay in step with the
        // numbers tcpdump prints.
        for (int index = 1; pcap_next_ex(handle.get(), &header, &data) == 1; ++index) {
            const vantrel::DissectResult result = vantrel::dissect_frame(link_type, {data, header->caplen}, true);
            if (result.outcome == Dissect::ok && result.ip.version == 6)
                ours.emplace(index, result);
        }
        const std::map<int, Printed> theirs = tcpdump_ipv6(tcpdump, entry.filePath());
        for (const auto& [index, printed] : theirs) {
            const QByteArray where = QStringLiteral("%1, packet %2").arg(entry.fileName()).arg(index).toUtf8();
            const auto found = ours.find(index);
            // First direction: whatever tcpdump calls IPv6 has to have been decoded here,
            // truncated packets included as long as their line matches.
            QVERIFY2(found != ours.end(), where.constData());
            const vantrel::IpInfo& ip = found->second.ip;
            QVERIFY2(same_address(printed.src, address_text(ip.src6)),
                     qPrintable(QStringLiteral("%1: %2 / %3").arg(QString::fromUtf8(where), printed.src, address_text(ip.src6))));
            QVERIFY2(same_address(printed.dst, address_text(ip.dst6)),
                     qPrintable(QStringLiteral("%1: %2 / %3").arg(QString::fromUtf8(where), printed.dst, address_text(ip.dst6))));
            QVERIFY2(printed.hop_limit == ip.ttl, where.constData());
            // Empty where tcpdump's words were doubtful; those packets are compared by addresses
            // and hop limit alone.
            if (printed.transport) {
                QVERIFY2(*printed.transport == ip.transport, where.constData());
                ++transports;
            }
            if (printed.window >= 0) {
                QVERIFY2(printed.window == ip.tcp_window, where.constData());
                ++windows;
            }
            ++packets;
        }
        // And tcpdump saw an IPv6 header in every packet that gave us one.
        for (const auto& [index, result] : ours) {
            // Second direction: a packet we decoded as IPv6 but tcpdump did not print as such
            // points to a frame that was misread.
            const QByteArray where = QStringLiteral("%1, packet %2 unknown to tcpdump").arg(entry.fileName()).arg(index).toUtf8();
            QVERIFY2(theirs.count(index) == 1, where.constData());
        }
        // Remembers that this one file took part. It is set after the comparisons, so a file
        // skipped for its link type does not count.
        dual_stack = dual_stack || entry.fileName() == QLatin1String("dual-stack.pcap");
    }
    qInfo("%d IPv6 packets compared with tcpdump, %d of them with their transport, %d with a TCP window", packets,
          transports, windows);
    // These minimums keep the test from passing when hardly anything was compared, for instance
    // after captures were removed or a change in tcpdump's wording stopped the patterns from
    // matching.
    QVERIFY(dual_stack);
    QVERIFY(packets >= 300);
    QVERIFY(windows >= 10);
}

// Provides a main that runs the slots without creating an application object. The include after it
// is needed because a class with Q_OBJECT is declared in a source file: the moc output has to be
// compiled together with it.
QTEST_APPLESS_MAIN(TestDissector)
#include "test_dissector.moc"
