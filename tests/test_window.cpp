/*
 * Drives the window class VantrelAnalyzer as an analyst would and checks what it shows: table,
 * counters, status bar, plot, menu and summary. Input comes by hand through agregar_datos or
 * signals emitted on the worker, or by way of the capture thread from capture files, a FIFO or UDP
 * datagrams. Table rows and counters are read back right after agregar_datos, while labels and the
 * status line follow on a later redraw and are polled with the QTRY macros. A row has two numbers,
 * its place in the table and its line in the filtered view; view_row and table_row convert between
 * them. A slot ending in _data fills the cases that the slot of the same name fetches with QFETCH,
 * one run per case.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <pcap/pcap.h>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QPaintEngine>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "destination.h"
#include "flow_exporter.h"
#include "frames.h"
#include "geo_watch.h"
#include "rate_plot.h"
#include "summary_window.h"
#include "traffic_model.h"
#include "unique_fd.h"
#include "window_fixture.h"
#include "worker_sources.h"

namespace {

// A UDP socket on 127.0.0.1, on a port of the system's choosing: an IPFIX collector that only
// counts what it is sent.
vantrel::UniqueFd udp_collector(std::uint16_t* port)
{
    vantrel::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Value-initialised, so sin_port stays 0 and bind lets the system pick a free port.
    // getsockname then overwrites `address` with the port that was picked.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The steps depend on one another and stop at the first failure: no bind without a socket, no
    // getsockname without a bind. On failure the result is an empty UniqueFd and `*port` is left
    // as it was, so callers test the descriptor before they use the port.
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    *port = ntohs(address.sin_port);
    // Ownership goes to the caller. The port stays bound for as long as the returned descriptor
    // lives, so datagrams sent to it queue up in the kernel until take_datagrams reads them.
    return fd;
}

// The datagrams waiting on `fd`, counted.
int take_datagrams(int fd)
{
    char datagram[65536];
    int taken = 0;
    // One recv takes one datagram off the queue whatever its size, so the number of successful
    // calls is the number of datagrams. An empty datagram returns 0 and still counts, hence `>=`;
    // an empty queue returns -1 and ends the loop. What was counted is gone from the socket, so
    // callers add up the results of several calls.
    while (::recv(fd, datagram, sizeof datagram, MSG_DONTWAIT) >= 0)
        ++taken;
    return taken;
}

// An IPFIX collector on 127.0.0.1:`port`, as --ipfix-listen names it.
SnifferWorker::Source ipfix_source(std::uint16_t port)
{
    SnifferWorker::Source source;
    source.kind = SnifferWorker::Source::Kind::ipfix;
    source.location = QStringLiteral("127.0.0.1:%1").arg(port);
    return source;
}

// A UDP port of 127.0.0.1 free a moment ago: the system's choice, given back.
std::uint16_t free_udp_port()
{
    // The probe's socket closes on return, which frees the port for the window's own collector to
    // bind. Nothing reserves it after that. 0 means that no socket could be bound, and callers
    // check for it.
    std::uint16_t port = 0;
    const vantrel::UniqueFd probe = udp_collector(&port);
    return probe ? port : 0;
}

// Appends in network byte order, high byte first, as IPFIX wants it: 256 becomes the bytes 01 00.
void put16(QByteArray& out, std::uint16_t value)
{
    out.append(char(value >> 8)).append(char(value & 0xff));
}

// The high half goes first, so the four bytes come out in network order: 0x0a000002 becomes 0a 00
// 00 02, which is 10.0.0.2.
void put32(QByteArray& out, std::uint32_t value)
{
    put16(out, std::uint16_t(value >> 16));
    put16(out, std::uint16_t(value & 0xffff));
}

// One IPFIX message of two flows: template 256 with an ipTTL, template 257 without, and a record
// of each. The first flow is TCP from 198.51.100.7 to 10.0.0.1 with TTL 128, the second UDP from
// 203.0.113.9 to 10.0.0.2 with none; both started at `start` (seconds).
QByteArray two_flows_message(std::uint32_t start, std::uint32_t sequence)
{
    // sourceIPv4Address, destinationIPv4Address, protocolIdentifier, ipTTL, flowStartSeconds
    const std::uint16_t with_ttl[][2] = {{8, 4}, {12, 4}, {4, 1}, {192, 1}, {150, 4}};
    // The same fields without {192, 1}. A record of this template is 4 + 4 + 1 + 4 = 13 bytes, one
    // of the other 4 + 4 + 1 + 1 + 4 = 14. The order of the pairs fixes the order in which the
    // record bytes below must be appended.
    const std::uint16_t without_ttl[][2] = {{8, 4}, {12, 4}, {4, 1}, {150, 4}};
    // Both template records share one set body. Each is its id, its field count and then one id
    // and length pair per field: 4 + 5 * 4 = 24 bytes and 4 + 4 * 4 = 20 bytes, 44 together.
    QByteArray templates;
    put16(templates, 256);
    put16(templates, std::uint16_t(std::size(with_ttl)));
    for (const auto& field : with_ttl)
        put16(templates, field[0]), put16(templates, field[1]);
    put16(templates, 257);
    put16(templates, std::uint16_t(std::size(without_ttl)));
    for (const auto& field : without_ttl)
        put16(templates, field[0]), put16(templates, field[1]);

    // A data record carries no field names or lengths of its own, so the bytes must follow the
    // template's order exactly: source, destination, protocol, TTL, start. A field added to the
    // template needs its bytes here as well.
    QByteArray first;
    put32(first, 0xc6336407);  // 198.51.100.7
    put32(first, 0x0a000001);
    first.append(char(6)).append(char(128));
    put32(first, start);
    QByteArray second;
    put32(second, 0xcb007109);  // 203.0.113.9
    put32(second, 0x0a000002);
    second.append(char(17));
    put32(second, start);

    QByteArray sets;
    // Set id 2 marks templates; a set with id 256 or 257 holds records laid out by the template of
    // that id. The templates go first, so that a collector reading the message front to back knows
    // the layouts before it meets the records.
    for (const auto& [id, body] : {std::pair{std::uint16_t{2}, templates}, std::pair{std::uint16_t{256}, first},
                                   std::pair{std::uint16_t{257}, second}}) {
        put16(sets, id);
        // The length of a set includes its own header of 4 bytes, giving 48, 18 and 17 for bodies
        // of 44, 14 and 13.
        put16(sets, std::uint16_t(body.size() + 4));
        sets += body;
    }
    QByteArray message;
    put16(message, 10);
    // The message length includes the header of 16 bytes written here (2 + 2 + 4 + 4 + 4). With 48
    // + 18 + 17 = 83 bytes of sets it is 99. The sets are built before the header because their
    // size is needed here.
    put16(message, std::uint16_t(16 + sets.size()));
    put32(message, start + 60);  // export time
    // The sequence number counts the data records sent before this message, so an exporter's first
    // message carries 0. collected_records_become_rows passes 0 for both of its senders, since
    // each starts a count of its own.
    put32(message, sequence);
    put32(message, 1);  // observation domain
    return message + sets;
}

// Sends `datagram` from `fd` (a UDP socket) to 127.0.0.1:`port`.
bool send_to(int fd, std::uint16_t port, const QByteArray& datagram)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // A UDP datagram is sent whole or not at all, so comparing the result with the size turns the
    // -1 of a failed send into false.
    return ::sendto(fd, datagram.constData(), std::size_t(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to)
        == datagram.size();
}

// Compared with the button's style sheet character by character, so a change of spacing in the
// window's sheet must be made here too. The green sheet below belongs to the paused state.
const QString kRunningStyle =
    QStringLiteral("background:#300; color:white; border:1px solid red; font-weight:bold; padding:8px;");
const QString kPausedStyle =
    QStringLiteral("background:#040; color:white; border:1px solid #0f0; font-weight:bold; padding:8px;");
// The order is part of the tests: counter[i] belongs to kKeys[i], and several tests use bare
// indices, such as counter[3] for Windows and counter[4] for Linux/Android.
const QStringList kKeys = {"TCP", "UDP", "ICMP", "Windows", "Linux/Android", "macOS/iOS"};

// The texts of a row of the table (hidden or not), as the view would show them.
QStringList row_texts(const VantrelAnalyzer& w, int row)
{
    QStringList texts;
    for (int column = 0; column < w.table->model()->columnCount(); ++column)
        texts << w.traffic->text(row, column);
    return texts;
}

// The rows of the table the view shows, by their row numbers in its vertical header.
QList<int> visible_rows(const VantrelAnalyzer& w)
{
    // The vertical header shows the table row plus 1, also when the filter has closed up the lines
    // in between. With row 1 hidden out of three, the view's lines carry the headers 1 and 3, and
    // the result is {0, 2}.
    const QAbstractItemModel* model = w.table->model();
    QList<int> rows;
    for (int row = 0; row < model->rowCount(); ++row)
        rows << model->headerData(row, Qt::Vertical).toInt() - 1;
    // The model's own answer must agree; a disagreement shows as a row -1.
    for (int row = 0; row < static_cast<int>(w.traffic->row_count()); ++row) {
        // Checks the second source of truth, is_shown, against the rows read from the view. The
        // added -1 is no row number, so an expected list of real rows then fails to match.
        if (w.traffic->is_shown(row) != rows.contains(row))
            rows << -1;
    }
    return rows;
}

// Edits a cell shown in the view, as the view's editor would.
void edit_cell(const VantrelAnalyzer& w, int row, int column, const QString& text)
{
    // The row must be shown, because view_row turns a table row into a line of the view. A failed
    // QVERIFY leaves this helper only: it marks the test as failed, but the calling test goes on
    // to its next line.
    const QModelIndex index = w.table->model()->index(w.traffic->view_row(row), column);
    QVERIFY(index.flags() & Qt::ItemIsEditable);
    QVERIFY(w.table->model()->setData(index, text));
}

// A negative row clears the current cell. Otherwise the row has to be visible at the time of the
// call; tests that want a hidden current row set it first and type the filter afterwards.
void set_current_cell(const VantrelAnalyzer& w, int row, int column)
{
    w.table->setCurrentIndex(row < 0 ? QModelIndex() : w.table->model()->index(w.traffic->view_row(row), column));
}

// Acts on the next pop-up menu once it is open (the menu's exec blocks the test's thread), if it
// opens within a minute (a loaded machine is slow, never that slow); after that the poll gives
// up, and the test fails on what the menu should have done.
void when_menu_opens(std::function<void(QMenu*)> act)
{
    // Must be called before the code that opens the menu, because that code does not return until
    // the menu closes. The timer has to outlive this function, so it lives on the heap without a
    // parent and deletes itself once it is done.
    auto* poll = new QTimer;
    poll->setInterval(10);
    // The clock is part of the closure, hence `mutable`. It starts at the first tick and not when
    // the poll is set up, so work done before the event loop runs does not use up the minute.
    QObject::connect(poll, &QTimer::timeout, [poll, act, clock = QElapsedTimer()]() mutable {
        if (!clock.isValid())
            clock.start();
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu || clock.elapsed() > 60000) {
            // Stopped before `act` runs, so that events handled inside `act` cannot set the poll
            // off a second time. deleteLater is needed because this code runs inside the timer's
            // own signal.
            poll->stop();
            poll->deleteLater();
        }
        if (menu)
            act(menu);
    });
    poll->start();
}

// Picks an entry as the keyboard would: the entry becomes the active one, then Return triggers it
// and closes the menu, which lets the blocked exec return. The text must match the entry in full,
// including the ellipsis character of entries such as "Resumen…".
void choose(QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions()) {
        if (action->text() == text) {
            menu->setActiveAction(action);
            QTest::keyClick(menu, Qt::Key_Return);
            return;
        }
    }
    QFAIL("menu entry not found");
}

// A paint device that keeps the text of every run of glyphs drawn on it, and where: what a view
// shows, as text, in place of pixels.
class TextRecorder final : public QPaintDevice {
public:
    struct Run {
        QPointF at;  // the start of its base line
        QString text;
    };

    explicit TextRecorder(QSize size) : size_(size) {}
    // Painting starts from this const method but needs an engine it can change, which is why
    // engine_ is mutable. runs() hands out a reference into that engine, so it is good only while
    // the recorder lives.
    QPaintEngine* paintEngine() const override { return &engine_; }
    const QList<Run>& runs() const { return engine_.runs; }

protected:
    // Qt asks the device for its size and resolution before it lays out text. The answers describe
    // a screen of the given size at 96 dpi and a pixel ratio of 1, whatever screen the test runs
    // on.
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth: return size_.width();
        case PdmHeight: return size_.height();
        case PdmDepth: return 32;
        case PdmNumColors: return INT_MAX;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY: return 96;
        case PdmDevicePixelRatio: return 1;
        // Qt passes the pixel ratio as a scaled integer under this metric; the bare scale factor
        // therefore stands for a ratio of 1.
        case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
        // Pixels to millimetres at 96 dpi in whole numbers: 25.4 / 96 is written as 254 / 960, so
        // 960 pixels give 254 mm.
        case PdmWidthMM: return size_.width() * 254 / 960;
        case PdmHeightMM: return size_.height() * 254 / 960;
        }
        return 0;
    }

private:
    // Keeps text and drops the rest. QPainter draws through these overrides: begin must return
    // true for painting to start at all, updateState keeps the transform current, and drawTextItem
    // stores each run in `runs` in the order drawn.
    class Engine final : public QPaintEngine {
    public:
        // Every feature, so that the painter hands text over as text rather than as paths.
        Engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        // An engine that claims every feature gets untransformed coordinates and has to apply the
        // transform itself. Other state changes leave transform_ alone, so it holds the latest
        // transform for the text that follows.
        void updateState(const QPaintEngineState& state) override
        {
            if (state.state() & DirtyTransform)
                transform_ = state.transform();
        }
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawPath(const QPainterPath&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        // The position is mapped to device coordinates before it is stored. Without that, text
        // drawn under a translated painter would be assigned to the wrong cell by drawn_cells.
        void drawTextItem(const QPointF& at, const QTextItem& item) override { runs.push_back({transform_.map(at), item.text()}); }
        Type type() const override { return QPaintEngine::User; }

        QList<Run> runs;

    private:
        QTransform transform_;
    };

    QSize size_;
    mutable Engine engine_;
};

// The text each cell of the table's view shows, as its viewport draws it, by its index; a line
// break where the cell's text goes on on another line.
QHash<QModelIndex, QString> drawn_cells(const QTableView& table)
{
    // The recorder has the viewport's size, so the positions it records are viewport positions,
    // which is what indexAt takes. A cell that is scrolled out of view is not drawn and has no
    // entry; looking it up gives an empty string.
    TextRecorder recorder(table.viewport()->size());
    table.viewport()->render(&recorder);
    QHash<QModelIndex, QString> cells;
    QHash<QModelIndex, qreal> base_lines;
    for (const TextRecorder::Run& run : recorder.runs()) {
        // Runs of one cell (a font for the ellipsis, another for the rest) are drawn in order.
        const QModelIndex index = table.indexAt(run.at.toPoint());
        // Text whose base line starts outside the cells belongs to no index and is left out.
        if (!index.isValid())
            continue;
        // A new base line within one cell means that its text went on below. Runs "fe80:" at y 20
        // and "d45c" at y 36 give "fe80:\nd45c"; at the same y they are joined without a break.
        // The first run of a cell has no earlier base line and so gets no break before it.
        if (base_lines.contains(index) && !qFuzzyCompare(base_lines.value(index), run.at.y()))
            cells[index] += QLatin1Char('\n');
        base_lines[index] = run.at.y();
        cells[index] += run.text;
    }
    return cells;
}

// Takes the place of the browser. QDesktopServices::setUrlHandler calls the handler by the name
// "open", so the slot must keep that name and its QUrl parameter; the tests then read the
// addresses from `opened`.
class UrlSink : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

}  // namespace

// Qt Test runs the private slots one after another on a single object. dir_ is therefore shared by
// the tests, and a file that one of them writes there stays for the later ones; tests with larger
// fixtures make a QTemporaryDir of their own.
class TestWindow final : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

private slots:
    void state_after_construction()
    {
        auto w = make_quiet_window(dir_);
        QCOMPARE(w->windowTitle(), QStringLiteral("VANTREL NETWORK SCANNER PRO v1.3"));
        QCOMPARE(w->size(), QSize(1250, 800));
        QCOMPARE(w->contextMenuPolicy(), Qt::CustomContextMenu);
        QCOMPARE(w->styleSheet(), QString());
        QCOMPARE(w->main_widget->styleSheet(), QString());
        QCOMPARE(w->centralWidget(), w->main_widget);

        QCOMPARE(w->search_bar->text(), QString());
        QCOMPARE(w->search_bar->placeholderText(), QStringLiteral("🔍 Filtrar por IP, Sistema o País..."));
        QCOMPARE(w->search_bar->styleSheet(),
                 QStringLiteral("background:#111; color:#0f0; border:1px solid #0f0; padding:8px; font-family:Consolas;"));
        QCOMPARE(w->btn_pausa->text(), QStringLiteral("PAUSAR"));
        QCOMPARE(w->btn_pausa->styleSheet(), kRunningStyle);

        const QString table_style = w->table->styleSheet();
        // The sheet is compared together with its line breaks and indents. Reformatting it in the
        // window's code breaks this test even if the table looks the same.
        QCOMPARE(table_style.size(), 222);
        QCOMPARE(table_style,
                 QStringLiteral("\n            QTableView { background:#0a0a0a; color:#0f0; gridline-color:#002200; "
                                "font-family:Consolas; }\n            QHeaderView::section { background:#001a00; "
                                "color:#0f0; border:1px solid #004400; padding:5px; }\n        "));
        QCOMPARE(w->table->model()->rowCount(), 0);
        QCOMPARE(w->table->model()->columnCount(), 6);
        const QStringList headers = {"ORIGEN", "GEO", "DESTINO", "PROTO", "TTL", "SISTEMA"};
        for (int column = 0; column < 6; ++column) {
            QCOMPARE(w->table->model()->headerData(column, Qt::Horizontal).toString(), headers[column]);
            QCOMPARE(w->table->horizontalHeader()->sectionResizeMode(column), QHeaderView::Stretch);
        }
        QVERIFY(!w->table->isSortingEnabled());
        QVERIFY(w->table->editTriggers() != QAbstractItemView::NoEditTriggers);
        QVERIFY(!w->table->verticalHeader()->isHidden());

        QCOMPARE(w->right_panel->width(), 240);
        QCOMPARE(w->right_panel->minimumWidth(), 240);
        QCOMPARE(w->right_panel->maximumWidth(), 240);
        QCOMPARE(w->right_panel->styleSheet(), QStringLiteral("background:#001100; border-left: 2px solid #0f0;"));
        QCOMPARE(w->label_title->text(), QStringLiteral("LIVE STATISTICS"));
        QCOMPARE(w->label_title->styleSheet(),
                 QStringLiteral("color:#0f0; font-weight:bold; font-size:18px; margin-bottom:15px;"));

        // Title, the six counters in their fixed order, the rate plot, a stretch, the report button.
        QCOMPARE(w->stats_layout->count(), 10);
        QCOMPARE(w->stats_layout->itemAt(0)->widget(), w->label_title);
        // The title is layout item 0, so the label of key i is item i + 1: "Windows", key 3, is
        // item 4. The label in the layout must be the same object that stat_labels finds by name,
        // because later updates go through that map.
        for (int i = 0; i < kKeys.size(); ++i) {
            auto* label = qobject_cast<QLabel*>(w->stats_layout->itemAt(i + 1)->widget());
            QVERIFY(label);
            QCOMPARE(label, w->stat_labels.value(kKeys[i]));
            QCOMPARE(label->text(), kKeys[i] + QStringLiteral(": 0"));
            QCOMPARE(label->styleSheet(), QStringLiteral("color:#0f0; font-size:14px; font-family:Consolas; padding:2px;"));
            QCOMPARE(w->counter[i].first, kKeys[i]);
        }
        QCOMPARE(w->stats_layout->itemAt(7)->widget(), w->rate_plot);
        QVERIFY(w->stats_layout->itemAt(8)->spacerItem());
        QCOMPARE(w->stats_layout->itemAt(9)->widget(), w->btn_pdf);
        QCOMPARE(w->btn_pdf->text(), QStringLiteral("EXPORTAR AUDITORÍA"));
        QCOMPARE(w->btn_pdf->styleSheet(),
                 QStringLiteral("background:#040; color:white; font-weight:bold; padding:12px; border:1px solid #0f0;"));

        QCOMPARE(w->statusBar(), w->status);
        QCOMPARE(w->status->currentMessage(), QString());
        QCOMPARE(w->status->styleSheet(), QStringLiteral("color:#0f0; background:#000; border-top: 1px solid #0f0;"));
        // The window holds the worker in a smart pointer, as the calls of worker.get() show; a
        // QObject parent would be a second owner and delete it again.
        QVERIFY(!w->worker->parent());
    }

    void record_becomes_row_data()
    {
        QTest::addColumn<PacketRecord>("record");
        QTest::addColumn<QStringList>("cells");
        // The expected counters follow kKeys: TCP, UDP, ICMP, Windows, Linux/Android, macOS/iOS. A
        // UDP packet from Windows gives {0, 1, 0, 1, 0, 0}. The "IP" and "Net-Device" case expects
        // zeros throughout, since neither has a counter, yet its row must still appear.
        QTest::addColumn<QList<quint64>>("counters");
        QTest::newRow("udp windows") << make_record("10.0.0.5", "LAN", "192.0.2.7", "UDP", 128, "Windows")
                                     << QStringList{"10.0.0.5", "LAN", "192.0.2.7", "UDP", "128", "Windows"}
                                     << QList<quint64>{0, 1, 0, 1, 0, 0};
        QTest::newRow("tcp windows") << make_record("8.8.8.8", "US", "10.0.0.1", "TCP", 100, "Windows")
                                     << QStringList{"8.8.8.8", "US", "10.0.0.1", "TCP", "100", "Windows"}
                                     << QList<quint64>{1, 0, 0, 1, 0, 0};
        QTest::newRow("ttl 0") << make_record("1.2.3.4", "??", "5.6.7.8", "ICMP", 0, "Linux/Android")
                               << QStringList{"1.2.3.4", "??", "5.6.7.8", "ICMP", "0", "Linux/Android"}
                               << QList<quint64>{0, 0, 1, 0, 1, 0};
        QTest::newRow("ip, net-device, ttl 255") << make_record("9.9.9.9", "", "10.0.0.2", "IP", 255, "Net-Device")
                                                 << QStringList{"9.9.9.9", "", "10.0.0.2", "IP", "255", "Net-Device"}
                                                 << QList<quint64>{0, 0, 0, 0, 0, 0};
        QTest::newRow("tcp macos") << make_record("10.1.1.1", "LAN", "10.1.1.2", "TCP", 64, "macOS/iOS")
                                   << QStringList{"10.1.1.1", "LAN", "10.1.1.2", "TCP", "64", "macOS/iOS"}
                                   << QList<quint64>{1, 0, 0, 0, 0, 1};
        // Counting compares exactly: "tcp" and "windows" make a row but move no counter. The
        // filter is different and ignores case.
        QTest::newRow("case matters") << make_record("10.1.1.1", "LAN", "10.1.1.2", "tcp", 64, "windows")
                                      << QStringList{"10.1.1.1", "LAN", "10.1.1.2", "tcp", "64", "windows"}
                                      << QList<quint64>{0, 0, 0, 0, 0, 0};
    }

    void record_becomes_row()
    {
        QFETCH(PacketRecord, record);
        QFETCH(QStringList, cells);
        QFETCH(QList<quint64>, counters);
        auto w = make_quiet_window(dir_);

        // The same record goes in twice. Equal records are not merged, so there must be two rows,
        // and every counter is twice the value in the case: 1 becomes 2 and 0 stays 0.
        w->agregar_datos(record);
        w->agregar_datos(record);

        QCOMPARE(w->table->model()->rowCount(), 2);
        QCOMPARE(w->traffic->row_count(), 2u);
        QCOMPARE(row_texts(*w, 1), cells);
        const QAbstractItemModel* model = w->table->model();
        QCOMPARE(model->headerData(1, Qt::Vertical).toInt(), 2);
        for (int column = 0; column < 6; ++column) {
            const QModelIndex cell = model->index(1, column);
            QCOMPARE(cell.data().toString(), cells[column]);
            QCOMPARE(cell.data(Qt::ForegroundRole).value<QBrush>().color(), QColor(Qt::green));
            QCOMPARE(cell.data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
            QVERIFY(cell.flags() & Qt::ItemIsEditable);
            QVERIFY(cell.flags() & Qt::ItemIsSelectable);
        }
        for (int i = 0; i < kKeys.size(); ++i)
            QCOMPARE(w->counter[i].second, 2 * counters[i]);
        // Labels and status follow at the next frame.
        QTRY_COMPARE(w->status->currentMessage(), QStringLiteral("Sesión Activa | Tráfico capturado: 2"));
        for (int i = 0; i < kKeys.size(); ++i)
            QCOMPARE(w->stat_labels.value(kKeys[i])->text(), QStringLiteral("%1: %2").arg(kKeys[i]).arg(2 * counters[i]));
    }

    // Three records arrive, one before a filter and two while a filter that matches nothing is
    // set, and the status must count all three. The edit at the end makes all three rows read
    // Linux/Android, yet the counters keep 1 Windows and 2 Linux/Android: they count what arrived,
    // not what the cells say now.
    void status_counts_hidden_rows_and_edits_change_nothing_else()
    {
        auto w = make_quiet_window(dir_);
        w->agregar_datos(make_record("10.0.0.5", "LAN", "192.0.2.7", "UDP", 128, "Windows"));
        w->search_bar->setText(QStringLiteral("no such text"));
        w->agregar_datos(make_record("10.0.0.6", "LAN", "192.0.2.7", "TCP", 64, "Linux/Android"));
        // The text has to differ from the one before for the filter to run again. This run hides
        // the second row, which was shown on arrival although it did not match.
        w->search_bar->setText(QStringLiteral("no such text!"));
        QCOMPARE(visible_rows(*w), QList<int>{});
        w->agregar_datos(make_record("10.0.0.7", "LAN", "192.0.2.7", "TCP", 64, "Linux/Android"));
        QTRY_COMPARE(w->status->currentMessage(), QStringLiteral("Sesión Activa | Tráfico capturado: 3"));

        w->search_bar->clear();
        edit_cell(*w, 0, 5, QStringLiteral("Linux/Android"));
        QCOMPARE(w->traffic->text(0, 5), QStringLiteral("Linux/Android"));
        QCOMPARE(w->traffic->text(1, 5), QStringLiteral("Linux/Android"));
        QCOMPARE(w->counter[3].second, quint64{1});
        QCOMPARE(w->counter[4].second, quint64{2});
        QCOMPARE(w->status->currentMessage(), QStringLiteral("Sesión Activa | Tráfico capturado: 3"));
    }

    void follows_newest_row_only_while_filter_is_empty_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<bool>("follows");
        QTest::newRow("empty") << QString() << true;
        // A space counts as a filter because the text is not trimmed. A test for emptiness after
        // trimming would make the table follow here and fail this case.
        QTest::newRow("single space") << QStringLiteral(" ") << false;
        QTest::newRow("text") << QStringLiteral("10.") << false;
    }

    void follows_newest_row_only_while_filter_is_empty()
    {
        QFETCH(QString, filter);
        QFETCH(bool, follows);
        auto w = make_quiet_window(dir_);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // There must be more rows than fit on screen. With a scroll maximum of 0, value and
        // maximum would be equal without any following.
        for (int i = 0; i < 200; ++i)
            w->agregar_datos(make_record(QStringLiteral("10.0.0.%1").arg(i % 250), "LAN", "10.0.0.1", "UDP", 64, "Windows"));
        QTRY_COMPARE(w->status->currentMessage(), QStringLiteral("Sesión Activa | Tráfico capturado: 200"));
        QScrollBar* bar = w->table->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());

        w->search_bar->setText(filter);
        // From the top the two outcomes can be told apart: a table that follows ends at the
        // maximum, one that does not stays at 0. Left at the bottom, the bar could not show
        // whether the view had been moved on purpose.
        w->table->scrollToTop();
        QCoreApplication::processEvents();
        for (int i = 0; i < 50; ++i)
            w->agregar_datos(make_record(QStringLiteral("10.0.1.%1").arg(i), "LAN", "10.0.0.1", "UDP", 64, "Windows"));
        QTRY_COMPARE(w->status->currentMessage(), QStringLiteral("Sesión Activa | Tráfico capturado: 250"));
        // The status text is checked first, which tells that the 50 new rows have been through a
        // redraw; events still waiting, such as scrolling and layout, are handled before the bar
        // is read.
        QCoreApplication::processEvents();
        if (follows) {
            QCOMPARE(bar->value(), bar->maximum());
            QVERIFY(w->table->viewport()->rect().intersects(w->table->visualRect(w->table->model()->index(249, 0))));
        } else {
            QCOMPARE(bar->value(), 0);
        }
    }

    // The whole road: packets read on the capture thread wait in the hand-over and enter the
    // table in rounds, in order; input that arrives meanwhile is handled long before the backlog
    // is through, and the status count ends equal to the rows.
    void captured_records_arrive_in_order_without_holding_up_input()
    {
        QTemporaryDir dir;
        constexpr int kCount = 100000;
        const QString path = dir.filePath(QStringLiteral("numbered.pcap"));
        QVERIFY(frames::write_numbered_capture(path, kCount));
        VantrelAnalyzer w({QStringLiteral("http://127.0.0.1:9"), {}}, file_source(path));

        // Posted when the first record reaches the window, as a key press would be.
        struct InputProbe : QObject {
            TrafficModel* table = nullptr;
            // Starts at -1, so the later test for more than 0 rows also fails when the posted
            // event was never handled.
            int rows_seen = -1;
            bool event(QEvent* e) override
            {
                if (e->type() != QEvent::User)
                    return QObject::event(e);
                rows_seen = static_cast<int>(table->row_count());
                return true;
            }
        } probe;
        probe.table = w.traffic;
        bool posted = false;
        // With `probe` as the context object, the lambda runs on the test's thread even though
        // records are captured on another, so `posted` and the table are used from one thread.
        // std::exchange sets the flag and returns its old value, which lets just the first call
        // post an event.
        connect(w.worker.get(), &SnifferWorker::packet_captured, &probe, [&] {
            if (!std::exchange(posted, true))
                QCoreApplication::postEvent(&probe, new QEvent(QEvent::User));
        });

        QTRY_COMPARE_WITH_TIMEOUT(w.table->model()->rowCount(), kCount, 60000);
        qInfo("input handled when %d of %d rows were in", probe.rows_seen, kCount);
        // The event must be handled with fewer than 50000 of the 100000 rows in. A window that
        // emptied its whole backlog before returning to the event loop would show a number near
        // the end instead.
        QVERIFY2(probe.rows_seen > 0 && probe.rows_seen < kCount / 2,
                 qPrintable(QStringLiteral("input waited until %1 of %2 rows were in").arg(probe.rows_seen).arg(kCount)));
        // Takes 21 samples, rows 0, 4999, 9998 and so on to 99980, and then the last row. Each row
        // must hold the source address generated for its number, so a lost, doubled or swapped
        // record before a sample shows up.
        for (int i = 0; i < kCount; i += 4999)
            QCOMPARE(w.traffic->text(i, 0), frames::numbered_source(i));
        QCOMPARE(w.traffic->text(kCount - 1, 0), frames::numbered_source(kCount - 1));
        QCOMPARE(w.counter[1].second, quint64{kCount});
        QTRY_COMPARE(w.status->currentMessage(), QStringLiteral("Fin del archivo %1 | Tráfico capturado: %2").arg(path).arg(kCount));
        QCOMPARE(w.stat_labels.value("UDP")->text(), QStringLiteral("UDP: %1").arg(kCount));
    }

    // A link layer that is not read is said beside the status line while the capture goes on, once,
    // and stays there after the end words.
    void unread_link_layer_is_said_once()
    {
        QTemporaryDir dir;
        QList<QByteArray> packets;
        for (int i = 0; i < 3; ++i)
            packets << frames::ipv4_packet("8.8.4.4", "10.0.0.1", 17, 64, frames::udp_header());
        const QString path = dir.filePath(QStringLiteral("user0.pcap"));
        // The packets are IPv4 over UDP; what keeps them out of the table is the link type in the
        // file header. Three of them go in and the notice must still appear once, so it belongs to
        // the capture and not to the packet.
        QVERIFY(frames::write_capture(path, DLT_USER0, packets));
        VantrelAnalyzer w(SnifferWorker::Options{QStringLiteral("http://127.0.0.1:9")}, file_source(path));
        QTRY_VERIFY_WITH_TIMEOUT(w.status->currentMessage().startsWith(QStringLiteral("Fin del archivo")), 30000);
        // The window is not shown in this test, so isVisible would be false for the label in
        // either case. isVisibleTo asks whether it would be seen if the window were.
        QVERIFY2(w.label_avisos->isVisibleTo(&w), qPrintable(w.label_avisos->text()));
        QCOMPARE(w.label_avisos->text().count(QStringLiteral("no se descodifica")), 1);
        QVERIFY(!w.status->currentMessage().contains(QStringLiteral("no se descodifica")));
        QCOMPARE(w.traffic->row_count(), 0u);
    }

    void countries_unanswered_are_said_data()
    {
        QTest::addColumn<bool>("answering");
        QTest::newRow("nothing listens") << false;
        QTest::newRow("a service that knows no country") << true;
    }

    // Rows without a country: when the geolocation service does not answer, the status bar says
    // so once, and where it was asked; when it answers (knowing no country), it says nothing,
    // and the service is asked once more than the capture asked it, no more.
    void countries_unanswered_are_said()
    {
        QFETCH(bool, answering);
        QTemporaryDir dir;
        constexpr int kSources = 20;
        QList<QByteArray> packets;
        for (int i = 1; i <= kSources; ++i) {
            const QByteArray source = "8.8.4." + QByteArray::number(i);
            packets << frames::ethernet(frames::ipv4_packet(source.constData(), "10.0.0.1", 17, 64, frames::udp_header()));
        }
        const QString path = dir.filePath(QStringLiteral("public.pcap"));
        QVERIFY(frames::write_capture(path, DLT_EN10MB, packets));
        // The path is handed to the window in both cases, but a socket exists there only if the
        // service below listens. Without it the lookups fail at the connection.
        const QString socket = dir.filePath(QStringLiteral("geod.sock"));

        // Answers every request as for an address it knows no country of.
        QLocalServer service;
        int requests = 0;
        if (answering) {
            service.setSocketOptions(QLocalServer::UserAccessOption);
            QVERIFY(service.listen(socket));
            connect(&service, &QLocalServer::newConnection, &service, [&service, &requests] {
                while (QLocalSocket* client = service.nextPendingConnection()) {
                    connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
                    connect(client, &QLocalSocket::readyRead, client, [client, &requests] {
                        // A request may come in several pieces, so the bytes are gathered in a
                        // property of the client's socket until the blank line that ends the
                        // headers. Only then is it counted and answered, which keeps `requests` at
                        // one per connection.
                        client->setProperty("request", client->property("request").toByteArray() + client->readAll());
                        if (!client->property("request").toByteArray().contains("\r\n\r\n"))
                            return;
                        ++requests;
                        // Content-Length must match the body: {"status":"fail"} is 17 bytes. The
                        // reply is a valid answer that names no country, and that is the
                        // difference from a service that does not respond.
                        client->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n"
                                      "Connection: close\r\n\r\n{\"status\":\"fail\"}");
                        client->disconnectFromServer();
                    });
                }
            });
        }

        SnifferWorker::Options options{QStringLiteral("http://localhost")};
        options.geo_socket = socket;
        VantrelAnalyzer w(options, file_source(path));
        QSignalSpy said(w.geo_watch, &GeoWatch::unreachable);
        QTRY_COMPARE_WITH_TIMEOUT(w.status->currentMessage(),
                                  QStringLiteral("Fin del archivo %1 | Tráfico capturado: %2").arg(path).arg(kSources), 30000);
        for (int row = 0; row < kSources; ++row)
            QCOMPARE(w.traffic->text(row, 1), QStringLiteral("??"));
        if (answering) {
            // Twenty different sources make 20 lookups by the capture, and geo_watch adds one of
            // its own to find out whether the service answers: 21 in all.
            QTRY_COMPARE_WITH_TIMEOUT(requests, kSources + 1, 30000);
            // The silence is checked only after the watch has its answer. Before that the label
            // would be hidden anyway and the check would prove nothing.
            QTRY_VERIFY(!w.geo_watch->asking());
            QVERIFY(w.label_paises->isHidden());
            QCOMPARE(said.size(), 0);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!w.label_paises->isHidden(), 30000);
            QCOMPARE(w.label_paises->parentWidget(), w.status);
            QCOMPARE(w.label_paises->text(),
                     QStringLiteral("Sin países («??»): el servicio de geolocalización no responde en el socket %1; "
                                    "--geo-socket PATH pregunta a otro")
                         .arg(socket));
            // Rows without a country keep coming: it is not said again.
            for (int i = 0; i < 50; ++i)
                w.agregar_datos(make_record(QStringLiteral("203.0.113.%1").arg(i), "??", "10.0.0.1", "UDP", 64, "Windows"));
            QTRY_VERIFY(!w.geo_watch->asking());
            QCOMPARE(said.size(), 1);
        }
    }

    void kernel_drops_are_shown()
    {
        auto w = make_quiet_window(dir_);
        QVERIFY(w->label_perdidos->isHidden());
        // Emitted on the test's thread, where the window lives too, so the label has changed by
        // the time emit returns and no polling is needed.
        emit w->worker->capture_drops(1234);
        QVERIFY(!w->label_perdidos->isHidden());
        QCOMPARE(w->label_perdidos->text(), QStringLiteral("Perdidos por el kernel: 1234"));
        QCOMPARE(w->label_perdidos->parentWidget(), w->status);
    }

    void filter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<int>>("shown");
        QTest::newRow("empty") << QString() << QList<int>{0, 1, 2, 3};
        QTest::newRow("WINDOWS") << "WINDOWS" << QList<int>{0};
        QTest::newRow("windows") << "windows" << QList<int>{0};
        QTest::newRow("WiNdOwS") << "WiNdOwS" << QList<int>{0};
        QTest::newRow("lan") << "lan" << QList<int>{0, 3};
        QTest::newRow("64 in ttl and addresses") << "64" << QList<int>{1, 3};
        QTest::newRow("? is literal") << "?" << QList<int>{2};
        QTest::newRow(". is literal") << "." << QList<int>{0, 1, 2, 3};
        // The text is taken as typed. Trimmed to "tcp" it would find rows 1 and 3.
        QTest::newRow("leading space") << " tcp" << QList<int>{};
        QTest::newRow("trailing space") << "tcp " << QList<int>{};
        // The whole text has to occur within one cell. If either word were enough, rows 0, 1 and 3
        // would show.
        QTest::newRow("two words are one text") << "tcp windows" << QList<int>{};
        QTest::newRow("protocol column") << "icmp" << QList<int>{2};
        QTest::newRow("star is literal") << "*" << QList<int>{};
        // Case is ignored beyond ASCII as well: the capital Í must match the í in the last column
        // of row 3.
        QTest::newRow("accented upper case") << "PAÍS" << QList<int>{3};
    }

    void filter()
    {
        QFETCH(QString, text);
        QFETCH(QList<int>, shown);
        auto w = make_quiet_window(dir_);
        w->agregar_datos(make_record("10.0.0.5", "LAN", "192.0.2.7", "UDP", 128, "Windows"));
        w->agregar_datos(make_record("8.8.8.8", "US", "10.0.0.64", "TCP", 64, "Linux/Android"));
        w->agregar_datos(make_record("203.0.113.1", "??", "10.0.0.1", "ICMP", 255, "Net-Device"));
        w->agregar_datos(make_record("192.168.64.3", "LAN", "1.1.1.1", "TCP", 50, "país"));
        // The status bar as the frame clock leaves it, so that nothing but the filter could change it.
        QTRY_COMPARE(w->status->currentMessage(), QStringLiteral("Sesión Activa | Tráfico capturado: 4"));
        // Rows hidden by an earlier text come back when they match the new one.
        w->search_bar->setText(QStringLiteral("zzz"));
        QCOMPARE(visible_rows(*w), QList<int>{});
        const QString before = w->status->currentMessage();
        w->search_bar->clear();
        // A current cell can be set only while its row is shown, so the order is clear, select,
        // hide. `text` is then applied with row 1 current but out of sight, and current_row must
        // name it whether or not the new text brings it back.
        set_current_cell(*w, 1, 2);
        w->search_bar->setText(QStringLiteral("zzz"));

        w->search_bar->setText(text);

        QCOMPARE(visible_rows(*w), shown);
        QCOMPARE(w->status->currentMessage(), before);
        QCOMPARE(w->current_row(), 1);
        // Shown again, the current cell is where it was.
        if (shown.contains(1)) {
            QCOMPARE(w->traffic->table_row(w->table->currentIndex().row()), 1u);
            QCOMPARE(w->table->currentIndex().column(), 2);
        }
    }

    void filter_reads_edited_cells_and_leaves_new_rows_shown()
    {
        auto w = make_quiet_window(dir_);
        w->agregar_datos(make_record("10.0.0.5", "LAN", "192.0.2.7", "UDP", 128, "Windows"));
        w->agregar_datos(make_record("10.0.0.6", "LAN", "192.0.2.8", "UDP", 64, "Linux/Android"));
        // The edit puts "Windows?" in the country column of a row whose system is Linux/Android.
        // The filter finds that row only if it reads the cell as it is now and not as it was
        // captured.
        edit_cell(*w, 1, 1, QStringLiteral("Windows?"));
        w->search_bar->setText(QStringLiteral("windows"));
        QCOMPARE(visible_rows(*w), (QList<int>{0, 1}));

        // This row does not contain "windows" and is shown all the same, because a new row is not
        // filtered on arrival. The next change of text runs over the table and hides it, as the
        // check after it shows.
        w->agregar_datos(make_record("10.0.0.7", "LAN", "192.0.2.9", "ICMP", 64, "Linux/Android"));
        QCOMPARE(visible_rows(*w), (QList<int>{0, 1, 2}));
        w->search_bar->setText(QStringLiteral("windows?"));
        QCOMPARE(visible_rows(*w), QList<int>{1});
        w->search_bar->setText(QString());
        QCOMPARE(visible_rows(*w), (QList<int>{0, 1, 2}));
    }

    // Rows arriving while the filter hides others are in the table at once and shown, whatever they hold.
    void records_arriving_while_rows_are_hidden()
    {
        auto w = make_quiet_window(dir_);
        for (int i = 0; i < 3; ++i)
            w->agregar_datos(make_record(QStringLiteral("10.0.0.%1").arg(i), "LAN", "10.0.9.9", "UDP", 64, "Windows"));
        w->search_bar->setText(QStringLiteral("10.0.0.1"));
        QCOMPARE(visible_rows(*w), QList<int>{1});

        for (int i = 3; i < 6; ++i)
            w->agregar_datos(make_record(QStringLiteral("10.0.0.%1").arg(i), "US", "10.0.9.9", "TCP", 128, "Windows"));
        QCOMPARE(w->traffic->row_count(), 6u);
        QCOMPARE(visible_rows(*w), (QList<int>{1, 3, 4, 5}));
        for (int row = 3; row < 6; ++row)
            QCOMPARE(row_texts(*w, row), (QStringList{QStringLiteral("10.0.0.%1").arg(row), "US", "10.0.9.9", "TCP", "128", "Windows"}));
        // counter[0] is TCP, which just the second batch of three carries. The Windows label
        // further down reaches 6 because both batches carry that system.
        QCOMPARE(w->counter[0].second, quint64{3});
        QTRY_COMPARE(w->status->currentMessage(), QStringLiteral("Sesión Activa | Tráfico capturado: 6"));
        QCOMPARE(w->stat_labels.value("Windows")->text(), QStringLiteral("Windows: 6"));

        w->agregar_datos(make_record("10.0.0.16", "LAN", "10.0.9.9", "ICMP", 255, "Net-Device"));
        w->search_bar->setText(QStringLiteral("10.0.0.1"));  // the same text again: no change, no run
        w->search_bar->setText(QStringLiteral("icmp"));
        QCOMPARE(w->traffic->row_count(), 7u);
        QCOMPARE(visible_rows(*w), QList<int>{6});
    }

    void capture_failure_is_shown_and_window_stays_usable()
    {
        QTemporaryDir dir;
        auto w = std::make_unique<VantrelAnalyzer>(
            SnifferWorker::Options{QStringLiteral("http://127.0.0.1:9"), {}},
            file_source(dir.filePath(QStringLiteral("missing.pcap"))));
        QTRY_VERIFY(w->status->currentMessage().startsWith(QStringLiteral("❌ No se pudo abrir ")));
        QVERIFY(w->status->currentMessage().contains(QStringLiteral("missing.pcap")));
        // The worker has to end within 30 seconds. What follows then shows that the window still
        // takes records and pause clicks with no capture behind it.
        QVERIFY(w->worker->wait(30000));
        w->agregar_datos(make_record("10.0.0.5", "LAN", "192.0.2.7", "UDP", 128, "Windows"));
        QTest::mouseClick(w->btn_pausa, Qt::LeftButton);
        QCOMPARE(w->btn_pausa->text(), QStringLiteral("REANUDAR"));
        QCOMPARE(w->traffic->row_count(), 1u);
    }

    void pause_button_flips_the_worker_and_its_look()
    {
        auto w = make_quiet_window(dir_);
        const QString message = QStringLiteral("sin cambios");
        // A text of the test's own in the status bar. Had the button written there, the comparison
        // at the end would find something else.
        w->status->showMessage(message);
        QVERIFY(!w->worker->is_paused);

        QTest::mouseClick(w->btn_pausa, Qt::LeftButton);
        QVERIFY(w->worker->is_paused);
        QCOMPARE(w->btn_pausa->text(), QStringLiteral("REANUDAR"));
        QCOMPARE(w->btn_pausa->styleSheet(), kPausedStyle);

        QTest::mouseClick(w->btn_pausa, Qt::LeftButton);
        QVERIFY(!w->worker->is_paused);
        QCOMPARE(w->btn_pausa->text(), QStringLiteral("PAUSAR"));
        QCOMPARE(w->btn_pausa->styleSheet(), kRunningStyle);
        QCOMPARE(w->status->currentMessage(), message);
    }

    void long_addresses_keep_their_ends_on_screen_data()
    {
        QTest::addColumn<int>("column");
        QTest::newRow("ORIGEN") << 0;
        QTest::newRow("DESTINO") << 2;
    }

    // Link-local addresses of one vendor's routers differ only at their ends: at the width of six
    // equal columns each one is drawn with its middle elided, its first and last groups on
    // screen, and no two of them alike.
    void long_addresses_keep_their_ends_on_screen()
    {
        QFETCH(int, column);
        auto w = make_quiet_window(dir_);
        const QStringList routers = {"fe80::d6ca:6dff:fe65:d45c", "fe80::d6ca:6dff:fe65:1f07", "fe80::d6ca:6dff:fe0a:2b31",
                                     "fe80::d6ca:6dff:fe65:d45d", "fe80::d6ca:6dff:fe11:9e40", "fe80::d6ca:6dff:fec3:7a02"};
        for (const QString& router : routers) {
            // The addresses under test go into the chosen column and the short one into the other.
            // The last check reaches that other column as 2 - column, which turns 0 into 2 and 2
            // into 0.
            w->agregar_datos(column == 0 ? make_record(router, "LAN", "ff02::1", "ICMP", 255, "Net-Device")
                                         : make_record("ff02::1", "LAN", router, "ICMP", 255, "Net-Device"));
        }
        QTRY_COMPARE(w->status->currentMessage(), QStringLiteral("Sesión Activa | Tráfico capturado: 6"));
        w->resize(1000, 600);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        const QHeaderView* header = w->table->horizontalHeader();
        // Too narrow for them whole, as the analyst's window was.
        QVERIFY(QFontMetrics(w->table->font()).horizontalAdvance(routers.first()) > header->sectionSize(column));

        // Reads what was really painted. The model would return the full address here, so it could
        // not tell where the text was cut.
        const QHash<QModelIndex, QString> cells = drawn_cells(*w->table);
        QStringList shown;
        for (int row = 0; row < routers.size(); ++row) {
            const QString text = cells.value(w->table->model()->index(row, column));
            const QString& router = routers.at(row);
            QVERIFY2(!text.contains(QLatin1Char('\n')), qPrintable(text));  // on one line
            QVERIFY2(text.contains(QChar(0x2026)), qPrintable(text));       // elided
            QVERIFY2(text.startsWith(QStringLiteral("fe80:")), qPrintable(text));
            QVERIFY2(text.endsWith(router.right(4)), qPrintable(text + QStringLiteral(" for ") + router));
            // The first and fourth address differ in their last character alone, d45c and d45d.
            // Cutting at the right end would make them look the same and fail here.
            QVERIFY2(!shown.contains(text), qPrintable(text));
            shown << text;
        }
        // The short address of the other column is drawn whole.
        QCOMPARE(cells.value(w->table->model()->index(0, 2 - column)), QStringLiteral("ff02::1"));
    }

    // IPv4 and IPv6 rows side by side: each address whole in its cell, elided in the middle
    // where the equal columns are too narrow, whole in its tooltip and on the clipboard; the
    // filter finds either family; the counters count ICMPv6 as ICMP.
    void mixed_rows()
    {
        auto w = make_quiet_window(dir_);
        const QString wide = QStringLiteral("2001:db8:85a3:1234:5678:8a2e:370:7334");
        w->agregar_datos(make_record("10.0.0.5", "LAN", "192.0.2.7", "UDP", 128, "Windows"));
        w->agregar_datos(make_record(wide, "US", "ff02::1:ff00:0", "ICMP", 255, "Net-Device"));
        w->agregar_datos(make_record("::ffff:8.8.8.8", "US", "fe80::1", "TCP", 64, "macOS/iOS"));
        w->agregar_datos(make_record("8.8.8.8", "US", wide, "TCP", 57, "Linux/Android"));
        QTRY_COMPARE(w->status->currentMessage(), QStringLiteral("Sesión Activa | Tráfico capturado: 4"));
        QCOMPARE(row_texts(*w, 0), (QStringList{"10.0.0.5", "LAN", "192.0.2.7", "UDP", "128", "Windows"}));
        QCOMPARE(row_texts(*w, 1), (QStringList{wide, "US", "ff02::1:ff00:0", "ICMP", "255", "Net-Device"}));
        QCOMPARE(row_texts(*w, 2), (QStringList{"::ffff:8.8.8.8", "US", "fe80::1", "TCP", "64", "macOS/iOS"}));
        QCOMPARE(row_texts(*w, 3), (QStringList{"8.8.8.8", "US", wide, "TCP", "57", "Linux/Android"}));
        for (int row = 0; row < 4; ++row) {
            for (int column = 0; column < 6; ++column)
                QCOMPARE(w->table->model()->index(row, column).data().toString(), row_texts(*w, row).at(column));
        }
        QCOMPARE(w->counter[2].second, quint64{1});  // ICMP
        QCOMPARE(w->counter[0].second, quint64{2});  // TCP

        // Six equal columns in a window of the usual size: the longest address does not fit, so
        // it is elided in the middle, and the other columns keep their widths.
        w->resize(1000, 600);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        const QHeaderView* header = w->table->horizontalHeader();
        for (int column = 1; column < 6; ++column)
            QVERIFY(qAbs(header->sectionSize(column) - header->sectionSize(0)) <= 1);  // the rest of a pixel
        // Compares the view's setting and then works out the cut with the same font and column
        // width. The cell's margins are not taken off, so `elided` is an estimate of the drawn
        // text and only its two ends are checked.
        QCOMPARE(w->table->textElideMode(), Qt::ElideMiddle);
        const QFontMetrics metrics(w->table->font());
        QVERIFY(metrics.horizontalAdvance(wide) > header->sectionSize(0));
        const QString elided = metrics.elidedText(wide, Qt::ElideMiddle, header->sectionSize(0));
        QVERIFY(elided.startsWith(QStringLiteral("2001:")) && elided.endsWith(QStringLiteral("7334")));
        const QModelIndex source = w->table->model()->index(1, 0);
        QCOMPARE(source.data(Qt::ToolTipRole).toString(), wide);
        QCOMPARE(w->table->model()->index(3, 2).data(Qt::ToolTipRole).toString(), wide);
        // The protocol column offers no tooltip: the model returns an invalid QVariant and not an
        // empty string.
        QCOMPARE(w->table->model()->index(1, 3).data(Qt::ToolTipRole), QVariant());

        // "Copiar IP" copies the whole address.
        set_current_cell(*w, 1, 4);
        // The sentinel makes a missing copy visible, since otherwise an address left in the
        // clipboard by an earlier step might pass for the result. The current cell is in the TTL
        // column, yet the copy must be the row's source address.
        QGuiApplication::clipboard()->setText(QStringLiteral("sentinel"));
        when_menu_opens([](QMenu* menu) { choose(menu, QStringLiteral("Copiar IP")); });
        w->mostrar_menu_contexto(QPoint(20, 20));
        QCOMPARE(QGuiApplication::clipboard()->text(), wide);

        w->search_bar->setText(QStringLiteral("2001:DB8"));
        QTRY_VERIFY(!w->traffic->filtering());
        QCOMPARE(visible_rows(*w), (QList<int>{1, 3}));
        w->search_bar->setText(QStringLiteral("8.8.8"));
        QTRY_VERIFY(!w->traffic->filtering());
        QCOMPARE(visible_rows(*w), (QList<int>{2, 3}));
    }

    void context_menu_data()
    {
        // Empty strings have a meaning in this table: no edit for the address, an untouched
        // clipboard for the copied text, no page opened for the path. A current row of -1 means
        // that no cell is selected.
        QTest::addColumn<QString>("entry");  // empty: Escape
        QTest::addColumn<int>("current_row");
        QTest::addColumn<QString>("edited_address");
        QTest::addColumn<QString>("copied");
        QTest::addColumn<QString>("opened_path");
        QTest::newRow("escape") << QString() << 0 << QString() << QString() << QString();
        QTest::newRow("copy") << "Copiar IP" << 0 << QString() << "10.0.0.5" << QString();
        QTest::newRow("shodan") << "Investigar en Shodan" << 0 << QString() << QString() << "/host/10.0.0.5";
        // Row 1 is hidden by the test's filter but stays the current row, and the menu works on
        // the current row, shown or not.
        QTest::newRow("copy, hidden row") << "Copiar IP" << 1 << QString() << "8.8.8.8" << QString();
        QTest::newRow("copy, no current row") << "Copiar IP" << -1 << QString() << QString() << QString();
        QTest::newRow("shodan, no current row") << "Investigar en Shodan" << -1 << QString() << QString() << QString();
        // The cell is copied as it stands after the edit, with the spaces at both ends.
        QTest::newRow("copy, edited cell") << "Copiar IP" << 0 << " 1.2.3.4 " << " 1.2.3.4 " << QString();
        QTest::newRow("shodan, edited cell") << "Investigar en Shodan" << 0 << "1.2.3.4/../@evil.example" << QString()
                                             << "/host/1.2.3.4/../@evil.example";
        // Asks where to export (the analyst cancels here), whatever the current row.
        QTest::newRow("export table") << "Exportar tabla…" << -1 << QString() << QString() << QString();
        // Opens the summary, whatever the current row.
        QTest::newRow("summary") << "Resumen…" << -1 << QString() << QString() << QString();
    }

    void context_menu()
    {
        QFETCH(QString, entry);
        QFETCH(int, current_row);
        QFETCH(QString, edited_address);
        QFETCH(QString, copied);
        QFETCH(QString, opened_path);

        auto w = make_quiet_window(dir_);
        w->agregar_datos(make_record("10.0.0.5", "LAN", "192.0.2.7", "UDP", 128, "Windows"));
        w->agregar_datos(make_record("8.8.8.8", "US", "10.0.0.64", "TCP", 64, "Linux/Android"));
        // The redraw of these rows comes first: the menu must leave the status bar as it found it.
        QTRY_COMPARE(w->status->currentMessage(), QStringLiteral("Sesión Activa | Tráfico capturado: 2"));
        // The current row is chosen while shown; the filter may hide it afterwards.
        set_current_cell(*w, current_row, 3);
        w->search_bar->setText(QStringLiteral("10.0.0.5"));  // hides row 1
        if (!edited_address.isEmpty())
            edit_cell(*w, 0, 0, edited_address);
        QCOMPARE(w->current_row(), current_row);
        QCOMPARE(w->traffic->is_shown(1), false);
        const QString status_before = w->status->currentMessage();
        // The window asks for an export target through ask_table_export. The replacement notes
        // that it was asked and answers with nullopt, which is how a cancel looks, so no file is
        // written.
        bool export_asked = false;
        w->ask_table_export = [&]() -> std::optional<VantrelAnalyzer::TableExportChoice> {
            export_asked = true;
            return std::nullopt;
        };

        UrlSink sink;
        // Both schemes are caught, so the link ends in `sink` whichever of the two the base
        // address uses. The handlers hold for the whole process and are therefore removed before
        // the results are compared.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &sink, "open");
        QGuiApplication::clipboard()->setText(QStringLiteral("sentinel"));

        QStringList entries;
        // Set up first, because mostrar_menu_contexto blocks until the menu has closed. That also
        // makes capturing by reference valid: `entries` and `entry` are still alive when the
        // lambda runs, and `entries` is complete before a key is pressed.
        when_menu_opens([&](QMenu* menu) {
            for (const QAction* action : menu->actions())
                entries << action->text();
            QCOMPARE(menu->styleSheet(), QStringLiteral("background:#111; color:#0f0; border:1px solid #0f0;"));
            if (entry.isEmpty())
                QTest::keyClick(menu, Qt::Key_Escape);
            else
                choose(menu, entry);
        });
        w->mostrar_menu_contexto(QPoint(20, 20));

        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QCOMPARE(entries, (QStringList{"Copiar IP", "Investigar en Shodan", "Exportar tabla…", "Resumen…"}));
        QCOMPARE(export_asked, entry == QStringLiteral("Exportar tabla…"));
        // summary_window may be null as long as no summary was asked for, so the pointer is tested
        // before isVisible.
        QCOMPARE(w->summary_window != nullptr && w->summary_window->isVisible(), entry == QStringLiteral("Resumen…"));
        QCOMPARE(QGuiApplication::clipboard()->text(), copied.isEmpty() ? QStringLiteral("sentinel") : copied);
        if (opened_path.isEmpty()) {
            QCOMPARE(sink.opened.size(), 0);
        } else {
            QCOMPARE(sink.opened.size(), 1);
            const QUrl base(QString::fromUtf8(vantrel::settings::shodan_base_url));
            const QUrl& url = sink.opened.first();
            QCOMPARE(url.toString(), QString::fromUtf8(vantrel::settings::shodan_base_url) + opened_path);
            // An edited address can change the path, never whose site is opened.
            QCOMPARE(url.scheme(), base.scheme());
            QCOMPARE(url.host(), base.host());
        }
        QCOMPARE(w->status->currentMessage(), status_before);
    }

    // A saved file is plotted in its own time: its newest second is the last one shown whole.
    void plot_shows_a_files_capture_time()
    {
        using frames::ethernet;
        using frames::ipv4_packet;
        constexpr std::int64_t kStart = 1'700'000'000;
        // Second 0: three TCP packets and one UDP; second 1: nothing; second 2: four UDP.
        const struct {
            std::int64_t second;
            int protocol;
        } packets[] = {{0, 6}, {0, 6}, {0, 17}, {0, 6}, {2, 17}, {2, 17}, {2, 17}, {2, 17}};
        const QString path = dir_.filePath(QStringLiteral("timed.pcap"));
        {
            // A dead handle captures nothing; it only supplies the link type and snapshot length
            // for the file header.
            pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
            pcap_dumper_t* dumper = pcap_dump_open(dead, path.toLocal8Bit().constData());
            QVERIFY(dumper);
            int i = 0;
            for (const auto& packet : packets) {
                const QByteArray frame = ethernet(ipv4_packet(
                    "10.0.0.5", "10.0.0.9", packet.protocol, 64,
                    packet.protocol == 6 ? frames::tcp_header(64240) : frames::udp_header()));
                pcap_pkthdr header{};
                header.ts.tv_sec = static_cast<time_t>(kStart + packet.second);
                // Packet i is stamped i milliseconds into its second, 0 to 7, so the times rise
                // through the file while each packet stays in the second given for it.
                header.ts.tv_usec = 1000 * i++;
                header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
                pcap_dump(reinterpret_cast<u_char*>(dumper), &header, reinterpret_cast<const u_char*>(frame.constData()));
            }
            // The dumper is closed before the window opens the file, because closing writes out
            // what is still buffered. It also goes before the handle it was made from.
            pcap_dump_close(dumper);
            pcap_close(dead);
        }
        VantrelAnalyzer w(SnifferWorker::Options{QStringLiteral("http://127.0.0.1:9")}, file_source(path));
        QTRY_COMPARE(w.traffic->row_count(), std::uint64_t{8});
        QTRY_COMPARE(w.rate_plot->newest_second(), kStart + 3);

        // The right-hand bin is kStart + 3, one past the last packet. Counting back, last - 1 is
        // second 2 with four UDP packets, last - 2 is the empty second 1, and last - 3 is second 0
        // with three TCP and one UDP.
        const int last = RatePlot::kSeconds - 1;
        using P = vantrel::TrafficSummary::Protocol;
        QCOMPARE(w.rate_plot->bin(last, P::udp), 0u);  // the second after the file's last
        QCOMPARE(w.rate_plot->bin(last - 1, P::udp), 4u);
        QCOMPARE(w.rate_plot->bin(last - 1, P::tcp), 0u);
        QCOMPARE(w.rate_plot->bin(last - 2, P::udp), 0u);
        QCOMPARE(w.rate_plot->bin(last - 3, P::tcp), 3u);
        QCOMPARE(w.rate_plot->bin(last - 3, P::udp), 1u);
        // The rate is that of the last full second, bin last - 1 with its 4 packets, and not that
        // of the empty newest bin.
        QCOMPARE(w.rate_plot->rate(), 4u);
        QCOMPARE(w.rate_plot->rate_text(), QStringLiteral("4 paq/s"));
    }

    // PAUSAR freezes the plot with the table: what still comes in shows only after REANUDAR.
    void plot_stands_still_while_paused()
    {
        auto w = make_quiet_window(dir_);
        const std::int64_t start = QDateTime::currentSecsSinceEpoch() - 10;
        PacketRecord record = make_record("10.0.0.5", "LAN", "10.0.0.9", "TCP", 64, "Linux/Android");
        // time_us is in microseconds. The plot sorts packets by this field and not by the moment
        // they arrive, so the test can place them in a second of its choice.
        record.time_us = start * 1'000'000;
        for (int i = 0; i < 3; ++i)
            w->agregar_datos(record);
        // Turns a second into a bin by its distance from the newest one, which is the last bin. If
        // the newest is start + 1, then start is 1 back and sits in bin kSeconds - 2. A second
        // outside the plot reads as 0 and not as an index out of range.
        const auto shown_at = [&](std::int64_t second) {
            const std::int64_t back = w->rate_plot->newest_second() - second;
            return back >= 0 && back < RatePlot::kSeconds
                       ? w->rate_plot->bin(RatePlot::kSeconds - 1 - static_cast<int>(back), vantrel::TrafficSummary::tcp)
                       : std::uint64_t{0};
        };
        QTRY_COMPARE(shown_at(start), 3u);

        w->toggle_pausa();
        record.time_us = (start + 1) * 1'000'000;
        w->agregar_datos(record);  // a record already on its way when the analyst paused
        const std::int64_t frozen = w->rate_plot->newest_second();
        // Called by hand, so the test does not depend on when the window's own clock would redraw.
        // While paused, the call must leave both the newest second and its bins as they are.
        w->update_plot();
        QCOMPARE(w->rate_plot->newest_second(), frozen);
        QCOMPARE(shown_at(start + 1), 0u);

        w->toggle_pausa();
        // The record that came in during the pause was held back, not lost: the first update after
        // resuming moves the plot on by one second and shows it, and the earlier three packets are
        // still there.
        w->update_plot();
        QCOMPARE(w->rate_plot->newest_second(), start + 1);
        QCOMPARE(shown_at(start + 1), 1u);
        QCOMPARE(shown_at(start), 3u);
    }

    // Ctrl+R opens the summary; an address double-clicked there becomes the table's filter.
    void summary_opens_and_filters_the_table()
    {
        auto w = make_quiet_window(dir_);
        w->agregar_datos(make_record("10.0.0.5", "LAN", "192.0.2.7", "UDP", 128, "Windows"));
        w->agregar_datos(make_record("8.8.8.8", "US", "10.0.0.64", "TCP", 64, "Linux/Android"));
        w->agregar_datos(make_record("8.8.8.8", "US", "10.0.0.64", "TCP", 64, "Linux/Android"));
        w->show();
        // A keyboard shortcut works only in the active window, so being on screen is not enough
        // here.
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        QTest::keyClick(w.get(), Qt::Key_R, Qt::ControlModifier);
        QVERIFY(w->summary_window);
        QTRY_VERIFY(w->summary_window->isVisible());
        QCOMPARE(w->summary_window->windowTitle(), QStringLiteral("Resumen"));

        SummaryWindow& summary = *w->summary_window;
        summary.tabs->setCurrentIndex(SummaryWindow::sources);
        QTableView* view = summary.views[SummaryWindow::sources];
        QTRY_COMPARE(view->model()->rowCount(), 2);
        // Largest first: 8.8.8.8 sent two of the three packets.
        const QModelIndex top = view->model()->index(0, 0);
        QCOMPARE(top.data().toString(), QStringLiteral("8.8.8.8"));
        QVERIFY(QTest::qWaitForWindowExposed(&summary));
        const QRect cell = view->visualRect(top);
        QVERIFY(!cell.isEmpty());
        // A double click made by hand begins with a plain click, so one is sent first. Both go to
        // the viewport, because cell.center() is in viewport coordinates.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, cell.center());
        QCOMPARE(w->search_bar->text(), QStringLiteral("8.8.8.8"));
        QTRY_VERIFY(!w->traffic->filtering());
        QCOMPARE(w->table->model()->rowCount(), 2);

        // Asked for again, the same window comes back.
        summary.hide();
        // The window was hidden, not destroyed, so `summary` is still valid and asking again must
        // show this very object.
        w->abrir_resumen();
        QCOMPARE(w->summary_window, &summary);
        QVERIFY(summary.isVisible());
    }

    void right_click_reaches_the_window_except_in_the_search_field()
    {
        auto w = make_quiet_window(dir_);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QSignalSpy requests(w.get(), &QWidget::customContextMenuRequested);

        const auto right_click = [](QWidget* target) {
            // Sent straight to the target widget. If that widget does not take the event, Qt
            // offers it to its parents until it reaches the window, whose custom policy turns it
            // into the signal counted by `requests`.
            QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), target->mapToGlobal(QPoint(5, 5)));
            QApplication::sendEvent(target, &event);
        };

        QStringList entries;
        when_menu_opens([&](QMenu* menu) {
            for (const QAction* action : menu->actions())
                entries << action->text();
            QTest::keyClick(menu, Qt::Key_Escape);
        });
        right_click(w->status);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(entries, (QStringList{"Copiar IP", "Investigar en Shodan", "Exportar tabla…", "Resumen…"}));

        // A line edit opens a menu of its own and so keeps the event from the window; the count
        // must stay at 1. That menu does not block as the window's does, which is why it can be
        // looked up directly on the next line.
        right_click(w->search_bar);
        QCOMPARE(requests.size(), 1);
        auto* field_menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(field_menu);
        QVERIFY(!field_menu->actions().isEmpty());
        for (const QAction* action : field_menu->actions())
            QVERIFY(action->text() != QStringLiteral("Copiar IP"));
        // Closed here because no blocking call is waiting to do it; a popup left open would be the
        // one that a later when_menu_opens finds.
        field_menu->close();
    }

    void ipfix_export_is_shown_data()
    {
        QTest::addColumn<bool>("packets");      // one record per packet
        QTest::addColumn<bool>("close_early");  // the window closes while the source is still open
        QTest::newRow("flows") << false << false;
        QTest::newRow("packets") << true << false;
        QTest::newRow("flows, window closed first") << false << true;
    }

    // With an IPFIX exporter the status bar says where the records go while the capture runs, and
    // once it has ended how many went in how many messages. A window closed before its source
    // ends still sends every flow.
    void ipfix_export_is_shown()
    {
        QFETCH(bool, packets);
        QFETCH(bool, close_early);
        QTemporaryDir dir;
        // Source 8.8.4.i sends i UDP packets: five flows, fifteen packets.
        QList<QByteArray> sent;
        for (int i = 1; i <= 5; ++i) {
            const QByteArray source = "8.8.4." + QByteArray::number(i);
            for (int n = 0; n < i; ++n)
                sent << frames::ethernet(frames::ipv4_packet(source.constData(), "10.0.0.1", 17, 64, frames::udp_header()));
        }
        const QString capture = dir.filePath(QStringLiteral("five.pcap"));
        QVERIFY(frames::write_capture(capture, DLT_EN10MB, sent));
        QFile file(capture);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // A FIFO lets the test decide when packets come and when the source ends. On Linux,
        // opening it for reading and writing does not wait for a reader, and as long as that
        // descriptor is open the capture sees no end of file.
        const QString fifo = dir.filePath(QStringLiteral("fifo"));
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        // A writer before the window reads: the capture opens, and waits for packets.
        vantrel::UniqueFd writer(::open(QFile::encodeName(fifo).constData(), O_RDWR | O_CLOEXEC));
        QVERIFY(writer);

        std::uint16_t port = 0;
        const vantrel::UniqueFd collector = udp_collector(&port);
        QVERIFY(collector);
        std::string why;
        vantrel::ipfix::FlowExporter::Settings settings;
        settings.destination = *vantrel::ipfix::parse_destination("127.0.0.1:" + std::to_string(port), &why);
        settings.packets = packets;
        settings.live = false;
        // Shared between the test and the window's options, so its totals can still be read after
        // the window has been destroyed.
        const auto exporter = std::make_shared<vantrel::ipfix::FlowExporter>(settings, nullptr);
        QVERIFY2(exporter->open(&why), why.c_str());
        SnifferWorker::Options options;
        options.geo_base_url = QStringLiteral("http://127.0.0.1:9");
        options.ipfix = exporter;
        auto w = std::make_unique<VantrelAnalyzer>(options, file_source(fifo));

        const QString destination = QStringLiteral("udp://127.0.0.1:%1").arg(port);
        QTRY_COMPARE_WITH_TIMEOUT(w->label_ipfix->text(), (packets ? "IPFIX: paquetes a " : "IPFIX: flujos a ") + destination, 30000);
        QVERIFY(w->label_ipfix->isVisibleTo(w.get()));
        QCOMPARE(w->label_ipfix->parentWidget(), w->status);

        // The capture is fifteen small frames, far less than a pipe holds, so a single write takes
        // it whole and does not wait for the reader.
        const qsizetype written = ::write(writer.get(), bytes.constData(), std::size_t(bytes.size()));
        QCOMPARE(written, bytes.size());
        const int records = packets ? 15 : 5;
        int messages = 0;
        if (close_early) {
            // Every packet read, the source still open: the window goes, and the flows with it.
            QTRY_COMPARE_WITH_TIMEOUT(w->traffic->row_count(), std::uint64_t{15}, 30000);
            // Destroying the window has to send the flows still being gathered before it returns.
            // The datagrams are then already queued on the loopback socket, so one count is
            // enough, and it must equal the exporter's own total with none lost.
            w.reset();
            messages = take_datagrams(collector.get());
            const vantrel::ipfix::FlowExporter::Totals totals = exporter->totals();
            QCOMPARE(totals.records, std::uint64_t(records));
            QCOMPARE(totals.messages, std::uint64_t(messages));
            QCOMPARE(totals.lost, std::uint64_t{0});
            QVERIFY(messages > 1);
            return;
        }
        // Closes the last write end. The capture now reads end of file, the worker finishes and
        // the label changes to its closing words.
        writer.reset();
        const QString ended = QStringLiteral("IPFIX: %1 %2 en ").arg(records).arg(packets ? "registros" : "flujos");
        // The comma expression empties the socket on each try before it looks at the label, so
        // `messages` grows while the test waits. The drain after it picks up datagrams that
        // arrived between the last count and the change of text.
        QTRY_VERIFY_WITH_TIMEOUT((messages += take_datagrams(collector.get()), w->label_ipfix->text().startsWith(ended)), 30000);
        messages += take_datagrams(collector.get());
        // The templates, then the records.
        QVERIFY(messages > 1);
        QCOMPARE(w->label_ipfix->text(), ended + QStringLiteral("%1 mensajes a %2").arg(messages).arg(destination));
        QVERIFY(w->label_ipfix->isVisibleTo(w.get()));
        QTRY_COMPARE(w->traffic->row_count(), std::uint64_t{15});
    }

    void exporters_are_counted_for_a_collector_only_data()
    {
        QTest::addColumn<bool>("collector");
        QTest::newRow("collector") << true;
        QTest::newRow("live capture") << false;
    }

    // The status line of a collector also says how many exporters were heard from lately, as the
    // worker last counted them, redrawn when the count changes even without a new row; that of
    // any other source never does.
    void exporters_are_counted_for_a_collector_only()
    {
        QFETCH(bool, collector);
        std::unique_ptr<VantrelAnalyzer> w;
        if (collector) {
            const std::uint16_t port = free_udp_port();
            QVERIFY(port != 0);
            w = std::make_unique<VantrelAnalyzer>(SnifferWorker::Options{QStringLiteral("http://127.0.0.1:9")},
                                                  ipfix_source(port));
            QTRY_COMPARE_WITH_TIMEOUT(w->status->currentMessage(),
                                      QStringLiteral("Escuchando IPFIX en 127.0.0.1:%1, esperando exportadores").arg(port),
                                      30000);
        } else {
            w = make_quiet_window(dir_);
        }
        // The expected status line. Without a collector the exporter count is ignored, so the same
        // signals sent below must leave that line without an exporter part.
        const auto line = [&](int rows, int exporters) {
            const QString shown = QStringLiteral("Sesión Activa | Tráfico capturado: %1").arg(rows);
            return collector ? shown + QStringLiteral(" | Exportadores: %1").arg(exporters) : shown;
        };
        // Said on the worker as its capture thread says it; nobody sends to the collector here.
        emit w->worker->exporters_changed(2);
        QTRY_COMPARE(w->status->currentMessage(), line(0, 2));
        w->agregar_datos(make_record("203.0.113.9", "US", "10.0.0.2", "UDP", PacketRecord::kNoTtl, "??"));
        QTRY_COMPARE(w->status->currentMessage(), line(1, 2));
        // No record comes with this change, so the line can go from 2 to 12 exporters only if the
        // signal itself asks for a redraw.
        emit w->worker->exporters_changed(12);
        QTRY_COMPARE(w->status->currentMessage(), line(1, 12));
        emit w->worker->exporters_changed(0);
        w->agregar_datos(make_record("203.0.113.9", "US", "10.0.0.2", "UDP", 64, "Linux/Android"));
        QTRY_COMPARE(w->status->currentMessage(), line(2, 0));
        // The record was made with kNoTtl, and the cell says so in words rather than as a number.
        QCOMPARE(row_texts(*w, 0), (QStringList{"203.0.113.9", "US", "10.0.0.2", "UDP", "sin TTL", "??"}));
    }

    // Two exporters send the window's collector a message each: every record is a row (one of
    // them without a TTL), and the status line counts both exporters.
    void collected_records_become_rows()
    {
        const std::uint16_t port = free_udp_port();
        QVERIFY(port != 0);
        VantrelAnalyzer w(SnifferWorker::Options{QStringLiteral("http://127.0.0.1:9")}, ipfix_source(port));
        QTRY_COMPARE_WITH_TIMEOUT(w.status->currentMessage(),
                                  QStringLiteral("Escuchando IPFIX en 127.0.0.1:%1, esperando exportadores").arg(port),
                                  30000);
        // The two sockets serve as senders here. Both are bound at the same time and so have
        // different ports, which is what makes them two exporters although they share one address.
        std::uint16_t ignored = 0;
        const vantrel::UniqueFd first = udp_collector(&ignored);
        const vantrel::UniqueFd second = udp_collector(&ignored);
        QVERIFY(first && second);
        constexpr std::uint32_t kStart = 1'700'000'000;
        QVERIFY(send_to(first.get(), port, two_flows_message(kStart, 0)));
        // Waiting for the first two rows before the second message is sent fixes the order: rows 0
        // and 1 come from the first sender, 2 and 3 from the second.
        QTRY_COMPARE_WITH_TIMEOUT(w.traffic->row_count(), std::uint64_t{2}, 30000);
        QVERIFY(send_to(second.get(), port, two_flows_message(kStart, 0)));
        QTRY_COMPARE_WITH_TIMEOUT(w.status->currentMessage(),
                                  QStringLiteral("Sesión Activa | Tráfico capturado: 4 | Exportadores: 2"), 30000);
        // Rows 0 and 2 are the TCP flows with a TTL, and the row after each is the UDP flow
        // without one.
        for (std::uint64_t row : {0, 2}) {
            QStringList cells = row_texts(w, int(row));
            cells.removeAt(1);  // the country: no service answers here
            QCOMPARE(cells, (QStringList{"198.51.100.7", "10.0.0.1", "TCP", "128", "Windows"}));
            cells = row_texts(w, int(row + 1));
            cells.removeAt(1);
            QCOMPARE(cells, (QStringList{"203.0.113.9", "10.0.0.2", "UDP", "sin TTL", "??"}));
            // The record's time is the flow's start from the message, seconds turned into
            // microseconds. kStart is widened to 64 bits before multiplying, as 1,700,000,000 *
            // 1,000,000 does not fit in 32.
            QCOMPARE(w.traffic->store()[row].time_us, std::int64_t{kStart} * 1'000'000);
        }
        // The row without a TTL is found by what it shows, and not by the 0 it holds.
        w.search_bar->setText(QStringLiteral("sin ttl"));
        QTRY_VERIFY(!w.traffic->filtering());
        QCOMPARE(visible_rows(w), (QList<int>{1, 3}));
        w.search_bar->setText(QStringLiteral("128"));
        QTRY_VERIFY(!w.traffic->filtering());
        QCOMPARE(visible_rows(w), (QList<int>{0, 2}));
    }
};

// Supplies main with an application object and runs the slots of TestWindow. The .moc file is
// included below because classes marked Q_OBJECT are defined in this source file and not in a
// header.
QTEST_MAIN(TestWindow)
#include "test_window.moc"
