#pragma once

// Small packet builders for the tests: an Ethernet frame carrying one IPv4 (or IPv6) packet.

#include <cstdint>
#include <initializer_list>
#include <string>

#include <QByteArray>
#include <QList>
#include <QString>

#include <arpa/inet.h>
#include <pcap/pcap.h>

namespace frames {

inline std::uint32_t ipv4(const char* dotted)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
    return a << 24 | b << 16 | c << 8 | d;
}

inline void put16(QByteArray& out, int value)
{
    out.append(char((value >> 8) & 0xff));
    out.append(char(value & 0xff));
}

inline void put32(QByteArray& out, std::uint32_t value)
{
    put16(out, int(value >> 16));
    put16(out, int(value & 0xffff));
}

// IPv4 header (no options) followed by the given transport bytes.
inline QByteArray ipv4_packet(const char* src, const char* dst, int protocol, int ttl, const QByteArray& payload)
{
    QByteArray ip;
    ip.append(char(0x45));
    ip.append(char(0));
    put16(ip, 20 + int(payload.size()));
    put16(ip, 0x1234);
    put16(ip, 0);
    ip.append(char(ttl));
    ip.append(char(protocol));
    put16(ip, 0);
    put32(ip, ipv4(src));
    put32(ip, ipv4(dst));
    return ip + payload;
}

// IPv6 fixed header (addresses in any text inet_pton reads) followed by the given bytes.
inline QByteArray ipv6_packet(const char* src, const char* dst, int next_header, int hop_limit,
                              const QByteArray& payload)
{
    QByteArray ip;
    put32(ip, 0x60000000);
    put16(ip, int(payload.size()));
    ip.append(char(next_header));
    ip.append(char(hop_limit));
    for (const char* text : {src, dst}) {
        unsigned char address[16] = {};
        inet_pton(AF_INET6, text, address);
        ip.append(reinterpret_cast<const char*>(address), 16);
    }
    return ip + payload;
}

inline QByteArray tcp_header(int window)
{
    QByteArray tcp;
    put16(tcp, 40000);
    put16(tcp, 443);
    put32(tcp, 1);
    put32(tcp, 0);
    tcp.append(char(0x50));
    tcp.append(char(0x02));
    put16(tcp, window);
    put16(tcp, 0);
    put16(tcp, 0);
    return tcp;
}

inline QByteArray udp_header()
{
    QByteArray udp;
    put16(udp, 5353);
    put16(udp, 53);
    put16(udp, 8);
    put16(udp, 0);
    return udp;
}

inline QByteArray icmp_echo()
{
    return QByteArray("\x08\x00\x00\x00\x00\x01\x00\x01", 8);
}

inline QByteArray ethernet(const QByteArray& payload, int ethertype = 0x0800)
{
    QByteArray frame(12, '\x02');
    put16(frame, ethertype);
    return frame + payload;
}

// Writes the frames as a capture file of the given link type.
inline bool write_capture(const QString& path, int link_type, const QList<QByteArray>& packets)
{
    pcap_t* dead = pcap_open_dead(link_type, 65535);
    if (!dead)
        return false;
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.toLocal8Bit().constData());
    if (!dumper) {
        pcap_close(dead);
        return false;
    }
    for (const QByteArray& packet : packets) {
        pcap_pkthdr header{};
        header.caplen = header.len = static_cast<bpf_u_int32>(packet.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, reinterpret_cast<const u_char*>(packet.constData()));
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    return true;
}

// The source address that numbers packet i of a numbered capture: 10.x.y.z with i = x*65536+y*256+z.
inline QString numbered_source(int i)
{
    return QStringLiteral("10.%1.%2.%3").arg(i >> 16).arg((i >> 8) & 0xff).arg(i & 0xff);
}

// A capture of `count` Ethernet UDP packets, each from the source that numbers it.
inline bool write_numbered_capture(const QString& path, int count)
{
    QList<QByteArray> packets;
    packets.reserve(count);
    for (int i = 0; i < count; ++i)
        packets << ethernet(ipv4_packet(numbered_source(i).toLatin1().constData(), "10.255.0.9", 17, 64, udp_header()));
    return write_capture(path, DLT_EN10MB, packets);
}

}  // namespace frames
