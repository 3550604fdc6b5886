// Sources named on the command line, through the real window: saved captures (pcap and pcapng),
// standard input, a PCAP-over-IP sensor, and saving what arrives (-w).

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include "table_texts.h"
#include "dissector.h"
#include "frames.h"
#include "os_guess.h"
#include "pcapng_blocks.h"
#include "port_process.h"
#include "vantrel_analyzer.h"

namespace {

const QString kRefusedService = QStringLiteral("http://127.0.0.1:9");
const QString kServer = QStringLiteral(VANTREL_TESTS_DIR "/pcap_over_ip_server.py");
constexpr int kEndTimeoutMs = 60000;

using Kind = SnifferWorker::Source::Kind;

SnifferWorker::Source named(Kind kind, const QString& location, const QString& write_path = {})
{
    SnifferWorker::Source source;
    source.kind = kind;
    source.location = location;
    source.write_path = write_path;
    return source;
}

std::unique_ptr<VantrelAnalyzer> open_window(const SnifferWorker::Source& source)
{
    SnifferWorker::Options options;
    options.geo_base_url = kRefusedService;
    return std::make_unique<VantrelAnalyzer>(options, source);
}

// What the dissector makes of every packet of a capture, as the table shows it; with the
// geolocation service refused, a public source reads "??".
struct Expected {
    bool opened = false;
    bool cut = false;  // libpcap stopped on an error before the end
    bool mixed = false;  // a pcapng stream of several link types, which libpcap alone stops reading
    QList<QStringList> rows;
    QList<quint64> counters;  // TCP, UDP, ICMP, Windows, Linux/Android, macOS/iOS
    QString link_note;        // the words on a link type the dissector does not decode
};

// An IPv6 source counts as local as the window's LAN rule has it, read here from the bytes.
bool local_ipv6(const vantrel::Ipv6Address& a)
{
    const vantrel::Ipv6Address loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xff
        && a[11] == 0xff;
    return a == loopback || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) || (a[0] & 0xfe) == 0xfc
        || (mapped && (a[12] == 192 || a[12] == 10 || a[12] == 172 || a[12] == 127));
}

QString ipv6_text(const vantrel::Ipv6Address& a)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, a.data(), text, sizeof text);
    return QString::fromLatin1(text);
}

Expected expected_rows(const QString& path, bool ipv6 = false)
{
    Expected expected;
    expected.counters = QList<quint64>(6, 0);
    char error[PCAP_ERRBUF_SIZE] = {};
    const std::unique_ptr<pcap_t, decltype(&pcap_close)> handle(
        pcap_open_offline(QFile::encodeName(path).constData(), error), &pcap_close);
    if (!handle)
        return expected;
    expected.opened = true;
    const int link_type = pcap_datalink(handle.get());
    if (vantrel::dissect_frame(link_type, {}).outcome == vantrel::Dissect::unsupported_link) {
        const char* name = pcap_datalink_val_to_name(link_type);
        expected.link_note = QStringLiteral("el tipo de enlace %1 no se descodifica: sus paquetes no dan filas")
                                 .arg(name ? QStringLiteral("%1 (%2)").arg(QLatin1String(name)).arg(link_type)
                                           : QString::number(link_type));
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc = 0;
    while ((rc = pcap_next_ex(handle.get(), &header, &data)) == 1) {
        const vantrel::DissectResult packet = vantrel::dissect_frame(link_type, {data, header->caplen}, ipv6);
        if (packet.outcome != vantrel::Dissect::ok)
            continue;
        const bool v6 = packet.ip.version == 6;
        const auto dotted = [](std::uint32_t a) {
            return QStringLiteral("%1.%2.%3.%4").arg(a >> 24).arg((a >> 16) & 0xff).arg((a >> 8) & 0xff).arg(a & 0xff);
        };
        const QString src = v6 ? ipv6_text(packet.ip.src6) : dotted(packet.ip.src);
        const bool local = v6 ? local_ipv6(packet.ip.src6)
                              : src.startsWith("192.") || src.startsWith("10.") || src.startsWith("172.") || src.startsWith("127.");
        const int window = packet.ip.transport == vantrel::Transport::tcp ? packet.ip.tcp_window : 0;
        const QString proto = packet.ip.transport == vantrel::Transport::tcp    ? "TCP"
                            : packet.ip.transport == vantrel::Transport::udp    ? "UDP"
                            : packet.ip.transport == vantrel::Transport::icmp   ? "ICMP"
                                                                                : "IP";
        const QString os = detectar_os(packet.ip.ttl, window);
        expected.rows << QStringList{src, local ? "LAN" : "??", v6 ? ipv6_text(packet.ip.dst6) : dotted(packet.ip.dst), proto,
                                     QString::number(packet.ip.ttl), os};
        const QStringList keys = {"TCP", "UDP", "ICMP", "Windows", "Linux/Android", "macOS/iOS"};
        for (int k = 0; k < keys.size(); ++k)
            expected.counters[k] += (keys[k] == proto || keys[k] == os) ? 1 : 0;
    }
    expected.cut = rc == PCAP_ERROR;
    expected.mixed = expected.cut
        && QString::fromLocal8Bit(pcap_geterr(handle.get())).contains(QLatin1String("different from the type of the first interface"));
    return expected;
}

// How often words on the stream's link layers were said: as the worker's notices, which the
// window gathers beside its status line from before the capture starts, or in the end words. Case
// aside: a notice begins a sentence, the end words go on one.
int times_said(const QString& words, const QString& end_words, const VantrelAnalyzer& w)
{
    return int(end_words.count(words, Qt::CaseInsensitive) + w.label_avisos->text().count(words, Qt::CaseInsensitive));
}

// The source has ended and every record read is in the table: the status line no longer says
// "Sesión Activa".
bool ended(const VantrelAnalyzer& w)
{
    const QString message = w.status->currentMessage();
    return w.worker->isFinished() && w.worker->records_pending() == 0 && !message.isEmpty()
        && !message.startsWith(QStringLiteral("Sesión Activa"))
        && message.endsWith(QStringLiteral(" | Tráfico capturado: %1").arg(table_row_count(&w)));
}

QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A capture file's packets: the header fields and bytes of each, and the file's format.
struct Packets {
    int link_type = -1;
    int snaplen = -1;
    QList<QByteArray> packets;  // time stamp, lengths and bytes of each
    QString error;
};

Packets read_packets(const QString& path)
{
    Packets result;
    char error[PCAP_ERRBUF_SIZE] = {};
    const std::unique_ptr<pcap_t, decltype(&pcap_close)> handle(
        pcap_open_offline(QFile::encodeName(path).constData(), error), &pcap_close);
    if (!handle) {
        result.error = QString::fromLocal8Bit(error);
        return result;
    }
    result.link_type = pcap_datalink(handle.get());
    result.snaplen = pcap_snapshot(handle.get());
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc = 0;
    while ((rc = pcap_next_ex(handle.get(), &header, &data)) == 1) {
        result.packets << QByteArray::number(qint64(header->ts.tv_sec)) + "." + QByteArray::number(qint64(header->ts.tv_usec))
                + " " + QByteArray::number(header->caplen) + "/" + QByteArray::number(header->len) + " "
                + QByteArray(reinterpret_cast<const char*>(data), int(header->caplen)).toHex();
    }
    if (rc == PCAP_ERROR)
        result.error = QString::fromLocal8Bit(pcap_geterr(handle.get()));
    return result;
}

// The same frames as a pcapng file (one section, one Ethernet interface, enhanced packet blocks).
QByteArray pcapng(const QList<QByteArray>& frames)
{
    QByteArray out;
    const auto u32 = [&out](quint32 v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&out](quint16 v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u16(1), u16(0), u32(0xffffffff), u32(0xffffffff), u32(28);
    u32(1), u32(20), u16(DLT_EN10MB), u16(0), u32(65535), u32(20);
    quint32 second = 1700000000;
    for (const QByteArray& frame : frames) {
        const quint32 padded = (quint32(frame.size()) + 3) & ~3u;
        const quint64 micros = quint64(second++) * 1000000;
        u32(6), u32(32 + padded), u32(0), u32(quint32(micros >> 32)), u32(quint32(micros)), u32(quint32(frame.size())),
            u32(quint32(frame.size()));
        out.append(frame);
        out.append(QByteArray(int(padded) - int(frame.size()), '\0'));
        u32(32 + padded);
    }
    return out;
}

// Five frames 1 ns (or 1 µs) apart, in a capture of the given kind: "pcap µs", "pcap ns" (either
// byte order) or "pcapng ns" (an interface with a resolution of 10^-9 s).
QByteArray timed_capture(const QString& kind, const QList<QByteArray>& frames, QList<qint64>& nanoseconds)
{
    const bool big = kind.contains(QLatin1String("big-endian"));
    const bool ns = kind.contains(QLatin1String("ns"));
    QByteArray out;
    const auto u32 = [&out, big](quint32 v) {
        const quint32 stored = big ? qToBigEndian(v) : qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&stored), 4);
    };
    const auto u16 = [&out, big](quint16 v) {
        const quint16 stored = big ? qToBigEndian(v) : qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&stored), 2);
    };
    constexpr qint64 kStart = 1700000000LL * 1000000000LL + 123456789;
    const qint64 step = ns ? 1 : 1000;
    const qint64 start = ns ? kStart : kStart / 1000 * 1000;
    nanoseconds.clear();
    if (kind.startsWith(QLatin1String("pcapng"))) {
        u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u16(1), u16(0), u32(0xffffffff), u32(0xffffffff), u32(28);
        // if_tsresol = 9, then the end of the options.
        u32(1), u32(32), u16(DLT_EN10MB), u16(0), u32(65535), u16(9), u16(1), out.append("\x09\0\0\0", 4), u32(0),
            u32(32);
    } else {
        u32(ns ? 0xa1b23c4d : 0xa1b2c3d4), u16(2), u16(4), u32(0), u32(0), u32(65535), u32(DLT_EN10MB);
    }
    for (qsizetype i = 0; i < frames.size(); ++i) {
        const QByteArray& frame = frames.at(i);
        const qint64 when = start + i * step;
        nanoseconds << when;
        if (kind.startsWith(QLatin1String("pcapng"))) {
            const quint32 padded = (quint32(frame.size()) + 3) & ~3u;
            u32(6), u32(32 + padded), u32(0), u32(quint32(quint64(when) >> 32)), u32(quint32(when)),
                u32(quint32(frame.size())), u32(quint32(frame.size()));
            out.append(frame);
            out.append(QByteArray(int(padded) - int(frame.size()), '\0'));
            u32(32 + padded);
        } else {
            u32(quint32(when / 1000000000)), u32(quint32(ns ? when % 1000000000 : when % 1000000000 / 1000)),
                u32(quint32(frame.size())), u32(quint32(frame.size()));
            out.append(frame);
        }
    }
    return out;
}

// A saved file's magic number, in the byte order of this machine, and its time stamps in nanoseconds.
QList<qint64> saved_nanoseconds(const QString& path, quint32* magic)
{
    const QByteArray bytes = read_file(path);
    *magic = bytes.size() >= 4 ? *reinterpret_cast<const quint32*>(bytes.constData()) : 0;
    QList<qint64> stamps;
    char error[PCAP_ERRBUF_SIZE] = {};
    const std::unique_ptr<pcap_t, decltype(&pcap_close)> handle(
        pcap_open_offline_with_tstamp_precision(QFile::encodeName(path).constData(), PCAP_TSTAMP_PRECISION_NANO, error),
        &pcap_close);
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    while (handle && pcap_next_ex(handle.get(), &header, &data) == 1)
        stamps << qint64(header->ts.tv_sec) * 1000000000 + header->ts.tv_usec;
    return stamps;
}

// A pcapng file from its blocks, little-endian.
struct PcapngBuilder {
    QByteArray out;
    void u32(quint32 v) { out.append(reinterpret_cast<const char*>(&v), 4); }
    void u16(quint16 v) { out.append(reinterpret_cast<const char*>(&v), 2); }
    PcapngBuilder& section()
    {
        u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u16(1), u16(0), u32(0xffffffff), u32(0xffffffff), u32(28);
        return *this;
    }
    PcapngBuilder& interface(int link_type, quint32 snaplen)
    {
        u32(1), u32(20), u16(quint16(link_type)), u16(0), u32(snaplen), u32(20);
        return *this;
    }
    PcapngBuilder& packet(quint32 interface, const QByteArray& frame)
    {
        const quint32 padded = (quint32(frame.size()) + 3) & ~3u;
        u32(6), u32(32 + padded), u32(interface), u32(0), u32(1), u32(quint32(frame.size())), u32(quint32(frame.size()));
        out.append(frame);
        out.append(QByteArray(int(padded) - int(frame.size()), '\0'));
        u32(32 + padded);
        return *this;
    }
};

// The numbered captures hold Ethernet/IPv4/UDP frames of 42 bytes: 16 + 42 per record.
constexpr int kNumberedRecordBytes = 16 + 42;
constexpr int kFileHeaderBytes = 24;

// A numbered record's bytes in a saved file: pcap's record header, or pcapng's enhanced packet
// block (12 bytes of block, 20 of fields, the frame padded to 44).
qint64 record_bytes(const QString& name)
{
    return name.endsWith(QLatin1String(".pcapng")) ? 12 + 20 + 44 : kNumberedRecordBytes;
}

QStringList numbered_row(int i)
{
    return {frames::numbered_source(i), "LAN", "10.255.0.9", "UDP", "64", "Linux/Android"};
}

}  // namespace

class TestSources final : public QObject {
    Q_OBJECT

private slots:
    // Every capture of the repository, read with -r, gives exactly the rows and counters that the
    // dissector makes of its packets, in order; a file libpcap cannot read, or that is cut,
    // says so and keeps the rows read before.
    void saved_captures_give_the_dissector_rows()
    {
        const QDir folder(QStringLiteral(VANTREL_CAPTURES_DIR));
        QVERIFY2(folder.exists(), "no folder of saved captures");
        int files = 0, rows = 0, refused = 0, cut = 0;
        for (const QFileInfo& entry : folder.entryInfoList(QDir::Files, QDir::Name)) {
            const Expected expected = expected_rows(entry.filePath());
            if (expected.mixed)
                continue;  // read against the files it merges (test_capture_links)
            auto w = open_window(named(Kind::file, entry.filePath()));
            QTRY_VERIFY_WITH_TIMEOUT(ended(*w), kEndTimeoutMs);
            const QByteArray where = entry.fileName().toUtf8();
            QCOMPARE(table_rows(w.get()), expected.rows);
            for (int k = 0; k < 6; ++k)
                QVERIFY2(w->counter[k].second == expected.counters[k], where.constData());
            const QString message = w->status->currentMessage();
            const QString count = QStringLiteral(" | Tráfico capturado: %1").arg(expected.rows.size());
            if (!expected.opened) {
                QVERIFY2(message.startsWith(QStringLiteral("❌ %1 no es una captura pcap ni pcapng: ").arg(entry.filePath())),
                         qPrintable(message));
                ++refused;
            } else if (expected.cut) {
                QVERIFY2(message.startsWith(QStringLiteral("❌ Archivo cortado: %1 (").arg(entry.filePath())), qPrintable(message));
                ++cut;
            } else {
                QVERIFY2(message.startsWith(QStringLiteral("Fin del archivo %1").arg(entry.filePath())) && message.endsWith(count),
                         qPrintable(message));
                const QString words = QStringLiteral("no se descodifica");
                QVERIFY2(times_said(words, message, *w) == (expected.link_note.isEmpty() ? 0 : 1), qPrintable(message));
                if (!expected.link_note.isEmpty())
                    QCOMPARE(times_said(expected.link_note, message, *w), 1);
            }
            QCOMPARE(w->windowTitle(), QStringLiteral("VANTREL NETWORK SCANNER PRO v1.3 — archivo %1").arg(entry.filePath()));
            ++files;
            rows += int(expected.rows.size());
        }
        qInfo("%d files, %d rows; %d not captures, %d cut", files, rows, refused, cut);
        QVERIFY(rows > 1000);
        QVERIFY(refused > 0);  // the folder's README and licence
    }

    // With --ipv6 the captures holding IPv6 give their IPv4 and IPv6 rows, in order, through the
    // window's own road (the service refused: public sources read "??").
    void ipv6_captures_give_both_families()
    {
        const QDir folder(QStringLiteral(VANTREL_CAPTURES_DIR));
        int files = 0, rows = 0, ipv6_rows = 0;
        for (const QFileInfo& entry : folder.entryInfoList({QStringLiteral("*.pcap")}, QDir::Files, QDir::Name)) {
            const Expected expected = expected_rows(entry.filePath(), true);
            if (expected.rows == expected_rows(entry.filePath()).rows)
                continue;  // no IPv6 row: the folder-wide test covers it
            SnifferWorker::Options options;
            options.geo_base_url = kRefusedService;
            options.ipv6 = true;
            auto w = std::make_unique<VantrelAnalyzer>(options, named(Kind::file, entry.filePath()));
            QTRY_VERIFY_WITH_TIMEOUT(ended(*w), kEndTimeoutMs);
            QCOMPARE(table_rows(w.get()), expected.rows);
            for (int k = 0; k < 6; ++k)
                QVERIFY2(w->counter[k].second == expected.counters[k], qPrintable(entry.fileName()));
            ++files;
            rows += int(expected.rows.size());
            for (const QStringList& row : expected.rows)
                ipv6_rows += row.first().contains(u':') ? 1 : 0;
        }
        qInfo("%d files with IPv6, %d rows, %d of them IPv6", files, rows, ipv6_rows);
        QVERIFY(files > 20);
        QVERIFY(ipv6_rows > 300);
    }

    void live_capture_that_stops_keeps_its_words_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("20 frames") << 20;
        QTest::newRow("more frames than the hand-over holds")
            << static_cast<int>(SnifferWorker::kHandoverRecords) * 3;
    }

    // The device of a live capture goes away while records still wait to be drawn: every record
    // reaches the table and the status line keeps saying that the capture stopped, and why.
    void live_capture_that_stops_keeps_its_words()
    {
        QFETCH(int, count);
        QTemporaryDir dir;
        const QString capture = dir.filePath(QStringLiteral("burst.pcap"));
        QVERIFY(frames::write_numbered_capture(capture, count));
        // A capture helper that sends the burst, then says the device went away.
        const QString helper = dir.filePath(QStringLiteral("capture-helper"));
        QVERIFY(write_file(helper, "#!/bin/sh\n/bin/cat '" + QFile::encodeName(capture)
                                       + "'\necho 'error stopped The interface disappeared' >&3\nexit 1\n"));
        QVERIFY(QFile::setPermissions(helper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        SnifferWorker::Options options;
        options.geo_base_url = kRefusedService;
        options.capture_helper = helper;
        VantrelAnalyzer w(options, named(Kind::live, QStringLiteral("vantrel-gone0")));
        const QString words =
            QStringLiteral("❌ Captura detenida en vantrel-gone0: The interface disappeared | Tráfico capturado: %1").arg(count);
        QTRY_VERIFY_WITH_TIMEOUT(w.worker->isFinished() && table_row_count(&w) == count, kEndTimeoutMs);
        QTRY_COMPARE(w.status->currentMessage(), words);
        QCOMPARE(w.traffic->text(count - 1, 0), frames::numbered_source(count - 1));
    }

    void link_layers_are_read_or_named_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("sources");  // of the rows, in order
        QTest::addColumn<QStringList>("notes");    // each said once: as a notice, or in the end words
        QTest::addColumn<QString>("end_note");     // after "Fin del archivo NAME"
        QTest::addColumn<bool>("ipv6");            // --ipv6
        const QByteArray eth1 = frames::ethernet(frames::ipv4_packet("10.0.0.1", "10.0.0.9", 17, 64, frames::udp_header()));
        const QByteArray eth2 = frames::ethernet(frames::ipv4_packet("10.0.0.2", "10.0.0.9", 17, 64, frames::udp_header()));
        const QByteArray eth3 = frames::ethernet(frames::ipv4_packet("10.0.0.3", "10.0.0.9", 17, 64, frames::udp_header()));
        const QByteArray raw = frames::ipv4_packet("10.0.0.7", "10.0.0.9", 17, 64, frames::udp_header());
        const QByteArray raw6 = frames::ipv6_packet("2001:db8::7", "2001:db8::9", 17, 64, frames::udp_header());
        const QString unread_80211 = QStringLiteral("el tipo de enlace IEEE802_11 (105) no se descodifica: sus paquetes no dan filas");
        QTest::newRow("two snapshot lengths")
            << PcapngBuilder().section().interface(DLT_EN10MB, 65535).interface(DLT_EN10MB, 128).packet(0, eth1).packet(1, eth2).out
            << QStringList{"10.0.0.1", "10.0.0.2"} << QStringList{} << QString() << false;
        QTest::newRow("link-type change")
            << PcapngBuilder().section().interface(DLT_EN10MB, 65535).interface(101, 65535).packet(0, eth1).packet(1, raw).packet(0, eth2).out
            << QStringList{"10.0.0.1", "10.0.0.7", "10.0.0.2"} << QStringList{} << QString() << false;
        QTest::newRow("second section")
            << PcapngBuilder().section().interface(DLT_EN10MB, 65535).packet(0, eth1).section().interface(DLT_EN10MB, 96).packet(0, eth3).out
            << QStringList{"10.0.0.1", "10.0.0.3"} << QStringList{} << QString() << false;
        QTest::newRow("second section of another link type")
            << PcapngBuilder().section().interface(DLT_EN10MB, 65535).packet(0, eth1).section().interface(101, 65535).packet(0, raw).out
            << QStringList{"10.0.0.1", "10.0.0.7"} << QStringList{} << QString() << false;
        QTest::newRow("link type the dissector does not decode")
            << PcapngBuilder().section().interface(DLT_IEEE802_11, 65535).packet(0, eth1).out << QStringList{}
            << QStringList{unread_80211} << QString() << false;
        QTest::newRow("a later interface the dissector does not decode")
            << PcapngBuilder().section().interface(DLT_EN10MB, 65535).interface(DLT_IEEE802_11, 65535).packet(0, eth1)
                   .packet(1, eth2).packet(1, eth2).packet(0, eth3).out
            << QStringList{"10.0.0.1", "10.0.0.3"} << QStringList{unread_80211} << QString() << false;
        // libpcap adjusts the lengths of USB packets by the first interface's link type, which every
        // interface takes on the way to it: a packet of another link type would not come out as
        // it is, so it is passed over and counted.
        QStringList usb_notes;
        if (vantrel::dissect_frame(DLT_USB_LINUX_MMAPPED, {}).outcome == vantrel::Dissect::unsupported_link)
            usb_notes << QStringLiteral("el tipo de enlace USB_LINUX_MMAPPED (220) no se descodifica: sus paquetes no dan filas");
        QTest::newRow("after a link type libpcap adjusts")
            << PcapngBuilder().section().interface(DLT_USB_LINUX_MMAPPED, 65535).interface(DLT_EN10MB, 65535)
                   .packet(0, QByteArray(64, '\0')).packet(1, eth1).out
            << QStringList{} << usb_notes
            << "; 1 paquetes de interfaces de tipo de enlace EN10MB (1), distinto del de la primera, no se leen" << false;
        // Raw IPv6 carries IPv6 only: read with --ipv6, where an IPv4 packet in it gives no row;
        // without the option none gives a row, as IPv6 behind any other link layer.
        const QByteArray raw_ipv6 = PcapngBuilder().section().interface(229, 65535).packet(0, raw6).packet(0, raw).packet(0, raw6).out;
        QTest::newRow("raw ipv6 with --ipv6") << raw_ipv6 << QStringList{"2001:db8::7", "2001:db8::7"} << QStringList{}
                                              << QString() << true;
        QTest::newRow("raw ipv6 without --ipv6") << raw_ipv6 << QStringList{} << QStringList{} << QString() << false;
    }

    // pcapng interfaces that differ from the first: their packets are read with their own link
    // type, or the end says plainly which were not; a link type without rows is named, once.
    void link_layers_are_read_or_named()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, sources);
        QFETCH(QStringList, notes);
        QFETCH(QString, end_note);
        QFETCH(bool, ipv6);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("interfaces.pcapng"));
        QVERIFY(write_file(path, file));
        SnifferWorker::Options options;
        options.geo_base_url = kRefusedService;
        options.ipv6 = ipv6;
        auto w = std::make_unique<VantrelAnalyzer>(options, named(Kind::file, path));
        QTRY_VERIFY_WITH_TIMEOUT(ended(*w), kEndTimeoutMs);
        QStringList shown;
        for (const QStringList& row : table_rows(w.get()))
            shown << row.at(0);
        QCOMPARE(shown, sources);
        const QString message = w->status->currentMessage();
        QVERIFY2(message.startsWith(QStringLiteral("Fin del archivo %1%2").arg(path, end_note))
                     && message.endsWith(QStringLiteral(" | Tráfico capturado: %1").arg(sources.size())),
                 qPrintable(message));
        QCOMPARE(times_said(QStringLiteral("no se descodifica"), message, *w), int(notes.size()));
        for (const QString& note : notes)
            QCOMPARE(times_said(note, message, *w), 1);
    }

    void silent_source_says_it_waits_data()
    {
        QTest::addColumn<QString>("source");
        QTest::newRow("sensor that sends nothing") << "sensor";
        QTest::newRow("sensor that sends only the header") << "sensor header";
        QTest::newRow("named pipe without a writer") << "fifo";
        QTest::newRow("sensor that sends nothing, with a filter") << "sensor filter";
    }

    // A source that is open but sends no packet says so, instead of leaving the status line empty.
    void silent_source_says_it_waits()
    {
        QFETCH(QString, source);
        QTemporaryDir dir;
        const QString capture = dir.filePath("numbered.pcap");
        QVERIFY(frames::write_numbered_capture(capture, 3));
        PortProcess sensor;
        std::unique_ptr<VantrelAnalyzer> w;
        QString words;
        if (source.startsWith(QLatin1String("sensor"))) {
            const int held = source.endsWith(QLatin1String("header")) ? kFileHeaderBytes : 0;
            QVERIFY(sensor.start(kPython(), {kServer, capture, "--hold", QString::number(held)}));
            SnifferWorker::Source chosen = named(Kind::pcap_over_ip, QStringLiteral("127.0.0.1:%1").arg(sensor.port()));
            if (source.endsWith(QLatin1String("filter")))
                chosen.filter = QStringLiteral("udp port 53");
            w = open_window(chosen);
            words = QStringLiteral("Conectado a 127.0.0.1:%1, esperando paquetes").arg(sensor.port())
                + (chosen.filter.isEmpty() ? QString() : QStringLiteral(" · filtro: udp port 53"));
        } else {
            const QString fifo = dir.filePath("fifo");
            QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
            w = open_window(named(Kind::file, fifo));
            words = QStringLiteral("Abierto %1, esperando paquetes").arg(fifo);
        }
        QTRY_COMPARE_WITH_TIMEOUT(w->status->currentMessage(), words, kEndTimeoutMs);
        QCOMPARE(table_row_count(w.get()), 0);
    }

    // -f for each source that is read here or by a tcpdump over SSH: the rows are exactly the
    // packets that pass, -w saves only those, the title names the filter, and a filter that is
    // none ends the source at once with libpcap's words. Over SSH the filter reaches tcpdump as one
    // argument whatever the login shell on the far side, and no shell there acts on it.
    void capture_filter_for_every_source_data()
    {
        QTest::addColumn<QString>("source");  // file, stdin, sensor, ssh/dash, ssh/bash
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QList<int>>("passing");  // numbers of the packets that pass; empty with `bad`
        QTest::addColumn<bool>("bad");
        QTest::addColumn<QString>("saved_name");  // -w: pcap, or pcapng with the source's facts
        const QString shell_words =
            QStringLiteral("src host 10.0.0.3 || (src host 10.0.0.7 && ip[1]>=0)\n|| src host 10.0.0.9 and !tcp");
        for (const char* source : {"file", "stdin", "sensor", "ssh/dash", "ssh/bash"}) {
            const auto row = [&](const char* name) -> QTestData& { return QTest::addRow("%s: %s", source, name); };
            row("some match") << source << "src host 10.0.0.3 or src host 10.0.0.7" << QList<int>{3, 7} << false
                              << "saved.pcapng";
            row("none matches") << source << "tcp" << QList<int>{} << false << "saved.PCAPNG";
            row("not a filter") << source << "syntax error (" << QList<int>{} << true << "saved.pcap";
            row("shell words") << source << shell_words << QList<int>{3, 7, 9} << false << "saved.pcap";
        }
    }

    void capture_filter_for_every_source()
    {
        QFETCH(QString, source);
        QFETCH(QString, filter);
        QFETCH(QList<int>, passing);
        QFETCH(bool, bad);
        QFETCH(QString, saved_name);
        QTemporaryDir dir;
        const QString capture = dir.filePath("numbered.pcap");
        QVERIFY(frames::write_numbered_capture(capture, 12));
        const QString saved = dir.filePath(saved_name);
        QString interface_name = capture;
        PortProcess sensor;
        SnifferWorker::Source chosen;
        int saved_stdin = -1;
        const auto restore = qScopeGuard([&] {
            if (saved_stdin >= 0) {
                dup2(saved_stdin, STDIN_FILENO);
                ::close(saved_stdin);
            }
        });
        QString end_words;
        if (source == QLatin1String("file")) {
            chosen = named(Kind::file, capture, saved);
            end_words = QStringLiteral("Fin del archivo %1").arg(capture);
        } else if (source == QLatin1String("stdin")) {
            saved_stdin = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
            const int file = ::open(QFile::encodeName(capture).constData(), O_RDONLY | O_CLOEXEC);
            QVERIFY(saved_stdin >= 0 && file >= 0 && dup2(file, STDIN_FILENO) == STDIN_FILENO);
            ::close(file);
            chosen = named(Kind::file, QStringLiteral("-"), saved);
            end_words = QStringLiteral("Fin de la entrada estándar");
            interface_name = QStringLiteral("stdin");
        } else if (source == QLatin1String("sensor")) {
            QVERIFY(sensor.start(kPython(), {kServer, capture}));
            chosen = named(Kind::pcap_over_ip, QStringLiteral("127.0.0.1:%1").arg(sensor.port()), saved);
            end_words = QStringLiteral("Conexión cerrada por el sensor 127.0.0.1:%1").arg(sensor.port());
            interface_name = QStringLiteral("127.0.0.1:%1").arg(sensor.port());
        } else {
            const QString tcpdump = QStandardPaths::findExecutable(QStringLiteral("tcpdump"), {"/usr/bin", "/usr/sbin"});
            const QString shell = QStandardPaths::findExecutable(source.section('/', 1), {"/usr/bin", "/bin"});
            if (tcpdump.isEmpty() || shell.isEmpty())
                QSKIP("tcpdump or the shell is not installed");
            // ssh as the far side runs it: the last argument is the command, run by the login
            // shell there; tcpdump reads the capture instead of an interface.
            QVERIFY(QDir(dir.path()).mkdir("bin"));
            QVERIFY(write_file(dir.filePath("ssh"),
                               QStringLiteral("#!/bin/sh\nfor last; do :; done\ncd '%1' || exit 255\n"
                                              "export SSH_CONNECTION='10.9.9.1 50000 10.9.9.2 22' PATH='%1/bin:/usr/bin:/bin'\n"
                                              "exec '%2' -c \"$last\"\n")
                                   .arg(dir.path(), shell)
                                   .toUtf8()));
            QVERIFY(write_file(dir.filePath("bin/tcpdump"),
                               QStringLiteral("#!/bin/sh\nprintf '%s\\0' \"$@\" > '%1/arguments'\n"
                                              "exec '%2' -r '%3' \"$@\"\n")
                                   .arg(dir.path(), tcpdump, capture)
                                   .toUtf8()));
            for (const char* program : {"ssh", "bin/tcpdump"})
                QVERIFY(QFile::setPermissions(dir.filePath(program), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            chosen = named(Kind::ssh, QStringLiteral("analyst@sensor"), saved);
            chosen.ssh_program = dir.filePath("ssh");
            end_words = QStringLiteral("Captura remota terminada en analyst@sensor");
            interface_name = QStringLiteral("analyst@sensor");
        }
        chosen.filter = filter;
        const QStringList files_before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

        auto w = open_window(chosen);
        QVERIFY2(w->windowTitle().endsWith(QStringLiteral(" · filtro: ") + filter), qPrintable(w->windowTitle()));
        QTRY_VERIFY_WITH_TIMEOUT(ended(*w), kEndTimeoutMs);
        const QString message = w->status->currentMessage();
        if (bad) {
            QCOMPARE(message, QStringLiteral("❌ Filtro no válido «%1»: can't parse filter expression: syntax error | Tráfico capturado: 0").arg(filter));
            QVERIFY(!QFile::exists(saved));
            return;
        }
        QVERIFY2(message.startsWith(end_words), qPrintable(message));
        QList<QStringList> expected;
        QList<QByteArray> expected_packets;
        const Packets all = read_packets(capture);
        for (const int i : passing) {
            expected << numbered_row(i);
            expected_packets << all.packets.at(i);
        }
        QCOMPARE(table_rows(w.get()), expected);
        QTRY_COMPARE_WITH_TIMEOUT(read_packets(saved).packets, expected_packets, kEndTimeoutMs);
        if (saved_name.endsWith(QLatin1String(".pcapng"), Qt::CaseInsensitive)) {
            // What the source knew: its name, link type, filter and resolution, and at the end how
            // many packets came and, filtered here, how many passed.
            QTRY_VERIFY_WITH_TIMEOUT(read_pcapng_facts(saved).statistics == 1, kEndTimeoutMs);
            const PcapngFacts facts = read_pcapng_facts(saved);
            QVERIFY(facts.valid && facts.statistics_last);
            QCOMPARE(facts.sections, 1);
            QCOMPARE(facts.interfaces, 1);
            QCOMPARE(facts.packets, passing.size());
            QCOMPARE(facts.link_type, DLT_EN10MB);
            QCOMPARE(facts.snaplen, quint32(65535));
            QCOMPARE(facts.section_options.value(4), QByteArray("Vantrel 1.3"));
            QVERIFY(facts.section_options.value(3).startsWith("Linux "));
            QCOMPARE(QString::fromUtf8(facts.interface_options.value(2)), interface_name);
            QCOMPARE(facts.interface_options.value(11), QByteArray(1, '\0') + filter.toUtf8());
            QCOMPARE(facts.interface_options.value(9), QByteArray(1, '\x06'));
            const bool remote = source.startsWith(QLatin1String("ssh"));
            QCOMPARE(option_u64(facts.statistics_options.value(4)), quint64(remote ? passing.size() : 12));
            QCOMPARE(facts.statistics_options.contains(6), !remote);
            QCOMPARE(option_u64(facts.statistics_options.value(6)), quint64(remote ? 0 : passing.size()));
            QVERIFY(!facts.statistics_options.contains(5));  // no kernel here to drop any
        }

        if (source.startsWith(QLatin1String("ssh"))) {
            // One argument, the session's own rule and the filter, byte for byte; nothing else
            // appeared where the far side's shell ran (a redirection would have made a file).
            const QList<QByteArray> arguments = read_file(dir.filePath("arguments")).split('\0');
            QVERIFY(arguments.size() >= 2);
            QVERIFY2(arguments.at(arguments.size() - 2).endsWith(") and (" + filter.toUtf8() + ")"),
                     arguments.at(arguments.size() - 2).constData());
            QVERIFY2(arguments.at(arguments.size() - 2).startsWith("(not (tcp and ((src host 10.9.9.1 and src port 50000"),
                     arguments.at(arguments.size() - 2).constData());
            QStringList wanted = files_before + QStringList{"arguments", saved_name};
            wanted.sort();
            QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name), wanted);
        }
    }

    // -r on a named pipe waits for whoever writes to it, however late, and reads what comes.
    void fifo_waits_for_its_writer()
    {
        QTemporaryDir dir;
        const QString capture = dir.filePath("numbered.pcap");
        QVERIFY(frames::write_numbered_capture(capture, 4));
        const QString fifo = dir.filePath("fifo");
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        auto w = open_window(named(Kind::file, fifo));
        QTRY_COMPARE_WITH_TIMEOUT(w->status->currentMessage(), QStringLiteral("Abierto %1, esperando paquetes").arg(fifo),
                                  kEndTimeoutMs);
        QVERIFY(w->worker->isRunning());
        {
            UniqueWriter writer{::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_CLOEXEC)};
            QVERIFY(writer.fd >= 0);
            QVERIFY(writer.write(read_file(capture)));
        }
        QTRY_VERIFY_WITH_TIMEOUT(ended(*w), kEndTimeoutMs);
        QCOMPARE(table_rows(w.get()), QList<QStringList>({numbered_row(0), numbered_row(1), numbered_row(2), numbered_row(3)}));
        QCOMPARE(w->status->currentMessage(), QStringLiteral("Fin del archivo %1 | Tráfico capturado: 4").arg(fifo));
    }

    // The remote side writes something that is no capture (a start-up file of the remote shell):
    // the stream's error is said at once, with ssh's words beside it.
    void ssh_stream_that_is_no_capture()
    {
        QTemporaryDir dir;
        const QString ssh = dir.filePath(QStringLiteral("ssh"));
        // What ssh says comes first (while it connects), then the remote shell's greeting.
        QVERIFY(write_file(ssh, "#!/bin/sh\necho 'the sensor says hello on stderr' >&2\n"
                                "echo 'Welcome to the sensor, last login yesterday'\nexec /bin/sleep 60\n"));
        QVERIFY(QFile::setPermissions(ssh, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        SnifferWorker::Source source = named(Kind::ssh, QStringLiteral("analyst@sensor"));
        source.ssh_program = ssh;
        auto w = open_window(source);
        QTRY_VERIFY_WITH_TIMEOUT(ended(*w), kEndTimeoutMs);
        const QString message = w->status->currentMessage();
        QVERIFY2(message.startsWith(QStringLiteral("❌ SSH analyst@sensor no envía una captura: ")), qPrintable(message));
        QVERIFY2(message.endsWith(QStringLiteral(" · ssh: the sensor says hello on stderr | Tráfico capturado: 0")),
                 qPrintable(message));
    }

    // Files that end early or are no capture at all: a clear message, the rows read so far.
    void broken_files_say_so_and_keep_their_rows_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("bytes");  // of a 10-packet numbered capture; -1: text instead
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("message");
        const int whole = kFileHeaderBytes + 10 * kNumberedRecordBytes;
        QTest::newRow("cut inside packet 8") << "cut.pcap" << kFileHeaderBytes + 7 * kNumberedRecordBytes + 30 << 7
                                             << "❌ Archivo cortado: %1 (truncated dump file";
        QTest::newRow("cut inside the header of packet 4") << "cut.pcap" << kFileHeaderBytes + 3 * kNumberedRecordBytes + 5
                                                           << 3 << "❌ Archivo cortado: %1 (truncated dump file";
        QTest::newRow("cut between packets") << "short.pcap" << kFileHeaderBytes + 6 * kNumberedRecordBytes << 6
                                             << "Fin del archivo %1 |";
        QTest::newRow("whole") << "whole.pcap" << whole << 10 << "Fin del archivo %1 |";
        QTest::newRow("cut inside the file header") << "head.pcap" << 11 << 0 << "❌ %1 no es una captura pcap ni pcapng: ";
        QTest::newRow("empty file") << "empty.pcap" << 0 << 0 << "❌ %1 no es una captura pcap ni pcapng: ";
        QTest::newRow("a text") << "notes.txt" << -1 << 0 << "❌ %1 no es una captura pcap ni pcapng: unknown file format";
        QTest::newRow("missing") << "missing.pcap" << -2 << 0 << "❌ No se pudo abrir %1: No such file or directory";
        QTest::newRow("a folder") << "folder.pcap" << -3 << 0 << "❌ %1 no es una captura pcap ni pcapng: ";
    }

    void broken_files_say_so_and_keep_their_rows()
    {
        QFETCH(QString, name);
        QFETCH(int, bytes);
        QFETCH(int, rows);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString whole = dir.filePath("numbered.pcap");
        QVERIFY(frames::write_numbered_capture(whole, 10));
        const QString path = dir.filePath(name);
        if (bytes >= 0)
            QVERIFY(write_file(path, read_file(whole).left(bytes)));
        else if (bytes == -1)
            QVERIFY(write_file(path, "Not a capture, only notes about one.\n"));
        else if (bytes == -3)
            QVERIFY(QDir(dir.path()).mkdir(name));

        auto w = open_window(named(Kind::file, path));
        QTRY_VERIFY_WITH_TIMEOUT(ended(*w), kEndTimeoutMs);
        QList<QStringList> expected;
        for (int i = 0; i < rows; ++i)
            expected << numbered_row(i);
        QCOMPARE(table_rows(w.get()), expected);
        QVERIFY2(w->status->currentMessage().startsWith(message.arg(path)), qPrintable(w->status->currentMessage()));
        QVERIFY(w->status->currentMessage().endsWith(QStringLiteral("Tráfico capturado: %1").arg(rows)));
        // The window stays usable: pause and filter still work on what was read.
        QTest::mouseClick(w->btn_pausa, Qt::LeftButton);
        QCOMPARE(w->btn_pausa->text(), QStringLiteral("REANUDAR"));
    }

    // pcapng, which libpcap also reads: the same frames give the same rows as in pcap.
    void pcapng_reads_like_pcap()
    {
        QTemporaryDir dir;
        QList<QByteArray> packets;
        packets << frames::ethernet(frames::ipv4_packet("203.0.113.9", "10.0.0.1", 6, 60, frames::tcp_header(65535)))
                << frames::ethernet(frames::ipv4_packet("10.0.0.1", "203.0.113.9", 17, 128, frames::udp_header()))
                << frames::ethernet(frames::ipv4_packet("172.16.0.1", "10.0.0.1", 1, 255, frames::icmp_echo()))
                << frames::ethernet(QByteArray(40, '\x60'), 0x86dd)  // IPv6: no row
                << frames::ethernet(frames::ipv4_packet("192.168.1.1", "10.0.0.1", 47, 64, QByteArray(8, '\0')));
        const QString ng = dir.filePath("capture.pcapng");
        const QString classic = dir.filePath("capture.pcap");
        QVERIFY(write_file(ng, pcapng(packets)));
        QVERIFY(frames::write_capture(classic, DLT_EN10MB, packets));

        auto a = open_window(named(Kind::file, ng));
        auto b = open_window(named(Kind::file, classic));
        QTRY_VERIFY_WITH_TIMEOUT(ended(*a) && ended(*b), kEndTimeoutMs);
        const QList<QStringList> expected = {{"203.0.113.9", "??", "10.0.0.1", "TCP", "60", "macOS/iOS"},
                                             {"10.0.0.1", "LAN", "203.0.113.9", "UDP", "128", "Windows"},
                                             {"172.16.0.1", "LAN", "10.0.0.1", "ICMP", "255", "Net-Device"},
                                             {"192.168.1.1", "LAN", "10.0.0.1", "IP", "64", "Linux/Android"}};
        QCOMPARE(table_rows(a.get()), expected);
        QCOMPARE(table_rows(b.get()), expected);
        QCOMPARE(a->status->currentMessage(), QStringLiteral("Fin del archivo %1 | Tráfico capturado: 4").arg(ng));
    }

    // -r -: a capture arriving through a pipe on standard input, in small pieces, shows its rows
    // as they come, before the writer is done.
    void standard_input_from_a_pipe()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("numbered.pcap");
        constexpr int kCount = 300;
        QVERIFY(frames::write_numbered_capture(path, kCount));
        const QByteArray bytes = read_file(path);

        int pipe_fds[2];
        QVERIFY(pipe2(pipe_fds, O_CLOEXEC) == 0);
        const int saved_stdin = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        QVERIFY(saved_stdin >= 0);
        QVERIFY(dup2(pipe_fds[0], STDIN_FILENO) == STDIN_FILENO);
        ::close(pipe_fds[0]);
        const auto restore = qScopeGuard([&] {
            dup2(saved_stdin, STDIN_FILENO);
            ::close(saved_stdin);
        });
        UniqueWriter writer{pipe_fds[1]};

        auto w = open_window(named(Kind::file, QStringLiteral("-")));
        QCOMPARE(w->label_fuente->text(), QStringLiteral("Fuente: entrada estándar"));
        // The first 120 packets, in pieces of 7 bytes: records split anywhere.
        const int first = kFileHeaderBytes + 120 * kNumberedRecordBytes;
        for (int at = 0; at < first; at += 7)
            QVERIFY(writer.write(bytes.mid(at, std::min(7, first - at))));
        QTRY_COMPARE_WITH_TIMEOUT(table_row_count(w.get()), 120, kEndTimeoutMs);
        // The count follows the rows at the next frame.
        QTRY_COMPARE_WITH_TIMEOUT(w->status->currentMessage(), QStringLiteral("Sesión Activa | Tráfico capturado: 120"), kEndTimeoutMs);
        QVERIFY(w->worker->isRunning());

        QVERIFY(writer.write(bytes.mid(first)));
        writer.close();
        QTRY_VERIFY_WITH_TIMEOUT(ended(*w), kEndTimeoutMs);
        QList<QStringList> expected;
        for (int i = 0; i < kCount; ++i)
            expected << numbered_row(i);
        QCOMPARE(table_rows(w.get()), expected);
        QCOMPARE(w->status->currentMessage(), QStringLiteral("Fin de la entrada estándar | Tráfico capturado: %1").arg(kCount));
    }

    // A source that sends nothing more must not hold up the end of the program.
    void closing_does_not_wait_for_a_silent_stream_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("standard input") << int(Kind::file);
        QTest::newRow("PCAP-over-IP") << int(Kind::pcap_over_ip);
    }

    void closing_does_not_wait_for_a_silent_stream()
    {
        QFETCH(int, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath("numbered.pcap");
        QVERIFY(frames::write_numbered_capture(path, 5));
        int pipe_fds[2];
        QVERIFY(pipe2(pipe_fds, O_CLOEXEC) == 0);
        const int saved_stdin = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        dup2(pipe_fds[0], STDIN_FILENO);
        ::close(pipe_fds[0]);
        const auto restore = qScopeGuard([&] {
            dup2(saved_stdin, STDIN_FILENO);
            ::close(saved_stdin);
        });
        UniqueWriter writer{pipe_fds[1]};
        PortProcess sensor;
        std::unique_ptr<VantrelAnalyzer> w;
        if (Kind(kind) == Kind::file) {
            QVERIFY(writer.write(read_file(path).left(kFileHeaderBytes + 2 * kNumberedRecordBytes)));
            w = open_window(named(Kind::file, "-"));
        } else {
            QVERIFY(sensor.start(kPython(), {kServer, path, "--hold", QString::number(kFileHeaderBytes + 2 * kNumberedRecordBytes)}));
            w = open_window(named(Kind::pcap_over_ip, QStringLiteral("127.0.0.1:%1").arg(sensor.port())));
        }
        QTRY_COMPARE_WITH_TIMEOUT(table_row_count(w.get()), 2, kEndTimeoutMs);
        w->worker->stop_capture();
        QVERIFY(w->worker->wait(5000));
    }

    // A PCAP-over-IP sensor on a local port (by address: a fresh root has no /etc/hosts): the rows
    // of the capture it serves, then the end of the connection; a sensor that drops the connection
    // mid-packet, and a port that refuses, each say so.
    void pcap_over_ip_data()
    {
        QTest::addColumn<QString>("capture");
        QTest::addColumn<int>("cut");  // bytes sent before the sensor goes away; -1: all
        QTest::addColumn<QString>("message");
        const QString real = QStringLiteral(VANTREL_CAPTURES_DIR "/bgp-4byte-asn.pcap");
        QTest::newRow("whole capture") << real << -1 << "Conexión cerrada por el sensor 127.0.0.1:%1 |";
        QTest::newRow("dropped mid-packet") << real << 1000 << "❌ Conexión con el sensor 127.0.0.1:%1 cortada: truncated dump file";
        QTest::newRow("not a capture") << QStringLiteral(VANTREL_CAPTURES_DIR "/README.md") << -1
                                       << "❌ El sensor PCAP-over-IP 127.0.0.1:%1 no envía una captura: ";
    }

    void pcap_over_ip()
    {
        QFETCH(QString, capture);
        QFETCH(int, cut);
        QFETCH(QString, message);
        QVERIFY2(QFile::exists(capture), qPrintable(capture));
        QTemporaryDir dir;
        QString served = capture;
        if (cut >= 0) {
            served = dir.filePath("cut.pcap");
            QVERIFY(write_file(served, read_file(capture).left(cut)));
        }
        const Expected expected = expected_rows(served);
        QCOMPARE(expected.cut, cut >= 0);
        PortProcess sensor;
        QStringList server_args = {kServer, capture};
        if (cut >= 0)
            server_args << "--cut" << QString::number(cut);
        QVERIFY(sensor.start(kPython(), server_args));
        auto w = open_window(named(Kind::pcap_over_ip, QStringLiteral("127.0.0.1:%1").arg(sensor.port())));
        QTRY_VERIFY_WITH_TIMEOUT(ended(*w), kEndTimeoutMs);
        QCOMPARE(table_rows(w.get()), expected.rows);
        QVERIFY2(w->status->currentMessage().startsWith(message.arg(sensor.port())), qPrintable(w->status->currentMessage()));
        QCOMPARE(w->windowTitle(), QStringLiteral("VANTREL NETWORK SCANNER PRO v1.3 — PCAP-over-IP 127.0.0.1:%1").arg(sensor.port()));
        if (expected.opened)
            QVERIFY(expected.rows.size() > 0);
    }

    void pcap_over_ip_refused_port()
    {
        // A port that was free a moment ago: nothing listens there.
        PortProcess sensor;
        QVERIFY(sensor.start(kPython(), {kServer, QStringLiteral(VANTREL_CAPTURES_DIR "/README.md")}));
        const quint16 port = sensor.port();
        sensor.stop();
        auto w = open_window(named(Kind::pcap_over_ip, QStringLiteral("127.0.0.1:%1").arg(port)));
        QTRY_VERIFY_WITH_TIMEOUT(ended(*w), kEndTimeoutMs);
        QCOMPARE(w->status->currentMessage(),
                 QStringLiteral("❌ No se pudo conectar con el sensor PCAP-over-IP 127.0.0.1:%1: Connection refused | "
                                "Tráfico capturado: 0")
                     .arg(port));
    }

    // -w with a streaming source: while the sensor holds back the rest, the file already holds
    // every packet shown; at the end it holds them all, unchanged, in the source's format, and
    // reading it back gives the rows the window showed.
    void saving_follows_the_stream_and_reads_back_the_same()
    {
        QTemporaryDir dir;
        const QString source = dir.filePath("numbered.pcap");
        constexpr int kCount = 100, kFirst = 40;
        QVERIFY(frames::write_numbered_capture(source, kCount));
        const QString saved = dir.filePath("saved.pcap");
        PortProcess sensor;
        QVERIFY(sensor.start(kPython(), {kServer, source, "--hold", QString::number(kFileHeaderBytes + kFirst * kNumberedRecordBytes)}));
        auto w = open_window(named(Kind::pcap_over_ip, QStringLiteral("127.0.0.1:%1").arg(sensor.port()), saved));

        const Packets all = read_packets(source);
        QTRY_COMPARE_WITH_TIMEOUT(table_row_count(w.get()), kFirst, kEndTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(read_packets(saved).packets, all.packets.mid(0, kFirst), kEndTimeoutMs);
        QCOMPARE(w->label_guardado->text(), QStringLiteral("Guardando en %1").arg(saved));

        sensor.process().write("go\n");
        QTRY_VERIFY_WITH_TIMEOUT(ended(*w), kEndTimeoutMs);
        QCOMPARE(table_row_count(w.get()), kCount);
        const Packets back = read_packets(saved);
        QCOMPARE(back.error, QString());
        QCOMPARE(back.packets, all.packets);
        QCOMPARE(back.link_type, all.link_type);
        QCOMPARE(back.snaplen, all.snaplen);
        QCOMPARE(w->label_guardado->text(), QStringLiteral("Guardado en %1: %2 paquetes").arg(saved).arg(kCount));

        auto again = open_window(named(Kind::file, saved));
        QTRY_VERIFY_WITH_TIMEOUT(ended(*again), kEndTimeoutMs);
        QCOMPARE(table_rows(again.get()), table_rows(w.get()));
    }

    void saving_keeps_the_time_stamp_resolution_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("over_ip");
        QTest::addColumn<QString>("saved_name");
        for (const char* saved : {"saved.pcap", "saved.pcapng"}) {
            QTest::addRow("µs pcap to %s", saved) << "pcap µs" << false << saved;
            QTest::addRow("ns pcap to %s", saved) << "pcap ns" << false << saved;
            QTest::addRow("big-endian ns pcap to %s", saved) << "pcap ns big-endian" << false << saved;
            QTest::addRow("ns pcapng to %s", saved) << "pcapng ns" << false << saved;
            QTest::addRow("PCAP-over-IP ns to %s", saved) << "pcap ns" << true << saved;
        }
    }

    // Five packets 1 ns apart keep five time stamps in the saved file, and a microsecond source
    // stays a microsecond file.
    void saving_keeps_the_time_stamp_resolution()
    {
        QFETCH(QString, kind);
        QFETCH(bool, over_ip);
        QFETCH(QString, saved_name);
        QTemporaryDir dir;
        QList<QByteArray> packets;
        for (int i = 0; i < 5; ++i)
            packets << frames::ethernet(frames::ipv4_packet("10.0.0.1", "10.0.0.2", 17, 64, frames::udp_header()));
        QList<qint64> expected;
        const QString source = dir.filePath(QStringLiteral("timed.cap"));
        QVERIFY(write_file(source, timed_capture(kind, packets, expected)));
        const QString saved = dir.filePath(saved_name);
        PortProcess sensor;
        if (over_ip)
            QVERIFY(sensor.start(kPython(), {kServer, source}));
        auto w = open_window(over_ip ? named(Kind::pcap_over_ip, QStringLiteral("127.0.0.1:%1").arg(sensor.port()), saved)
                                     : named(Kind::file, source, saved));
        QTRY_VERIFY_WITH_TIMEOUT(ended(*w) && w->label_guardado->text().startsWith("Guardado en"), kEndTimeoutMs);
        QCOMPARE(table_row_count(w.get()), 5);
        quint32 magic = 0;
        QCOMPARE(saved_nanoseconds(saved, &magic), expected);
        if (saved_name.endsWith(QLatin1String(".pcapng"))) {
            QCOMPARE(magic, 0x0a0d0d0au);
            QCOMPARE(read_pcapng_facts(saved).interface_options.value(9),
                     QByteArray(1, kind.contains(QLatin1String("ns")) ? '\x09' : '\x06'));
        } else {
            QCOMPARE(magic, kind.contains(QLatin1String("ns")) ? 0xa1b23c4du : 0xa1b2c3d4u);
        }
    }

    // A saved pcapng file as Wireshark's tools read it: its packets, its interface with the
    // filter, and its statistics.
    void saved_pcapng_reads_in_wireshark_tools()
    {
        const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
        const QString capinfos = QStandardPaths::findExecutable(QStringLiteral("capinfos"));
        if (tshark.isEmpty() || capinfos.isEmpty())
            QSKIP("tshark and capinfos (Wireshark's command-line tools) are not installed");
        QTemporaryDir dir;
        const QString source = dir.filePath("numbered.pcap");
        QVERIFY(frames::write_numbered_capture(source, 30));
        const QString saved = dir.filePath("saved.pcapng");
        SnifferWorker::Source chosen = named(Kind::file, source, saved);
        chosen.filter = QStringLiteral("src net 10.0.0.0/28");
        auto w = open_window(chosen);
        QTRY_VERIFY_WITH_TIMEOUT(ended(*w) && w->label_guardado->text().startsWith("Guardado en"), kEndTimeoutMs);
        QCOMPARE(table_row_count(w.get()), 16);

        const auto output = [](const QString& program, const QStringList& args) {
            QProcess process;
            process.start(program, args);
            process.waitForFinished(60000);
            return QString::fromUtf8(process.readAllStandardOutput());
        };
        QStringList sources;
        for (int i = 0; i < 16; ++i)
            sources << frames::numbered_source(i);
        QCOMPARE(output(tshark, {"-r", saved, "-T", "fields", "-e", "ip.src"}).split('\n', Qt::SkipEmptyParts), sources);
        const QString info = output(capinfos, {saved});
        for (const QString& line : {QStringLiteral("File type:           Wireshark/... - pcapng"),
                                    QStringLiteral("Number of packets:   16"),
                                    QStringLiteral("Capture application: Vantrel 1.3"),
                                    QStringLiteral("Name = %1").arg(source),
                                    QStringLiteral("Filter string = src net 10.0.0.0/28"),
                                    QStringLiteral("Time precision = microseconds (6)"),
                                    QStringLiteral("Number of stat entries = 1")})
            QVERIFY2(info.contains(line), qPrintable(line + QStringLiteral("\n") + info));
    }

    void saving_stops_on_a_full_disk_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("limit");  // the largest file this process may write, after the file's head; -1: 10 bytes
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("records");   // whole records the file keeps; -1: no file
        for (const char* name : {"saved.pcap", "saved.pcapng"}) {
            QTest::addRow("%s, full within a record", name)
                << name << qint64(100 * record_bytes(name) + 20)
                << "❌ Se dejó de guardar en %1 tras 100 paquetes: File too large" << 100;
            QTest::addRow("%s, full within the file header", name)
                << name << qint64(-1) << "❌ No se puede guardar en %1: File too large" << -1;
        }
    }

    void saving_stops_on_a_full_disk()
    {
        QFETCH(QString, name);
        QFETCH(qint64, limit);
        QFETCH(QString, label);
        QFETCH(int, records);
        QTemporaryDir dir;
        const QString source = dir.filePath("numbered.pcap");
        QVERIFY(frames::write_numbered_capture(source, 500));
        const QString saved = dir.filePath(name);
        // The head of the file (a pcapng one names its source): as an unhindered copy has it.
        qint64 head = kFileHeaderBytes;
        if (name.endsWith(QLatin1String(".pcapng"))) {
            const QString whole = dir.filePath("whole.pcapng");
            auto w = open_window(named(Kind::file, source, whole));
            QTRY_VERIFY_WITH_TIMEOUT(ended(*w) && w->label_guardado->text().startsWith("Guardado en"), kEndTimeoutMs);
            const QByteArray bytes = read_file(whole);
            const auto u32 = [&bytes](qsizetype at) { return *reinterpret_cast<const quint32*>(bytes.constData() + at); };
            head = u32(4) + u32(u32(4) + 4);  // the section header and the interface description
        }
        limit = limit < 0 ? 10 : head + limit;
        {
            rlimit old_limit{};
            QVERIFY(::getrlimit(RLIMIT_FSIZE, &old_limit) == 0);
            const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
            const auto restore = qScopeGuard([&] {
                ::setrlimit(RLIMIT_FSIZE, &old_limit);
                ::signal(SIGXFSZ, old_handler);
            });
            rlimit small = old_limit;
            small.rlim_cur = rlim_t(limit);
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
            auto w = open_window(named(Kind::file, source, saved));
            QTRY_VERIFY_WITH_TIMEOUT(ended(*w), kEndTimeoutMs);
            QCOMPARE(table_row_count(w.get()), 500);
            QCOMPARE(w->label_guardado->text(), label.arg(saved));
        }
        if (records < 0) {
            QVERIFY(!QFile::exists(saved));
        } else {
            const Packets kept = read_packets(saved);
            QCOMPARE(kept.error, QString());
            QCOMPARE(kept.packets, read_packets(source).packets.mid(0, records));
            QCOMPARE(QFileInfo(saved).size(), head + records * record_bytes(name));
            QVERIFY(QFile::remove(saved));
        }
        // With room again, the same name is taken.
        auto again = open_window(named(Kind::file, source, saved));
        QTRY_VERIFY_WITH_TIMEOUT(ended(*again) && again->label_guardado->text().startsWith("Guardado en"), kEndTimeoutMs);
        QCOMPARE(again->label_guardado->text(), QStringLiteral("Guardado en %1: 500 paquetes").arg(saved));
    }

    // Records longer than the snapshot length the file declares (some writers do this) are read
    // and saved whole: the saved file is the source, byte for byte.
    void saving_keeps_records_longer_than_the_snapshot_length()
    {
        QTemporaryDir dir;
        QByteArray file;
        const auto u32 = [&file](quint32 v) { file.append(reinterpret_cast<const char*>(&v), 4); };
        const auto u16 = [&file](quint16 v) { file.append(reinterpret_cast<const char*>(&v), 2); };
        u32(0xa1b2c3d4), u16(2), u16(4), u32(0), u32(0), u32(64), u32(DLT_EN10MB);
        for (int i = 0; i < 3; ++i) {
            const QByteArray frame = frames::ethernet(frames::ipv4_packet("10.0.0.1", "10.0.0.2", 17, 64, frames::udp_header()))
                + QByteArray(60, char('a' + i));
            u32(1700000000), u32(quint32(i)), u32(quint32(frame.size())), u32(quint32(frame.size()));
            file.append(frame);
        }
        const QString source = dir.filePath("long.pcap");
        QVERIFY(write_file(source, file));
        const QString saved = dir.filePath("saved.pcap");
        auto w = open_window(named(Kind::file, source, saved));
        QTRY_VERIFY_WITH_TIMEOUT(ended(*w) && w->label_guardado->text().startsWith("Guardado en"), kEndTimeoutMs);
        QCOMPARE(table_row_count(w.get()), 3);
        QCOMPARE(read_file(saved).toHex(), file.toHex());
    }

    // A real capture of another link type and snapshot length is saved as it came.
    void saving_keeps_the_link_type_and_every_packet()
    {
        QTemporaryDir dir;
        const QString source = QStringLiteral(VANTREL_CAPTURES_DIR "/LINKTYPE_RAW_ipv4.pcap");
        const QString saved = dir.filePath("saved.pcap");
        auto w = open_window(named(Kind::file, source, saved));
        QTRY_VERIFY_WITH_TIMEOUT(ended(*w) && w->label_guardado->text().startsWith("Guardado en"), kEndTimeoutMs);
        const Packets original = read_packets(source);
        const Packets back = read_packets(saved);
        QVERIFY(original.packets.size() > 0);
        QCOMPARE(back.packets, original.packets);
        QCOMPARE(back.link_type, original.link_type);
        QCOMPARE(back.snaplen, original.snaplen);
    }

    // A file that is there already is never replaced; a path that cannot be written is said; in
    // both cases every row still arrives.
    void saving_refused_or_impossible_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("label");
        QTest::newRow("existing file") << "existing.pcap" << "❌ No se guarda: %1 ya existe y no se sustituye";
        QTest::newRow("existing link") << "link.pcap" << "❌ No se guarda: %1 ya existe y no se sustituye";
        QTest::newRow("missing folder") << "no-such-folder/saved.pcap" << "❌ No se puede guardar en %1: No such file or directory";
    }

    void saving_refused_or_impossible()
    {
        QFETCH(QString, name);
        QFETCH(QString, label);
        QTemporaryDir dir;
        const QString existing = dir.filePath("existing.pcap");
        QVERIFY(write_file(existing, "keep me"));
        QVERIFY(QFile::link(dir.filePath("elsewhere"), dir.filePath("link.pcap")));
        const QString source = dir.filePath("numbered.pcap");
        QVERIFY(frames::write_numbered_capture(source, 50));
        const QString path = dir.filePath(name);

        auto w = open_window(named(Kind::file, source, path));
        QTRY_VERIFY_WITH_TIMEOUT(ended(*w), kEndTimeoutMs);
        QCOMPARE(table_row_count(w.get()), 50);
        QCOMPARE(w->label_guardado->text(), label.arg(path));
        QCOMPARE(read_file(existing), QByteArray("keep me"));
        QVERIFY(!QFile::exists(dir.filePath("elsewhere")));
    }

private:
    static QString kPython() { return QStringLiteral(VANTREL_PYTHON); }

    // The writing end of a pipe, closed on every way out.
    struct UniqueWriter {
        int fd = -1;
        ~UniqueWriter() { close(); }
        bool write(const QByteArray& bytes)
        {
            qsizetype done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
                if (n <= 0)
                    return false;
                done += n;
            }
            return true;
        }
        void close()
        {
            if (fd >= 0)
                ::close(std::exchange(fd, -1));
        }
    };
};

QTEST_MAIN(TestSources)
#include "test_sources.moc"
