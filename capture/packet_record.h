#pragma once

#include <QMetaType>
#include <QString>

// One captured IPv4 (or, when asked for, IPv6) packet as the window shows it.
struct PacketRecord {
    QString src;    // source address: dotted decimal, or IPv6 in RFC 5952 text
    QString dst;    // destination address, written the same way
    QString proto;  // "TCP", "UDP", "ICMP" or "IP"
    // A flow record collected from an IPFIX exporter may carry no TTL at all: its row then says
    // so ("sin TTL") rather than show a number it never had.
    static constexpr int kNoTtl = -1;

    int ttl = 0;    // 0..255, as carried: the IPv4 time-to-live or the IPv6 hop limit; or kNoTtl
    QString os;     // "macOS/iOS", "Linux/Android", "Windows" or "Net-Device"
    QString geo;    // country code, "LAN" or "??"
    qint64 time_us = 0;  // when it was captured, microseconds since the Unix epoch
    QString asn{};  // the source's autonomous system as the service names it ("AS15169 Google LLC"); empty: not known

    friend bool operator==(const PacketRecord&, const PacketRecord&) = default;
};

Q_DECLARE_METATYPE(PacketRecord)
