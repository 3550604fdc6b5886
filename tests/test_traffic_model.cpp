// The traffic table's rows: kept as numbers, shown as the texts they came as, filtered on those texts.
#include <algorithm>
#include <cstring>

#include <QBrush>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "traffic_model.h"

namespace {

PacketRecord record(const QString& src, const QString& geo, const QString& dst, const QString& proto, int ttl,
                    const QString& os)
{
    return {src, dst, proto, ttl, os, geo};
}

QStringList texts(const TrafficModel& model, std::uint64_t row)
{
    QStringList cells;
    for (int column = 0; column < TrafficModel::kColumns; ++column)
        cells << model.text(row, column);
    return cells;
}

// The table rows the model offers its views, by the numbers of its vertical header.
QList<int> shown(const TrafficModel& model)
{
    QList<int> rows;
    for (int row = 0; row < model.rowCount(); ++row)
        rows << model.headerData(row, Qt::Vertical, Qt::DisplayRole).toInt() - 1;
    return rows;
}

// The rows of the filter cases: the cells the filter reads, one kind per row.
void add_filter_rows(TrafficModel& model)
{
    model.append(record("10.0.0.5", "LAN", "192.0.2.7", "UDP", 128, "Windows"));            // 0
    model.append(record("8.8.8.8", "US", "10.0.0.64", "TCP", 64, "Linux/Android"));         // 1
    model.append(record("203.0.113.1", "??", "10.0.0.1", "ICMP", 255, "Net-Device"));       // 2
    model.append(record("192.168.64.3", "LAN", "1.1.1.1", "TCP", 50, "macOS/iOS"));         // 3
    model.append(record("fe80::1", "ÍÑ", "010.0.0.9", "SCTP", 300, "país"));                // 4
    model.append(record("172.16.25.1", "DE", "172.16.0.1", "UDP", 1, "Windows"));           // 5
    model.show_new_rows();
    model.set_text(5, 5, QStringLiteral("Editado"));
}

// A row whose every field follows from its number, so that any row read back can be checked.
vantrel::TrafficRow numbered_row(std::uint64_t i)
{
    return {static_cast<std::int64_t>(i * 1000003), static_cast<std::uint32_t>(i * 2654435761u),
            static_cast<std::uint32_t>(~i),         static_cast<std::uint16_t>(i),
            static_cast<std::uint16_t>(i >> 16),     static_cast<std::uint16_t>(i * 7),
            static_cast<std::uint8_t>(i >> 3),       static_cast<std::uint8_t>(i & 3)};
}

// How many of the store's rows differ from numbered_row, and the first that does (or the size).
std::pair<std::uint64_t, std::uint64_t> numbered_rows_wrong(const vantrel::RowStore& store)
{
    std::uint64_t wrong = 0, first = store.size();
    for (std::uint64_t i = 0; i < store.size(); ++i) {
        const vantrel::TrafficRow expected = numbered_row(i);
        if (std::memcmp(&store[i], &expected, sizeof expected) != 0 && wrong++ == 0)
            first = i;
    }
    return {wrong, first};
}

// This process's mappings of files under `folder`, as /proc/self/maps lists them.
QStringList mappings_under(const QString& folder)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("/proc/self/maps unreadable")};
    QStringList found;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        if (QString::fromLocal8Bit(line).contains(folder + '/'))
            found << QString::fromLocal8Bit(line);
    }
    return found;
}

// Whether any of those mappings may be written.
bool any_writable(const QStringList& mappings)
{
    return std::any_of(mappings.begin(), mappings.end(),
                       [](const QString& line) { return line.section(' ', 1, 1).contains(u'w'); });
}

}  // namespace

class TestTrafficModel final : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

private slots:
    void cells_data()
    {
        QTest::addColumn<PacketRecord>("in");
        QTest::addColumn<QStringList>("cells");
        QTest::newRow("plain") << record("10.0.0.5", "LAN", "192.0.2.7", "UDP", 128, "Windows")
                               << QStringList{"10.0.0.5", "LAN", "192.0.2.7", "UDP", "128", "Windows"};
        QTest::newRow("extremes") << record("0.0.0.0", "??", "255.255.255.255", "IP", 0, "Net-Device")
                                  << QStringList{"0.0.0.0", "??", "255.255.255.255", "IP", "0", "Net-Device"};
        QTest::newRow("ttl 255, icmp") << record("1.2.3.4", "US", "5.6.7.8", "ICMP", 255, "macOS/iOS")
                                       << QStringList{"1.2.3.4", "US", "5.6.7.8", "ICMP", "255", "macOS/iOS"};
        // What the numbers cannot hold is kept as it came.
        QTest::newRow("leading zero, spaces") << record("010.0.0.1", "LAN", " 10.0.0.1", "TCP", 64, "Windows")
                                              << QStringList{"010.0.0.1", "LAN", " 10.0.0.1", "TCP", "64", "Windows"};
        QTest::newRow("not IPv4") << record("fe80::1", "ÍÑ", "10.0.0.256", "SCTP", 300, "Año")
                                  << QStringList{"fe80::1", "ÍÑ", "10.0.0.256", "SCTP", "300", "Año"};
        QTest::newRow("empty texts, negative ttl") << record("", "", "1.2.3", "", -2, "")
                                                   << QStringList{"", "", "1.2.3", "", "-2", ""};
        QTest::newRow("no ttl") << record("10.0.0.5", "US", "192.0.2.7", "UDP", PacketRecord::kNoTtl, "??")
                                << QStringList{"10.0.0.5", "US", "192.0.2.7", "UDP", "sin TTL", "??"};
        QTest::newRow("no ttl, ipv6") << record("2001:db8::1", "LAN", "ff02::1", "ICMP", PacketRecord::kNoTtl, "??")
                                      << QStringList{"2001:db8::1", "LAN", "ff02::1", "ICMP", "sin TTL", "??"};
        QTest::newRow("ipv6") << record("2001:db8:85a3::8a2e:370:7334", "US", "ff02::1:ff00:0", "ICMP", 255, "Net-Device")
                              << QStringList{"2001:db8:85a3::8a2e:370:7334", "US", "ff02::1:ff00:0", "ICMP", "255", "Net-Device"};
        QTest::newRow("ipv4-mapped, unspecified") << record("::ffff:10.0.0.1", "LAN", "::", "UDP", 1, "Linux/Android")
                                                  << QStringList{"::ffff:10.0.0.1", "LAN", "::", "UDP", "1", "Linux/Android"};
        // Another spelling of an address is kept as it came, never rewritten.
        QTest::newRow("ipv6 not in RFC 5952 text") << record("2001:DB8::1", "??", "2001:0db8::1", "TCP", 64, "Windows")
                                                   << QStringList{"2001:DB8::1", "??", "2001:0db8::1", "TCP", "64", "Windows"};
        QTest::newRow("ipv6 with a zone") << record("fe80::1%eth0", "LAN", "2001:db8:0:0:0:0:0:1", "TCP", 64, "Windows")
                                          << QStringList{"fe80::1%eth0", "LAN", "2001:db8:0:0:0:0:0:1", "TCP", "64", "Windows"};
    }

    void cells()
    {
        QFETCH(PacketRecord, in);
        QFETCH(QStringList, cells);
        TrafficModel model(dir_.path());
        model.append(record("9.9.9.9", "LAN", "9.9.9.8", "TCP", 64, "Windows"));
        model.append(in);
        model.append(in);
        QCOMPARE(model.rowCount(), 0);  // not shown before show_new_rows
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        model.show_new_rows();
        QCOMPARE(inserted.size(), 1);  // one insertion for all
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.columnCount(), 6);
        QCOMPARE(texts(model, 1), cells);
        QCOMPARE(texts(model, 2), cells);
        QCOMPARE(texts(model, 0), (QStringList{"9.9.9.9", "LAN", "9.9.9.8", "TCP", "64", "Windows"}));
        for (int column = 0; column < 6; ++column) {
            const QModelIndex cell = model.index(2, column);
            QCOMPARE(cell.data(Qt::DisplayRole).toString(), cells[column]);
            QCOMPARE(cell.data(Qt::EditRole).toString(), cells[column]);
            QCOMPARE(cell.data(Qt::ForegroundRole).value<QBrush>().color(), QColor(Qt::green));
            QCOMPARE(cell.data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
            QVERIFY(cell.flags() & Qt::ItemIsEditable);
        }
        QCOMPARE(model.headerData(2, Qt::Vertical, Qt::DisplayRole).toInt(), 3);
        QCOMPARE(model.headerData(4, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("TTL"));
        QCOMPARE(model.text(3, 0), QString());  // no such row
    }

    // An IPv6 address takes no room in the row: the row keeps the 24 bytes and an index into a
    // table where each distinct address is kept once.
    void ipv6_addresses_live_in_a_side_table()
    {
        TrafficModel model(dir_.path());
        const QStringList addresses = {"2001:db8::1", "2606:4700::1111", "fe80::abcd"};
        for (int i = 0; i < 3000; ++i)
            model.append(record(addresses[i % 3], "US", addresses[(i + 1) % 3], "TCP", 64, "Windows"));
        model.append(record("10.0.0.1", "LAN", "2001:db8::1", "UDP", 64, "Windows"));
        model.append(record("2606:4700::1111", "US", "8.8.8.8", "UDP", 64, "Windows"));
        model.show_new_rows();
        QCOMPARE(sizeof(vantrel::TrafficRow), std::size_t{24});
        for (std::uint64_t row = 0; row < 3000; ++row) {
            const vantrel::TrafficRow& kept = model.store()[row];
            QCOMPARE(kept.flags, std::uint8_t(vantrel::kSourceIpv6 | vantrel::kDestinationIpv6));
            QCOMPARE(kept.src, std::uint32_t(row % 3));
            QCOMPARE(kept.dst, std::uint32_t((row + 1) % 3));
            QCOMPARE(model.text(row, 0), addresses[row % 3]);
            QCOMPARE(model.text(row, 2), addresses[(row + 1) % 3]);
        }
        QCOMPARE(model.store()[3000].flags, vantrel::kDestinationIpv6);
        QCOMPARE(model.store()[3000].src, 0x0a000001u);
        QCOMPARE(model.store()[3001].flags, vantrel::kSourceIpv6);
        QCOMPARE(texts(model, 3000), (QStringList{"10.0.0.1", "LAN", "2001:db8::1", "UDP", "64", "Windows"}));
        QCOMPARE(texts(model, 3001), (QStringList{"2606:4700::1111", "US", "8.8.8.8", "UDP", "64", "Windows"}));
    }

    // The filter finds IPv6 addresses by any part of their text, as it finds IPv4 ones.
    void filter_finds_ipv6_text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<int>>("rows");
        QTest::newRow("prefix") << "2001:db8" << QList<int>{0, 2};
        QTest::newRow("upper case") << "2001:DB8:" << QList<int>{0, 2};
        QTest::newRow("compressed run") << "db8::" << QList<int>{0};
        QTest::newRow("hex letters") << "beef" << QList<int>{2};
        QTest::newRow("mapped ipv4 part") << "ffff:10.0" << QList<int>{1};
        QTest::newRow("dotted part in both families") << "10.0.0" << QList<int>{1, 3};
        QTest::newRow("colon") << ":" << QList<int>{0, 1, 2};
        QTest::newRow("digits in both families") << "1" << QList<int>{0, 1, 2, 3};
        QTest::newRow("hex letters never match ipv4") << "e" << QList<int>{1, 2};
        QTest::newRow("no such address") << "2001:db9" << QList<int>{};
    }

    void filter_finds_ipv6_text()
    {
        QFETCH(QString, text);
        QFETCH(QList<int>, rows);
        TrafficModel model(dir_.path());
        model.append(record("2001:db8::1", "US", "ff02::2", "TCP", 64, "Linux/Android"));                 // 0
        model.append(record("::ffff:10.0.0.7", "LAN", "fe80::2", "UDP", 64, "Linux/Android"));            // 1
        model.append(record("2606:4700::1", "US", "2001:db8:dead:beef::9", "UDP", 64, "Linux/Android"));  // 2
        model.append(record("10.0.0.9", "LAN", "192.0.2.1", "UDP", 64, "Linux/Android"));                // 3
        model.show_new_rows();
        model.set_filter(text);
        QCOMPARE(shown(model), rows);
    }

    // A record without a TTL (a collected flow) is a flag of its row, as cheap as a number: no
    // kept text. Its cell says so until edited; a TTL out of range is still kept as it came.
    void rows_without_ttl_keep_a_flag()
    {
        TrafficModel model(vantrel::kMemoryOnly);
        model.append(record("10.0.0.5", "US", "192.0.2.7", "UDP", PacketRecord::kNoTtl, "??"));  // 0
        model.append(record("10.0.0.5", "US", "192.0.2.7", "UDP", 0, "Linux/Android"));          // 1
        model.append(record("10.0.0.5", "US", "192.0.2.7", "UDP", -2, "??"));                    // 2
        model.append(record("2001:db8::1", "US", "10.0.0.1", "TCP", PacketRecord::kNoTtl, "??")); // 3
        model.append(record("10.0.0.5", "US", "192.0.2.7", "UDP", PacketRecord::kNoTtl, "??"));  // 4
        model.show_new_rows();
        QCOMPARE(sizeof(vantrel::TrafficRow), std::size_t{24});

        QCOMPARE(model.store()[0].flags, vantrel::kNoTtl);
        QCOMPARE(model.store()[0].ttl, std::uint8_t{0});
        QCOMPARE(model.store()[1].flags, std::uint8_t{0});
        QCOMPARE(model.store()[2].flags, std::uint8_t{0});
        QCOMPARE(model.store()[3].flags, std::uint8_t(vantrel::kNoTtl | vantrel::kSourceIpv6));
        const QList<QString> ttl_cells = {"sin TTL", "0", "-2", "sin TTL", "sin TTL"};
        const QList<bool> absent = {true, false, false, true, true};
        for (int row = 0; row < 5; ++row) {
            QCOMPARE(model.text(row, 4), ttl_cells[row]);
            QCOMPARE(model.index(row, 4).data().toString(), ttl_cells[row]);
            QCOMPARE(model.ttl_absent(row), absent[row]);
        }
        QVERIFY(!model.ttl_absent(5));  // no such row

        // Edited, the cell holds the analyst's text and no longer says there was none.
        QVERIFY(model.setData(model.index(4, 4), QStringLiteral("7"), Qt::EditRole));
        QCOMPARE(model.text(4, 4), QStringLiteral("7"));
        QVERIFY(!model.ttl_absent(4));
        QVERIFY(model.ttl_absent(0));
        // Another cell of the row edited leaves its TTL cell as it was.
        model.set_text(0, 5, QStringLiteral("otro"));
        QCOMPARE(model.text(0, 4), QStringLiteral("sin TTL"));
        QVERIFY(model.ttl_absent(0));
    }

    // The filter reads "sin TTL" where the row shows it, and never the 0 such a row holds.
    void filter_rows_without_ttl_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<int>>("rows");
        QTest::newRow("sin ttl") << "sin ttl" << QList<int>{1, 5, 6};
        QTest::newRow("SIN TTL") << "SIN TTL" << QList<int>{1, 5, 6};
        QTest::newRow("part of it") << "n tt" << QList<int>{1, 5, 6};
        QTest::newRow("ttl") << "ttl" << QList<int>{1, 5, 6};
        QTest::newRow("zero: only a real ttl 0") << "0" << QList<int>{0};
        QTest::newRow("edited away") << "9" << QList<int>{2};
        QTest::newRow("out of range, kept") << "-2" << QList<int>{3};
        QTest::newRow("plain ttl") << "64" << QList<int>{4};
        QTest::newRow("system of the rows without") << "??" << QList<int>{1, 2, 5, 6};
    }

    void filter_rows_without_ttl()
    {
        QFETCH(QString, text);
        QFETCH(QList<int>, rows);
        TrafficModel model(vantrel::kMemoryOnly);
        model.append(record("1.1.1.1", "US", "2.2.2.2", "UDP", 0, "Linux/Android"));              // 0
        model.append(record("3.3.3.3", "US", "4.4.4.4", "TCP", PacketRecord::kNoTtl, "??"));      // 1
        model.append(record("5.5.5.5", "US", "6.6.6.6", "TCP", PacketRecord::kNoTtl, "??"));      // 2, edited
        model.append(record("7.7.7.7", "US", "8.8.8.8", "UDP", -2, "Windows"));                   // 3
        model.append(record("1.2.3.4", "US", "5.6.7.8", "UDP", 64, "Windows"));                   // 4
        model.append(record("2abc:db8::1", "US", "feab::1", "UDP", PacketRecord::kNoTtl, "??"));  // 5
        model.append(record("1.1.1.2", "US", "2.2.2.3", "UDP", PacketRecord::kNoTtl, "??"));      // 6
        model.show_new_rows();
        model.set_text(2, 4, QStringLiteral("9"));
        model.set_text(6, 0, QStringLiteral("1.1.1.2 (editada)"));  // read through its texts
        model.set_filter(text);
        QVERIFY(!model.filtering());
        QCOMPARE(shown(model), rows);
    }

    void counters_follow_exact_texts()
    {
        TrafficModel model(dir_.path());
        model.set_counted({"TCP", "UDP", "ICMP", "Windows", "Linux/Android", "macOS/iOS"});
        QCOMPARE(model.append(record("1.1.1.1", "LAN", "2.2.2.2", "TCP", 64, "Windows")), std::make_pair(0, 3));
        QCOMPARE(model.append(record("1.1.1.1", "LAN", "2.2.2.2", "tcp", 64, "IP")), std::make_pair(-1, -1));
        QCOMPARE(model.append(record("1.1.1.1", "LAN", "2.2.2.2", "IP", 64, "Net-Device")), std::make_pair(-1, -1));
        QCOMPARE(model.append(record("1.1.1.1", "LAN", "2.2.2.2", "Windows", 64, "UDP")), std::make_pair(3, 1));
    }

    void edits_change_one_cell()
    {
        TrafficModel model(dir_.path());
        model.append(record("10.0.0.5", "LAN", "192.0.2.7", "UDP", 128, "Windows"));
        model.append(record("10.0.0.5", "LAN", "192.0.2.7", "UDP", 128, "Windows"));
        model.show_new_rows();
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QVERIFY(model.setData(model.index(1, 4), QStringLiteral("ttl?"), Qt::EditRole));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(texts(model, 1), (QStringList{"10.0.0.5", "LAN", "192.0.2.7", "UDP", "ttl?", "Windows"}));
        QCOMPARE(texts(model, 0), (QStringList{"10.0.0.5", "LAN", "192.0.2.7", "UDP", "128", "Windows"}));
        QVERIFY(!model.setData(model.index(1, 4), QStringLiteral("x"), Qt::ToolTipRole));
        QCOMPARE(model.text(1, 4), QStringLiteral("ttl?"));
    }

    void filter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<int>>("rows");
        QTest::newRow("empty") << QString() << QList<int>{0, 1, 2, 3, 4, 5};
        QTest::newRow("WiNdOwS") << "WiNdOwS" << QList<int>{0};  // row 5's system was edited away
        QTest::newRow("lan") << "lan" << QList<int>{0, 3};
        QTest::newRow("64 in ttl and addresses") << "64" << QList<int>{1, 3};
        QTest::newRow("? is literal") << "?" << QList<int>{2};
        QTest::newRow(". is literal") << "." << QList<int>{0, 1, 2, 3, 4, 5};
        QTest::newRow("across octets") << "0.0.6" << QList<int>{1};
        QTest::newRow("ttl digits") << "25" << QList<int>{2, 5};
        QTest::newRow("spaces") << " tcp" << QList<int>{};
        QTest::newRow("two words") << "tcp windows" << QList<int>{};
        QTest::newRow("kept texts") << "::" << QList<int>{4};
        QTest::newRow("kept leading zero") << "010." << QList<int>{4};
        QTest::newRow("kept ttl") << "300" << QList<int>{4};
        QTest::newRow("accented upper case") << "PAÍS" << QList<int>{4};
        QTest::newRow("edited cell") << "editado" << QList<int>{5};
        QTest::newRow("longer than an address") << "1111111111111111" << QList<int>{};
    }

    void filter()
    {
        QFETCH(QString, text);
        QFETCH(QList<int>, rows);
        TrafficModel model(dir_.path());
        add_filter_rows(model);
        model.set_filter(QStringLiteral("zzz"));
        QCOMPARE(shown(model), QList<int>{});
        model.set_filter(text);
        QVERIFY(!model.filtering());
        QCOMPARE(shown(model), rows);
        for (int row = 0; row < 6; ++row)
            QCOMPARE(model.is_shown(row), rows.contains(row));

        // Rows arriving now are shown whatever they hold, until the next change of the text.
        model.append(record("9.9.9.9", "XX", "9.9.9.8", "TCP", 9, "none"));
        model.show_new_rows();
        QCOMPARE(shown(model), rows + QList<int>{6});
        QCOMPARE(texts(model, 6), (QStringList{"9.9.9.9", "XX", "9.9.9.8", "TCP", "9", "none"}));
        model.set_filter(text);
        QCOMPARE(shown(model).contains(6), text.isEmpty() || text == ".");
    }

    // A large table is filtered in slices: the event loop runs meanwhile, rows arriving then are
    // shown, a newer text replaces one still under way, and rows across blocks are all seen.
    void large_filter_in_slices()
    {
        constexpr int kRows = 2'200'000;  // three blocks of rows
        const auto source = [](int i) {
            return QStringLiteral("10.%1.%2.%3").arg(i >> 16).arg((i >> 8) & 0xff).arg(i & 0xff);
        };
        const auto ttl = [](int i) { return i % 2 ? 64 : 128; };
        // The rows that hold `text` (no match in the other, fixed, cells), counted the slow way.
        const auto matching = [&](const QString& text) {
            QList<int> rows;
            for (int i = 0; i < kRows; ++i) {
                if (source(i).contains(text) || QString::number(ttl(i)).contains(text))
                    rows << i;
            }
            return rows;
        };
        TrafficModel model(dir_.path());
        for (int i = 0; i < kRows; ++i)
            model.append(record(source(i), "LAN", "192.0.2.1", "TCP", ttl(i), "Windows"));
        model.show_new_rows();
        const std::uint64_t boundary = vantrel::RowStore::kBlockRows;
        QCOMPARE(model.text(boundary - 1, 0), QStringLiteral("10.15.255.255"));
        QCOMPARE(model.text(boundary, 0), QStringLiteral("10.16.0.0"));

        QSignalSpy done(&model, &TrafficModel::filtered);
        model.set_filter(QStringLiteral("10.16."));
        QVERIFY(model.filtering());
        model.set_filter(QStringLiteral("10.33.1"));  // replaces the scan under way
        QVERIFY(model.filtering());
        model.append(record("1.1.1.1", "LAN", "1.1.1.2", "UDP", 1, "Windows"));
        model.show_new_rows();
        QCOMPARE(model.rowCount(), kRows + 1);  // the old rows stay until the scan is done
        QTRY_VERIFY_WITH_TIMEOUT(!model.filtering(), 60000);
        QCOMPARE(done.size(), 1);
        const QList<int> expected = matching(QStringLiteral("10.33.1")) << kRows;  // and the row that came in
        QCOMPARE(model.rowCount(), expected.size());
        for (int row = 0; row < model.rowCount(); row += 97)
            QCOMPARE(model.table_row(row), std::uint64_t(expected[row]));
        QCOMPARE(model.table_row(model.rowCount() - 1), std::uint64_t{kRows});

        model.set_filter(QStringLiteral("128"));
        QTRY_VERIFY_WITH_TIMEOUT(!model.filtering(), 60000);
        QCOMPARE(model.rowCount(), matching(QStringLiteral("128")).size());
        model.set_filter(QStringLiteral("."));
        QTRY_VERIFY_WITH_TIMEOUT(!model.filtering(), 60000);
        QCOMPARE(model.rowCount(), kRows + 1);
    }

    // Past what a view can lay out, the view starts at a later row and keeps the newest half;
    // the row numbers stay the table's, and the filter still reaches every row.
    void view_starts_later_past_its_limit()
    {
        TrafficModel model(dir_.path());
        model.set_view_limit(10);
        const auto range = [](int first, int last) {
            QList<int> rows;
            for (int row = first; row <= last; ++row)
                rows << row;
            return rows;
        };
        for (int i = 0; i < 25; ++i) {
            model.append(record(QStringLiteral("10.0.0.%1").arg(i), "LAN", "10.0.1.1", i == 3 ? "ICMP" : "TCP", 64, "Windows"));
            model.show_new_rows();
            QVERIFY(model.rowCount() <= 10);
        }
        QCOMPARE(shown(model), range(18, 24));
        QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("10.0.0.18"));
        QCOMPARE(model.view_row(18), 0);
        QCOMPARE(model.view_row(17), -1);
        QCOMPARE(model.text(3, 3), QStringLiteral("ICMP"));
        model.set_filter(QStringLiteral("icmp"));
        QCOMPARE(shown(model), QList<int>{3});
        model.set_filter(QStringLiteral("tcp"));
        QCOMPARE(shown(model), range(20, 24));
        model.set_filter(QString());
        QCOMPARE(shown(model), range(20, 24));
    }

    // Full blocks go to the file and are read back through read-only mappings of it; rows are
    // never written through a mapping of the file, where a full or failing disk would fault.
    void rows_kept_in_an_unlinked_file()
    {
        constexpr std::uint64_t kBlock = vantrel::RowStore::kBlockRows;
        QTemporaryDir folder;
        vantrel::RowStore store(folder.path());
        QCOMPARE(store.folder(), folder.path());
        QVERIFY(store.disk_free().has_value());
        const auto append_up_to = [&store](std::uint64_t rows) {
            while (store.size() < rows)
                store.append(numbered_row(store.size()));
        };
        append_up_to(1);
        QVERIFY2(!any_writable(mappings_under(folder.path())), qPrintable(mappings_under(folder.path()).join('\n')));
        append_up_to(kBlock);  // the first block full: in the file now
        QStringList mapped = mappings_under(folder.path());
        QCOMPARE(mapped.size(), 1);
        QVERIFY2(!any_writable(mapped), qPrintable(mapped.join('\n')));
        append_up_to(2 * kBlock + 10);
        mapped = mappings_under(folder.path());
        QCOMPARE(mapped.size(), 2);
        QVERIFY2(!any_writable(mapped), qPrintable(mapped.join('\n')));
        QCOMPARE(store.block_count(), std::size_t{3});
        QCOMPARE(store.folder(), folder.path());

        QCOMPARE(numbered_rows_wrong(store), std::make_pair(std::uint64_t{0}, store.size()));
        // Dropped from memory, read again from the file.
        store.release(0);
        store.release(1);
        QCOMPARE(numbered_rows_wrong(store), std::make_pair(std::uint64_t{0}, store.size()));
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{});
    }

    // A table asked to keep its rows in memory (the run without a window) neither creates nor
    // maps anything in the cache folder, however many rows it takes.
    void rows_in_memory_only_touch_no_folder()
    {
        QTemporaryDir cache;
        const QByteArray cache_before = qgetenv("XDG_CACHE_HOME");
        const auto restore_cache = qScopeGuard([&] { qputenv("XDG_CACHE_HOME", cache_before); });
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.path()));

        vantrel::RowStore store(vantrel::kMemoryOnly);
        for (std::uint64_t i = 0; i < vantrel::RowStore::kBlockRows + 10; ++i)
            store.append(numbered_row(i));
        TrafficModel model(vantrel::kMemoryOnly);
        model.append(record("10.0.0.5", "LAN", "2001:db8::1", "UDP", 128, "Windows"));
        model.show_new_rows();

        QCOMPARE(store.folder(), QString());
        QCOMPARE(model.store().folder(), QString());
        QVERIFY(!store.disk_free());
        QCOMPARE(numbered_rows_wrong(store), std::make_pair(std::uint64_t{0}, store.size()));
        QCOMPARE(texts(model, 0), (QStringList{"10.0.0.5", "LAN", "2001:db8::1", "UDP", "128", "Windows"}));
        QCOMPARE(QDir(cache.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{});
        QCOMPARE(mappings_under(cache.path()), QStringList{});
    }

    // The row lists hold 32-bit row numbers: the table takes rows up to its limit and refuses
    // any beyond it, and what it lists stays right. The limit is lowered here as only a test may.
    void table_stops_at_its_row_limit()
    {
        QCOMPARE(TrafficModel::kMaxRows, std::uint64_t{0xffffffff});
        TrafficModel model(dir_.path());
        QCOMPARE(model.row_limit(), TrafficModel::kMaxRows);
        model.set_row_limit(std::uint64_t{1} << 40);
        QCOMPARE(model.row_limit(), TrafficModel::kMaxRows);

        model.set_row_limit(6);
        add_filter_rows(model);
        QVERIFY(model.full());
        QCOMPARE(model.append(record("9.9.9.9", "XX", "9.9.9.8", "TCP", 9, "none")), std::nullopt);
        QCOMPARE(model.row_count(), std::uint64_t{6});
        model.show_new_rows();
        QCOMPARE(model.rowCount(), 6);
        QCOMPARE(model.text(6, 0), QString());
        model.set_filter(QStringLiteral("lan"));
        QCOMPARE(shown(model), (QList<int>{0, 3}));
        model.set_filter(QStringLiteral("9.9.9"));
        QCOMPARE(shown(model), QList<int>{});
        model.set_filter(QString());
        QCOMPARE(shown(model), (QList<int>{0, 1, 2, 3, 4, 5}));

        model.set_row_limit(7);
        QVERIFY(!model.full());
        QVERIFY(model.append(record("9.9.9.9", "XX", "9.9.9.8", "TCP", 9, "none")).has_value());
        QVERIFY(model.full());
        model.show_new_rows();
        model.set_filter(QStringLiteral("9.9.9"));
        QCOMPARE(shown(model), QList<int>{6});
    }

    void rows_in_memory_when_the_folder_is_unusable()
    {
        QTemporaryDir folder;
        QFile blocker(folder.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        vantrel::RowStore store(folder.filePath(QStringLiteral("file/below")));
        QCOMPARE(store.folder(), QString());
        QVERIFY(!store.fallback_reason().isEmpty());
        QVERIFY(!store.disk_free());
        store.append({7, 1, 2, 3, 4, 5, 6, 0});
        QCOMPARE(store[0].ttl, 6);
    }
};

QTEST_MAIN(TestTrafficModel)
#include "test_traffic_model.moc"
