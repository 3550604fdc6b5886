#pragma once

#include <QMetaType>
#include <QString>

// One captured IPv4 packet as the window shows it.
struct PacketRecord {
    QString src;    // source address, dotted decimal
    QString dst;    // destination address, dotted decimal
    QString proto;  // "TCP", "UDP", "ICMP" or "IP"
    int ttl = 0;    // 0..255, as carried
    QString os;     // "macOS/iOS", "Linux/Android", "Windows" or "Net-Device"
    QString geo;    // country code, "LAN" or "??"
    qint64 time_us = 0;  // when it was captured, microseconds since the Unix epoch

    friend bool operator==(const PacketRecord&, const PacketRecord&) = default;
};

Q_DECLARE_METATYPE(PacketRecord)
