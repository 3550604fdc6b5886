// Link types through the capture thread: a filter passes what tcpdump passes on the same file
// (whatever system wrote it), every interface of a pcapng stream is read with its own link type
// and saved as its own interface, a saved file's statistics carry the capture's own times, and a
// link layer whose packets give no rows is said once, when it is met.

#include <algorithm>
#include <memory>
#include <optional>
#include <tuple>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <pcap/pcap.h>

#include "dissector.h"
#include "frames.h"
#include "pcap_handle.h"
#include "pcapng_blocks.h"
#include "sniffer_worker.h"
#include "worker_sources.h"

namespace {

const QString kRefusedService = QStringLiteral("http://127.0.0.1:9");
const QString kCaptures = QStringLiteral(VANTREL_CAPTURES_DIR);
const QString kMixed = kCaptures + QStringLiteral("/mixed-link-types.pcapng");
// The filter comparison with tcpdump also runs over another folder of captures when it is named
// here (a larger suite than the repository's, for instance).
const QString kFilterCaptures = qEnvironmentVariable("VANTREL_FILTER_CAPTURES", kCaptures);
// The files mixed-link-types.pcapng merges, one interface each.
const QStringList kMixedInputs = {QStringLiteral("dual-stack.pcap"), QStringLiteral("icmpv6-RFC2894-RR.pcap"),
                                  QStringLiteral("LINKTYPE_RAW_ipv4.pcap"), QStringLiteral("nflog.pcap")};
const QString kUnreadWords = QStringLiteral("no se descodifica");
constexpr int kUser0 = 147;  // a link type for private use: no reader knows what it holds

// What the capture thread said and gave for one source.
struct Run {
    QList<PacketRecord> records;
    QStringList notices;  // capture_notice, in order
    QStringList ends;     // capture_ended
    QStringList saving;   // capture_saving, in order
    QStringList events;   // "notice" and "ended", in the order they came
};

// Reads a source to its end on the capture thread, taking every record as the window does.
// `listen`: something is connected to the notices (the window and the run without one are).
Run run_worker(SnifferWorker::Source source, bool listen = true)
{
    SnifferWorker::Options options{kRefusedService, {}};
    options.ipv6 = true;
    SnifferWorker worker(options, std::move(source));
    Run run;
    // Emitted on the capture thread; read here once it has finished.
    QObject::connect(&worker, &SnifferWorker::packet_captured, [&run](const PacketRecord& r) { run.records << r; });
    if (listen) {
        QObject::connect(&worker, &SnifferWorker::capture_notice, [&run](const QString& text) {
            run.notices << text;
            run.events << QStringLiteral("notice");
        });
    }
    QObject::connect(&worker, &SnifferWorker::capture_ended, [&run](const QString& text) {
        run.ends << text;
        run.events << QStringLiteral("ended");
    });
    QObject::connect(&worker, &SnifferWorker::capture_saving, [&run](const QString& text) { run.saving << text; });
    run_to_end(worker);
    return run;
}

SnifferWorker::Source filtered(const QString& path, const QString& filter, const QString& write_path = {})
{
    SnifferWorker::Source source = file_source(path);
    source.filter = filter;
    source.write_path = write_path;
    return source;
}

// The packets of a capture file as libpcap reads it alone: time stamp (ns) and original length
// of each, up to the end or the first error (`cut` says whether there was one); nullopt when it
// is no capture.
std::optional<QStringList> packets_of(const QString& path, int* link_type = nullptr, bool* cut = nullptr,
                                      int precision = PCAP_TSTAMP_PRECISION_NANO)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    const vantrel::PcapHandle file(
        pcap_open_offline_with_tstamp_precision(QFile::encodeName(path).constData(), precision, errbuf));
    if (!file)
        return std::nullopt;
    if (link_type)
        *link_type = pcap_datalink(file.get());
    QStringList packets;
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    int rc = 0;
    while ((rc = pcap_next_ex(file.get(), &header, &bytes)) == 1)
        packets << QStringLiteral("%1.%2/%3")
                       .arg(header->ts.tv_sec)
                       .arg(header->ts.tv_usec, precision == PCAP_TSTAMP_PRECISION_NANO ? 9 : 6, 10, QChar(u'0'))
                       .arg(header->len);
    if (cut)
        *cut = rc == PCAP_ERROR;
    return packets;
}

QString tcpdump_program()
{
    return QStandardPaths::findExecutable(QStringLiteral("tcpdump"), {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin")});
}

// The packets of a file in microseconds, as tcpdump writes them; none when it is no capture.
QStringList micro_packets(const QString& path)
{
    return packets_of(path, nullptr, nullptr, PCAP_TSTAMP_PRECISION_MICRO).value_or(QStringList());
}

// What `tcpdump -r FILE -w OUT EXPRESSION` keeps of a file: none when it refuses the expression
// for the file's link type (or the file).
QStringList tcpdump_keeps(const QString& tcpdump, const QString& path, const QString& expression, const QString& out)
{
    QFile::remove(out);
    QProcess process;
    process.start(tcpdump, {QStringLiteral("-n"), QStringLiteral("-r"), path, QStringLiteral("-w"), out, expression});
    process.waitForFinished(60000);
    return micro_packets(out);
}

// Whether libpcap, reading the file itself, takes the expression as a filter for its link type.
bool compiles_for(const QString& path, const QString& expression)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    const vantrel::PcapHandle file(pcap_open_offline(QFile::encodeName(path).constData(), errbuf));
    bpf_program program{};
    if (!file || pcap_compile(file.get(), &program, expression.toUtf8().constData(), 1, 0) != 0)
        return false;
    pcap_freecode(&program);
    return true;
}

QList<PacketRecord> sorted(QList<PacketRecord> records)
{
    std::sort(records.begin(), records.end(), [](const PacketRecord& a, const PacketRecord& b) {
        return std::tie(a.time_us, a.src, a.dst, a.proto, a.ttl) < std::tie(b.time_us, b.src, b.dst, b.proto, b.ttl);
    });
    return records;
}

bool unread(int link_type)
{
    return vantrel::dissect_frame(link_type, {}).outcome == vantrel::Dissect::unsupported_link;
}

// A pcapng stream from its blocks, little-endian unless told; each packet one second after the previous.
struct Pcapng {
    QByteArray out;
    bool big = false;
    quint32 second = 1700000000;
    void u32(quint32 v)
    {
        v = big ? qToBigEndian(v) : qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&v), 4);
    }
    void u16(quint16 v)
    {
        v = big ? qToBigEndian(v) : qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&v), 2);
    }
    void frame(const QByteArray& bytes)
    {
        out.append(bytes);
        out.append(QByteArray(int(((quint32(bytes.size()) + 3) & ~3u) - quint32(bytes.size())), '\0'));
    }
    Pcapng& section(bool big_endian = false)
    {
        big = big_endian;
        u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u16(1), u16(0), u32(0xffffffff), u32(0xffffffff), u32(28);
        return *this;
    }
    // A simple packet block: the first interface's, without a time stamp.
    Pcapng& simple(const QByteArray& bytes)
    {
        const quint32 length = 16 + ((quint32(bytes.size()) + 3) & ~3u);
        u32(3), u32(length), u32(quint32(bytes.size()));
        frame(bytes);
        u32(length);
        return *this;
    }
    // The obsolete packet block, with a 16-bit interface number.
    Pcapng& old_packet(quint16 interface, const QByteArray& bytes)
    {
        const quint32 length = 32 + ((quint32(bytes.size()) + 3) & ~3u);
        const quint64 micros = quint64(second++) * 1000000;
        u32(2), u32(length), u16(interface), u16(0), u32(quint32(micros >> 32)), u32(quint32(micros)),
            u32(quint32(bytes.size())), u32(quint32(bytes.size()));
        frame(bytes);
        u32(length);
        return *this;
    }
    Pcapng& interface(int link_type)
    {
        u32(1), u32(20), u16(quint16(link_type)), u16(0), u32(65535), u32(20);
        return *this;
    }
    Pcapng& packet(quint32 interface, const QByteArray& frame)
    {
        const quint32 padded = (quint32(frame.size()) + 3) & ~3u;
        const quint64 micros = quint64(second++) * 1000000;
        u32(6), u32(32 + padded), u32(interface), u32(quint32(micros >> 32)), u32(quint32(micros)),
            u32(quint32(frame.size())), u32(quint32(frame.size()));
        this->frame(frame);
        u32(32 + padded);
        return *this;
    }
};

bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A BSD loopback frame as a machine of that family value writes it (in its own byte order).
QByteArray loopback(quint32 family, const QByteArray& packet)
{
    return QByteArray(reinterpret_cast<const char*>(&family), 4) + packet;
}

struct ProgramRun {
    int status = -1;
    QByteArray out, err;
};

ProgramRun run_program(const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(VANTREL_PROGRAM), arguments);
    ProgramRun run;
    if (!process.waitForFinished(120000))
        return run;
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

}  // namespace

class TestCaptureLinks final : public QObject {
    Q_OBJECT

private slots:
    // -f on a saved capture keeps exactly what tcpdump keeps of it: the same packets, whatever
    // system wrote the file (a BSD loopback header's IPv6 is 24, 28 or 30 there, never this
    // system's value alone). The first rows go through every capture of the repository; the
    // rest through every one whose link layer is not Ethernet or 802.11.
    void filter_keeps_what_tcpdump_keeps_data()
    {
        QTest::addColumn<QString>("expression");
        QTest::addColumn<bool>("every_file");
        QTest::newRow("ip6, every capture") << "ip6" << true;
        QTest::newRow("not ip6, every capture") << "not ip6" << true;
        for (const char* expression : {"udp", "ip", "host ::1", "port 443", "tcp", "icmp6", "ip6 and udp", "ip or ip6"})
            QTest::newRow(expression) << expression << false;
    }

    void filter_keeps_what_tcpdump_keeps()
    {
        QFETCH(QString, expression);
        QFETCH(bool, every_file);
        const QString tcpdump = tcpdump_program();
        if (tcpdump.isEmpty())
            QSKIP("tcpdump is not installed (scripts/install-deps --test installs it)");
        QTemporaryDir dir;
        const QString theirs = dir.filePath(QStringLiteral("tcpdump.pcap"));
        int files = 0, null_files = 0, kept = 0;
        const QStringList patterns = {QStringLiteral("*.pcap"), QStringLiteral("*.pcapng")};
        for (const QFileInfo& entry : QDir(kFilterCaptures).entryInfoList(patterns, QDir::Files, QDir::Name)) {
            int link_type = -1;
            if (!packets_of(entry.filePath(), &link_type) || entry.filePath() == kMixed)
                continue;  // tcpdump stops at the second link type of that one: it has tests of its own below
            if (!every_file && (link_type == DLT_EN10MB || link_type == DLT_IEEE802_11_RADIO || link_type == DLT_IEEE802_11))
                continue;
            const QStringList expected = tcpdump_keeps(tcpdump, entry.filePath(), expression, theirs);
            const QString ours = dir.filePath(QStringLiteral("ours-%1.pcap").arg(files));
            run_worker(filtered(entry.filePath(), expression, ours));
            const QStringList saved = micro_packets(ours);
            QVERIFY2(saved == expected, qPrintable(QStringLiteral("%1, -f '%2': %3 packets kept, tcpdump keeps %4")
                                                       .arg(entry.fileName(), expression)
                                                       .arg(saved.size())
                                                       .arg(expected.size())));
            ++files;
            null_files += link_type == DLT_NULL ? 1 : 0;
            kept += int(expected.size());
        }
        qInfo("%d files, %d of them BSD loopback, %d packets kept", files, null_files, kept);
        QVERIFY(files > (every_file ? 350 : 50));
        QVERIFY(null_files >= 6);
    }

    // BSD loopback frames as each system writes them: IPv6 is 24 (NetBSD, OpenBSD), 28 (FreeBSD)
    // or 30 (macOS), IPv4 is 2 everywhere; a filter for one family keeps exactly those.
    void loopback_families_of_every_system_data()
    {
        QTest::addColumn<QString>("expression");
        QTest::addColumn<QStringList>("sources");
        const QStringList v6 = {"2001:db8::24", "2001:db8::28", "2001:db8::30"};
        QTest::newRow("ip6") << "ip6" << v6;
        QTest::newRow("not ip6") << "not ip6" << QStringList{"10.0.0.2"};
        QTest::newRow("udp") << "udp" << QStringList{"2001:db8::24", "2001:db8::28", "2001:db8::30", "10.0.0.2"};
        QTest::newRow("host") << "host 2001:db8::28" << QStringList{"2001:db8::28"};
    }

    void loopback_families_of_every_system()
    {
        QFETCH(QString, expression);
        QFETCH(QStringList, sources);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("loopback.pcap"));
        QList<QByteArray> frames;
        for (const quint32 family : {24u, 28u, 30u})
            frames << loopback(family, frames::ipv6_packet(QStringLiteral("2001:db8::%1").arg(family).toLatin1().constData(),
                                                           "2001:db8::1", 17, 64, frames::udp_header()));
        frames << loopback(2, frames::ipv4_packet("10.0.0.2", "10.0.0.1", 17, 64, frames::udp_header()));
        QVERIFY(frames::write_capture(path, DLT_NULL, frames));
        const Run run = run_worker(filtered(path, expression));
        QStringList shown;
        for (const PacketRecord& record : run.records)
            shown << record.src;
        QCOMPARE(shown, sources);
    }

    // Every interface of a pcapng file of several link types gives its rows: the same rows, with
    // the same times, as each merged file read alone.
    void mixed_link_types_give_every_row()
    {
        QList<PacketRecord> alone;
        int unread_inputs = 0;
        for (const QString& input : kMixedInputs) {
            const Run run = run_worker(file_source(kCaptures + u'/' + input));
            alone += run.records;
            unread_inputs += run.notices.size();
        }
        const Run run = run_worker(file_source(kMixed));
        QVERIFY(run.records.size() >= 48);
        QCOMPARE(sorted(run.records), sorted(alone));
        // In the file's order, which is the order of time.
        for (qsizetype i = 1; i < run.records.size(); ++i)
            QVERIFY(run.records.at(i - 1).time_us <= run.records.at(i).time_us);
        QCOMPARE(run.ends.size(), 1);
        QVERIFY2(run.ends.first() == QStringLiteral("Fin del archivo %1").arg(kMixed), qPrintable(run.ends.first()));
        // A link layer without rows is said, once, as when its file is read alone.
        QCOMPARE(run.notices.size(), unread_inputs);
    }

    // A filter applies to each interface for its own link type: what passes is what tcpdump keeps
    // of each merged file alone. An expression that is no filter for one link type drops that
    // interface's packets, says so once, and the others go on.
    void mixed_link_types_filtered_per_link_type_data()
    {
        QTest::addColumn<QString>("expression");
        for (const char* expression : {"ip6", "udp", "not ip6", "icmp6", "ip", "ether broadcast or ip6"})
            QTest::newRow(expression) << expression;
    }

    void mixed_link_types_filtered_per_link_type()
    {
        QFETCH(QString, expression);
        const QString tcpdump = tcpdump_program();
        if (tcpdump.isEmpty())
            QSKIP("tcpdump is not installed (scripts/install-deps --test installs it)");
        QTemporaryDir dir;
        QMap<int, QStringList> expected;  // by link type as files state it
        int refused = 0;                  // link types for which it is no filter
        for (const QString& input : kMixedInputs) {
            const QString path = kCaptures + u'/' + input;
            refused += compiles_for(path, expression) ? 0 : 1;
            const QStringList kept = tcpdump_keeps(tcpdump, path, expression, dir.filePath(QStringLiteral("tcpdump.pcap")));
            int link_type = -1;
            QVERIFY(packets_of(path, &link_type));
            expected.insert(link_type == DLT_RAW ? 101 : link_type, kept);
        }
        const QString saved = dir.filePath(QStringLiteral("saved.pcapng"));
        const Run run = run_worker(filtered(kMixed, expression, saved));
        QCOMPARE(run.ends.size(), 1);
        QVERIFY2(!run.ends.first().startsWith(QStringLiteral("❌")), qPrintable(run.ends.first()));
        QStringList refusals;
        for (const QString& notice : run.notices) {
            if (notice.startsWith(QStringLiteral("El filtro «%1» no vale para el tipo de enlace ").arg(expression)))
                refusals << notice;
        }
        QCOMPARE(refusals.size(), refused);

        // Each interface saved holds what tcpdump keeps of its file; the first is described even
        // when nothing of it passed, the others once a packet of theirs did.
        const PcapngFacts facts = read_pcapng_facts(saved);
        QVERIFY(facts.valid);
        QCOMPARE(facts.foreign_packets, 0);
        QCOMPARE(facts.interface_links.first(), DLT_EN10MB);
        int kept = 0;
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            const qsizetype at = facts.interface_links.indexOf(it.key());
            const int saved_packets = at < 0 ? 0 : facts.interface_packets.at(at);
            QVERIFY2(saved_packets == it.value().size(), qPrintable(QStringLiteral("link type %1: %2 saved, tcpdump keeps %3")
                                                                        .arg(it.key())
                                                                        .arg(saved_packets)
                                                                        .arg(it.value().size())));
            kept += saved_packets;
        }
        QCOMPARE(facts.packets, kept);
    }

    // Saved as pcapng, each source interface keeps an interface of its own link type: Wireshark's
    // tools read the file, and reading it again gives the same rows.
    void mixed_link_types_saved_as_pcapng()
    {
        QTemporaryDir dir;
        const QString saved = dir.filePath(QStringLiteral("saved.pcapng"));
        const Run run = run_worker(filtered(kMixed, {}, saved));
        QVERIFY(!run.saving.isEmpty());
        QVERIFY2(run.saving.last() == QStringLiteral("Guardado en %1: 54 paquetes").arg(saved), qPrintable(run.saving.last()));
        const PcapngFacts facts = read_pcapng_facts(saved);
        QVERIFY(facts.valid && facts.statistics_last);
        QCOMPARE(facts.sections, 1);
        QCOMPARE(facts.foreign_packets, 0);
        QMap<int, int> packets_by_link;
        for (qsizetype i = 0; i < facts.interface_links.size(); ++i) {
            packets_by_link[facts.interface_links.at(i)] += facts.interface_packets.at(i);
            QVERIFY(!facts.interface_names.at(i).isEmpty());
            // Its statistics: what came from it, and when its last packet came.
            QCOMPARE(option_u64(facts.interface_statistics.value(int(i)).value(4)), quint64(facts.interface_packets.at(i)));
        }
        QCOMPARE(packets_by_link, (QMap<int, int>{{DLT_NULL, 6}, {DLT_EN10MB, 43}, {101, 1}, {DLT_NFLOG, 4}}));
        QCOMPARE(facts.interfaces, 4);

        const Run again = run_worker(file_source(saved));
        QCOMPARE(again.records, run.records);

        const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
        if (tshark.isEmpty())
            QSKIP("tshark (Wireshark's command-line reader) is not installed");
        QProcess process;
        process.start(tshark, {QStringLiteral("-n"), QStringLiteral("-r"), saved, QStringLiteral("-T"), QStringLiteral("fields"),
                               QStringLiteral("-e"), QStringLiteral("frame.interface_id"), QStringLiteral("-e"),
                               QStringLiteral("frame.time_epoch")});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        const QList<QByteArray> lines = process.readAllStandardOutput().trimmed().split('\n');
        QCOMPARE(lines.size(), 54);
        QProcess original;
        original.start(tshark, {QStringLiteral("-n"), QStringLiteral("-r"), kMixed, QStringLiteral("-T"), QStringLiteral("fields"),
                                QStringLiteral("-e"), QStringLiteral("frame.time_epoch")});
        QVERIFY(original.waitForFinished(60000));
        QList<QByteArray> times;
        for (const QByteArray& line : lines)
            times << line.split('\t').value(1);
        QCOMPARE(times, original.readAllStandardOutput().trimmed().split('\n'));
    }

    // A pcap file holds one link type: it keeps the first interface's packets, and the end says
    // how many others were not saved, as a failure, so that a run without a window ends in error.
    void mixed_link_types_saved_as_pcap()
    {
        QTemporaryDir dir;
        const QString saved = dir.filePath(QStringLiteral("saved.pcap"));
        const Run run = run_worker(filtered(kMixed, {}, saved));
        int link_type = -1;
        QCOMPARE(packets_of(saved, &link_type), packets_of(kCaptures + QStringLiteral("/dual-stack.pcap")));
        QCOMPARE(link_type, DLT_EN10MB);
        QVERIFY(!run.saving.isEmpty());
        const QString last = run.saving.last();
        QVERIFY2(last.startsWith(QStringLiteral("❌ Guardado en %1: 43 paquetes; no se guardaron ").arg(saved)), qPrintable(last));
        for (const char* words : {"6 paquetes de tipo de enlace NULL (0)", "1 paquetes de tipo de enlace RAW (12)",
                                  "4 paquetes de tipo de enlace NFLOG (239)", ".pcapng"})
            QVERIFY2(last.contains(QLatin1String(words)), qPrintable(last));

        const QString again = dir.filePath(QStringLiteral("again.pcap"));
        const ProgramRun program = run_program({QStringLiteral("-r"), kMixed, QStringLiteral("-w"), again,
                                                QStringLiteral("--export"), QStringLiteral("-")});
        QVERIFY2(program.status == 1, program.err.constData());
        QVERIFY2(program.err.contains("no se guardaron"), program.err.constData());
        QCOMPARE(packets_of(again), packets_of(saved));
        const ProgramRun as_pcapng = run_program({QStringLiteral("-r"), kMixed, QStringLiteral("-w"),
                                                  dir.filePath(QStringLiteral("again.pcapng")), QStringLiteral("--export"),
                                                  QStringLiteral("-")});
        QVERIFY2(as_pcapng.status == 0, as_pcapng.err.constData());
    }

    // Many packets of three interfaces taking turns, more than libpcap reads ahead at once: each
    // is read with its own interface's link type, in order.
    void interleaved_interfaces_keep_their_link_types()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("interleaved.pcapng"));
        Pcapng file;
        file.section().interface(DLT_EN10MB).interface(101).interface(DLT_NULL);
        constexpr int kPackets = 30000;
        QStringList expected;
        for (int i = 0; i < kPackets; ++i) {
            const QString source = frames::numbered_source(i);
            const QByteArray packet = frames::ipv4_packet(source.toLatin1().constData(), "10.255.0.9", 17, 64,
                                                          frames::udp_header() + QByteArray(i % 7 * 13, 'x'));
            const quint32 interface = quint32(i % 3);
            file.packet(interface, interface == 0 ? frames::ethernet(packet) : interface == 1 ? packet : loopback(2, packet));
            expected << source;
        }
        QVERIFY(write_file(path, file.out));
        QVERIFY(file.out.size() > 4 * 256 * 1024);
        const QString saved = dir.filePath(QStringLiteral("saved.pcapng"));
        const Run run = run_worker(filtered(path, QStringLiteral("udp"), saved));
        QStringList shown;
        for (const PacketRecord& record : run.records)
            shown << record.src;
        QCOMPARE(shown.size(), expected.size());
        QCOMPARE(shown, expected);
        QCOMPARE(run.ends, QStringList{QStringLiteral("Fin del archivo %1").arg(path)});
        const PcapngFacts facts = read_pcapng_facts(saved);
        QCOMPARE(facts.interface_links, (QList<int>{DLT_EN10MB, 101, DLT_NULL}));
        QCOMPARE(facts.interface_packets, (QList<int>{kPackets / 3, kPackets / 3, kPackets / 3}));
    }

    // Every kind of packet block belongs to the interface it names (a simple one to the first),
    // in either byte order; one that names no interface ends the read with libpcap's words, and
    // what came before it stays.
    void packet_blocks_keep_their_interfaces_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("sources");
        QTest::addColumn<QString>("cut");  // words of the end, when the read breaks off
        const QByteArray ip1 = frames::ipv4_packet("10.0.0.1", "10.0.0.9", 17, 64, frames::udp_header());
        const QByteArray ip2 = frames::ipv4_packet("10.0.0.2", "10.0.0.9", 17, 64, frames::udp_header());
        const QByteArray ip3 = frames::ipv4_packet("10.0.0.3", "10.0.0.9", 17, 64, frames::udp_header());
        const QStringList three = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
        QTest::newRow("simple packet blocks")
            << Pcapng().section().interface(DLT_EN10MB).interface(101).simple(frames::ethernet(ip1)).packet(1, ip2)
                   .simple(frames::ethernet(ip3)).out
            << three << QString();
        QTest::newRow("obsolete packet blocks")
            << Pcapng().section().interface(101).interface(DLT_EN10MB).old_packet(0, ip1).old_packet(1, frames::ethernet(ip2))
                   .packet(0, ip3).out
            << three << QString();
        QTest::newRow("two raw IP interfaces (12 to libpcap, 101 in the file)")
            << Pcapng().section().interface(101).interface(101).packet(1, ip1).packet(0, ip2).packet(1, ip3).out << three
            << QString();
        QTest::newRow("big-endian sections")
            << Pcapng().section(true).interface(DLT_EN10MB).interface(101).packet(1, ip1).packet(0, frames::ethernet(ip2))
                   .section(true).interface(101).packet(0, ip3).out
            << three << QString();
        QTest::newRow("a packet of no interface")
            << Pcapng().section().interface(DLT_EN10MB).interface(101).packet(0, frames::ethernet(ip1)).packet(1, ip2)
                   .packet(7, ip3).packet(0, frames::ethernet(ip3)).out
            << QStringList{"10.0.0.1", "10.0.0.2"} << "interface 7";
        QTest::newRow("a packet before any interface of its section")
            << Pcapng().section().interface(DLT_EN10MB).interface(101).packet(1, ip1).section().packet(0, ip2).out
            << QStringList{"10.0.0.1"} << "interface 0";
    }

    void packet_blocks_keep_their_interfaces()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, sources);
        QFETCH(QString, cut);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("blocks.pcapng"));
        QVERIFY(write_file(path, file));
        const Run run = run_worker(file_source(path));
        QStringList shown;
        for (const PacketRecord& record : run.records)
            shown << record.src;
        QCOMPARE(shown, sources);
        QCOMPARE(run.ends.size(), 1);
        if (cut.isEmpty()) {
            QCOMPARE(run.ends.first(), QStringLiteral("Fin del archivo %1").arg(path));
        } else {
            QVERIFY2(run.ends.first().startsWith(QStringLiteral("❌ Archivo cortado: %1 (").arg(path))
                         && run.ends.first().contains(cut),
                     qPrintable(run.ends.first()));
        }
    }

    // The statistics block of a capture saved again carries the capture's own start and end: its
    // first and last packets' time stamps, in the file's resolution, not the time of the run.
    void statistics_carry_the_capture_times_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("nanoseconds");
        QTest::newRow("pcap in microseconds") << "ikev2four.pcap" << false;
        QTest::newRow("pcap in nanoseconds") << "ns" << true;
        QTest::newRow("filtered: times of what came, not of what passed") << "ikev2four.pcap filtered" << false;
    }

    void statistics_carry_the_capture_times()
    {
        QFETCH(QString, source);
        QFETCH(bool, nanoseconds);
        QTemporaryDir dir;
        QString path = kCaptures + u'/' + source.section(u' ', 0, 0);
        if (nanoseconds) {
            path = dir.filePath(QStringLiteral("ns.pcap"));
            const vantrel::PcapHandle dead(pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_NANO));
            pcap_dumper_t* dumper = pcap_dump_open(dead.get(), QFile::encodeName(path).constData());
            QVERIFY(dumper);
            for (int i = 0; i < 3; ++i) {
                const QByteArray frame = frames::ethernet(frames::ipv4_packet("10.0.0.1", "10.0.0.2", 17, 64, frames::udp_header()));
                pcap_pkthdr header{};
                header.ts.tv_sec = 1600000000 + i;
                header.ts.tv_usec = 123456789 + i;  // nanoseconds here
                header.caplen = header.len = bpf_u_int32(frame.size());
                pcap_dump(reinterpret_cast<u_char*>(dumper), &header, reinterpret_cast<const u_char*>(frame.constData()));
            }
            pcap_dump_close(dumper);
        }
        const std::optional<QStringList> packets = packets_of(path);
        QVERIFY(packets && packets->size() >= 2);
        const auto units = [nanoseconds](const QString& packet) {
            const QString stamp = packet.section(u'/', 0, 0);
            const quint64 ns = stamp.section(u'.', 0, 0).toULongLong() * 1000000000u + stamp.section(u'.', 1, 1).toULongLong();
            return nanoseconds ? ns : ns / 1000;
        };
        const QString saved = dir.filePath(QStringLiteral("saved.pcapng"));
        run_worker(filtered(path, source.endsWith(QLatin1String("filtered")) ? QStringLiteral("src host 192.168.1.1") : QString(),
                            saved));
        const PcapngFacts facts = read_pcapng_facts(saved);
        QVERIFY(facts.valid && facts.statistics == 1);
        QCOMPARE(facts.interface_options.value(9), QByteArray(1, nanoseconds ? '\x09' : '\x06'));
        QCOMPARE(option_time(facts.statistics_options.value(2)), units(packets->first()));
        QCOMPARE(option_time(facts.statistics_options.value(3)), units(packets->last()));
        QCOMPARE(option_u64(facts.statistics_options.value(4)), quint64(packets->size()));
    }

    // A link layer whose packets give no rows is said once, when it is met, on the signal the
    // window and the run without a window show as it comes; the capture's end words do not say
    // it again.
    void unread_link_said_once_when_met_data()
    {
        QTest::addColumn<QByteArray>("file");  // empty: a capture of the repository's of such a link type
        QTest::addColumn<int>("link_type");
        QTest::addColumn<int>("rows");
        const QByteArray eth = frames::ethernet(frames::ipv4_packet("10.0.0.1", "10.0.0.9", 17, 64, frames::udp_header()));
        QTest::newRow("saved capture") << QByteArray() << -1 << 0;
        QTest::newRow("second interface, several packets")
            << Pcapng().section().interface(DLT_EN10MB).interface(kUser0).packet(0, eth).packet(1, "????").packet(1, "!!!!").packet(0, eth).out
            << kUser0 << 2;
        QTest::newRow("same link type again in a later section")
            << Pcapng().section().interface(kUser0).packet(0, "????").section().interface(DLT_EN10MB).interface(kUser0)
                   .packet(1, "!!!!").packet(0, eth).out
            << kUser0 << 1;
    }

    void unread_link_said_once_when_met()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, link_type);
        QFETCH(int, rows);
        QTemporaryDir dir;
        QString path = dir.filePath(QStringLiteral("links.pcapng"));
        if (file.isEmpty()) {
            for (const QFileInfo& entry : QDir(kCaptures).entryInfoList({QStringLiteral("*.pcap")}, QDir::Files, QDir::Name)) {
                int link = -1;
                bool cut = true;
                const std::optional<QStringList> packets = packets_of(entry.filePath(), &link, &cut);
                if (packets && !cut && packets->size() > 1 && unread(link)) {
                    path = entry.filePath();
                    link_type = link;
                    break;
                }
            }
            if (link_type < 0)
                QSKIP("every link type of the repository's captures is read");
        } else {
            QVERIFY(write_file(path, file));
        }
        QVERIFY(unread(link_type));
        const Run run = run_worker(file_source(path));
        QCOMPARE(int(run.records.size()), rows);
        const char* name = pcap_datalink_val_to_name(link_type);
        const QString link = name ? QStringLiteral("%1 (%2)").arg(QLatin1String(name)).arg(link_type) : QString::number(link_type);
        QCOMPARE(run.notices,
                 QStringList{QStringLiteral("El tipo de enlace %1 no se descodifica: sus paquetes no dan filas").arg(link)});
        QCOMPARE(run.events, (QStringList{QStringLiteral("notice"), QStringLiteral("ended")}));
        QCOMPARE(run.ends, QStringList{QStringLiteral("Fin del archivo %1").arg(path)});

        // Nothing listening: the end words say it instead, once.
        const Run unheard = run_worker(file_source(path), false);
        QCOMPARE(unheard.ends.size(), 1);
        QCOMPARE(unheard.ends.first().count(kUnreadWords), 1);

        // The run without a window says it once on standard error, and the file was read to its end.
        const ProgramRun program = run_program({QStringLiteral("-r"), path, QStringLiteral("--ipv6"), QStringLiteral("--export"),
                                                QStringLiteral("-")});
        QVERIFY2(program.status == 0, program.err.constData());
        QCOMPARE(QString::fromUtf8(program.err).count(kUnreadWords), 1);
        QCOMPARE(int(program.out.count('\n')), rows);
    }
};

QTEST_MAIN(TestCaptureLinks)
#include "test_capture_links.moc"
