// The summary of the traffic that the table keeps as rows arrive: every aggregate against a plain
// count over the records of every saved capture, the bound on addresses, the per-second ring.
#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <malloc.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTest>

#include "traffic_model.h"
#include "resident_memory.h"
#include "worker_sources.h"

namespace {

using vantrel::TrafficSummary;
using Counts = std::array<std::uint64_t, TrafficSummary::kProtocols>;

const QString kRefusedService = QStringLiteral("http://127.0.0.1:9");

// Every record the worker gives for a saved capture, IPv6 included, taken as the window takes them.
QList<PacketRecord> records_of(const QString& path)
{
    SnifferWorker::Options options{kRefusedService, {}};
    options.ipv6 = true;
    SnifferWorker worker(options, file_source(path));
    QList<PacketRecord> records;
    QObject::connect(&worker, &SnifferWorker::packet_captured, [&records](const PacketRecord& r) { records << r; });
    run_to_end(worker);
    return records;
}

std::int64_t second_of(std::int64_t time_us)
{
    return time_us / 1'000'000 - (time_us % 1'000'000 < 0 ? 1 : 0);
}

int protocol_of(const QString& proto)
{
    return proto == u"TCP" ? 0 : proto == u"UDP" ? 1 : proto == u"ICMP" ? 2 : 3;
}

// The aggregates counted the plain way, over the records' texts.
struct Naive {
    struct Address {
        std::uint64_t packets = 0;
        std::int64_t first = std::numeric_limits<std::int64_t>::max();
        std::int64_t last = std::numeric_limits<std::int64_t>::min();
        std::optional<QString> geo;  // as a source, last told
        QString os;
        QString as;
    };
    std::uint64_t rows = 0;
    std::map<QString, Address> sources;
    std::map<QString, Address> destinations;
    std::map<QString, std::uint64_t> country_packets;
    std::map<QString, std::uint64_t> country_sources;
    std::map<std::int64_t, Counts> seconds;
    std::optional<std::int64_t> newest;

    explicit Naive(const QList<PacketRecord>& records)
    {
        const auto seen = [](Address& a, std::int64_t time) {
            ++a.packets;
            a.first = std::min(a.first, time);
            a.last = std::max(a.last, time);
        };
        for (const PacketRecord& r : records) {
            ++rows;
            const std::int64_t second = second_of(r.time_us);
            ++seconds[second][protocol_of(r.proto)];
            newest = std::max(newest.value_or(second), second);
            ++country_packets[r.geo];
            Address& source = sources[r.src];
            seen(source, r.time_us);
            source.geo = r.geo;
            source.os = r.os;
            if (!r.asn.isEmpty())
                source.as = r.asn;
            seen(destinations[r.dst], r.time_us);
        }
        for (auto& [text, destination] : destinations) {
            if (const auto found = sources.find(text); found != sources.end()) {
                destination.geo = found->second.geo;
                destination.as = found->second.as;
            }
        }
        for (const auto& [text, source] : sources)
            ++country_sources[*source.geo];
    }

    // Packets in `second` as the window ending at the newest second holds them.
    Counts in_window(std::int64_t second) const
    {
        if (!newest || second > *newest || second <= *newest - TrafficSummary::kSeconds)
            return {};
        const auto found = seconds.find(second);
        return found == seconds.end() ? Counts{} : found->second;
    }
};

QString counts_text(const Counts& counts)
{
    return QStringLiteral("%1/%2/%3/%4").arg(counts[0]).arg(counts[1]).arg(counts[2]).arg(counts[3]);
}

// The first difference between the summary and the plain count; empty when they agree.
QString difference(const TrafficSummary& summary, const TrafficModel& model, const Naive& naive)
{
    if (summary.rows() != naive.rows)
        return QStringLiteral("filas %1, contadas %2").arg(summary.rows()).arg(naive.rows);
    if (summary.other_source_packets() != 0 || summary.other_destination_packets() != 0)
        return QStringLiteral("otras direcciones sin motivo");
    if (summary.newest_second() != naive.newest)
        return QStringLiteral("último segundo %1, contado %2")
            .arg(summary.newest_second().value_or(-1))
            .arg(naive.newest.value_or(-1));
    if (naive.newest) {
        for (std::int64_t second = *naive.newest - TrafficSummary::kSeconds - 3; second <= *naive.newest + 3; ++second) {
            if (summary.packets_in(second) != naive.in_window(second))
                return QStringLiteral("segundo %1: %2, contados %3")
                    .arg(second)
                    .arg(counts_text(summary.packets_in(second)), counts_text(naive.in_window(second)));
        }
    }

    const auto compare = [&](const std::vector<TrafficSummary::AddressTally>& tallies,
                             const std::map<QString, Naive::Address>& expected, bool sources) -> QString {
        const QString side = sources ? QStringLiteral("origen") : QStringLiteral("destino");
        if (tallies.size() != expected.size())
            return QStringLiteral("%1: %2 direcciones, contadas %3").arg(side).arg(tallies.size()).arg(expected.size());
        for (const TrafficSummary::AddressTally& tally : tallies) {
            const QString text = model.key_text(tally.key);
            const auto found = expected.find(text);
            if (found == expected.end())
                return QStringLiteral("%1 %2 no contado").arg(side, text);
            const Naive::Address& a = found->second;
            const QString geo = tally.geo == TrafficSummary::kNoText ? QStringLiteral("(ninguno)") : model.text_at(tally.geo);
            const QString os = tally.os == TrafficSummary::kNoText ? QString() : model.text_at(tally.os);
            const QString got = QStringLiteral("%1 %2..%3 %4 %5 [%6]")
                                    .arg(tally.packets)
                                    .arg(tally.first_us)
                                    .arg(tally.last_us)
                                    .arg(geo, os, summary.as_text(tally.as));
            const QString want = QStringLiteral("%1 %2..%3 %4 %5 [%6]")
                                     .arg(a.packets)
                                     .arg(a.first)
                                     .arg(a.last)
                                     .arg(a.geo.value_or(QStringLiteral("(ninguno)")), sources ? a.os : QString(), a.as);
            if (got != want)
                return QStringLiteral("%1 %2: %3, contado %4").arg(side, text, got, want);
            const TrafficSummary::AddressTally* looked_up =
                sources ? summary.source(tally.key) : summary.destination(tally.key);
            if (looked_up != &tally)
                return QStringLiteral("%1 %2 no se encuentra por su dirección").arg(side, text);
        }
        return {};
    };
    if (QString d = compare(summary.sources(), naive.sources, true); !d.isEmpty())
        return d;
    if (QString d = compare(summary.destinations(), naive.destinations, false); !d.isEmpty())
        return d;

    std::map<QString, std::pair<std::uint64_t, std::uint64_t>> countries, expected;
    for (const TrafficSummary::CountryTally& country : summary.countries())
        countries[model.text_at(country.geo)] = {country.packets, country.sources};
    for (const auto& [geo, packets] : naive.country_packets)
        expected[geo] = {packets, naive.country_sources.count(geo) ? naive.country_sources.at(geo) : 0};
    if (countries != expected) {
        QStringList got, want;
        for (const auto& [geo, c] : countries)
            got << QStringLiteral("%1 %2/%3").arg(geo).arg(c.first).arg(c.second);
        for (const auto& [geo, c] : expected)
            want << QStringLiteral("%1 %2/%3").arg(geo).arg(c.first).arg(c.second);
        return QStringLiteral("países %1, contados %2").arg(got.join(u", "), want.join(u", "));
    }
    return {};
}


vantrel::TrafficRow row_at(std::int64_t time_us, std::uint32_t src, std::uint32_t dst)
{
    vantrel::TrafficRow row;
    row.time_us = time_us;
    row.src = src;
    row.dst = dst;
    return row;
}

}  // namespace

class TestSummary : public QObject {
    Q_OBJECT

private slots:
    void capturesAsCounted_data();
    void capturesAsCounted();
    void unkeptAddresses();
    void boundOnAddresses();
    void secondsRing_data();
    void secondsRing();
};

void TestSummary::capturesAsCounted_data()
{
    QTest::addColumn<QString>("path");
    const QDir captures(QStringLiteral(VANTREL_CAPTURES_DIR));
    const QStringList files =
        captures.entryList({QStringLiteral("*.pcap"), QStringLiteral("*.pcapng")}, QDir::Files, QDir::Name);
    QVERIFY(files.size() > 100);
    for (const QString& file : files)
        QTest::newRow(qPrintable(file)) << captures.filePath(file);
}

// Every aggregate equals a plain count over the records the worker gives for the capture; cells
// edited afterwards change none; a summary made again from the table's rows (all, or those of a
// filter) equals the plain count over the same records.
void TestSummary::capturesAsCounted()
{
    QFETCH(QString, path);
    QList<PacketRecord> records = records_of(path);

    // The service is refused: the records tell only "??" and "LAN" and no AS. Some rows are given
    // other countries, and ASes that change along the rows and are sometimes not told, some as the
    // same shared text, some as a copy of it.
    QStringList as_pool;
    for (int i = 0; i < 7; ++i)
        as_pool << QStringLiteral("AS%1 Red %2").arg(64500 + i).arg(QChar(u'A' + i));
    for (qsizetype i = 0; i < records.size(); ++i) {
        PacketRecord& r = records[i];
        if (i % 4 == 3)
            r.geo = QStringLiteral("X%1").arg(i % 3);
        if (i % 5 != 0) {
            const QString& as = as_pool[static_cast<qsizetype>((qHash(r.src) + static_cast<std::size_t>(i / 7)) % 7)];
            r.asn = i % 3 == 0 ? QString(as.constData(), as.size()) : as;
        }
    }

    TrafficModel model(vantrel::kMemoryOnly);
    for (const PacketRecord& r : records)
        QVERIFY(model.append(r));
    model.show_new_rows();
    const Naive naive(records);
    QString d = difference(model.summary(), model, naive);
    QVERIFY2(d.isEmpty(), qPrintable(d));
    for (qsizetype i = 0; i < records.size(); ++i)
        QCOMPARE(model.source_as(static_cast<std::uint64_t>(i)), naive.sources.at(records[i].src).as);

    if (!records.isEmpty()) {
        for (const std::uint64_t row : {std::uint64_t{0}, static_cast<std::uint64_t>(records.size() / 2),
                                         static_cast<std::uint64_t>(records.size() - 1)}) {
            for (int column = 0; column < TrafficModel::kColumns; ++column)
                model.set_text(row, column, QStringLiteral("editado %1").arg(column));
        }
        QCOMPARE(model.text(0, 0), QStringLiteral("editado 0"));
        d = difference(model.summary(), model, naive);
        QVERIFY2(d.isEmpty(), qPrintable(QStringLiteral("tras editar: ") + d));
    }

    TrafficSummary again;
    again.share_as_texts(model.summary());
    for (std::uint64_t row = 0; row < model.row_count(); ++row)
        model.summarise_row(row, again);
    d = difference(again, model, naive);
    QVERIFY2(d.isEmpty(), qPrintable(QStringLiteral("hecho de nuevo: ") + d));

    // The rows a filter would show: every third. Their sources' AS is the one the table knows.
    QList<PacketRecord> shown;
    TrafficSummary some;
    some.share_as_texts(model.summary());
    for (qsizetype i = 0; i < records.size(); i += 3) {
        PacketRecord r = records[i];
        r.asn = naive.sources.at(r.src).as;
        shown << r;
        model.summarise_row(static_cast<std::uint64_t>(i), some);
    }
    d = difference(some, model, Naive(shown));
    QVERIFY2(d.isEmpty(), qPrintable(QStringLiteral("filas filtradas: ") + d));
}

// An address that came as a text no row number holds counts under "otras direcciones", on its
// side only.
void TestSummary::unkeptAddresses()
{
    TrafficModel model(vantrel::kMemoryOnly);
    const auto add = [&model](const QString& src, const QString& dst) {
        PacketRecord r{src, dst, QStringLiteral("UDP"), 64, QStringLiteral("Linux/Android"), QStringLiteral("US")};
        r.time_us = 1'700'000'000'000'000;
        r.asn = QStringLiteral("AS64500 Red");
        QVERIFY(model.append(r));
    };
    add(QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2"));
    add(QStringLiteral("010.0.0.1"), QStringLiteral("10.0.0.2"));  // not as the table writes it
    add(QStringLiteral("0.0.0.0"), QStringLiteral("no es una dirección"));
    add(QStringLiteral("fe80::01"), QStringLiteral("fe80::1"));

    const TrafficSummary& summary = model.summary();
    QCOMPARE(summary.rows(), std::uint64_t{4});
    QCOMPARE(summary.other_source_packets(), std::uint64_t{2});
    QCOMPARE(summary.other_destination_packets(), std::uint64_t{1});
    QVERIFY(summary.sources_overflowed() && summary.destinations_overflowed());
    QCOMPARE(summary.sources().size(), std::size_t{2});  // 10.0.0.1 and 0.0.0.0
    QVERIFY(summary.source(0));
    QCOMPARE(summary.source(0)->packets, std::uint64_t{1});
    QCOMPARE(summary.destinations().size(), std::size_t{2});
    QCOMPARE(model.key_text(summary.destinations()[1].key), QStringLiteral("fe80::1"));
    QCOMPARE(summary.destinations()[0].packets, std::uint64_t{2});
    QCOMPARE(summary.packets_in(1'700'000'000)[TrafficSummary::udp], std::uint64_t{4});
    QCOMPARE(model.source_as(0), QStringLiteral("AS64500 Red"));
    QCOMPARE(model.source_as(1), QString());  // no number to know it by
    QCOMPARE(model.source_as(2), QStringLiteral("AS64500 Red"));
}

// 2 M distinct sources and destinations: the first 1 M of each kept, the packets of the others
// counted apart; the AS of every source still known; the memory within what the header states.
void TestSummary::boundOnAddresses()
{
    constexpr std::uint32_t kAddresses = 2'000'000;
    constexpr std::size_t kKept = TrafficSummary::kMaxAddresses;
    const long before_kib = resident_kib();
    TrafficSummary summary;
    std::vector<std::uint32_t> as_of_text;
    for (int i = 0; i < 1000; ++i)
        as_of_text.push_back(summary.intern_as(QStringLiteral("AS%1").arg(i)));
    // Sources 0x0a000000 + i, destinations 0x0b000000 + i; the AS of source i is AS(i % 1000).
    const std::uint32_t base_src = 0x0a00'0000, base_dst = 0x0b00'0000;
    for (std::uint32_t i = 0; i < kAddresses; ++i) {
        vantrel::TrafficRow row = row_at(std::int64_t{i} * 1000, base_src + i, base_dst + i);
        row.geo = static_cast<std::uint16_t>(i % 3);
        summary.add(row, TrafficSummary::tcp, as_of_text[i % 1000]);
    }
    // Each source again: a kept one counts, one past the bound goes on being counted apart.
    for (std::uint32_t i = 0; i < kAddresses; i += 1000)
        summary.add(row_at(0, base_src + i, base_dst), TrafficSummary::udp, TrafficSummary::kNoAs);
    // What the tables left behind as they grew goes back to the system: what stays is what they hold.
    malloc_trim(0);
    const long after_kib = resident_kib();

    QCOMPARE(summary.rows(), std::uint64_t{kAddresses} + kAddresses / 1000);
    QCOMPARE(summary.sources().size(), kKept);
    QCOMPARE(summary.destinations().size(), kKept);
    QCOMPARE(summary.other_source_packets(), (kAddresses - kKept) + (kAddresses - kKept) / 1000);
    QCOMPARE(summary.other_destination_packets(), std::uint64_t{kAddresses - kKept});
    for (std::size_t i = 0; i < kKept; i += 997) {
        QCOMPARE(summary.sources()[i].key, TrafficSummary::AddressKey{base_src + i});
        QCOMPARE(summary.sources()[i].packets, std::uint64_t{i % 1000 == 0 ? 2u : 1u});
    }
    QVERIFY(!summary.source(base_src + kKept));
    QVERIFY(!summary.destination(base_dst + kKept));
    QVERIFY(summary.destination(base_dst + kKept - 1));
    std::uint64_t sources_in_countries = 0, packets_in_countries = 0;
    for (const TrafficSummary::CountryTally& country : summary.countries()) {
        sources_in_countries += country.sources;
        packets_in_countries += country.packets;
    }
    QCOMPARE(sources_in_countries, std::uint64_t{kKept});
    QCOMPARE(packets_in_countries, summary.rows());
    // The AS last told of every source, kept or not (the second rows told none).
    for (std::uint32_t i = 0; i < kAddresses; ++i) {
        if (summary.as_of(base_src + i) != as_of_text[i % 1000])
            QFAIL(qPrintable(QStringLiteral("AS of source %1").arg(i)));
    }
    QCOMPARE(summary.as_text(summary.as_of(base_src + 1'999'999)), QStringLiteral("AS999"));
    QCOMPARE(summary.as_of(base_dst), TrafficSummary::kNoAs);

    qInfo("summary %zu bytes (%.1f a kept address), resident memory grew %ld KiB", summary.memory_bytes(),
          double(summary.memory_bytes()) / double(2 * kKept), after_kib - before_kib);
    const std::size_t stated = 2 * kKept * TrafficSummary::kBytesPerAddress
        + (kAddresses - kKept) * TrafficSummary::kBytesPerOtherAs + (2u << 20);
    QVERIFY2(summary.memory_bytes() <= stated,
             qPrintable(QStringLiteral("%1 bytes, stated %2").arg(summary.memory_bytes()).arg(stated)));
#if defined(__SANITIZE_ADDRESS__)
    Q_UNUSED(before_kib);
    Q_UNUSED(after_kib);
#else
    // What the process took on for it, page rounding and the allocator's own aside.
    QVERIFY(before_kib > 0 && after_kib > 0);
    const auto grown = static_cast<std::size_t>(after_kib - before_kib) * 1024;
    QVERIFY2(grown <= summary.memory_bytes() + (8u << 20),
             qPrintable(QStringLiteral("resident memory grew %1 bytes, the summary says it holds %2")
                            .arg(grown)
                            .arg(summary.memory_bytes())));
#endif
}

void TestSummary::secondsRing_data()
{
    QTest::addColumn<QList<qint64>>("times");  // capture times, microseconds
    constexpr qint64 s = 1'000'000;
    constexpr qint64 t0 = 1'700'000'000 * s;
    QList<qint64> spanning;
    for (qint64 t = 0; t < 450 * s; t += 3 * s / 2)
        spanning << t0 + t;
    QList<qint64> shuffled;
    for (qint64 i = 0; i < 400; ++i)
        shuffled << t0 + (i * 7919 % 400) * s / 2 + i;
    QTest::newRow("more than the window, in order") << spanning;
    QTest::newRow("out of order, within the window") << shuffled;
    QTest::newRow("back in time past the window, then on")
        << QList<qint64>{t0 + 1000 * s, t0 + 10 * s, t0 + 20 * s, t0 + 1001 * s, t0 + 700 * s, t0 + 702 * s,
                         t0 + 701 * s + 999'999, t0 + 1001 * s, t0 + 1000 * s, t0 + 10 * s, t0 + 1400 * s,
                         t0 + 1101 * s, t0 + 1100 * s};
    QTest::newRow("a gap longer than the window")
        << QList<qint64>{t0, t0 + 5 * s, t0 + 299 * s, t0 + 5000 * s, t0 + 4701 * s, t0 + 4700 * s, t0 + 5 * s,
                         t0 + 5300 * s, t0 + 5001 * s, t0 + 5000 * s};
    QTest::newRow("before the epoch")
        << QList<qint64>{-1, 0, -s, -s - 1, 1, -300 * s, -299 * s - 1, -299 * s, s - 1, s};
    QTest::newRow("the ends of the clock")
        << QList<qint64>{std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::min() + s, 0,
                         std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max() - 299 * s,
                         std::numeric_limits<qint64>::max() - 300 * s, std::numeric_limits<qint64>::min()};
    QTest::newRow("the latest time after the earliest")
        << QList<qint64>{std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max(),
                         std::numeric_limits<qint64>::min() + 1, std::numeric_limits<qint64>::max()};
    QTest::newRow("the latest time first") << QList<qint64>{std::numeric_limits<qint64>::max(), 0};
}

// After every row, each second about the window holds what a plain count over the rows so far
// puts in it: rows older than the window, come late or after a jump back in time, only in the
// totals.
void TestSummary::secondsRing()
{
    QFETCH(QList<qint64>, times);
    TrafficSummary summary;
    Naive naive({});
    for (qsizetype i = 0; i < times.size(); ++i) {
        const auto protocol = static_cast<TrafficSummary::Protocol>(i * 5 % 7 % TrafficSummary::kProtocols);
        summary.add(row_at(times[i], static_cast<std::uint32_t>(i % 3), 1), protocol, TrafficSummary::kNoAs);
        const std::int64_t second = second_of(times[i]);
        ++naive.seconds[second][protocol];
        naive.newest = std::max(naive.newest.value_or(second), second);
        QCOMPARE(summary.rows(), static_cast<std::uint64_t>(i + 1));
        QCOMPARE(summary.newest_second(), naive.newest);
        for (std::int64_t at = *naive.newest - TrafficSummary::kSeconds - 2; at <= *naive.newest + 2; ++at) {
            if (summary.packets_in(at) != naive.in_window(at))
                QFAIL(qPrintable(QStringLiteral("row %1, second %2: %3, counted %4")
                                     .arg(i)
                                     .arg(at)
                                     .arg(counts_text(summary.packets_in(at)), counts_text(naive.in_window(at)))));
        }
        // A second of the rows that the window left behind reads zeros.
        if (second <= *naive.newest - TrafficSummary::kSeconds)
            QCOMPARE(summary.packets_in(second), Counts{});
    }
    QVERIFY(!TrafficSummary().newest_second());
}

QTEST_GUILESS_MAIN(TestSummary)
#include "test_summary.moc"
