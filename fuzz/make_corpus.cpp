// Writes the seed corpora of both fuzz targets: crafted frames for every link type and every IPv4
// rule, plus a few real frames of each kind found in a folder of saved captures.
//
//   make_fuzz_corpus CAPTURES_DIR OUT_DIR
//   (writes OUT_DIR/fuzz_dissect_frame, OUT_DIR/fuzz_dissect_ipv4, OUT_DIR/fuzz_dissect_ipv6)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <pcap/pcap.h>

#include "dissector.h"

// Builds seed files for three fuzz targets. Small builders return byte vectors that are nested and
// joined with + into packets and frames, and write_crafted hands these to a CorpusWriter;
// write_from_captures then adds frames read through libpcap. The writer cuts seeds to size and
// names each file by a hash of its content, so a second run into the same folder adds only what is
// new. Frame seeds start with a selector byte found by asking fuzz_link_type, so this program must
// be linked with the frame target's source.
int fuzz_link_type(std::uint8_t selector);  // fuzz_dissect_frame.cpp

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// The application captures this much of each packet; longer seeds only slow the fuzzer down.
constexpr std::size_t kMaxSeedSize = 256;
// The limit holds for one kind across the whole folder of captures, not for each file.
constexpr int kRealFramesPerKind = 2;

// High byte first, as network headers want it: 0x0800 is written as 08 00.
void put16(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put32(Bytes& out, std::uint32_t value)
{
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value));
}

// The left side is taken by value, so it can grow without touching the caller's vector; shared
// samples stay as they are.
Bytes operator+(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Only shortens: a count above the size leaves the bytes as they are. Packets that stop inside a
// header are made with it, such as 19 bytes of a 20-byte IPv4 header.
Bytes first(Bytes bytes, std::size_t count)
{
    bytes.resize(std::min(bytes.size(), count));
    return bytes;
}

// The defaults describe an unfragmented TCP packet without options. Designated initialisers must
// name the fields in the order declared here, so moving one can break the callers.
struct Ipv4Fields {
    std::uint8_t version_ihl = 0x45;
    // Unset means the true length is worked out; a value is written as given, even when it
    // contradicts the packet.
    std::optional<std::uint16_t> total_length = std::nullopt;
    std::uint16_t flags_fragment = 0;
    std::uint8_t protocol = 6;
};

Bytes ipv4(const Ipv4Fields& f, const Bytes& payload)
{
    // At least 20 bytes are written even when the header claims fewer: 0x44 claims 16 and still
    // gets 20, while 0x4f gets 60.
    const std::size_t header_length = std::max<std::size_t>(20, (f.version_ihl & 0x0fu) * 4);
    Bytes out{f.version_ihl, 0};
    put16(out, f.total_length.value_or(static_cast<std::uint16_t>(header_length + payload.size())));
    put16(out, 0x1c46);
    put16(out, f.flags_fragment);
    out.push_back(64);
    out.push_back(f.protocol);
    // The header checksum is left 0, not computed.
    put16(out, 0);
    put32(out, 0xc0a8010a);
    put32(out, 0x5db8d822);
    // Fills the option space with 0x01, the no-operation option; with a 20-byte header nothing is
    // added.
    out.resize(header_length, 0x01);
    return out + payload;
}

// A 20-byte header in which only the window varies. Giving packets different windows keeps their
// bytes, and so their file names, apart.
Bytes tcp(std::uint16_t window)
{
    Bytes out;
    put16(out, 51514);
    put16(out, 443);
    put32(out, 0x11223344);
    put32(out, 0x55667788);
    // The top nibble 5 is the header length in 4-byte words, 20 bytes; 0x018 sets ACK and PSH.
    put16(out, 0x5018);
    put16(out, window);
    put32(out, 0);
    return out;
}

// An IPv6 header from 2001:db8::1 to 2606:4700::1111, hop limit 64; payload length 0 stays 0.
Bytes ipv6(std::uint8_t next_header, const Bytes& payload, std::optional<std::uint16_t> payload_length = std::nullopt)
{
    // Version 6, traffic class 0 and flow label 0xabcde.
    Bytes out{0x60, 0x0a, 0xbc, 0xde};
    put16(out, payload_length.value_or(static_cast<std::uint16_t>(payload.size())));
    out.push_back(next_header);
    out.push_back(64);
    out = out + Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    out = out + Bytes{0x26, 0x06, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11};
    return out + payload;
}

// Hop-by-hop, routing or destination options of `units` 8-byte words after the first.
Bytes options6(std::uint8_t next_header, std::uint8_t units)
{
    // The second byte counts the 8-byte words after the first, so 2 units make a 24-byte header.
    Bytes out{next_header, units};
    out.resize(8 + 8 * std::size_t{units}, 0x01);
    return out;
}

// The offset takes the upper 13 bits and the lowest bit says that more fragments follow: 181 units
// with more gives 181 * 8 + 1 = 1449, for data that starts at byte 1448.
Bytes fragment6(std::uint8_t next_header, std::uint16_t offset_units, bool more)
{
    Bytes out{next_header, 0};
    put16(out, static_cast<std::uint16_t>(offset_units << 3 | (more ? 1 : 0)));
    put32(out, 0xcafe0001);
    return out;
}

// Ports 53000 and 53, length 8 for a header without data, checksum 0.
const Bytes kUdp{0xcf, 0x08, 0x00, 0x35, 0x00, 0x08, 0x00, 0x00};
const Bytes kIcmpEcho{0x08, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};

// Tags are written outermost first, each as its type and VLAN 100, and the payload's ethertype
// comes after the last. The header is 14 bytes without tags and 22 with two.
Bytes ethernet(std::uint16_t ethertype, const Bytes& payload, std::initializer_list<std::uint16_t> tags = {})
{
    Bytes out{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};
    for (const std::uint16_t tpid : tags) {
        put16(out, tpid);
        put16(out, 100);
    }
    put16(out, ethertype);
    return out + payload;
}

// A 16-byte header with the protocol in its last two bytes; sll2 has 20 bytes and puts the
// protocol first.
Bytes sll(std::uint16_t protocol, const Bytes& payload)
{
    Bytes out{0, 0, 0, 1, 0, 6, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0, 0};
    put16(out, protocol);
    return out + payload;
}

Bytes sll2(std::uint16_t protocol, const Bytes& payload)
{
    Bytes out;
    put16(out, protocol);
    put16(out, 0);
    put32(out, 2);
    put16(out, 1);
    out.insert(out.end(), {0, 6, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0, 0});
    return out + payload;
}

// An NFLOG attribute, its length and type in this machine's byte order as libpcap hands them over.
Bytes nflog_tlv(std::uint16_t type, const Bytes& value)
{
    // The length covers the 4-byte attribute header and the value but not the padding: a 1-byte
    // value is stated as 5 and takes up 8 bytes.
    const std::uint16_t fields[2] = {static_cast<std::uint16_t>(4 + value.size()), type};
    Bytes out(sizeof fields);
    std::memcpy(out.data(), fields, sizeof fields);
    out = out + value;
    out.resize((out.size() + 3) / 4 * 4, 0);
    return out;
}

// The header is given as raw bytes, so the caller decides the byte order of the address family.
Bytes family(Bytes header, const Bytes& payload)
{
    return header + payload;
}

// 64-bit FNV-1a over the bytes, written as 16 hex digits. Equal seeds get equal names, which is
// what CorpusWriter uses to skip repeats.
std::string content_name(const Bytes& bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const std::uint8_t byte : bytes) {
        hash = (hash ^ byte) * 0x100000001b3ull;
    }
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    return name;
}

// Owns the three output folders, which the constructor creates before anything is written, and
// counts the files added in this run.
class CorpusWriter {
public:
    explicit CorpusWriter(const fs::path& out)
        : frames_(out / "fuzz_dissect_frame"), packets_(out / "fuzz_dissect_ipv4"), packets6_(out / "fuzz_dissect_ipv6")
    {
        fs::create_directories(frames_);
        fs::create_directories(packets_);
        fs::create_directories(packets6_);
    }

    void frame(int link_type, const Bytes& bytes)
    {
        int selector = 0;
        // Tries selectors from 0 upwards and takes the first that maps to the link type, so 105
        // gets selector 9. The mapping repeats beyond the table's length, and 256 means that no
        // byte stands for this type.
        while (selector < 256 && fuzz_link_type(static_cast<std::uint8_t>(selector)) != link_type) {
            ++selector;
        }
        if (selector == 256) {
            std::fprintf(stderr, "the frame target has no selector for link type %d\n", link_type);
            return;
        }
        // The cut applies to the frame alone, so a frame seed can reach 257 bytes with its
        // selector.
        write(frames_, Bytes{static_cast<std::uint8_t>(selector)} + first(bytes, kMaxSeedSize));
    }

    void packet(const Bytes& bytes) { write(packets_, first(bytes, kMaxSeedSize)); }
    void packet6(const Bytes& bytes) { write(packets6_, first(bytes, kMaxSeedSize)); }

    int written() const { return written_; }

private:
    void write(const fs::path& folder, const Bytes& bytes)
    {
        const fs::path path = folder / content_name(bytes);
        // A seed already there, from this run or an earlier one, is neither rewritten nor counted.
        if (fs::exists(path)) {
            return;
        }
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
        ++written_;
    }

    fs::path frames_;
    fs::path packets_;
    fs::path packets6_;
    int written_ = 0;
};

void write_crafted(CorpusWriter& out)
{
    using namespace vantrel;
    constexpr std::uint16_t kIpv4 = 0x0800;

    // Besides plain packets, these sit on the edges of the header rules. 0x2000 marks more
    // fragments and 185 is an offset of 1480 bytes. 0x4f claims a 60-byte header, once cut to 59
    // bytes; 0x44 claims too short a header and 0x55 the wrong version. A total length of 1500
    // exceeds the 40 bytes present, while 20 followed by 26 spare bytes looks like a short
    // Ethernet frame's padding.
    const std::vector<Bytes> packets = {
        ipv4({}, tcp(64240)),
        ipv4({}, tcp(65535)),
        ipv4({.protocol = 17}, kUdp),
        ipv4({.protocol = 1}, kIcmpEcho),
        ipv4({.protocol = 47}, tcp(1)),
        ipv4({.protocol = 4}, ipv4({}, tcp(2))),
        ipv4({.protocol = 1}, Bytes{3, 3, 0, 0, 0, 0, 0, 0} + ipv4({}, tcp(3))),
        ipv4({.flags_fragment = 0x2000}, tcp(3000)),
        ipv4({.flags_fragment = 0x2000 | 185}, tcp(3002)),
        ipv4({.version_ihl = 0x46}, tcp(4006)),
        ipv4({.version_ihl = 0x4f}, tcp(4015)),
        first(ipv4({.version_ihl = 0x4f}, {}), 59),
        ipv4({.version_ihl = 0x44}, tcp(1)),
        ipv4({.version_ihl = 0x55}, tcp(1)),
        first(ipv4({}, {}), 19),
        ipv4({}, first(tcp(700), 19)),
        ipv4({.version_ihl = 0x46, .total_length = 20}, tcp(1)),
        ipv4({.total_length = 1500}, tcp(8192)),
        ipv4({.total_length = 20}, Bytes(26, 0x11)),
    };
    // Each packet seeds both targets: bare for the IPv4 one, and behind an Ethernet header for the
    // frame one.
    for (const Bytes& packet : packets) {
        out.packet(packet);
        out.frame(kLinkEthernet, ethernet(kIpv4, packet));
    }

    const Bytes sample = ipv4({}, tcp(29200));
    const Bytes sample_udp = ipv4({.protocol = 17}, kUdp);
    out.frame(kLinkEthernet, ethernet(kIpv4, sample, {0x8100}));
    out.frame(kLinkEthernet, ethernet(kIpv4, sample_udp, {0x88a8, 0x8100}));
    out.frame(kLinkEthernet, ethernet(kIpv4, sample, {0x9100, 0x8100}));
    // 16 bytes end right after the first tag, so the type that should follow it is gone.
    out.frame(kLinkEthernet, first(ethernet(0x8100, {}, {0x88a8}), 16));
    out.frame(kLinkEthernet, ethernet(0x0806, Bytes(28, 0x45)));
    out.frame(kLinkEthernet, ethernet(0x86dd, Bytes(40, 0x60)));
    // In this position a value up to 1500 is an IEEE 802.3 length, not an ethertype, even though
    // an IPv4 packet follows.
    out.frame(kLinkEthernet, ethernet(1500, sample));
    out.frame(kLinkEthernet, {});
    out.frame(kLinkEthernet, first(ethernet(kIpv4, sample), 13));
    out.frame(kLinkSll, first(sll(kIpv4, sample), 15));
    out.frame(kLinkNull, first(family({2, 0, 0, 0}, sample), 3));
    out.frame(kLinkLoop, first(family({0, 0, 0, 2}, sample), 3));
    out.frame(kLinkSll, sll(kIpv4, sample));
    // The header announces IPv6 but the packet behind it is IPv4.
    out.frame(kLinkSll, sll(0x86dd, sample));
    out.frame(kLinkSll2, sll2(kIpv4, sample_udp));
    out.frame(kLinkSll2, first(sll2(kIpv4, {}), 19));
    out.frame(kLinkRaw, sample);
    out.frame(kLinkRaw, Bytes{0x60, 0, 0, 0} + Bytes(36, 0));
    out.frame(kLinkRawAlt, sample_udp);
    out.frame(kLinkRawLinktype, sample);
    out.frame(kLinkIpv4, sample_udp);
    out.frame(kLinkNull, family({2, 0, 0, 0}, sample));
    // The same family as the line above in the opposite byte order, as a capture from another kind
    // of machine would have it.
    out.frame(kLinkNull, family({0, 0, 0, 2}, sample_udp));
    out.frame(kLinkNull, family({24, 0, 0, 0}, sample));
    out.frame(kLinkLoop, family({0, 0, 0, 2}, sample));
    out.frame(kLinkLoop, family({0, 0, 0, 24}, sample));
    out.frame(105, ethernet(kIpv4, sample));

    // IPv6: extension chains, fragments, truncated headers, jumbo payload length 0.
    constexpr std::uint16_t kIpv6 = 0x86dd;
    const Bytes icmp6{0x80, 0, 0, 0, 0, 7, 0, 1};
    // The authentication header counts 4-byte words less two: 4 means 24 bytes, here 2 + 22. The
    // options with 3 extra units take 32 bytes, more than the stated payload of 16. The jumbo
    // option 0xc2 carries 0x000138a8, which is 80040, beside a payload length of 0.
    const std::vector<Bytes> packets6 = {
        ipv6(6, tcp(64800)),
        ipv6(17, kUdp),
        ipv6(58, icmp6),
        ipv6(0, options6(6, 0) + tcp(5000)),
        ipv6(0, options6(60, 1) + options6(43, 2) + options6(6, 0) + tcp(5001)),
        ipv6(51, Bytes{17, 4} + Bytes(22, 1) + kUdp),
        ipv6(50, tcp(1)),
        ipv6(60, options6(59, 0)),
        ipv6(44, fragment6(6, 0, true) + tcp(6000)),
        ipv6(44, fragment6(6, 181, true) + tcp(6001)),
        ipv6(44, first(fragment6(6, 0, true), 7)),
        ipv6(0, options6(6, 3) + tcp(1), 16),
        ipv6(0, Bytes{6, 0, 0xc2, 4, 0, 1, 0x38, 0xa8} + tcp(2128), 0),
        ipv6(6, first(tcp(700), 19)),
        first(ipv6(6, tcp(1)), 39),
        ipv6(41, ipv6(6, tcp(2))),
    };
    for (const Bytes& packet : packets6) {
        out.packet6(packet);
        out.frame(kLinkEthernet, ethernet(kIpv6, packet));
    }
    const Bytes sample6 = ipv6(6, tcp(28800));
    out.frame(kLinkEthernet, ethernet(kIpv6, sample6, {0x8100}));
    out.frame(kLinkSll, sll(kIpv6, sample6));
    out.frame(kLinkSll2, sll2(kIpv6, sample6));
    out.frame(kLinkRaw, sample6);
    // The number for the IPv6 family differs between systems; 24, 28 and 30 are all in use, so
    // each gets a seed.
    out.frame(kLinkNull, family({24, 0, 0, 0}, sample6));
    out.frame(kLinkNull, family({0, 0, 0, 28}, sample6));
    out.frame(kLinkLoop, family({0, 0, 0, 30}, sample6));
    out.frame(kLinkIpv6, sample6);

    // Link layers with headers of their own, and what may stand between an ethertype and IP.
    const Bytes mpls = {0x03, 0xe8, 0x61, 0x40};  // label 16006, bottom of stack, TTL 64
    const Bytes ipnet_inet = {1, 2, 0, 0, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
    // The address and control bytes ff 03 may be left out and protocol 0x0021 shortened to 0x21,
    // as the next seed does. Protocol 0xc021 further down is link control and carries no IP.
    out.frame(kLinkPpp, Bytes{0xff, 0x03, 0x00, 0x21} + sample);
    out.frame(kLinkPpp, Bytes{0x21} + sample_udp);
    out.frame(kLinkPpp, Bytes{0xff, 0x03, 0x02, 0x81} + mpls + sample);
    out.frame(kLinkPpp, Bytes{0xff, 0x03, 0xc0, 0x21, 0x09, 0x01, 0x00, 0x08});
    out.frame(kLinkPpp, Bytes{0xff, 0x03, 0x00, 0x57} + sample6);
    out.frame(kLinkPppSerial, Bytes{0xff, 0x03, 0x00, 0x21} + sample);
    // A first byte of 0x0f here means Cisco HDLC framing, with an ethertype in bytes 2 and 3
    // instead of a PPP protocol.
    out.frame(kLinkPppSerial, Bytes{0x0f, 0x00, 0x08, 0x00} + sample);
    out.frame(kLinkChdlc, Bytes{0x8f, 0x00, 0x08, 0x00} + sample_udp);
    out.frame(kLinkChdlc, Bytes{0x0f, 0x00, 0x88, 0x47} + mpls + sample);
    out.frame(kLinkChdlc, Bytes{0x0f, 0x00, 0x80, 0x35} + Bytes(20, 0));
    out.frame(kLinkFrameRelay, Bytes{0x18, 0x41, 0x03, 0xcc} + sample);
    out.frame(kLinkFrameRelay, Bytes{0x18, 0x18, 0x41, 0x03, 0x00, 0x80, 0, 0, 0, 0x08, 0x00} + sample);
    out.frame(kLinkFrameRelay, Bytes{0x18, 0x41, 0x08, 0x00} + sample_udp);
    out.frame(kLinkFrameRelay, Bytes{0x18, 0x41, 0x86, 0xdd} + sample6);
    out.frame(kLinkFrameRelay, Bytes{0x18, 0x41, 0x03, 0x08, 0x00, 0x75, 0x95});
    // The packet is in attribute 9, behind two others that must be stepped over; the 1-byte one
    // among them also tests the padding.
    out.frame(kLinkNflog, Bytes{2, 0, 0, 20} + nflog_tlv(1, {8, 0, 1, 0}) + nflog_tlv(10, {0}) + nflog_tlv(9, sample));
    out.frame(kLinkNflog, Bytes{10, 0, 0, 20} + nflog_tlv(9, sample6));
    out.frame(kLinkIpoib, Bytes(20, 0) + Bytes(20, 0x80) + Bytes{0x08, 0x00, 0, 0} + sample);
    out.frame(kLinkIpnet, ipnet_inet + sample);
    out.frame(kLinkJuniperEthernet, Bytes{'M', 'G', 'C', 0x81, 0, 4, 1, 2, 3, 4} + ethernet(kIpv4, sample));
    out.frame(kLinkArcnetLinux, Bytes{0xbe, 0x50, 0xab, 0x08, 0xf0} + sample);
    out.frame(kLinkArcnetLinux, Bytes{0xbe, 0x50, 0xab, 0x08, 0xd4, 0, 0, 1} + sample_udp);
    out.frame(kLinkEthernet, ethernet(0x8847, mpls + sample));
    // The first label has its lowest bit in the third byte clear (0x60, not 0x61), so another
    // label follows before the packet.
    out.frame(kLinkEthernet, ethernet(0x8848, Bytes{0x03, 0xe8, 0x60, 0x40} + mpls + sample_udp));
    // The same label as in the IPv4 seed: MPLS does not name its payload, so the version can only
    // come from the packet's first nibble.
    out.frame(kLinkEthernet, ethernet(0x8847, mpls + sample6));
    out.frame(kLinkEthernet, ethernet(0x88e5, Bytes{0x20, 0, 0, 0, 0, 0x44, 0x2e, 0xb7, 0x3f, 0x39, 0x95, 0xc3, 0, 1, 0x08, 0x00} + sample));
    // The low six bits of 0x0fc6 give the header length in 4-byte words: 6 makes 24 bytes, the 8
    // here and the 16 zeros. The next seed has 2, for 8 bytes, and carries an Ethernet frame.
    out.frame(kLinkEthernet, ethernet(0x894f, Bytes{0x0f, 0xc6, 1, 1, 0, 3, 9, 7} + Bytes(16, 0) + sample));
    out.frame(kLinkEthernet, ethernet(0x894f, Bytes{0x0f, 0xc2, 2, 3, 0, 3, 9, 7} + ethernet(kIpv4, sample_udp)));
    out.frame(kLinkEthernet, ethernet(0xd28b, Bytes{0, 1, 0, 0x10, 0x5c, 0xee, 0xed, 0x57, 0x38, 0x4f, 0x59, 0xc8, 0x81, 0x00,
                                                    0, 100, 0x88, 0x47} + mpls + sample));
    out.frame(kLinkEthernet, ethernet(0xd28b, Bytes{0, 1, 0, 0x20, 0xed, 0x95, 0x18, 0x15, 0x24, 0x74, 0x08, 0x00} + sample));
    out.frame(kLinkEthernet, ethernet(0x8864, Bytes{0x11, 0, 0, 0x17, 0, 42, 0, 0x21} + sample));
}

// Real frames, a few of each (link type, outcome, transport), for the shapes we did not think of.
void write_from_captures(CorpusWriter& out, const fs::path& folder)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    // Directory order is unspecified; sorting makes the choice of frames repeatable, since the
    // first of each kind are taken.
    std::sort(files.begin(), files.end());

    std::map<std::tuple<int, vantrel::Dissect, vantrel::Transport, int>, int> taken;
    for (const fs::path& file : files) {
        char error[PCAP_ERRBUF_SIZE] = {};
        const std::unique_ptr<pcap_t, decltype(&pcap_close)> handle(pcap_open_offline(file.c_str(), error),
                                                                    &pcap_close);
        // A file that libpcap cannot open is passed over, so other files may lie in the folder.
        if (!handle) {
            continue;
        }
        const int link_type = pcap_datalink(handle.get());
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        // Only 1 means a packet was read; the end of the file and a read error both end the loop,
        // and frames taken before that stay.
        while (pcap_next_ex(handle.get(), &header, &data) == 1) {
            // Copies caplen bytes, the part really captured, not the original packet length.
            // libpcap's buffer is only good until the next read.
            const Bytes frame(data, data + header->caplen);
            const vantrel::DissectResult result = vantrel::dissect_frame(link_type, frame, true);
            if (result.outcome == vantrel::Dissect::unsupported_link) {
                // The link type belongs to the whole file, so its other frames would be
                // unsupported too.
                break;
            }
            // A kind met for the first time starts at 0. The reference lets the increment below
            // update the map.
            int& count = taken[{link_type, result.outcome, result.ip.transport, result.ip.version}];
            if (count == kRealFramesPerKind) {
                continue;
            }
            ++count;
            out.frame(link_type, frame);
            // More than 14 bytes means that at least one follows the header. Tagged frames do not
            // match and seed only the frame target.
            const bool ethernet_ipv4 =
                link_type == vantrel::kLinkEthernet && frame.size() > 14 && frame[12] == 0x08 && frame[13] == 0x00;
            if (ethernet_ipv4) {
                out.packet(Bytes(frame.begin() + 14, frame.end()));
            } else if (link_type == vantrel::kLinkRaw || link_type == vantrel::kLinkIpv4) {
                // The version is not checked here, so an IPv6 packet from a raw link also lands
                // among the IPv4 seeds.
                out.packet(frame);
            }
            const bool ethernet_ipv6 =
                link_type == vantrel::kLinkEthernet && frame.size() > 14 && frame[12] == 0x86 && frame[13] == 0xdd;
            if (ethernet_ipv6) {
                out.packet6(Bytes(frame.begin() + 14, frame.end()));
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CAPTURES_DIR OUT_DIR\n", argv[0]);
        return 2;
    }
    CorpusWriter out{fs::path(argv[2])};
    write_crafted(out);
    std::error_code error;
    // The overload with an error code returns false for a folder that does not exist instead of
    // throwing, so the crafted seeds are still reported.
    if (fs::is_directory(argv[1], error)) {
        write_from_captures(out, argv[1]);
    } else {
        std::fprintf(stderr, "no captures in %s; crafted seeds only\n", argv[1]);
    }
    std::printf("%d new seed files\n", out.written());
    return 0;
}
