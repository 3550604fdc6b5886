/*
 * Checks how SnifferWorker turns captured packets into records, without a live network or a real
 * country service. Frames enter either directly through process_pkt() in the calling thread or
 * from a saved file read by the worker's own thread; in both cases the records wait in a hand-over
 * until deliver_records() emits them as packet_captured. A test therefore has to deliver before it
 * looks at the records. Lookups go to a loopback address that refuses or stays silent, so
 * requests_sent() shows whether a packet caused one. The saved-file tests also cover order,
 * capture times, a full hand-over, stopping and sources that cannot start.
 */
#include <thread>
#include <memory>
#include <optional>
#include <string_view>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <pcap/pcap.h>

#include "worker_sources.h"
#include "dissector.h"
#include "frames.h"
#include "pcap_handle.h"
#include "pcap_writer.h"
#include "ip_text.h"
#include "os_guess.h"
#include "geo_client.h"
#include "lookup_backoff.h"
#include "sniffer_worker.h"

using namespace frames;

namespace {

// A port with nobody listening: lookups of public addresses fail at once.
const QString kRefusedService = QStringLiteral("http://127.0.0.1:9");

// The capture thread's part: the record, if any, waits in the worker's hand-over.
void handle(SnifferWorker& worker, const QByteArray& frame)
{
    // The zeroed header leaves the capture time at 0, and equal caplen and len say that the frame
    // was captured whole.
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    worker.process_pkt(&header, reinterpret_cast<const u_char*>(frame.constData()));
}

// One packet handled and its record delivered, as the window takes it.
void feed(SnifferWorker& worker, const QByteArray& frame)
{
    handle(worker, frame);
    // Asking for as many records as the hand-over can hold empties it in one call, so nothing of
    // this frame is left over for the next step of a test.
    worker.deliver_records(SnifferWorker::kHandoverRecords);
}

// Returns the path of the new file, or an empty string when it could not be written.
QString write_numbered_capture(const QTemporaryDir& dir, int count)
{
    const QString path = dir.filePath(QStringLiteral("numbered.pcap"));
    // The qualifier is needed: inside this namespace the plain name finds this function first,
    // which hides the one in frames.
    return frames::write_numbered_capture(path, count) ? path : QString();
}

// Builds the expected record for the data rows. The capture time is not among the arguments;
// handle() does not set one either.
PacketRecord record(const char* src, const char* dst, const char* proto, int ttl, const char* os, const char* geo)
{
    return {QString::fromLatin1(src), QString::fromLatin1(dst), QString::fromLatin1(proto), ttl,
            QString::fromLatin1(os),  QString::fromLatin1(geo)};
}

// The capture times of the frames that become records, as libpcap reads them on its own, in
// microseconds; nullopt when libpcap does not open the file by itself, or stops at its second
// link type (a pcapng file of several, read against the files it merges in test_capture_links).
std::optional<QList<qint64>> independent_times(const QString& path)
{
    // Asking for microseconds makes libpcap scale the times of a nanosecond file down, so tv_usec
    // really holds microseconds for both kinds of pcap file.
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    const vantrel::PcapHandle file(
        pcap_open_offline_with_tstamp_precision(QFile::encodeName(path).constData(), PCAP_TSTAMP_PRECISION_MICRO, errbuf));
    if (!file)
        return std::nullopt;
    QList<qint64> times;
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    // The last result is kept after the loop, because it tells the end of the file from a read
    // error.
    int rc = 0;
    while ((rc = pcap_next_ex(file.get(), &header, &bytes)) == 1) {
        // The project's own dissector decides which frames count, so that this list has one entry
        // per expected record; what is independent here is the reading of the file and its times.
        // The bytes belong to libpcap and hold until the next read, which is long enough for this
        // call.
        const vantrel::DissectResult packet =
            vantrel::dissect_frame(pcap_datalink(file.get()), {bytes, header->caplen}, true);
        // The seconds are widened before the multiplication, since a 32-bit product would overflow
        // after 2147 seconds. A time of 1 s and 500 µs becomes 1000500.
        if (packet.outcome == vantrel::Dissect::ok)
            times << qint64{header->ts.tv_sec} * 1'000'000 + header->ts.tv_usec;
    }
    // Just this one message makes the file unusable for the comparison. After the end of the file
    // or another read error the times gathered so far are returned.
    if (rc == PCAP_ERROR && std::string_view(pcap_geterr(file.get())).find("different from the type of the first interface")
                                != std::string_view::npos)
        return std::nullopt;
    return times;
}

// The same packets with the same times in another format: a pcap file in nanoseconds (written by
// libpcap) or pcapng. False when libpcap does not open the original.
bool rewrite_capture(const QString& from, const QString& to)
{
    // With nanosecond precision tv_usec carries nanoseconds, so 500 µs is held as 500000. The
    // writers below take their precision from this handle, which is what turns a microsecond
    // original into a nanosecond copy.
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    const vantrel::PcapHandle file(
        pcap_open_offline_with_tstamp_precision(QFile::encodeName(from).constData(), PCAP_TSTAMP_PRECISION_NANO, errbuf));
    if (!file)
        return false;
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    // The target's name picks the format: the test passes copy.pcap or copy.pcapng.
    if (vantrel::PcapWriter::names_pcapng(to.toStdString())) {
        vantrel::PcapWriter writer;
        if (writer.open(to.toStdString(), file.get(), true) != vantrel::PcapWriter::Open::ok)
            return false;
        while (pcap_next_ex(file.get(), &header, &bytes) == 1)
            writer.write(header, bytes);
        // The result of close() is passed on, so the caller does not compare a copy whose
        // completion failed.
        return writer.close();
    }
    struct DumpClose {
        void operator()(pcap_dumper_t* dumper) const { pcap_dump_close(dumper); }
    };
    // The deleter flushes and closes the dump when the function returns, so the copy is complete
    // before the caller opens it. It is declared after the capture handle and is therefore closed
    // first.
    const std::unique_ptr<pcap_dumper_t, DumpClose> dump(pcap_dump_open(file.get(), QFile::encodeName(to).constData()));
    if (!dump)
        return false;
    // pcap_dump() has the signature of a pcap_loop() callback, which is why the dumper is passed
    // as a u_char pointer.
    while (pcap_next_ex(file.get(), &header, &bytes) == 1)
        pcap_dump(reinterpret_cast<u_char*>(dump.get()), header, bytes);
    return true;
}

// Every record the worker makes of a saved capture (IPv6 included), taken as the window takes them.
QList<qint64> worker_times(const QString& path)
{
    // The refused service makes public sources in the captures fail their lookup quickly; the
    // country plays no part in the times compared.
    SnifferWorker::Options options{kRefusedService, {}};
    options.ipv6 = true;
    SnifferWorker worker(options, file_source(path));
    QList<qint64> times;
    // Without a context object the lambda runs in the thread that emits. That is this one, since
    // deliver_records() is called below, so the list needs no lock.
    QObject::connect(&worker, &SnifferWorker::packet_captured, [&](const PacketRecord& r) { times << r.time_us; });
    worker.start();
    QElapsedTimer clock;
    clock.start();
    // Both conditions are needed: the thread can end with records still waiting, and the hand-over
    // can be empty while the thread is still reading. The limit of 60 seconds turns a hang into a
    // list that is too short, which the caller then reports.
    while ((!worker.isFinished() || worker.records_pending() > 0) && clock.elapsed() < 60000) {
        // When nothing was ready, a short wait on the thread replaces a busy loop, and it returns
        // early if the thread ends.
        if (worker.deliver_records(SnifferWorker::kHandoverRecords) == 0)
            worker.wait(5);
    }
    return times;
}

}  // namespace

// Qt Test runs the private slots one after another; a slot with the suffix _data supplies the rows
// for the slot it is named after. Every test that needs a worker builds its own, so cached
// countries and request counts do not carry over from one row to the next.
class TestWorker final : public QObject {
    Q_OBJECT

private slots:
    // The rows stand on both sides of the limits: 64 and 65, 128 and 129 for the time-to-live,
    // 50000 and 50001 for the window. The window decides up to 64 only: with 65535 it gives
    // macOS/iOS at 0, but Windows at 65 and Net-Device at 255.
    void os_guess_data()
    {
        QTest::addColumn<int>("ttl");
        QTest::addColumn<int>("window");
        QTest::addColumn<QString>("os");
        QTest::newRow("64 / 50000") << 64 << 50000 << "Linux/Android";
        QTest::newRow("64 / 50001") << 64 << 50001 << "macOS/iOS";
        QTest::newRow("0 / 65535") << 0 << 65535 << "macOS/iOS";
        QTest::newRow("0 / 0") << 0 << 0 << "Linux/Android";
        QTest::newRow("65 / 65535") << 65 << 65535 << "Windows";
        QTest::newRow("128 / 0") << 128 << 0 << "Windows";
        QTest::newRow("129 / 0") << 129 << 0 << "Net-Device";
        QTest::newRow("255 / 65535") << 255 << 65535 << "Net-Device";
    }

    void os_guess()
    {
        QFETCH(int, ttl);
        QFETCH(int, window);
        QFETCH(QString, os);
        QCOMPARE(detectar_os(ttl, window), os);
    }

    void one_packet_one_record_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<PacketRecord>("expected");
        QTest::newRow("udp ttl 64") << ethernet(ipv4_packet("10.0.0.5", "192.0.2.7", 17, 64, udp_header()))
                                    << record("10.0.0.5", "192.0.2.7", "UDP", 64, "Linux/Android", "LAN");
        // This row and the next differ by one in the window and nowhere else, so they show that
        // the TCP window reaches the OS guess.
        QTest::newRow("tcp window 50001") << ethernet(ipv4_packet("192.168.1.2", "10.1.1.1", 6, 64, tcp_header(50001)))
                                          << record("192.168.1.2", "10.1.1.1", "TCP", 64, "macOS/iOS", "LAN");
        QTest::newRow("tcp window 50000") << ethernet(ipv4_packet("192.168.1.2", "10.1.1.1", 6, 64, tcp_header(50000)))
                                          << record("192.168.1.2", "10.1.1.1", "TCP", 64, "Linux/Android", "LAN");
        // A window of 64240 would mean macOS/iOS at a time-to-live of 64; at 128 it has no say.
        QTest::newRow("tcp ttl 128") << ethernet(ipv4_packet("172.217.1.1", "10.0.0.1", 6, 128, tcp_header(64240)))
                                     << record("172.217.1.1", "10.0.0.1", "TCP", 128, "Windows", "LAN");
        QTest::newRow("icmp ttl 255") << ethernet(ipv4_packet("127.0.0.1", "127.0.0.2", 1, 255, icmp_echo()))
                                      << record("127.0.0.1", "127.0.0.2", "ICMP", 255, "Net-Device", "LAN");
        // Bytes that would read as a large TCP window count for nothing outside TCP.
        QTest::newRow("gre is IP") << ethernet(ipv4_packet("10.9.9.9", "10.8.8.8", 47, 0, tcp_header(65535)))
                                   << record("10.9.9.9", "10.8.8.8", "IP", 0, "Linux/Android", "LAN");
        QTest::newRow("public source, cached")
            << ethernet(ipv4_packet("8.8.4.4", "203.0.113.9", 17, 117, udp_header()))
            << record("8.8.4.4", "203.0.113.9", "UDP", 117, "Windows", "US");
    }

    void one_packet_one_record()
    {
        QFETCH(QByteArray, frame);
        QFETCH(PacketRecord, expected);
        SnifferWorker worker({kRefusedService, {}});
        // The country is the source's: a cached destination must not leak into the record.
        worker.cache_geo.insert(QStringLiteral("8.8.4.4"), QStringLiteral("US"));
        // A different country for the destination makes a mix-up visible: the cached row would
        // then show ZZ in place of US.
        worker.cache_geo.insert(QStringLiteral("203.0.113.9"), QStringLiteral("ZZ"));
        QSignalSpy spy(&worker, &SnifferWorker::packet_captured);

        feed(worker, frame);

        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).value<PacketRecord>(), expected);
        // In every row the source is either expected as LAN or already cached, so one request
        // would mean that a packet went past both answers.
        QCOMPARE(worker.geo_client().requests_sent(), std::size_t{0});
    }

    // Many more distinct addresses than the worker keeps formatted: each record still names its own.
    void addresses_are_exact_across_many_hosts()
    {
        // Sets up 10000 packets in two rounds, with a different source in each packet and 5000
        // destinations that each occur twice.
        SnifferWorker worker({kRefusedService, {}});
        QList<PacketRecord> records;
        // The direct connection runs the lambda inside feed(), so records.last() is the frame just
        // fed when the checks below read it.
        connect(&worker, &SnifferWorker::packet_captured, this, [&](const PacketRecord& r) { records << r; },
                Qt::DirectConnection);
        // Local and public sources share the worker's slots: none may inherit another's country.
        for (int i = 0; i < 5000; ++i)
            worker.cache_geo.insert(QStringLiteral("198.%1.%2.1").arg(i / 256).arg(i % 256), QStringLiteral("NL"));
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 5000; ++i) {
                const bool local = (i + round) % 2 == 0;
                const QByteArray src = (local ? QStringLiteral("10.%1.%2.%3").arg(round).arg(i / 256).arg(i % 256)
                                              : QStringLiteral("198.%1.%2.1").arg(i / 256).arg(i % 256))
                                           .toLatin1();
                const QByteArray dst = QStringLiteral("203.0.%1.%2").arg(i % 256).arg(i / 256).toLatin1();
                feed(worker, ethernet(ipv4_packet(src.constData(), dst.constData(), 17, 64, udp_header())));
                QCOMPARE(records.last().src, QString::fromLatin1(src));
                QCOMPARE(records.last().dst, QString::fromLatin1(dst));
                QCOMPARE(records.last().geo, local ? QStringLiteral("LAN") : QStringLiteral("NL"));
            }
        }
        QCOMPARE(records.size(), 10000);
    }

    // With IPv6 asked for: hop limit for the time-to-live, the same OS thresholds, ICMPv6 as ICMP,
    // the local IPv6 ranges as LAN without a lookup, and everything else from the cache.
    void ipv6_packet_one_record_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<PacketRecord>("expected");
        // Wraps the packet in an Ethernet frame with the IPv6 EtherType; next is the number of the
        // header that follows the IPv6 one.
        const auto v6 = [](const char* src, const char* dst, int next, int hop, const QByteArray& payload) {
            return ethernet(ipv6_packet(src, dst, next, hop, payload), 0x86dd);
        };
        QTest::newRow("tcp hop 64 window 65535") << v6("2001:4860:4860::8888", "2a02:2e0::1", 6, 64, tcp_header(65535))
                                                 << record("2001:4860:4860::8888", "2a02:2e0::1", "TCP", 64, "macOS/iOS", "US");
        QTest::newRow("udp hop 128") << v6("2606:4700::1111", "2001:db8::1", 17, 128, udp_header())
                                     << record("2606:4700::1111", "2001:db8::1", "UDP", 128, "Windows", "US");
        QTest::newRow("icmpv6 hop 255") << v6("fe80::1", "ff02::1", 58, 255, icmp_echo())
                                        << record("fe80::1", "ff02::1", "ICMP", 255, "Net-Device", "LAN");
        QTest::newRow("loopback") << v6("::1", "::1", 6, 64, tcp_header(1000))
                                  << record("::1", "::1", "TCP", 64, "Linux/Android", "LAN");
        QTest::newRow("unique local fd00::/8") << v6("fd12:3456:789a::1", "2001:db8::2", 17, 63, udp_header())
                                               << record("fd12:3456:789a::1", "2001:db8::2", "UDP", 63, "Linux/Android", "LAN");
        QTest::newRow("unique local fc00::/8") << v6("fc00::5", "::1", 17, 1, udp_header())
                                               << record("fc00::5", "::1", "UDP", 1, "Linux/Android", "LAN");
        QTest::newRow("link-local febf::") << v6("febf:ffff::1", "::1", 17, 64, udp_header())
                                           << record("febf:ffff::1", "::1", "UDP", 64, "Linux/Android", "LAN");
        QTest::newRow("ipv4-mapped private") << v6("::ffff:192.168.1.9", "::1", 17, 64, udp_header())
                                             << record("::ffff:192.168.1.9", "::1", "UDP", 64, "Linux/Android", "LAN");
        // Not local: site-local (deprecated), documentation, a mapped public address, multicast.
        QTest::newRow("fec0:: is no LAN") << v6("fec0::1", "::1", 17, 64, udp_header())
                                          << record("fec0::1", "::1", "UDP", 64, "Linux/Android", "ZZ");
        QTest::newRow("ipv4-mapped public") << v6("::ffff:8.8.8.8", "::1", 17, 64, udp_header())
                                            << record("::ffff:8.8.8.8", "::1", "UDP", 64, "Linux/Android", "ZZ");
        QTest::newRow("multicast source is looked up as any") << v6("ff02::1", "::1", 17, 64, udp_header())
                                                              << record("ff02::1", "::1", "UDP", 64, "Linux/Android", "ZZ");
        // The source has zero runs of two and three groups, and the longer one is shortened. The
        // destination has two runs of two, and there the first one is shortened. The source's
        // cache entry has to use this same short spelling to be found.
        QTest::newRow("longest zero run compressed") << v6("2001:0:0:1:0:0:0:1", "2001:db8:0:0:1:0:0:1", 17, 64, udp_header())
                                                     << record("2001:0:0:1::1", "2001:db8::1:0:0:1", "UDP", 64, "Linux/Android", "ZZ");
        // The bytes after the fragment header look like a TCP header with window 60000. Were they
        // read as one, the record would say TCP and macOS/iOS, not IP and Linux/Android.
        QTest::newRow("later fragment is IP") << v6("2606:4700::1111", "::1", 44, 64, QByteArray::fromHex("06000b5900000001") + tcp_header(60000))
                                              << record("2606:4700::1111", "::1", "IP", 64, "Linux/Android", "US");
    }

    void ipv6_packet_one_record()
    {
        QFETCH(QByteArray, frame);
        QFETCH(PacketRecord, expected);
        SnifferWorker::Options options{kRefusedService, {}};
        options.ipv6 = true;
        SnifferWorker worker(options);
        for (const char* cached : {"2001:4860:4860::8888", "2606:4700::1111"})
            worker.cache_geo.insert(QString::fromLatin1(cached), QStringLiteral("US"));
        // These are the sources the rows expect as not local. ZZ appears only if the worker asked
        // the cache for them, while a source wrongly taken as local would show LAN.
        for (const char* cached : {"fec0::1", "::ffff:8.8.8.8", "ff02::1", "2001:0:0:1::1"})
            worker.cache_geo.insert(QString::fromLatin1(cached), QStringLiteral("ZZ"));
        QSignalSpy spy(&worker, &SnifferWorker::packet_captured);
        feed(worker, frame);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).value<PacketRecord>(), expected);
        QCOMPARE(worker.geo_client().requests_sent(), std::size_t{0});

        // Without the option the packet is dropped, as before.
        SnifferWorker ipv4_only({{}, {}, kRefusedService, {}});
        QSignalSpy none(&ipv4_only, &SnifferWorker::packet_captured);
        feed(ipv4_only, frame);
        QCOMPARE(none.size(), 0);
        // This worker's cache is empty, so a lookup made before the packet is dropped would be
        // counted here for the rows with a public source.
        QCOMPARE(ipv4_only.geo_client().requests_sent(), std::size_t{0});
    }

    void local_prefixes_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<bool>("local");
        for (const char* ip : {"192.0.2.1", "10.1.2.3", "172.217.1.1", "127.0.0.1", "::1", "fe80::1", "febf::1",
                               "fc00::", "fdff:ffff::1", "::ffff:10.0.0.1", "::ffff:172.31.0.1", "::ffff:127.0.0.1"})
            QTest::newRow(ip) << QString::fromLatin1(ip) << true;
        // Several rows lie just outside a local range: fe7f and fec0 around fe80 to febf, fbff and
        // fe00 around fc00 to fdff. The last ones embed a private IPv4 address in a form other
        // than ::ffff:, carry a zone name, or are no address at all; these too must give false.
        for (const char* ip : {"100.64.0.1", "169.254.1.1", "8.8.8.8", "::", "::2", "fec0::1", "fe7f::1", "fbff::1",
                               "fe00::", "2001:db8::1", "ff02::1", "::ffff:8.8.8.8", "::ffff:11.0.0.1", "::10.0.0.1",
                               "64:ff9b::10.0.0.1", "fe80::1%eth0", "zz::1", ":"})
            QTest::newRow(ip) << QString::fromLatin1(ip) << false;
    }

    void local_prefixes()
    {
        QFETCH(QString, ip);
        QFETCH(bool, local);
        QCOMPARE(has_local_prefix(ip), local);
    }

    void non_ipv4_is_dropped_without_lookup_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("arp") << ethernet(QByteArray(28, '\x01'), 0x0806);
        // The worker in this test is built without the IPv6 option, so the EtherType alone is
        // enough for a drop.
        QTest::newRow("ipv6") << ethernet(QByteArray(60, '\x60'), 0x86dd);
        // 19 bytes are one short of the smallest IPv4 header. The source is public, so reading it
        // anyway would show up as a lookup.
        QTest::newRow("truncated ipv4") << ethernet(ipv4_packet("8.8.8.8", "1.1.1.1", 17, 64, {}).left(19));
        QTest::newRow("empty") << QByteArray();
    }

    void non_ipv4_is_dropped_without_lookup()
    {
        QFETCH(QByteArray, frame);
        SnifferWorker worker({kRefusedService, {}});
        QSignalSpy spy(&worker, &SnifferWorker::packet_captured);
        feed(worker, frame);
        QCOMPARE(spy.size(), 0);
        QCOMPARE(worker.geo_client().requests_sent(), std::size_t{0});
    }

    // The failure is not stored, but the source's next packet right after it does not ask again.
    void public_source_without_service_gives_unknown_and_waits_to_retry()
    {
        SnifferWorker worker({kRefusedService, {}});
        QSignalSpy spy(&worker, &SnifferWorker::packet_captured);
        const QByteArray frame = ethernet(ipv4_packet("100.64.0.1", "10.0.0.1", 17, 64, udp_header()));
        feed(worker, frame);
        feed(worker, frame);
        QCOMPARE(spy.size(), 2);
        QCOMPARE(spy.at(1).at(0).value<PacketRecord>().geo, QStringLiteral("??"));
        QVERIFY(worker.cache_geo.isEmpty());
        QCOMPARE(worker.geo_client().requests_sent(), std::size_t{1});
        QCOMPARE(worker.lookup_backoff().sources_waiting(), std::size_t{1});
    }

    // Once a source's country is known for good it is reused; until then every packet asks again.
    void country_is_reused_only_once_answered()
    {
        SnifferWorker worker({kRefusedService, {}});
        QList<PacketRecord> records;
        connect(&worker, &SnifferWorker::packet_captured, this, [&](const PacketRecord& r) { records << r; },
                Qt::DirectConnection);
        const QByteArray frame = ethernet(ipv4_packet("198.51.100.7", "10.0.0.1", 17, 64, udp_header()));
        feed(worker, frame);
        QCOMPARE(records.last().geo, QStringLiteral("??"));
        QCOMPARE(worker.geo_client().requests_sent(), std::size_t{1});

        worker.cache_geo.insert(QStringLiteral("198.51.100.7"), QStringLiteral("NL"));  // as an answer would
        // The cached country has to win although the lookup for this source has just failed.
        feed(worker, frame);
        feed(worker, frame);
        QCOMPARE(records.last().geo, QStringLiteral("NL"));
        QCOMPARE(worker.geo_client().requests_sent(), std::size_t{1});
        QCOMPARE(records.size(), 3);
    }

    void paused_worker_drops_without_lookup()
    {
        SnifferWorker worker({kRefusedService, {}});
        QSignalSpy spy(&worker, &SnifferWorker::packet_captured);
        const QByteArray public_frame = ethernet(ipv4_packet("198.51.100.1", "10.0.0.1", 17, 64, udp_header()));

        worker.is_paused = true;
        feed(worker, public_frame);
        QCOMPARE(spy.size(), 0);
        QCOMPARE(worker.geo_client().requests_sent(), std::size_t{0});

        worker.is_paused = false;
        // The same frame now causes the first request. Had the paused packet been noted as a
        // failed lookup, this one would be held back and the count would stay at 0.
        feed(worker, public_frame);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(worker.geo_client().requests_sent(), std::size_t{1});
    }

    // The pause is decided when a packet's handling starts; a lookup in flight still ends in a record.
    void packet_past_the_pause_test_still_arrives()
    {
        QTcpServer silent;  // accepts in the kernel, never answers: the lookup runs into its time-out
        // No port is given, so the system picks a free one, which serverPort() then reports for
        // the service address.
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        SnifferWorker worker({QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()), {}});
        QSignalSpy spy(&worker, &SnifferWorker::packet_captured);
        const QByteArray frame = ethernet(ipv4_packet("198.51.100.2", "10.0.0.1", 6, 64, tcp_header(1000)));

        // Handling blocks until the lookup gives up, so it runs in a second thread while this one
        // sets the pause.
        std::thread capture([&] { handle(worker, frame); });
        // Gives the other thread time to get past the pause test and into the lookup; with the
        // pause set earlier the packet would simply be dropped.
        QTest::qSleep(100);
        worker.is_paused = true;
        // The record reaches the hand-over before handle() returns, so joining first guarantees
        // that the delivery finds it.
        capture.join();
        worker.deliver_records(SnifferWorker::kHandoverRecords);

        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).value<PacketRecord>().geo, QStringLiteral("??"));
        // This packet starts with the pause already set, so it adds no record and the count stays
        // at 1.
        feed(worker, frame);
        QCOMPARE(spy.size(), 1);
    }

    // The link type comes from the capture itself: raw IP, as on a tun or WireGuard default route.
    void saved_capture_is_read_in_order_data()
    {
        QTest::addColumn<int>("link_type");
        QTest::newRow("ethernet") << DLT_EN10MB;
        QTest::newRow("raw ip") << DLT_RAW;
    }

    void saved_capture_is_read_in_order()
    {
        QFETCH(int, link_type);
        const auto link = [link_type](const QByteArray& packet, int ethertype = 0x0800) {
            return link_type == DLT_EN10MB ? ethernet(packet, ethertype) : packet;
        };
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("three.pcap"));
        // Source, time-to-live and protocol all change from packet to packet, so a swapped or lost
        // record is noticed. The second frame is not IP and must leave no gap.
        QVERIFY(write_capture(path, link_type,
                              {link(ipv4_packet("10.0.0.1", "10.0.0.9", 17, 1, udp_header())),
                               link(QByteArray(28, '\x01'), 0x0806),
                               link(ipv4_packet("10.0.0.2", "10.0.0.9", 6, 2, tcp_header(1))),
                               link(ipv4_packet("10.0.0.3", "10.0.0.9", 1, 3, icmp_echo()))}));
        SnifferWorker worker({kRefusedService, {}}, file_source(path));
        // The spies note a signal in the thread that emits it, so they need no event loop here.
        // They are read after wait() has shown that the thread is done.
        QSignalSpy records(&worker, &SnifferWorker::packet_captured);
        QSignalSpy failures(&worker, &SnifferWorker::capture_failed);
        QSignalSpy waiting(&worker, &SnifferWorker::records_waiting);
        worker.start();
        QVERIFY(worker.wait(5000));
        QCOMPARE(failures.size(), 0);
        QCOMPARE(waiting.size(), 1);  // one wake-up for the three records, not one each
        QCOMPARE(records.size(), 0);  // nothing is emitted until the records are taken
        // Four frames were written and three count, as the second one yields no record.
        QCOMPARE(worker.deliver_records(SnifferWorker::kHandoverRecords), std::size_t{3});
        QCOMPARE(records.size(), 3);
        const QStringList protocols = {"UDP", "TCP", "ICMP"};
        for (int i = 0; i < 3; ++i) {
            const auto rec = records.at(i).at(0).value<PacketRecord>();
            QCOMPARE(rec.src, QStringLiteral("10.0.0.%1").arg(i + 1));
            QCOMPARE(rec.ttl, i + 1);
            QCOMPARE(rec.proto, protocols[i]);
        }
    }

    // Each record carries the time its packet was captured, to the microsecond, as a reader of
    // its own reads it from the file: every capture here, as it is (pcap in microseconds or
    // nanoseconds), in nanoseconds, and as pcapng.
    void capture_times_match_an_independent_reader_data()
    {
        // An empty format reads the stored file itself; otherwise the text becomes the extension
        // of the copy and so selects its format.
        QTest::addColumn<QString>("format");
        QTest::newRow("as stored") << QString();
        QTest::newRow("pcap in nanoseconds") << QStringLiteral("pcap");
        QTest::newRow("pcapng") << QStringLiteral("pcapng");
    }

    void capture_times_match_an_independent_reader()
    {
        QFETCH(QString, format);
        QTemporaryDir dir;
        const QDir captures(QStringLiteral(VANTREL_CAPTURES_DIR));
        const QStringList names = captures.entryList({QStringLiteral("*.pcap"), QStringLiteral("*.pcapng")}, QDir::Files);
        // Without a lower limit a wrong or empty directory would pass the test with nothing
        // compared.
        QVERIFY(names.size() > 300);
        int compared = 0;
        qint64 rows = 0;
        for (const QString& name : names) {
            QString path = captures.filePath(name);
            if (!format.isEmpty()) {
                const QString copy = dir.filePath(QStringLiteral("copy.") + format);
                // All captures share one copy name, so the previous copy is removed before the
                // next is written.
                QFile::remove(copy);
                if (!rewrite_capture(path, copy))
                    continue;
                path = copy;
            }
            // Both readers get the same path, the copy where one was made, so they are compared on
            // identical input.
            const std::optional<QList<qint64>> expected = independent_times(path);
            if (!expected)
                continue;  // libpcap refuses it alone; the stream reader's repairs are tested elsewhere
            const QList<qint64> got = worker_times(path);
            // The message uses -1 for an empty list, because first() must not be called on one.
            QVERIFY2(got == *expected,
                     qPrintable(QStringLiteral("%1: %2 records, %3 expected; first times %4 and %5")
                                    .arg(name)
                                    .arg(got.size())
                                    .arg(expected->size())
                                    .arg(got.isEmpty() ? -1 : got.first())
                                    .arg(expected->isEmpty() ? -1 : expected->first())));
            ++compared;
            rows += got.size();
        }
        // Captures that cannot be rewritten or read alone are skipped above; these limits keep the
        // skips from hollowing out the test.
        QVERIFY2(compared > 300 && rows > 2000,
                 qPrintable(QStringLiteral("only %1 captures with %2 rows compared").arg(compared).arg(rows)));
    }

    // A capture that outruns the window waits for room: nothing is lost and nothing piles up.
    void full_handover_holds_the_capture_back()
    {
        QTemporaryDir dir;
        // 5000 more than the hand-over holds, so the capture cannot finish until somebody takes
        // records.
        const int total = static_cast<int>(SnifferWorker::kHandoverRecords) + 5000;
        SnifferWorker worker({kRefusedService, {}}, file_source(write_numbered_capture(dir, total)));
        QList<PacketRecord> records;
        connect(&worker, &SnifferWorker::packet_captured, this, [&](const PacketRecord& r) { records << r; });
        worker.start();

        QTRY_COMPARE(worker.records_pending(), SnifferWorker::kHandoverRecords);
        // wait() returning false means the thread is still running. A capture that dropped records
        // to go on would have reached the end of the file.
        QVERIFY2(!worker.wait(200), "the capture went on past a full hand-over");
        QCOMPARE(worker.records_pending(), SnifferWorker::kHandoverRecords);

        QElapsedTimer clock;
        clock.start();
        while ((!worker.isFinished() || worker.records_pending() > 0) && clock.elapsed() < 20000) {
            // Taking 1000 at a time frees the room in steps, so the capture has to be held back
            // and resumed repeatedly, not just once.
            if (worker.deliver_records(1000) == 0)
                QTest::qWait(1);
        }
        QCOMPARE(records.size(), total);
        // The count was checked first, so the indexes are in range. Every 997th record is enough
        // to notice a shift in the order; the last one is checked separately because the steps may
        // miss it.
        for (int i = 0; i < total; i += 997)
            QCOMPARE(records.at(i).src, numbered_source(i));
        QCOMPARE(records.last().src, numbered_source(total - 1));
    }

    // Nobody takes the records any more (the window is gone): the stop still ends the capture.
    void stop_wakes_a_capture_waiting_for_room()
    {
        QTemporaryDir dir;
        SnifferWorker worker({kRefusedService, {}},
                             file_source(write_numbered_capture(dir, static_cast<int>(SnifferWorker::kHandoverRecords) + 10)));
        worker.start();
        // Stopping only after the hand-over is full makes sure that the capture still has ten
        // records it cannot place.
        QTRY_COMPARE(worker.records_pending(), SnifferWorker::kHandoverRecords);
        worker.stop_capture();
        // Nobody delivers in this test, so only the stop can end the thread; if it did not, the
        // wait would run out and return false.
        QVERIFY(worker.wait(30000));
    }

    // A source that cannot start says so once, naming itself, on the signal the window shows.
    void capture_that_cannot_start_says_why_data()
    {
        // The enum travels as an int, which Qt Test can store without registering a type, and is
        // cast back in the test.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("words");
        QTest::newRow("missing capture file") << int(SnifferWorker::Source::Kind::file)
                                              << QStringLiteral("/nonexistent/vantrel.pcap")
                                              << QStringLiteral("❌ No se pudo abrir /nonexistent/vantrel.pcap: ");
        QTest::newRow("missing device") << int(SnifferWorker::Source::Kind::live) << QStringLiteral("vantrel-nosuchdev0")
                                        << QStringLiteral("captura");
    }

    void capture_that_cannot_start_says_why()
    {
        QFETCH(int, kind);
        QFETCH(QString, location);
        QFETCH(QString, words);
        SnifferWorker::Source source;
        source.kind = static_cast<SnifferWorker::Source::Kind>(kind);
        source.location = location;
        SnifferWorker worker({kRefusedService, {}}, source);
        QSignalSpy failures(&worker, &SnifferWorker::capture_failed);
        QSignalSpy ends(&worker, &SnifferWorker::capture_ended);
        worker.start();
        QVERIFY(worker.wait(5000));
        // Either signal may carry the message, but the two together must fire exactly once; the
        // next line takes it from whichever did.
        QCOMPARE(failures.size() + ends.size(), 1);
        const QString message = (failures.isEmpty() ? ends : failures).at(0).at(0).toString();
        QVERIFY2(message.startsWith(QStringLiteral("❌")) && message.contains(words), qPrintable(message));
        // The message has to point to the source, by its location or, for a device, by the word
        // for interface.
        QVERIFY2(message.contains(location) || message.contains(QStringLiteral("interfaz")), qPrintable(message));
    }
};

// Supplies main() with an application object and runs the slots. The moc file has to be included
// below because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(TestWorker)
#include "test_worker.moc"
