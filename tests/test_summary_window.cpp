// The "Resumen" window: its three tables over the traffic's totals, their orders, the rows of the
// filter, the double-click on an address and the export of a table.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include "small_tmpfs.h"
#include "summary_window.h"
#include "traffic_model.h"

namespace {

// 2024-05-01T09:30:00Z; the tests' local time is two hours ahead of UTC.
constexpr qint64 kStartUs = 1'714'555'800'000'000;
// Record times are counted in microseconds, so this step converts whole seconds. Taking 1 from a
// multiple of it gives the last microsecond of the second before.
constexpr qint64 kSecondUs = 1'000'000;

// Builds one packet whose protocol and fourth field are fixed, so rows differ just in what the
// tables group, sort or show. Without `asn` the AS stays empty, which the tables show as an empty
// cell.
PacketRecord record(const QString& src, const QString& dst, const QString& geo, const QString& os, qint64 time_us,
                    const QString& asn = {})
{
    // The initialiser takes the system before the country, the reverse of this function's
    // parameters. Both are strings, so swapping them would compile and put systems in the country
    // column.
    PacketRecord r{src, dst, QStringLiteral("TCP"), 64, os, geo};
    r.time_us = time_us;
    r.asn = asn;
    return r;
}

// Holds a comma and double quotes, the two things that force CSV quoting: the export has to wrap
// the field in quotes and double the inner ones, as kSourcesCsv expects.
const QString kCmu = QStringLiteral("AS9 Carnegie Mellon University, \"CMU\"");

// Eight rows: three sources of three packets or fewer in four countries, an IPv6 pair, and an AS
// name that CSV has to quote.
void add_sample(TrafficModel& model)
{
    const QString telefonica = QStringLiteral("AS3352 Telefonica de Espana");
    for (const PacketRecord& r : {
             record("10.0.0.1", "192.0.2.7", "LAN", "Linux/Android", kStartUs + 250),
             record("10.0.0.1", "192.0.2.7", "LAN", "Linux/Android", kStartUs + kSecondUs),
             record("10.0.0.1", "8.8.8.8", "LAN", "Linux/Android", kStartUs + 3 * kSecondUs - 1),
             record("203.0.113.5", "10.0.0.1", "ES", "Windows", kStartUs + 3 * kSecondUs, telefonica),
             record("203.0.113.5", "10.0.0.1", "ES", "Windows", kStartUs + 4 * kSecondUs, telefonica),
             record("198.51.100.9", "10.0.0.2", "US", "macOS/iOS", kStartUs + 5 * kSecondUs, "AS15169 Google LLC"),
             record("2001:db8::1", "2001:db8::2", "DE", "Linux/Android", kStartUs + 6 * kSecondUs,
                    "AS3320 Deutsche Telekom AG"),
             record("198.51.100.10", "10.0.0.1", "US", "Windows", kStartUs + 3605 * kSecondUs, kCmu),
         })
        QVERIFY(model.append(r));
    // Appended rows are shown in one step, which the tests do before they build or refresh a
    // window. A failed QVERIFY in the loop returns from this helper alone: the rows are then never
    // shown and the calling test runs on until its own comparisons fail.
    model.show_new_rows();
}

// Reads the header's display texts from left to right, so a comparison checks the number and order
// of the columns as well as their names.
QStringList headers(const QAbstractItemModel* model)
{
    QStringList texts;
    for (int column = 0; column < model->columnCount(); ++column)
        texts << model->headerData(column, Qt::Horizontal).toString();
    return texts;
}

// Collects the display texts row by row, as the user reads them: a share comes back as "37,5 %",
// not as a number. Row order counts in the comparison, so this checks the sorting too.
QList<QStringList> texts(const QAbstractItemModel* model)
{
    QList<QStringList> rows;
    for (int row = 0; row < model->rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < model->columnCount(); ++column)
            cells << model->index(row, column).data().toString();
        rows << cells;
    }
    return rows;
}

// The first column of every row shown.
QStringList first_column(const QAbstractItemModel* model)
{
    QStringList cells;
    for (int row = 0; row < model->rowCount(); ++row)
        cells << model->index(row, 0).data().toString();
    return cells;
}

// Returns the model the view itself shows, so its rows come in the order on screen and stop where
// the window stops showing them.
const QAbstractItemModel* table(const SummaryWindow& w, int which)
{
    return w.views[which]->model();
}

// A click on a column's header, as the analyst sorts.
void click_header(QTableView* view, int column)
{
    // The click lands in the middle of the section, away from the edges where a drag resizes
    // columns. The position is relative to the viewport, so the window has to be shown and wide
    // enough for the column to be in sight.
    QHeaderView* header = view->horizontalHeader();
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
}

// A file that cannot be opened gives a marker text instead of an empty array, so a missing file
// cannot pass for an empty one and the failed comparison shows the cause.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// Hidden and system entries are included so that a leftover temporary file, a FIFO or a dangling
// link shows up too. Sorting by name makes two listings comparable with ==.
QStringList everything_in(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The sample has 8 packets, so 3 of them are 37,5 %. The two countries with 2 packets tie and go
// by name; US has two distinct sources, ES sends both packets from one. The filter test uses this
// table again.
const QList<QStringList> kCountries = {
    {"LAN", "3", "37,5 %", "1"},
    {"ES", "2", "25,0 %", "1"},
    {"US", "2", "25,0 %", "2"},
    {"DE", "1", "12,5 %", "1"},
};

const QString kSourcesCsv = QStringLiteral(
    "Dirección,País,AS,Paquetes,Cuota (%),Primera vez,Última vez,Sistema\r\n"
    "10.0.0.1,LAN,,3,37.500,2024-05-01T09:30:00.000250Z,2024-05-01T09:30:02.999999Z,Linux/Android\r\n"
    "203.0.113.5,ES,AS3352 Telefonica de Espana,2,25.000,2024-05-01T09:30:03.000000Z,2024-05-01T09:30:04.000000Z,Windows\r\n"
    "198.51.100.9,US,AS15169 Google LLC,1,12.500,2024-05-01T09:30:05.000000Z,2024-05-01T09:30:05.000000Z,macOS/iOS\r\n"
    "198.51.100.10,US,\"AS9 Carnegie Mellon University, \"\"CMU\"\"\",1,12.500,2024-05-01T10:30:05.000000Z,"
    "2024-05-01T10:30:05.000000Z,Windows\r\n"
    "2001:db8::1,DE,AS3320 Deutsche Telekom AG,1,12.500,2024-05-01T09:30:06.000000Z,2024-05-01T09:30:06.000000Z,"
    "Linux/Android\r\n");

}  // namespace

// Each test fills its own model and builds its own window on it, so tests can run alone or in
// another order. What they share is the process's time zone, set once in initTestCase(). Functions
// ending in `_data` give the rows for the test of the same name.
class TestSummaryWindow final : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other tests and runs none of them if it fails, so a zone
    // that did not take effect is reported here and not as many wrong times. In a POSIX TZ string
    // the sign counts westwards: -2 means two hours east.
    void initTestCase()
    {
        // A fixed zone two hours east of UTC, without summer time: local times are known.
        qputenv("TZ", "<+02>-2");
        ::tzset();
        // Checks that Qt follows the new zone: second 0 of the epoch, midnight in UTC, has to read
        // 02:00.
        QCOMPARE(QDateTime::fromSecsSinceEpoch(0).toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                 QStringLiteral("1970-01-01 02:00"));
    }

    // The three tables of the sample, largest first, with their texts.
    void tables_data()
    {
        // The enumerators are cast to int in the rows because a value streamed into a row must
        // have exactly its column's type.
        QTest::addColumn<int>("which");
        QTest::addColumn<QStringList>("header");
        QTest::addColumn<QList<QStringList>>("rows");
        QTest::addColumn<QString>("note");
        QTest::newRow("Países") << int(SummaryWindow::countries)
                                << QStringList{"País", "Paquetes", "Cuota", "Orígenes distintos"} << kCountries
                                << "4 países";
        // Times are cut to the second, not rounded: 09:30:02.999999 UTC shows as 11:30:02. The
        // order is by packets, 3, 2, then three entries with 1 that the address puts in order.
        QTest::newRow("Orígenes")
            << int(SummaryWindow::sources)
            << QStringList{"Dirección", "País", "AS", "Paquetes", "Cuota", "Primera vez", "Última vez", "Sistema"}
            << QList<QStringList>{
                   {"10.0.0.1", "LAN", "", "3", "37,5 %", "2024-05-01 11:30:00", "2024-05-01 11:30:02",
                    "Linux/Android"},
                   {"203.0.113.5", "ES", "AS3352 Telefonica de Espana", "2", "25,0 %", "2024-05-01 11:30:03",
                    "2024-05-01 11:30:04", "Windows"},
                   {"198.51.100.9", "US", "AS15169 Google LLC", "1", "12,5 %", "2024-05-01 11:30:05",
                    "2024-05-01 11:30:05", "macOS/iOS"},
                   // Ties go by address: .9 before .10, IPv4 before IPv6.
                   {"198.51.100.10", "US", kCmu, "1", "12,5 %", "2024-05-01 12:30:05", "2024-05-01 12:30:05",
                    "Windows"},
                   {"2001:db8::1", "DE", "AS3320 Deutsche Telekom AG", "1", "12,5 %", "2024-05-01 11:30:06",
                    "2024-05-01 11:30:06", "Linux/Android"},
               }
            << "5 direcciones";
        // A destination's country and AS are known only when it was a source too.
        QTest::newRow("Destinos")
            << int(SummaryWindow::destinations)
            << QStringList{"Dirección", "País", "AS", "Paquetes", "Cuota", "Primera vez", "Última vez"}
            << QList<QStringList>{
                   {"10.0.0.1", "LAN", "", "3", "37,5 %", "2024-05-01 11:30:03", "2024-05-01 12:30:05"},
                   {"192.0.2.7", "", "", "2", "25,0 %", "2024-05-01 11:30:00", "2024-05-01 11:30:01"},
                   {"8.8.8.8", "", "", "1", "12,5 %", "2024-05-01 11:30:02", "2024-05-01 11:30:02"},
                   {"10.0.0.2", "", "", "1", "12,5 %", "2024-05-01 11:30:05", "2024-05-01 11:30:05"},
                   {"2001:db8::2", "", "", "1", "12,5 %", "2024-05-01 11:30:06", "2024-05-01 11:30:06"},
               }
            << "5 direcciones";
    }

    void tables()
    {
        QFETCH(int, which);
        QFETCH(QStringList, header);
        QFETCH(QList<QStringList>, rows);
        QFETCH(QString, note);
        TrafficModel model(vantrel::kMemoryOnly);
        add_sample(model);
        SummaryWindow w(model);
        QCOMPARE(w.windowTitle(), QStringLiteral("Resumen"));
        QVERIFY(w.windowFlags() & Qt::Window);
        // One number picks the tab, the view and the note of a table. Reordering the tabs without
        // the enumerators would break the other tests, which pass it to setCurrentIndex().
        QCOMPARE(w.tabs->tabText(which), QStringList({"Países", "Orígenes", "Destinos"}).at(which));
        QCOMPARE(headers(table(w, which)), header);
        QCOMPARE(texts(table(w, which)), rows);
        QCOMPARE(w.notes[which]->text(), note);
    }

    // A click on a header orders by that column (the largest count, the first text first); a
    // second click turns the order round. The order stays through later refreshes.
    void sorting_data()
    {
        // Clicks start from the opening order, which is by packets with the largest first. That is
        // why one click on the packets column reverses it, while one click on another column gives
        // that column's own first order. Entries with equal counts still go by ascending address,
        // even when the counts are ascending.
        QTest::addColumn<int>("which");
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("clicks");
        QTest::addColumn<QStringList>("order");
        const auto sources = int(SummaryWindow::sources);
        // Addresses by their numbers, not by their texts (".9" before ".10").
        QTest::newRow("address")
            << sources << 0 << 1
            << QStringList{"10.0.0.1", "198.51.100.9", "198.51.100.10", "203.0.113.5", "2001:db8::1"};
        // Addresses are unique, so the second click gives the exact mirror of the first, with IPv6
        // now ahead of IPv4.
        QTest::newRow("address, reversed")
            << sources << 0 << 2
            << QStringList{"2001:db8::1", "203.0.113.5", "198.51.100.10", "198.51.100.9", "10.0.0.1"};
        // No AS first, then by number: AS9 before AS3320 before AS15169.
        QTest::newRow("AS") << sources << 2 << 1
                            << QStringList{"10.0.0.1", "198.51.100.10", "2001:db8::1", "203.0.113.5", "198.51.100.9"};
        // Already largest first: the click gives the smallest first.
        QTest::newRow("packets")
            << sources << 3 << 1
            << QStringList{"198.51.100.9", "198.51.100.10", "2001:db8::1", "203.0.113.5", "10.0.0.1"};
        // The first click on a time column puts the latest first: 12:30:05, then 11:30:06, :05,
        // :04 and :02.
        QTest::newRow("last seen")
            << sources << 6 << 1
            << QStringList{"198.51.100.10", "2001:db8::1", "198.51.100.9", "203.0.113.5", "10.0.0.1"};
        // Names in a reader's order, case aside.
        QTest::newRow("system")
            << sources << 7 << 1
            << QStringList{"10.0.0.1", "2001:db8::1", "198.51.100.9", "198.51.100.10", "203.0.113.5"};
        QTest::newRow("destination's country")
            << int(SummaryWindow::destinations) << 1 << 1
            << QStringList{"8.8.8.8", "10.0.0.2", "192.0.2.7", "2001:db8::2", "10.0.0.1"};
        // Text columns start in ascending order on the first click, number and time columns with
        // the largest.
        QTest::newRow("country") << int(SummaryWindow::countries) << 0 << 1 << QStringList{"DE", "ES", "LAN", "US"};
        QTest::newRow("country, reversed")
            << int(SummaryWindow::countries) << 0 << 2 << QStringList{"US", "LAN", "ES", "DE"};
        // US counts 2 sources and leads; the other three have 1 each and fall back to the order of
        // their names.
        QTest::newRow("distinct sources")
            << int(SummaryWindow::countries) << 3 << 1 << QStringList{"US", "DE", "ES", "LAN"};
    }

    // Sorts through real mouse clicks on the header, so the test covers the window's choice of
    // first direction as well as its comparison.
    void sorting()
    {
        QFETCH(int, which);
        QFETCH(int, column);
        QFETCH(int, clicks);
        QFETCH(QStringList, order);
        TrafficModel model(vantrel::kMemoryOnly);
        add_sample(model);
        SummaryWindow w(model);
        // Wide enough for the rightmost column clicked to lie inside the viewport; a click outside
        // it would sort nothing.
        w.resize(1400, 600);
        w.tabs->setCurrentIndex(which);
        w.show();
        // Section positions are final only after the window has been laid out and exposed, so
        // clicks have to wait for this.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        for (int i = 0; i < clicks; ++i)
            click_header(w.views[which], column);
        QCOMPARE(first_column(table(w, which)), order);
        // The header marks the sorted column, and that one only.
        for (int section = 0; section < table(w, which)->columnCount(); ++section)
            QCOMPARE(table(w, which)->headerData(section, Qt::Horizontal, Qt::DecorationRole).isNull(), section != column);
        // The model has not changed, so this refresh may rebuild the rows but must come out in the
        // clicked order, not the opening one.
        w.refresh();
        QCOMPARE(first_column(table(w, which)), order);
    }

    // Addresses by their numbers, whatever order they came in: IPv4 first, then IPv6.
    void addresses_in_order()
    {
        TrafficModel model(vantrel::kMemoryOnly);
        // Every source sends one packet at the same time, so nothing but the address can decide
        // the order. They are appended shuffled, so a table that kept arrival order would fail.
        for (const char* src : {"2001:db8::10", "ff02::1", "2001:db8::9", "10.0.0.10", "::1", "10.0.0.9", "9.0.0.1",
                                "2001:db8:0:1::"})
            QVERIFY(model.append(record(src, "192.0.2.1", "LAN", "Windows", kStartUs)));
        model.show_new_rows();
        SummaryWindow w(model);
        QTableView* view = w.views[SummaryWindow::sources];
        // Sorts through the view's own call instead of a click, so the window need not be shown.
        view->sortByColumn(0, Qt::AscendingOrder);
        const QStringList ascending = {"9.0.0.1", "10.0.0.9", "10.0.0.10", "::1", "2001:db8::9", "2001:db8::10",
                                       "2001:db8:0:1::", "ff02::1"};
        QCOMPARE(first_column(view->model()), ascending);
        view->sortByColumn(0, Qt::DescendingOrder);
        QStringList descending = ascending;
        std::reverse(descending.begin(), descending.end());
        QCOMPARE(first_column(view->model()), descending);
    }

    // Each refresh picks the rows anew: the entry the analyst selected stays selected where it
    // now is.
    void refresh_keeps_the_selected_entry()
    {
        TrafficModel model(vantrel::kMemoryOnly);
        add_sample(model);
        SummaryWindow w(model);
        QTableView* view = w.views[SummaryWindow::sources];
        // Row 1, column 2 is the AS cell of 203.0.113.5. A column other than the first is chosen
        // so that the test also notices if a refresh resets the column.
        view->setCurrentIndex(view->model()->index(1, 2));
        QCOMPARE(view->currentIndex().siblingAtColumn(0).data().toString(), QStringLiteral("203.0.113.5"));
        for (int i = 0; i < 3; ++i)
            QVERIFY(model.append(record("198.51.100.9", "10.0.0.2", "US", "macOS/iOS", kStartUs + 7 * kSecondUs)));
        model.show_new_rows();
        w.refresh();
        QCOMPARE(first_column(view->model()).mid(0, 3),
                 (QStringList{"198.51.100.9", "10.0.0.1", "203.0.113.5"}));
        // A window that kept the row number instead of the entry would still be at row 1, now
        // 10.0.0.1.
        QCOMPARE(view->currentIndex().row(), 2);
        QCOMPARE(view->currentIndex().column(), 2);
        // selectedRows() lists a row only if it is selected in full, and gives its index in column
        // 0, so the text read below is the address.
        const QModelIndexList selected = view->selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.first().data().toString(), QStringLiteral("203.0.113.5"));
    }

    // A refresh leaves the rows where the analyst scrolled them, also when the selected entry is
    // out of sight.
    void refresh_keeps_the_scroll()
    {
        TrafficModel model(vantrel::kMemoryOnly);
        for (int i = 0; i < 300; ++i)
            QVERIFY(model.append(record(QStringLiteral("10.3.%1.%2").arg(i >> 8).arg(i & 255), "192.0.2.1", "LAN",
                                        "Windows", kStartUs)));
        model.show_new_rows();
        SummaryWindow w(model);
        w.resize(1400, 500);
        w.tabs->setCurrentIndex(SummaryWindow::sources);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTableView* view = w.views[SummaryWindow::sources];
        view->setCurrentIndex(view->model()->index(0, 0));
        QScrollBar* scroll = view->verticalScrollBar();
        // A precondition of the test: with a shorter range setValue(100) would be clamped and the
        // later comparison would say nothing about the scroll.
        QVERIFY(scroll->maximum() > 100);
        scroll->setValue(100);
        // The row at the viewport's upper edge. It has to be past row 0, so that the selected
        // first entry is out of sight and restoring the selection could pull the view back to it.
        const int top = view->rowAt(0);
        QVERIFY(top > 0);
        QVERIFY(model.append(record("10.3.0.5", "192.0.2.1", "LAN", "Windows", kStartUs)));
        model.show_new_rows();
        w.refresh();
        // Lets scrolling or layout that the refresh has only posted take place, so that a late
        // jump is caught by the checks below.
        QCoreApplication::processEvents();
        QCOMPARE(first_column(view->model()).first(), QStringLiteral("10.3.0.5"));
        QCOMPARE(scroll->value(), 100);
        QCOMPARE(view->rowAt(0), top);
        // The selection followed its entry to the new row even though the view did not scroll to
        // it.
        QCOMPARE(view->currentIndex().data().toString(), QStringLiteral("10.3.0.0"));
    }

    // Once a second while shown, never while hidden.
    void refreshes_while_shown()
    {
        TrafficModel model(vantrel::kMemoryOnly);
        add_sample(model);
        SummaryWindow w(model);
        QVERIFY(!w.refreshing());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(w.refreshing());
        // This source and its country are new to the tables. The test does not call refresh(), so
        // the window has to pick the row up by itself.
        QVERIFY(model.append(record("192.0.2.99", "10.0.0.1", "FR", "Windows", kStartUs)));
        model.show_new_rows();
        // Polls while running the event loop, which the window's periodic refresh needs. The
        // sample has five sources; the new one makes six.
        QTRY_COMPARE(w.notes[SummaryWindow::sources]->text(), QStringLiteral("6 direcciones"));
        // FR has one packet, as DE has, and comes after it by name.
        QCOMPARE(first_column(table(w, SummaryWindow::countries)), (QStringList{"LAN", "ES", "US", "DE", "FR"}));
        w.hide();
        QVERIFY(!w.refreshing());
    }

    // A double-click on an address hands it on; elsewhere nothing.
    void double_click_chooses_an_address_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("address");  // empty: none chosen
        // Rows count in the opening order: row 1 of the sources is the second largest, row 4 of
        // the destinations the IPv6 address at the end.
        QTest::newRow("source") << int(SummaryWindow::sources) << 1 << 0 << "203.0.113.5";
        QTest::newRow("IPv6 destination") << int(SummaryWindow::destinations) << 4 << 0 << "2001:db8::2";
        QTest::newRow("source's packets") << int(SummaryWindow::sources) << 1 << 3 << "";
        // Column 0 holds an address in the other two tables but a country in this one, so the
        // column number alone must not decide.
        QTest::newRow("country") << int(SummaryWindow::countries) << 0 << 0 << "";
    }

    void double_click_chooses_an_address()
    {
        QFETCH(int, which);
        QFETCH(int, row);
        QFETCH(int, column);
        QFETCH(QString, address);
        TrafficModel model(vantrel::kMemoryOnly);
        add_sample(model);
        SummaryWindow w(model);
        w.resize(1400, 600);
        w.tabs->setCurrentIndex(which);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The spy is connected before the first click, so a signal sent too early, by the single
        // click, would be counted as well.
        QSignalSpy chosen(&w, &SummaryWindow::address_chosen);
        QTableView* view = w.views[which];
        const QRect cell = view->visualRect(view->model()->index(row, column));
        // A cell that does not exist or is not laid out has an empty rectangle. Without this check
        // the clicks would miss, and the rows that expect no address would pass for the wrong
        // reason.
        QVERIFY(!cell.isEmpty());
        // What a double-click gives a widget: a click, then the double-click.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, cell.center());
        if (address.isEmpty()) {
            QCOMPARE(chosen.size(), 0);
            return;
        }
        // Exactly one: the plain click that comes before the double-click must not choose the
        // address too.
        QCOMPARE(chosen.size(), 1);
        QCOMPARE(chosen.first().first().toString(), address);
    }

    // With the box checked, the tables are those of the rows the filter shows, and of the rows
    // added since (shown whatever they hold until the filter runs again); a new filter gives new
    // tables, and unchecked the tables are those of every row again.
    void only_the_filter_rows()
    {
        TrafficModel model(vantrel::kMemoryOnly);
        add_sample(model);
        SummaryWindow w(model);
        model.set_filter(QStringLiteral("US"));
        // A filter may finish later on the event loop, so the test waits for it before it reads
        // the row count.
        QTRY_VERIFY(!model.filtering());
        QCOMPARE(model.rowCount(), 2);
        // The box is still unchecked, so the tables ignore the filter and cover the 8 rows.
        QCOMPARE(texts(table(w, SummaryWindow::countries)), kCountries);

        w.only_filtered->setChecked(true);
        // The sum over the filter's rows may also need the event loop; the tables are complete
        // once computing() turns false.
        QTRY_VERIFY(!w.computing());
        QCOMPARE(texts(table(w, SummaryWindow::countries)), (QList<QStringList>{{"US", "2", "100,0 %", "2"}}));
        QCOMPARE(first_column(table(w, SummaryWindow::sources)), (QStringList{"198.51.100.9", "198.51.100.10"}));
        QCOMPARE(table(w, SummaryWindow::sources)->index(1, 2).data().toString(), kCmu);
        // Shares are relative to the rows counted, not to the whole traffic: 1 of 2 packets is
        // 50,0 %, where the full table has 12,5 %.
        QCOMPARE(table(w, SummaryWindow::sources)->index(1, 4).data().toString(), QStringLiteral("50,0 %"));
        QCOMPARE(first_column(table(w, SummaryWindow::destinations)), (QStringList{"10.0.0.1", "10.0.0.2"}));
        QCOMPARE(w.notes[SummaryWindow::sources]->text(), QStringLiteral("2 direcciones"));

        // A row that the filter would hide, and an AS the table learns only now.
        QVERIFY(model.append(record("203.0.113.5", "192.0.2.7", "ES", "Windows", kStartUs + 9 * kSecondUs,
                                    "AS3352 Telefonica de Espana")));
        QVERIFY(model.append(record("192.0.2.50", "10.0.0.2", "US", "Windows", kStartUs + 9 * kSecondUs,
                                    "AS64500 Ejemplo")));
        model.show_new_rows();
        w.refresh();
        // Two rows from the filter and two added since make 4: three from US are 75,0 %, one from
        // ES is 25,0 %.
        QCOMPARE(texts(table(w, SummaryWindow::countries)),
                 (QList<QStringList>{{"US", "3", "75,0 %", "3"}, {"ES", "1", "25,0 %", "1"}}));
        QCOMPARE(texts(table(w, SummaryWindow::sources)).at(0),
                 (QStringList{"192.0.2.50", "US", "AS64500 Ejemplo", "1", "25,0 %", "2024-05-01 11:30:09",
                              "2024-05-01 11:30:09", "Windows"}));

        // No refresh() follows: the window has to notice the new filter itself. The ES row added
        // above now counts because it matches, which makes 3 packets from a single source.
        model.set_filter(QStringLiteral("ES"));
        QTRY_VERIFY(!model.filtering());
        QTRY_VERIFY(!w.computing());
        QCOMPARE(texts(table(w, SummaryWindow::countries)), (QList<QStringList>{{"ES", "3", "100,0 %", "1"}}));
        QCOMPARE(first_column(table(w, SummaryWindow::destinations)), (QStringList{"10.0.0.1", "192.0.2.7"}));

        w.only_filtered->setChecked(false);
        // Going back to every row needs no waiting: the tables are complete as soon as the box is
        // unchecked.
        QVERIFY(!w.computing());
        // Of the 10 rows, ES, LAN and US now have 3 each and go by name; DE has 1.
        QCOMPARE(first_column(table(w, SummaryWindow::countries)), (QStringList{"ES", "LAN", "US", "DE"}));
        QCOMPARE(w.notes[SummaryWindow::sources]->text(), QStringLiteral("6 direcciones"));
    }

    // A large table is summed in slices on the event loop, after the filter's own run: the window
    // answers meanwhile and says what it is doing.
    void filter_rows_of_a_large_table()
    {
        TrafficModel model(vantrel::kMemoryOnly);
        constexpr int kRows = 300'000;
        // Made once outside the loop: Qt strings share their data when copied, so 300,000 rows do
        // not each allocate these texts.
        const QString lan = QStringLiteral("LAN"), es = QStringLiteral("ES"), linux_os = QStringLiteral("Linux/Android");
        const QString dst = QStringLiteral("192.0.2.1");
        for (int i = 0; i < kRows; ++i) {
            // Spreads the counter over the last three parts of the address, so each row has its
            // own source: 65,536 becomes 10.1.0.0. Every third row is ES, 100,000 in all, and the
            // rest are LAN.
            const QString src = QStringLiteral("10.%1.%2.%3").arg(i >> 16).arg((i >> 8) & 255).arg(i & 255);
            QVERIFY(model.append(record(src, dst, i % 3 == 0 ? es : lan, linux_os, kStartUs + i)));
        }
        model.show_new_rows();
        SummaryWindow w(model);
        // No filter is set, so the sum made in slices later has to give exactly this table.
        const QList<QStringList> every_source = texts(table(w, SummaryWindow::sources));

        w.only_filtered->setChecked(true);
        // The event loop has not run since the box was checked, so the sum cannot have been
        // completed in one go. Doing it inside setChecked() would block the window and fail here.
        QVERIFY(w.computing());
        QCOMPARE(table(w, SummaryWindow::sources)->rowCount(), 0);
        QVERIFY(w.notes[SummaryWindow::sources]->text().startsWith(
            QStringLiteral("Calculando con las filas que muestra el filtro…")));
        // Nothing to export yet: said, and no file asked for.
        w.tabs->setCurrentIndex(SummaryWindow::sources);
        bool asked = false;
        // Stands in for the file dialog. An empty optional means cancelled, and `asked` shows
        // whether the window got as far as asking.
        w.ask_export_path = [&] {
            asked = true;
            return std::optional<QString>();
        };
        w.export_current();
        QVERIFY(!asked);
        QCOMPARE(w.status->text(),
                 QStringLiteral("❌ No se exportó la tabla «Orígenes»: aún se calcula con las filas del filtro"));
        // The default limit of five seconds could be too short for this many rows on a slow
        // machine.
        QTRY_VERIFY_WITH_TIMEOUT(!w.computing(), 60'000);
        QCOMPARE(texts(table(w, SummaryWindow::sources)), every_source);
        QCOMPARE(texts(table(w, SummaryWindow::countries)),
                 (QList<QStringList>{{"LAN", "200.000", "66,7 %", "200.000"}, {"ES", "100.000", "33,3 %", "100.000"}}));

        // Whether the filter is still at work or done, the sum of its 100.000 rows goes in slices.
        model.set_filter(es);
        // Checks the state right after the refresh, before the event loop runs: the old figures
        // are gone, since they no longer fit the new filter.
        w.refresh();
        QVERIFY(w.computing());
        QCOMPARE(table(w, SummaryWindow::countries)->rowCount(), 0);
        // The filter has to be done first: only then is the set of rows to be summed final.
        QTRY_VERIFY_WITH_TIMEOUT(!model.filtering(), 60'000);
        QTRY_VERIFY_WITH_TIMEOUT(!w.computing(), 60'000);
        QCOMPARE(texts(table(w, SummaryWindow::countries)), (QList<QStringList>{{"ES", "100.000", "100,0 %", "100.000"}}));
        QCOMPARE(w.notes[SummaryWindow::sources]->text(),
                 QStringLiteral("100.000 direcciones; se muestran las 1.000 primeras"));
    }

    // More addresses than are shown: the first ones by the order, and a line that says so; the
    // export has them all, in the same order.
    void shows_the_first_entries_only()
    {
        TrafficModel model(vantrel::kMemoryOnly);
        constexpr int kAddresses = 1234;
        // The first in order come last.
        for (int i = kAddresses - 1; i >= 1; --i)
            QVERIFY(model.append(
                record(QStringLiteral("10.1.%1.%2").arg(i >> 8).arg(i & 255), "192.0.2.1", "LAN", "Windows", kStartUs)));
        for (int i = 0; i < 1000; ++i)
            QVERIFY(model.append(record("10.9.9.9", "192.0.2.1", "LAN", "Windows", kStartUs)));
        model.show_new_rows();
        SummaryWindow w(model);
        const QAbstractItemModel* sources = table(w, SummaryWindow::sources);
        QCOMPARE(sources->rowCount(), SummaryWindow::kShownRows);
        QCOMPARE(w.notes[SummaryWindow::sources]->text(), QStringLiteral("1.234 direcciones; se muestran las 1.000 primeras"));
        // The total is 1,233 + 1,000 = 2,233 packets, and 1,000 of them are 44,8 %.
        QCOMPARE(texts(sources).first().mid(0, 5),
                 (QStringList{"10.9.9.9", "LAN", "", "1.000", "44,8 %"}));
        QCOMPARE(sources->index(1, 0).data().toString(), QStringLiteral("10.1.0.1"));
        QCOMPARE(sources->index(999, 0).data().toString(), QStringLiteral("10.1.3.231"));

        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("origenes.csv"));
        w.tabs->setCurrentIndex(SummaryWindow::sources);
        w.ask_export_path = [&] { return std::optional<QString>(out); };
        w.export_current();
        QCOMPARE(w.status->text(), QStringLiteral("Tabla «Orígenes» exportada: %1 (1.234 entradas)").arg(out));
        // Splitting at the line feed leaves the carriage return on each line, so the lines are
        // compared by their beginnings.
        const QList<QByteArray> lines = read_all(out).split('\n');
        QCOMPARE(lines.size(), kAddresses + 2);  // the header, and nothing after the last line end
        QVERIFY(lines.at(1).startsWith("10.9.9.9,LAN,,1000,44.783,"));
        for (int i = 1; i < kAddresses; ++i) {
            const QByteArray expected = QStringLiteral("10.1.%1.%2,LAN,,1,0.045,").arg(i >> 8).arg(i & 255).toUtf8();
            QVERIFY2(lines.at(i + 1).startsWith(expected), lines.at(i + 1).constData());
        }
        QCOMPARE(lines.last(), QByteArray());
    }

    // Past the summary's bound, the packets of the addresses it could not keep are said, also of
    // the filter's rows. A filter that has to read a million addresses runs in slices: the window
    // waits for it to finish.
    void a_million_addresses()
    {
        TrafficModel model(vantrel::kMemoryOnly);
        const auto extra = 5;
        // Five addresses more than the summary keeps, with one packet each, so the note has to
        // report 5 packets. The bound comes from the class, but the expected texts spell it out
        // and must change with it.
        const auto total = static_cast<int>(vantrel::TrafficSummary::kMaxAddresses) + extra;
        const QString dst = QStringLiteral("192.0.2.1"), lan = QStringLiteral("LAN"), os = QStringLiteral("Windows");
        for (int i = 0; i < total; ++i) {
            const QString src = QStringLiteral("10.%1.%2.%3").arg(i >> 16).arg((i >> 8) & 255).arg(i & 255);
            QVERIFY(model.append(record(src, dst, lan, os, kStartUs)));
        }
        model.show_new_rows();
        SummaryWindow w(model);
        QCOMPARE(w.notes[SummaryWindow::sources]->text(),
                 QStringLiteral("1.000.000 direcciones; se muestran las 1.000 primeras; más 5 paquetes de otras "
                                "direcciones (el resumen guarda hasta 1.000.000)"));
        // All the packets go to one destination, so that table stays within its bound and says
        // nothing about others; the noun is in the singular.
        QCOMPARE(w.notes[SummaryWindow::destinations]->text(), QStringLiteral("1 dirección"));

        w.only_filtered->setChecked(true);
        QVERIFY(w.computing());
        QTRY_VERIFY_WITH_TIMEOUT(!w.computing(), 60'000);
        QCOMPARE(w.notes[SummaryWindow::sources]->text(),
                 QStringLiteral("1.000.000 direcciones; se muestran las 1.000 primeras; más 5 paquetes de otras "
                                "direcciones (el resumen guarda hasta 1.000.000)"));

        // 10.15.0.0 to 10.15.66.68 and 10.10.15.0 to 10.10.15.255.
        model.set_filter(QStringLiteral("10.15."));
        // Has to be still running here, or the checks on the waiting note would not test that
        // state.
        QVERIFY(model.filtering());
        w.refresh();
        QVERIFY(w.computing());
        QCOMPARE(table(w, SummaryWindow::sources)->rowCount(), 0);
        QCOMPARE(w.notes[SummaryWindow::sources]->text(), QStringLiteral("Esperando a que el filtro termine…"));
        QTRY_VERIFY_WITH_TIMEOUT(!model.filtering(), 60'000);
        QCOMPARE(model.rowCount(), 17221);
        QTRY_VERIFY_WITH_TIMEOUT(!w.computing(), 60'000);
        QCOMPARE(texts(table(w, SummaryWindow::countries)), (QList<QStringList>{{"LAN", "17.221", "100,0 %", "17.221"}}));
        QCOMPARE(w.notes[SummaryWindow::sources]->text(), QStringLiteral("17.221 direcciones; se muestran las 1.000 primeras"));
        QCOMPARE(first_column(table(w, SummaryWindow::sources)).first(), QStringLiteral("10.10.15.0"));
    }

    // Ctrl+S writes the current table whole, in its order: CSV, UTF-8, CRLF, a header first;
    // numbers plain and times as the rows' export writes them.
    void export_writes_the_table_data()
    {
        // The expected texts are whole files, so column order, quoting and line ends are compared
        // byte by byte. `%1` in `said` stands for the path, known only when the test runs.
        QTest::addColumn<int>("which");
        QTest::addColumn<int>("sort_column");  // clicked once first; -1: none
        QTest::addColumn<QString>("csv");
        QTest::addColumn<QString>("said");
        QTest::newRow("countries") << int(SummaryWindow::countries) << -1
                                   << "País,Paquetes,Cuota (%),Orígenes distintos\r\n"
                                      "LAN,3,37.500,1\r\nES,2,25.000,1\r\nUS,2,25.000,2\r\nDE,1,12.500,1\r\n"
                                   << "Tabla «Países» exportada: %1 (4 entradas)";
        QTest::newRow("sources") << int(SummaryWindow::sources) << -1 << kSourcesCsv
                                 << "Tabla «Orígenes» exportada: %1 (5 entradas)";
        // Sorted by address, unlike the opening order by packets, so the file shows that the
        // export follows the clicked order. Unknown countries and ASs are empty fields, not left
        // out.
        QTest::newRow("destinations by address")
            << int(SummaryWindow::destinations) << 0
            << "Dirección,País,AS,Paquetes,Cuota (%),Primera vez,Última vez\r\n"
               "8.8.8.8,,,1,12.500,2024-05-01T09:30:02.999999Z,2024-05-01T09:30:02.999999Z\r\n"
               "10.0.0.1,LAN,,3,37.500,2024-05-01T09:30:03.000000Z,2024-05-01T10:30:05.000000Z\r\n"
               "10.0.0.2,,,1,12.500,2024-05-01T09:30:05.000000Z,2024-05-01T09:30:05.000000Z\r\n"
               "192.0.2.7,,,2,25.000,2024-05-01T09:30:00.000250Z,2024-05-01T09:30:01.000000Z\r\n"
               "2001:db8::2,,,1,12.500,2024-05-01T09:30:06.000000Z,2024-05-01T09:30:06.000000Z\r\n"
            << "Tabla «Destinos» exportada: %1 (5 entradas)";
    }

    void export_writes_the_table()
    {
        QFETCH(int, which);
        QFETCH(int, sort_column);
        QFETCH(QString, csv);
        QFETCH(QString, said);
        TrafficModel model(vantrel::kMemoryOnly);
        add_sample(model);
        SummaryWindow w(model);
        w.resize(1400, 600);
        w.tabs->setCurrentIndex(which);
        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("resumen.csv"));
        int asked = 0;
        // Counts the calls instead of noting one, so a shortcut that fired twice would be noticed.
        w.ask_export_path = [&] {
            ++asked;
            return std::optional<QString>(out);
        };
        w.show();
        // A shortcut is delivered only to the active window; being exposed is not enough for the
        // key press below.
        QVERIFY(QTest::qWaitForWindowActive(&w));
        if (sort_column >= 0)
            click_header(w.views[which], sort_column);
        QTest::keyClick(&w, Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(asked, 1);
        QCOMPARE(read_all(out), csv.toUtf8());
        QCOMPARE(w.status->text(), said.arg(out));
        // The folder holds nothing but the result, so no temporary file was left behind.
        QCOMPARE(everything_in(dir.path()), QStringList{"resumen.csv"});
    }

    // What the name holds may not be replaced, or the file cannot be written whole: the window
    // says why, confirms nothing, and what was there stays as it was, with nothing beside it.
    void refused_export_data()
    {
        // `kind` picks what refused_export() prepares under the file's name; `why` is the reason
        // expected at the end of the message.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("why");
        QTest::newRow("FIFO") << "fifo" << "es una FIFO, no un archivo normal: no se sustituye";
        QTest::newRow("link") << "link" << "es un enlace simbólico: no se escribe a través de él (elija el archivo mismo)";
        QTest::newRow("folder") << "folder" << "es una carpeta, no un archivo normal: no se sustituye";
        QTest::newRow("no folder") << "no folder" << "No such file or directory";
        QTest::newRow("full disk") << "full disk" << "el disco está lleno";
    }

    void refused_export()
    {
        QFETCH(QString, kind);
        QFETCH(QString, why);
        QTemporaryDir dir;
        // Declared after `dir`, so it is destroyed first, before the temporary folder it was made
        // on is removed.
        std::unique_ptr<SmallTmpfs> tmpfs;
        if (kind == QLatin1String("full disk")) {
            // The small file system takes the place of the temporary folder, so it has to be there
            // before any file is created. Where it cannot be had, the row is skipped with a reason
            // instead of failing.
            tmpfs = std::make_unique<SmallTmpfs>(dir.path(), "size=64k");
            if (!tmpfs->skip_reason().isEmpty())
                QSKIP(qPrintable(tmpfs->skip_reason()));
            QVERIFY2(tmpfs->mounted(), qPrintable(tmpfs->failure()));
        }
        const QString out = dir.filePath(QStringLiteral("resumen.csv"));
        // The system calls below take the name as bytes in the file system's encoding, not as a
        // QString.
        const QByteArray name = QFile::encodeName(out);
        const QByteArray earlier = "an earlier export\r\n";
        const auto write = [](const QString& path, const QByteArray& bytes) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
        };
        QString target = out;
        if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(name.constData(), 0644), 0);
        } else if (kind == QLatin1String("link")) {
            QVERIFY(write(dir.filePath(QStringLiteral("own.csv")), earlier));
            // The link's target is relative to the link's own folder, so it points to the own.csv
            // just written beside it.
            QCOMPARE(::symlink("own.csv", name.constData()), 0);
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("resumen.csv")));
        } else if (kind == QLatin1String("no folder")) {
            // The folder `missing` is never created, so there is nothing at either name and the
            // export cannot make its file.
            target = dir.filePath(QStringLiteral("missing/resumen.csv"));
        } else if (kind == QLatin1String("full disk")) {
            QVERIFY(write(out, earlier));
        }
        struct stat before {};
        // lstat() looks at the link itself, where stat() would follow it to own.csv. It also
        // confirms the preparation: something has to be there, except in the "no folder" row.
        QCOMPARE(::lstat(name.constData(), &before) == 0, kind != QLatin1String("no folder"));
        const QStringList names = everything_in(dir.path());

        TrafficModel model(vantrel::kMemoryOnly);
        // Some 180 kB of sources for 64 kB of room.
        for (int i = 0; i < 2000; ++i)
            QVERIFY(model.append(
                record(QStringLiteral("10.2.%1.%2").arg(i >> 8).arg(i & 255), "192.0.2.1", "LAN", "Windows", kStartUs)));
        model.show_new_rows();
        SummaryWindow w(model);
        w.tabs->setCurrentIndex(SummaryWindow::sources);
        w.ask_export_path = [&] { return std::optional<QString>(target); };
        w.export_current();
        // Both values go into one arg() call, which replaces the two marks in a single pass: a
        // `%2` inside the path would not be taken for a mark.
        QCOMPARE(w.status->text(),
                 QStringLiteral("❌ No se pudo exportar la tabla «Orígenes» a %1: %2").arg(target, why));
        QCOMPARE(everything_in(dir.path()), names);
        struct stat after {};
        if (kind != QLatin1String("no folder")) {
            QCOMPARE(::lstat(name.constData(), &after), 0);
            // Replacing the entry by renaming another file over it would give a new inode even
            // with the same content; the mode shows that a FIFO, link or folder is still one.
            QCOMPARE(after.st_ino, before.st_ino);
            QCOMPARE(after.st_mode, before.st_mode);
        }
        // Here the content matters too: emptying the old file before writing would keep its inode
        // but lose the earlier export.
        if (kind == QLatin1String("full disk"))
            QCOMPARE(read_all(out), earlier);
        // Writing through the link would leave the link intact and change the file behind it, so
        // that file is read as well.
        if (kind == QLatin1String("link"))
            QCOMPARE(read_all(dir.filePath(QStringLiteral("own.csv"))), earlier);
    }

    // Cancelled in the dialog: nothing written, nothing said.
    void cancelled_export_writes_nothing()
    {
        TrafficModel model(vantrel::kMemoryOnly);
        add_sample(model);
        SummaryWindow w(model);
        bool asked = false;
        w.ask_export_path = [&] {
            asked = true;
            return std::optional<QString>();
        };
        w.export_current();
        // Shows that the export got as far as the question, so the empty status below comes from
        // the cancellation and not from an export that never began.
        QVERIFY(asked);
        QCOMPARE(w.status->text(), QString());
    }
};

// Supplies main() and runs the private slots. The class is declared in a .cpp file, so the moc
// output for Q_OBJECT has to be included here, after the class.
QTEST_MAIN(TestSummaryWindow)
#include "test_summary_window.moc"
