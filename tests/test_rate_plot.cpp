// The statistics panel's rate plot: the counts it copies from the summary, the rate and scale it
// writes, and the lines it draws where those counts say.
#include <cstdint>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include <QImage>
#include <QTest>

#include "rate_plot.h"
#include "traffic_summary.h"

namespace {

using vantrel::TrafficSummary;
using Protocol = TrafficSummary::Protocol;
using Counts = std::array<std::uint64_t, TrafficSummary::kProtocols>;

constexpr qint64 kBase = 1'700'000'000;  // a capture second (qint64: a column type of the tables below)
constexpr std::int64_t kSecond = 1'000'000;

// `count` rows of `protocol` spread over capture second `second`, from its first microsecond to
// its last, from a few sources.
void add_rows(TrafficSummary& summary, std::int64_t second, Protocol protocol, int count)
{
    for (int i = 0; i < count; ++i) {
        vantrel::TrafficRow row;
        row.time_us = second * kSecond + (count == 1 ? 0 : std::int64_t(i) * (kSecond - 1) / (count - 1));
        row.src = 0x0a000001u + static_cast<std::uint32_t>(i % 5);
        row.dst = 0xc0000201u;
        summary.add(row, protocol, TrafficSummary::kNoAs);
    }
}

// The rows of the window cases, in capture order, and what each second holds.
struct KnownTraffic {
    std::map<std::int64_t, Counts> seconds;
    TrafficSummary summary;

    void add(std::int64_t second, Protocol protocol, int count)
    {
        add_rows(summary, second, protocol, count);
        seconds[second][protocol] += static_cast<std::uint64_t>(count);
    }
    Counts at(std::int64_t second) const
    {
        const auto found = seconds.find(second);
        return found == seconds.end() ? Counts{} : found->second;
    }
};

void fill_known_traffic(KnownTraffic& traffic)
{
    traffic.add(kBase - 258, Protocol::tcp, 1);  // a second before the five minutes that end at kBase + 42
    traffic.add(kBase - 257, Protocol::udp, 2);  // the first of them
    traffic.add(kBase + 10, Protocol::tcp, 3);
    traffic.add(kBase + 10, Protocol::udp, 1);
    traffic.add(kBase + 11, Protocol::icmp, 2);
    traffic.add(kBase + 11, Protocol::other, 1);
    // kBase + 12 to kBase + 40: silent.
    traffic.add(kBase + 41, Protocol::tcp, 12'000);
    traffic.add(kBase + 41, Protocol::udp, 400);
    traffic.add(kBase + 41, Protocol::icmp, 8);
    traffic.add(kBase + 42, Protocol::tcp, 5);
    traffic.add(kBase + 42, Protocol::other, 1);
}

// The image the plot paints.
QImage rendered(RatePlot& plot)
{
    QImage image(plot.size(), QImage::Format_RGB32);
    image.fill(Qt::black);
    plot.render(&image);
    return image;
}

// The column of second `index` of the plot, and the row of `packets`, as the scale says.
int column_of(const RatePlot& plot, int index)
{
    const QRect area = plot.plot_rect();
    return area.left() + qRound(double(index) * (area.width() - 1) / (RatePlot::kSeconds - 1));
}
int row_of(const RatePlot& plot, std::uint64_t packets)
{
    const QRect area = plot.plot_rect();
    return area.bottom() - qRound(double(packets) * (area.height() - 1) / double(plot.axis_maximum()));
}

// Whether any pixel of `colour` lies in columns [x0, x1] and rows [y0, y1].
bool has_colour(const QImage& image, QColor colour, int x0, int x1, int y0, int y1)
{
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (image.rect().contains(x, y) && image.pixel(x, y) == colour.rgb())
                return true;
    return false;
}

}  // namespace

class TestRatePlot : public QObject {
    Q_OBJECT

private slots:
    void window_data();
    void window();
    void grouped_data();
    void grouped();
    void axis_maximum_data();
    void axis_maximum();
    void starts_empty();
    void draws_lines_where_the_counts_are();
};

// The plot at successive "now" seconds over the same rows: a file's newest second, then the
// clock running on over a quiet link until the traffic leaves the five minutes.
void TestRatePlot::window_data()
{
    QTest::addColumn<qint64>("now");
    QTest::addColumn<quint64>("rate");
    QTest::addColumn<QString>("rate_text");
    QTest::addColumn<quint64>("axis");

    QTest::newRow("newest second") << kBase + 42 << quint64(12'408) << "12.408 paq/s" << quint64(20'000);
    QTest::newRow("one second on") << kBase + 43 << quint64(6) << "6 paq/s" << quint64(20'000);
    QTest::newRow("quiet link") << kBase + 60 << quint64(0) << "0 paq/s" << quint64(20'000);
    QTest::newRow("peak oldest second") << kBase + 340 << quint64(0) << "0 paq/s" << quint64(20'000);
    QTest::newRow("peak gone") << kBase + 341 << quint64(0) << "0 paq/s" << quint64(10);
    QTest::newRow("all gone") << kBase + 342 << quint64(0) << "0 paq/s" << quint64(10);
    QTest::newRow("before the rows") << kBase - 300 << quint64(0) << "0 paq/s" << quint64(10);
}

void TestRatePlot::window()
{
    QFETCH(qint64, now);
    QFETCH(quint64, rate);
    QFETCH(QString, rate_text);
    QFETCH(quint64, axis);

    KnownTraffic traffic;
    fill_known_traffic(traffic);
    RatePlot plot;
    plot.update_from(traffic.summary, now);

    QCOMPARE(plot.newest_second(), std::int64_t(now));
    for (int index = 0; index < RatePlot::kSeconds; ++index) {
        // The summary keeps the five minutes that end at its newest row (kBase + 42), no more.
        const std::int64_t second = now - (RatePlot::kSeconds - 1 - index);
        const Counts expected = second > kBase + 42 - RatePlot::kSeconds ? traffic.at(second) : Counts{};
        for (int protocol = 0; protocol < RatePlot::kProtocols; ++protocol)
            QVERIFY2(plot.bin(index, Protocol(protocol)) == expected[protocol],
                     qPrintable(QStringLiteral("second %1 (bin %2), %3: %4 instead of %5")
                                    .arg(second - kBase)
                                    .arg(index)
                                    .arg(RatePlot::protocol_label(Protocol(protocol)))
                                    .arg(plot.bin(index, Protocol(protocol)))
                                    .arg(expected[protocol])));
    }
    QCOMPARE(plot.rate(), std::uint64_t(rate));
    QCOMPARE(plot.rate_text(), rate_text);
    QCOMPARE(plot.axis_maximum(), std::uint64_t(axis));
    QCOMPARE(plot.axis_text(), RatePlot::grouped(axis));
}

void TestRatePlot::grouped_data()
{
    QTest::addColumn<quint64>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << quint64(0) << "0";
    QTest::newRow("999") << quint64(999) << "999";
    QTest::newRow("1000") << quint64(1000) << "1.000";
    QTest::newRow("12408") << quint64(12'408) << "12.408";
    QTest::newRow("100000") << quint64(100'000) << "100.000";
    QTest::newRow("1234567") << quint64(1'234'567) << "1.234.567";
    QTest::newRow("largest") << std::numeric_limits<quint64>::max() << "18.446.744.073.709.551.615";
}

void TestRatePlot::grouped()
{
    QFETCH(quint64, value);
    QFETCH(QString, text);
    QCOMPARE(RatePlot::grouped(value), text);
}

void TestRatePlot::axis_maximum_data()
{
    QTest::addColumn<quint64>("peak");
    QTest::addColumn<quint64>("axis");
    QTest::newRow("nothing") << quint64(0) << quint64(10);
    QTest::newRow("below the least") << quint64(7) << quint64(10);
    QTest::newRow("the least") << quint64(10) << quint64(10);
    QTest::newRow("just above") << quint64(11) << quint64(20);
    QTest::newRow("two") << quint64(20) << quint64(20);
    QTest::newRow("to five") << quint64(21) << quint64(50);
    QTest::newRow("to the next decade") << quint64(51) << quint64(100);
    QTest::newRow("12408") << quint64(12'408) << quint64(20'000);
    QTest::newRow("20001") << quint64(20'001) << quint64(50'000);
    QTest::newRow("99999") << quint64(99'999) << quint64(100'000);
    QTest::newRow("huge") << quint64(6'000'000'000'000'000'000u) << quint64(10'000'000'000'000'000'000u);
    QTest::newRow("beyond any round number") << std::numeric_limits<quint64>::max()
                                             << std::numeric_limits<quint64>::max();
}

void TestRatePlot::axis_maximum()
{
    QFETCH(quint64, peak);
    QFETCH(quint64, axis);
    QCOMPARE(RatePlot::axis_maximum_for(peak), std::uint64_t(axis));
}

void TestRatePlot::starts_empty()
{
    RatePlot plot;
    plot.resize(plot.sizeHint());
    QCOMPARE(plot.rate_text(), QStringLiteral("0 paq/s"));
    QCOMPARE(plot.axis_maximum(), RatePlot::kLeastAxisMaximum);
    const QImage image = rendered(plot);
    const QRect area = plot.plot_rect();
    QVERIFY(image.rect().contains(area));
    for (int protocol = 0; protocol < RatePlot::kProtocols; ++protocol)
        QVERIFY(!has_colour(image, RatePlot::line_colour(Protocol(protocol)), area.left(), area.right(), area.top(),
                            area.bottom() - 1));
}

// One spike per protocol, each alone in its stretch of the five minutes: each line's colour is at
// its spike's height in its spike's column, and nowhere above the zero row where its protocol is
// silent, at either width. The picture stays as it is until the next update_from().
void TestRatePlot::draws_lines_where_the_counts_are()
{
    const std::int64_t now = kBase + 299;  // bin i is second kBase + i
    struct Spike {
        Protocol protocol;
        int index;
        int packets;
    };
    const Spike spikes[] = {{Protocol::other, 100, 80}, {Protocol::tcp, 150, 100},
                            {Protocol::udp, 200, 50}, {Protocol::icmp, 250, 20}};
    TrafficSummary summary;
    for (const Spike& spike : spikes)
        add_rows(summary, kBase + spike.index, spike.protocol, spike.packets);
    add_rows(summary, now, Protocol::udp, 1);

    RatePlot plot;
    plot.resize(plot.sizeHint());
    plot.update_from(summary, now);
    QCOMPARE(plot.axis_maximum(), std::uint64_t(100));
    // The panel's width, then a narrower one with no new counts: the lines follow the size.
    for (const int width : {216, 200}) {
        plot.resize(width, plot.sizeHint().height());
        const QImage image = rendered(plot);
        const QRect area = plot.plot_rect();
        QVERIFY(image.rect().contains(area));
        QVERIFY(area.width() >= width - 4);
        QVERIFY(area.height() >= 80);

        for (const Spike& spike : spikes) {
            const QColor colour = RatePlot::line_colour(spike.protocol);
            const QString name = RatePlot::protocol_label(spike.protocol);
            const int x = column_of(plot, spike.index);
            const int y = row_of(plot, std::uint64_t(spike.packets));
            QVERIFY2(has_colour(image, colour, x - 1, x + 1, y - 1, y + 1),
                     qPrintable(QStringLiteral("%1 at %2 px: no line at (%3, %4)").arg(name).arg(width).arg(x).arg(y)));
            // Not higher than its count says.
            QVERIFY2(!has_colour(image, colour, x - 3, x + 3, area.top(), y - 2),
                     qPrintable(QStringLiteral("%1 at %2 px: line above its count").arg(name).arg(width)));
            // Silent seconds on both sides, clear of the spike's slopes: only the zero row.
            for (const auto& [from, to] : {std::pair{spike.index - 45, spike.index - 3},
                                           std::pair{spike.index + 3, spike.index + 45}}) {
                QVERIFY2(!has_colour(image, colour, column_of(plot, from), column_of(plot, to), area.top(),
                                     area.bottom() - 1),
                         qPrintable(QStringLiteral("%1 at %2 px: line above zero in seconds %3 to %4")
                                        .arg(name).arg(width).arg(from).arg(to)));
            }
        }
        // Where every protocol is silent, the line on top (TCP) runs along the zero row.
        const int quiet = column_of(plot, 125);
        QVERIFY(has_colour(image, RatePlot::line_colour(Protocol::tcp), quiet, quiet, area.bottom(), area.bottom()));
    }

    // More traffic in the summary changes nothing until the next update_from(). Then UDP's spike
    // (50 + 500) sets the scale, and TCP's (100) is drawn to it, no longer at the top.
    const QImage before = rendered(plot);
    add_rows(summary, kBase + 200, Protocol::udp, 500);
    QCOMPARE(rendered(plot), before);
    QCOMPARE(plot.bin(200, Protocol::udp), std::uint64_t(50));
    plot.update_from(summary, now);
    QCOMPARE(plot.bin(200, Protocol::udp), std::uint64_t(550));
    QCOMPARE(plot.axis_maximum(), std::uint64_t(1000));
    const QImage after = rendered(plot);
    const QRect area = plot.plot_rect();
    for (const auto& [protocol, index, packets] :
         {std::tuple{Protocol::udp, 200, 550}, std::tuple{Protocol::tcp, 150, 100}}) {
        const QColor colour = RatePlot::line_colour(protocol);
        const int x = column_of(plot, index);
        const int y = row_of(plot, std::uint64_t(packets));
        QVERIFY2(has_colour(after, colour, x - 1, x + 1, y - 1, y + 1),
                 qPrintable(RatePlot::protocol_label(protocol) + QStringLiteral(" not redrawn to its count")));
        QVERIFY2(!has_colour(after, colour, x - 3, x + 3, area.top(), y - 2),
                 qPrintable(RatePlot::protocol_label(protocol) + QStringLiteral(" above its count")));
    }
}

QTEST_MAIN(TestRatePlot)
#include "test_rate_plot.moc"
