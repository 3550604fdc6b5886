#pragma once

#include <QMetaType>
#include <QString>

// One captured IPv4 (or, when asked for, IPv6) packet as the window shows it.
struct PacketRecord {
    QString src;    // source address: dotted decimal, or IPv6 in RFC 5952 text
    QString dst;    // destination address, written the same way
    QString proto;  // "TCP", "UDP", "ICMP" or "IP"
    int ttl = 0;    // 0..255, as carried: the IPv4 time-to-live or the IPv6 hop limit
    QString os;     // "macOS/iOS", "Linux/Android", "Windows" or "Net-Device"
    QString geo;    // country code, "LAN" or "??"
    qint64 time_us = 0;  // when it was captured, microseconds since the Unix epoch
    QString asn{};  // the source's autonomous system as the service names it ("AS15169 Google LLC"); empty: not known

    friend bool operator==(const PacketRecord&, const PacketRecord&) = default;
};

Q_DECLARE_METATYPE(PacketRecord)
