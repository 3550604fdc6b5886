#include <cstdint>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QTest>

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
    return qstrdup("?");
}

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

constexpr quint32 kSrc = 0xc0a8010a;  // 192.168.1.10
constexpr quint32 kDst = 0x5db8d822;  // 93.184.216.34
constexpr quint8 kTtl = 57;

constexpr quint16 kEtherIpv4 = 0x0800;
constexpr quint16 kEtherArp = 0x0806;
constexpr quint16 kEtherIpv6 = 0x86dd;
constexpr quint16 kEtherVlan = 0x8100;
constexpr quint16 kEtherQinQ = 0x88a8;
constexpr quint16 kEtherQinQOld = 0x9100;

constexpr quint8 kProtoIcmp = 1;
constexpr quint8 kProtoIpIp = 4;
constexpr quint8 kProtoTcp = 6;
constexpr quint8 kProtoUdp = 17;
constexpr quint8 kProtoGre = 47;

constexpr quint16 kFlagMoreFragments = 0x2000;
constexpr quint16 kFlagDontFragment = 0x4000;

void put16(QByteArray& bytes, quint16 value)
{
    bytes.append(static_cast<char>(value >> 8));
    bytes.append(static_cast<char>(value & 0xff));
}

void put32(QByteArray& bytes, quint32 value)
{
    put16(bytes, static_cast<quint16>(value >> 16));
    put16(bytes, static_cast<quint16>(value & 0xffff));
}

QByteArray filled(int size, char byte)
{
    return QByteArray(size, byte);
}

struct Ipv4Fields {
    quint8 version = 4;
    quint8 ihl = 5;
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
    const int header_length = f.ihl * 4;
    QByteArray bytes;
    bytes.append(static_cast<char>(f.version << 4 | f.ihl));
    bytes.append('\0');
    put16(bytes, f.total_length.value_or(static_cast<quint16>(std::max(header_length, 20) + payload.size())));
    put16(bytes, 0x1c46);
    put16(bytes, f.flags_fragment);
    bytes.append(static_cast<char>(f.ttl));
    bytes.append(static_cast<char>(f.protocol));
    put16(bytes, 0);
    put32(bytes, f.src);
    put32(bytes, f.dst);
    if (header_length > 20) {
        bytes.append(filled(header_length - 20, '\x01'));
    }
    return bytes + payload;
}

QByteArray ip_packet(quint8 protocol, const QByteArray& payload)
{
    Ipv4Fields fields;
    fields.protocol = protocol;
    return ipv4(fields, payload);
}

// Ports and sequence numbers differ from the window, so a misplaced read shows.
QByteArray tcp(quint16 window)
{
    QByteArray bytes;
    put16(bytes, 51514);
    put16(bytes, 443);
    put32(bytes, 0x11223344);
    put32(bytes, 0x55667788);
    put16(bytes, 0x5018);  // data offset 5, ACK|PSH
    put16(bytes, window);
    put16(bytes, 0);
    put16(bytes, 0);
    return bytes;
}

QByteArray udp()
{
    QByteArray bytes;
    put16(bytes, 53000);
    put16(bytes, 53);
    put16(bytes, 8);
    put16(bytes, 0);
    return bytes;
}

QByteArray icmp_echo()
{
    QByteArray bytes;
    bytes.append('\x08');
    bytes.append('\0');
    put16(bytes, 0);
    put32(bytes, 0x00010001);
    return bytes;
}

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
    QByteArray bytes;
    put16(bytes, vlan);
    put16(bytes, ethertype);
    return bytes;
}

QByteArray sll(quint16 protocol, const QByteArray& payload)
{
    QByteArray bytes;
    put16(bytes, 0);  // to us
    put16(bytes, 1);  // ARPHRD_ETHER
    put16(bytes, 6);
    bytes.append(QByteArray::fromHex("66778899aabb0000"));
    put16(bytes, protocol);
    return bytes + payload;
}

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

std::span<const std::uint8_t> as_span(const QByteArray& bytes)
{
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}


int transport_protocol(Transport transport)
{
    switch (transport) {
    case Transport::tcp:
        return kProtoTcp;
    case Transport::udp:
        return kProtoUdp;
    case Transport::icmp:
        return kProtoIcmp;
    case Transport::none:
        break;
    }
    return -1;
}


}  // namespace

class TestDissector final : public QObject {
    Q_OBJECT

private slots:
    void crafted_frames_data();
    void crafted_frames();
    void ipv4_check_order_data();
    void ipv4_check_order();
    void saved_captures();
};

void TestDissector::crafted_frames_data()
{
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
    const auto rejected = [](const char* name, int link, const QByteArray& frame, Dissect outcome) {
        QTest::newRow(name) << link << frame << outcome << Transport::none << 0 << 0;
    };
    using namespace vantrel;

    ok("ethernet tcp window 64240", kLinkEthernet, ethernet(kEtherIpv4, ip_packet(kProtoTcp, tcp(64240))),
       Transport::tcp, kProtoTcp, 64240);
    ok("ethernet tcp window 65535", kLinkEthernet, ethernet(kEtherIpv4, ip_packet(kProtoTcp, tcp(65535))),
       Transport::tcp, kProtoTcp, 65535);
    ok("ethernet tcp window 0", kLinkEthernet, ethernet(kEtherIpv4, ip_packet(kProtoTcp, tcp(0))), Transport::tcp,
       kProtoTcp, 0);
    ok("ethernet udp", kLinkEthernet, ethernet(kEtherIpv4, ip_packet(kProtoUdp, udp())), Transport::udp, kProtoUdp);
    ok("ethernet icmp", kLinkEthernet, ethernet(kEtherIpv4, ip_packet(kProtoIcmp, icmp_echo())), Transport::icmp,
       kProtoIcmp);
    ok("gre is labelled by its outer header", kLinkEthernet, ethernet(kEtherIpv4, ip_packet(kProtoGre, tcp(1234))),
       Transport::none, kProtoGre);
    ok("ip-in-ip inner tcp is not looked at", kLinkEthernet,
       ethernet(kEtherIpv4, ip_packet(kProtoIpIp, ip_packet(kProtoTcp, tcp(1234)))), Transport::none, kProtoIpIp);
    ok("icmp error quoting tcp stays icmp", kLinkEthernet,
       ethernet(kEtherIpv4, ip_packet(kProtoIcmp, QByteArray::fromHex("0303000000000000") + ip_packet(kProtoTcp, tcp(4321)))),
       Transport::icmp, kProtoIcmp);
    ok("snap length cut after the tcp header", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.total_length = 1500}, tcp(8192))), Transport::tcp, kProtoTcp, 8192);

    ok("802.1Q tag", kLinkEthernet, ethernet(kEtherIpv4, ip_packet(kProtoTcp, tcp(29200)), {kEtherVlan}), Transport::tcp,
       kProtoTcp, 29200);
    ok("802.1ad over 802.1Q", kLinkEthernet,
       ethernet(kEtherIpv4, ip_packet(kProtoUdp, udp()), {kEtherQinQ, kEtherVlan}), Transport::udp, kProtoUdp);
    ok("0x9100 over 802.1Q", kLinkEthernet,
       ethernet(kEtherIpv4, ip_packet(kProtoTcp, tcp(501)), {kEtherQinQOld, kEtherVlan}), Transport::tcp, kProtoTcp,
       501);
    rejected("tag stack deeper than we follow", kLinkEthernet,
             ethernet(kEtherIpv4, ip_packet(kProtoTcp, tcp(501)),
                      {kEtherVlan, kEtherVlan, kEtherVlan, kEtherVlan, kEtherVlan, kEtherVlan}),
             Dissect::not_ipv4);
    rejected("frame ends inside a tag", kLinkEthernet, ethernet(kEtherVlan, {}, {kEtherQinQ}).left(16),
             Dissect::truncated_link);
    rejected("ethernet header cut short", kLinkEthernet, ethernet(kEtherIpv4, {}).left(13), Dissect::truncated_link);
    rejected("empty frame", kLinkEthernet, {}, Dissect::truncated_link);
    rejected("ethernet without payload", kLinkEthernet, ethernet(kEtherIpv4, {}), Dissect::too_short);
    rejected("arp", kLinkEthernet, ethernet(kEtherArp, filled(28, '\x45')), Dissect::not_ipv4);
    rejected("ipv6", kLinkEthernet, ethernet(kEtherIpv6, filled(40, '\x45')), Dissect::not_ipv4);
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
    rejected("raw ip carrying ipv6", kLinkRaw, QByteArray::fromHex("6000000000000000") + filled(32, '\0'),
             Dissect::not_ipv4);
    rejected("raw ipv4 228 carrying ipv6", kLinkIpv4, QByteArray::fromHex("6000000000000000") + filled(32, '\0'),
             Dissect::bad_version);
    rejected("raw ip empty", kLinkRawLinktype, {}, Dissect::too_short);

    ok("bsd loopback, little-endian family", kLinkNull, family_header(2, true, ip_packet(kProtoTcp, tcp(65535))),
       Transport::tcp, kProtoTcp, 65535);
    ok("bsd loopback, big-endian family", kLinkNull, family_header(2, false, ip_packet(kProtoUdp, udp())), Transport::udp,
       kProtoUdp);
    rejected("bsd loopback ipv6", kLinkNull, family_header(24, true, ip_packet(kProtoUdp, udp())), Dissect::not_ipv4);
    rejected("bsd loopback cut short", kLinkNull, family_header(2, true, {}).left(3), Dissect::truncated_link);
    ok("openbsd loopback", kLinkLoop, family_header(2, false, ip_packet(kProtoIcmp, icmp_echo())), Transport::icmp,
       kProtoIcmp);
    rejected("openbsd loopback family is network order only", kLinkLoop,
             family_header(2, true, ip_packet(kProtoIcmp, icmp_echo())), Dissect::not_ipv4);
    rejected("openbsd loopback cut short", kLinkLoop, QByteArray::fromHex("000000"), Dissect::truncated_link);

    rejected("ieee 802.11 is not decoded", 105, ethernet(kEtherIpv4, ip_packet(kProtoTcp, tcp(1))),
             Dissect::unsupported_link);
    rejected("negative link type", -1, ip_packet(kProtoTcp, tcp(1)), Dissect::unsupported_link);

    ok("first fragment with MF set", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.flags_fragment = kFlagMoreFragments}, tcp(3000))), Transport::tcp, kProtoTcp,
       3000);
    ok("DF is not a fragment offset", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.flags_fragment = kFlagDontFragment}, tcp(3001))), Transport::tcp, kProtoTcp,
       3001);
    ok("later fragment", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.flags_fragment = kFlagMoreFragments | 185}, tcp(3002))), Transport::none,
       kProtoTcp);
    ok("last fragment", kLinkEthernet, ethernet(kEtherIpv4, ipv4({.flags_fragment = 1, .protocol = kProtoUdp}, udp())), Transport::none,
       kProtoUdp);

    ok("options, ihl 6", kLinkEthernet, ethernet(kEtherIpv4, ipv4({.ihl = 6}, tcp(4006))), Transport::tcp, kProtoTcp,
       4006);
    ok("options, ihl 15", kLinkEthernet, ethernet(kEtherIpv4, ipv4({.ihl = 15}, tcp(4015))), Transport::tcp,
       kProtoTcp, 4015);
    ok("options, ihl 15, udp", kLinkRaw, ipv4({.ihl = 15, .protocol = kProtoUdp}, udp()), Transport::udp, kProtoUdp);
    ok("options push tcp past the capture", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.ihl = 8}, tcp(4008)).chopped(12)), Transport::none, kProtoTcp);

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
    ok("total length shorter than the header", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.ihl = 6, .total_length = 20}, tcp(1))), Transport::none, kProtoTcp);
    // TSO / BIG TCP segments: the captured length stands in for a total length of 0, and only for 0.
    ok("total length zero (offloaded segment)", kLinkRaw, ipv4({.total_length = 0}, tcp(64240)), Transport::tcp,
       kProtoTcp, 64240);
    ok("total length zero, tcp header cut short", kLinkRaw, ipv4({.total_length = 0}, tcp(1).left(19)),
       Transport::none, kProtoTcp);
    ok("total length one", kLinkRaw, ipv4({.total_length = 1}, tcp(1)), Transport::none, kProtoTcp);
    ok("ethernet padding after a bare ipv4 header", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.total_length = 20}) + filled(26, '\x11')), Transport::none, kProtoTcp);
    ok("ethernet padding completing a udp header", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.total_length = 24, .protocol = kProtoUdp}, udp().left(4)) + filled(22, '\0')),
       Transport::none, kProtoUdp);
    ok("total length exactly covering a tcp header", kLinkEthernet,
       ethernet(kEtherIpv4, ipv4({.total_length = 40}, tcp(777)) + filled(6, '\0')), Transport::tcp, kProtoTcp,
       777);
}

void TestDissector::crafted_frames()
{
    QFETCH(int, link_type);
    QFETCH(QByteArray, frame);
    QFETCH(Dissect, outcome);
    QFETCH(Transport, transport);
    QFETCH(int, protocol);
    QFETCH(int, window);

    const vantrel::DissectResult result = vantrel::dissect_frame(link_type, as_span(frame));
    QCOMPARE(result.outcome, outcome);
    const bool decoded = outcome == Dissect::ok;
    QCOMPARE(result.ip.src, decoded ? kSrc : 0u);
    QCOMPARE(result.ip.dst, decoded ? kDst : 0u);
    QCOMPARE(int{result.ip.ttl}, decoded ? int{kTtl} : 0);
    QCOMPARE(int{result.ip.protocol}, protocol);
    QCOMPARE(result.ip.transport, transport);
    QCOMPARE(int{result.ip.tcp_window}, window);
}

// Each packet breaks exactly one rule, and the earliest broken rule is the one reported.
void TestDissector::ipv4_check_order_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<Dissect>("outcome");

    QTest::newRow("19 bytes with version 6") << ipv4({.version = 6}).left(19) << Dissect::too_short;
    QTest::newRow("version 6 with ihl 4") << ipv4({.version = 6, .ihl = 4}) << Dissect::bad_version;
    QTest::newRow("version 0") << QByteArray(20, '\0') << Dissect::bad_version;
    QTest::newRow("ihl 4 in a 20-byte packet") << ipv4({.ihl = 4}) << Dissect::bad_header_length;
    QTest::newRow("ihl 6 in a 20-byte packet") << ipv4({.ihl = 6}).left(20) << Dissect::truncated_header;
    QTest::newRow("ihl 5, exactly 20 bytes") << ipv4({}) << Dissect::ok;
}

void TestDissector::ipv4_check_order()
{
    QFETCH(QByteArray, packet);
    QFETCH(Dissect, outcome);
    QCOMPARE(vantrel::dissect_ipv4(as_span(packet)).outcome, outcome);
}

struct Expected {
    std::uint32_t src, dst;
    std::uint8_t ttl, protocol;
    Transport transport;
    std::uint16_t tcp_window;
};

// What an untagged Ethernet frame holding IPv4 says, read with <netinet/*.h>'s structures. A
// transport header counts when the datagram (as its total length says, or as far as it was
// captured when that length is 0, as offloaded segments have it) holds it whole, in fragment 0.
std::optional<Expected> expected_from_layout(int link_type, std::span<const std::uint8_t> frame)
{
    ether_header ether{};
    ip header{};
    if (link_type != DLT_EN10MB || frame.size() < sizeof ether + sizeof header) {
        return std::nullopt;
    }
    std::memcpy(&ether, frame.data(), sizeof ether);
    std::memcpy(&header, frame.data() + sizeof ether, sizeof header);
    const std::size_t header_bytes = header.ip_hl * 4u;
    const std::span<const std::uint8_t> captured = frame.subspan(sizeof ether);
    if (ntohs(ether.ether_type) != ETHERTYPE_IP || header.ip_v != 4 || header_bytes < sizeof header
        || header_bytes > captured.size()) {
        return std::nullopt;
    }
    Expected expected{ntohl(header.ip_src.s_addr), ntohl(header.ip_dst.s_addr), header.ip_ttl, header.ip_p,
                      Transport::none, 0};
    const std::size_t datagram = ntohs(header.ip_len) == 0 ? captured.size()
                                                            : std::min<std::size_t>(captured.size(), ntohs(header.ip_len));
    const bool first_fragment = (ntohs(header.ip_off) & IP_OFFMASK) == 0;
    const auto holds = [&](std::size_t size) { return first_fragment && datagram >= header_bytes + size; };
    if (header.ip_p == IPPROTO_TCP && holds(sizeof(tcphdr))) {
        tcphdr tcp{};
        std::memcpy(&tcp, captured.data() + header_bytes, sizeof tcp);
        expected.transport = Transport::tcp;
        expected.tcp_window = ntohs(tcp.th_win);
    } else if (header.ip_p == IPPROTO_UDP && holds(sizeof(udphdr))) {
        expected.transport = Transport::udp;
    } else if (header.ip_p == IPPROTO_ICMP && holds(ICMP_MINLEN)) {
        expected.transport = Transport::icmp;
    }
    return expected;
}

// Real traffic, malformed captures included: nothing may crash, every decoded packet must be
// self-consistent, and plain Ethernet/IPv4 frames, checked here by hand, must decode to their bytes.
void TestDissector::saved_captures()
{
    const QDir folder(QStringLiteral(VANTREL_CAPTURES_DIR));
    // The captures ship with the sources: a missing folder is a broken checkout, not a reason to skip.
    QVERIFY2(folder.exists(), qPrintable(QStringLiteral("no folder of saved captures at %1").arg(folder.path())));

    // Enough for any stack of headers we decode: tags, the longest IPv4 header and a TCP header.
    constexpr std::size_t kPrefixLimit = 128;
    int files = 0;
    int frames = 0;
    int decoded = 0;
    int plain = 0;
    for (const QFileInfo& entry : folder.entryInfoList(QDir::Files, QDir::Name)) {
        char error[PCAP_ERRBUF_SIZE] = {};
        const std::unique_ptr<pcap_t, decltype(&pcap_close)> handle(
            pcap_open_offline(QFile::encodeName(entry.filePath()).constData(), error), &pcap_close);
        if (!handle) {
            continue;
        }
        ++files;
        const int link_type = pcap_datalink(handle.get());
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        int index = 0;
        while (pcap_next_ex(handle.get(), &header, &data) == 1) {
            ++frames;
            ++index;
            const QByteArray where = QStringLiteral("%1, packet %2").arg(entry.fileName()).arg(index).toUtf8();
            const std::span<const std::uint8_t> frame(data, header->caplen);
            const vantrel::DissectResult result = vantrel::dissect_frame(link_type, frame);

            if (result.outcome == Dissect::ok) {
                ++decoded;
                if (result.ip.transport != Transport::none) {
                    QVERIFY2(transport_protocol(result.ip.transport) == result.ip.protocol, where.constData());
                }
                if (result.ip.transport != Transport::tcp) {
                    QVERIFY2(result.ip.tcp_window == 0, where.constData());
                }
            } else {
                QVERIFY2(result.ip.transport == Transport::none && result.ip.src == 0 && result.ip.protocol == 0,
                         where.constData());
            }

            // Fewer captured bytes can lose the transport header or the whole packet, never change
            // what was read.
            for (std::size_t length = 0; length < std::min(frame.size(), kPrefixLimit); ++length) {
                const vantrel::DissectResult cut = vantrel::dissect_frame(link_type, frame.first(length));
                if (cut.outcome != Dissect::ok) {
                    continue;
                }
                QVERIFY2(result.outcome == Dissect::ok, where.constData());
                QVERIFY2(cut.ip.src == result.ip.src && cut.ip.dst == result.ip.dst && cut.ip.ttl == result.ip.ttl &&
                             cut.ip.protocol == result.ip.protocol,
                         where.constData());
                QVERIFY2(cut.ip.transport == Transport::none || (cut.ip.transport == result.ip.transport &&
                                                                 cut.ip.tcp_window == result.ip.tcp_window),
                         where.constData());
            }

            // Untagged Ethernet carrying IPv4: read here through the system's own header layouts.
            const std::optional<Expected> expected = expected_from_layout(link_type, frame);
            if (!expected) {
                continue;
            }
            ++plain;
            QVERIFY2(result.outcome == Dissect::ok, where.constData());
            QVERIFY2(result.ip.ttl == expected->ttl && result.ip.protocol == expected->protocol, where.constData());
            QVERIFY2(result.ip.src == expected->src && result.ip.dst == expected->dst, where.constData());
            QVERIFY2(result.ip.transport == expected->transport, where.constData());
            QVERIFY2(result.ip.tcp_window == expected->tcp_window, where.constData());
        }
    }

    qInfo("%d capture files, %d frames, %d decoded as IPv4, %d plain Ethernet/IPv4", files, frames, decoded, plain);
    QVERIFY2(files > 0, "libpcap opened none of the saved captures");
    QVERIFY2(plain > 0, "the saved captures hold no plain Ethernet/IPv4 frame to check against");
    QVERIFY(decoded >= plain);
}

QTEST_APPLESS_MAIN(TestDissector)
#include "test_dissector.moc"
