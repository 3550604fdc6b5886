#pragma once

// Reads back what a pcapng file says besides its packets: the options of its section header,
// interface description and interface statistics blocks (little-endian files, as we write them).

#include <cstring>

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QString>

struct PcapngFacts {
    bool valid = false;          // every block's two lengths agree, and the blocks fill the file
    int sections = 0, interfaces = 0, packets = 0, statistics = 0;
    int link_type = -1;
    quint32 snaplen = 0;
    QMap<int, QByteArray> section_options, interface_options, statistics_options;  // by option code
    bool statistics_last = false;  // the statistics block is the file's last
    // Each interface in order (of the first section): its link type, name, packets and statistics.
    QList<int> interface_links;
    QList<QByteArray> interface_names;
    QList<int> interface_packets;
    QMap<int, QMap<int, QByteArray>> interface_statistics;  // by interface, by option code
    int foreign_packets = 0;  // enhanced packet blocks of an interface no block describes
};

inline PcapngFacts read_pcapng_facts(const QString& path)
{
    PcapngFacts facts;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return facts;
    const QByteArray bytes = file.readAll();
    const auto u32 = [&bytes](qsizetype at) {
        quint32 v = 0;
        std::memcpy(&v, bytes.constData() + at, 4);
        return v;
    };
    const auto options = [&](qsizetype from, qsizetype to, QMap<int, QByteArray>& out) {
        while (from + 4 <= to) {
            quint16 code = 0, length = 0;
            std::memcpy(&code, bytes.constData() + from, 2);
            std::memcpy(&length, bytes.constData() + from + 2, 2);
            if (code == 0 || from + 4 + length > to)
                return;
            out.insert(code, bytes.mid(from + 4, length));
            from += 4 + ((length + 3) & ~3);
        }
    };
    qsizetype at = 0;
    int last_type = -1;
    while (at + 12 <= bytes.size()) {
        const quint32 type = u32(at), length = u32(at + 4);
        if (length < 12 || length % 4 != 0 || at + length > bytes.size() || u32(at + length - 4) != length)
            return facts;
        const qsizetype end = at + length - 4;
        switch (type) {
        case 0x0a0d0d0a: ++facts.sections, options(at + 24, end, facts.section_options); break;
        case 1:
            ++facts.interfaces;
            facts.link_type = int(u32(at + 8) & 0xffff);
            facts.snaplen = u32(at + 12);
            facts.interface_options.clear();
            options(at + 16, end, facts.interface_options);
            facts.interface_links << facts.link_type;
            facts.interface_names << facts.interface_options.value(2);
            facts.interface_packets << 0;
            break;
        case 5:
            ++facts.statistics, options(at + 20, end, facts.statistics_options);
            options(at + 20, end, facts.interface_statistics[int(u32(at + 8))]);
            break;
        case 6: {
            ++facts.packets;
            const quint32 interface = u32(at + 8);
            if (interface < quint32(facts.interface_packets.size()))
                ++facts.interface_packets[qsizetype(interface)];
            else
                ++facts.foreign_packets;
            break;
        }
        default: break;
        }
        last_type = int(type);
        at += length;
    }
    facts.valid = at == bytes.size();
    facts.statistics_last = last_type == 5;
    return facts;
}

inline quint64 option_u64(const QByteArray& value)
{
    quint64 v = 0;
    if (value.size() == 8)
        std::memcpy(&v, value.constData(), 8);
    return v;
}

// A time stamp option (two 32-bit halves, the high one first, as a packet's), in the interface's units.
inline quint64 option_time(const QByteArray& value)
{
    quint32 high = 0, low = 0;
    if (value.size() != 8)
        return 0;
    std::memcpy(&high, value.constData(), 4);
    std::memcpy(&low, value.constData() + 4, 4);
    return quint64(high) << 32 | low;
}
