/*
 * Turns a traffic summary into a painted line chart in three stages. update_from() copies the
 * counts and derives the rate and scale from them; lay_out() turns the widget's size into text
 * positions and a plot rectangle, and ends in place_lines(), which converts counts to pixel
 * points; paintEvent() draws those stored results. A resize repeats only the second stage, since
 * the counts have not changed. Stored state links the stages, so counts, scale and prepared texts
 * must be current before lay_out() runs.
 */
#include "rate_plot.h"

#include <algorithm>
#include <limits>

#include <QPainter>
#include <QPen>
#include <QTransform>

namespace {

// The panel's colours.
const QColor kBackground(0x00, 0x11, 0x00);
const QColor kFrame(0x00, 0x44, 0x00);
const QColor kGrid(0x00, 0x2a, 0x00);
const QColor kText(0x00, 0xff, 0x00);
const QColor kDimText(0x00, 0xaa, 0x00);

// With this height the frame gets 160 - 34 - 14 = 112 rows, and the plot inside its one-pixel
// border gets 110.
constexpr int kHeight = 160;
constexpr int kLegendTop = 20;
constexpr int kPlotTop = 34;     // the frame's top row
constexpr int kBelowPlot = 14;   // room for the time labels under the frame

QFont panel_font(int pixels, bool bold)
{
    QFont font(QStringLiteral("Consolas"));
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// Lays the text out ahead of painting. The font must be the one the painter has set when the text
// is drawn, otherwise Qt lays it out again during the paint; it also determines the size() that
// positions are computed from.
void prepare(QStaticText& text, const QString& value, const QFont& font)
{
    text.setText(value);
    text.setTextFormat(Qt::PlainText);
    text.prepare(QTransform(), font);
}

}  // namespace

RatePlot::RatePlot(QWidget* parent)
    : QWidget(parent), rate_font_(panel_font(14, true)), small_font_(panel_font(10, false))
{
    // Every pixel is painted here: nothing of the parent's background needs drawing first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(kHeight);
    prepare(rate_text_, grouped(0) + QStringLiteral(" paq/s"), rate_font_);
    prepare(axis_text_, grouped(axis_maximum_), small_font_);
    for (int protocol = 0; protocol < kProtocols; ++protocol)
        prepare(legend_[protocol], protocol_label(Protocol(protocol)), small_font_);
    prepare(span_text_, QStringLiteral("-5 min"), small_font_);
    // Must be prepared before lay_out(), which uses this text's width to align it with the right
    // edge.
    prepare(now_text_, QStringLiteral("0 s"), small_font_);
    lay_out();
}

QColor RatePlot::line_colour(Protocol protocol)
{
    switch (protocol) {
    case Protocol::tcp:
        return QColor(0x00, 0xff, 0x00);  // the panel's own green
    case Protocol::udp:
        return QColor(0x00, 0xd8, 0xff);  // cyan
    case Protocol::icmp:
        return QColor(0xff, 0xc8, 0x00);  // amber
    case Protocol::other:
        break;
    }
    return QColor(0xd8, 0xd8, 0xd8);  // light grey
}

QString RatePlot::protocol_label(Protocol protocol)
{
    switch (protocol) {
    case Protocol::tcp:
        return QStringLiteral("TCP");
    case Protocol::udp:
        return QStringLiteral("UDP");
    case Protocol::icmp:
        return QStringLiteral("ICMP");
    case Protocol::other:
        break;
    }
    return QStringLiteral("Otros");
}

QString RatePlot::grouped(std::uint64_t value)
{
    // Written by hand: QLocale's Spanish grouping leaves four-digit numbers whole and, in some Qt
    // versions, groups larger ones wrongly ("1234.567").
    const QString digits = QString::number(value);
    QString out;
    out.reserve(digits.size() + digits.size() / 3);
    for (qsizetype i = 0; i < digits.size(); ++i) {
        // A point goes in wherever a multiple of three digits remains: for 12408, at i = 2 three
        // remain, giving "12.408". The i > 0 test keeps "408" from becoming ".408".
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += u'.';
        out += digits[i];
    }
    return out;
}

std::uint64_t RatePlot::axis_maximum_for(std::uint64_t peak)
{
    // Steps through 1, 2, 5, 10, 20, 50 and so on until one reaches the peak: 130 passes 100 and
    // stops at 200. Dividing the limit by the step detects overflow before multiplying; the
    // largest 64-bit value is then returned, which also ends the loop before decade itself can
    // wrap.
    peak = std::max(peak, kLeastAxisMaximum);
    for (std::uint64_t decade = 1;; decade *= 10) {
        for (const std::uint64_t step : {1, 2, 5}) {
            if (decade > std::numeric_limits<std::uint64_t>::max() / step)
                return std::numeric_limits<std::uint64_t>::max();
            if (step * decade >= peak)
                return step * decade;
        }
    }
}

void RatePlot::update_from(const vantrel::TrafficSummary& summary, std::int64_t now_second)
{
    newest_second_ = now_second;
    for (int i = 0; i < kSeconds; ++i) {
        const int back = kSeconds - 1 - i;
        // No capture time is this far back; keeps the subtraction defined.
        bins_[i] = now_second >= std::numeric_limits<std::int64_t>::min() + back
                       ? summary.packets_in(now_second - back)
                       : std::array<std::uint64_t, kProtocols>{};
    }

    // The newest second is still being counted: the rate is the one before it.
    rate_ = 0;
    for (const std::uint64_t packets : bins_[kSeconds - 2])
        rate_ += packets;
    // The peak is the highest count of one protocol in one second, not a sum over protocols,
    // because the lines are drawn independently rather than stacked. The written rate can
    // therefore exceed the top of the scale.
    std::uint64_t peak = 0;
    for (const auto& second : bins_)
        for (const std::uint64_t packets : second)
            peak = std::max(peak, packets);
    // Set before lay_out(), because place_lines() divides by it; its minimum of kLeastAxisMaximum
    // keeps that divisor above zero even with no traffic.
    axis_maximum_ = axis_maximum_for(peak);

    prepare(rate_text_, grouped(rate_) + QStringLiteral(" paq/s"), rate_font_);
    prepare(axis_text_, grouped(axis_maximum_), small_font_);
    lay_out();
    update();
}

QSize RatePlot::sizeHint() const
{
    return {216, kHeight};
}

QSize RatePlot::minimumSizeHint() const
{
    return {120, kHeight};
}

void RatePlot::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    lay_out();
}

void RatePlot::lay_out()
{
    // The lower bounds keep the plot rectangle non-empty however small the widget is: at the least
    // height of 52 the frame has 4 rows and the plot 2.
    const int w = std::max(width(), 2 * kProtocols + 3);
    const int h = std::max(height(), kPlotTop + kBelowPlot + 4);
    rate_at_ = {2, 0};
    for (int protocol = 0; protocol < kProtocols; ++protocol)
        legend_at_[protocol] = {protocol * w / kProtocols, kLegendTop};
    const QRect frame(0, kPlotTop, w, h - kPlotTop - kBelowPlot);
    plot_rect_ = frame.adjusted(1, 1, -1, -1);
    axis_at_ = {plot_rect_.left() + 2, plot_rect_.top() + 1};
    span_at_ = {0, frame.bottom() + 2};
    now_at_ = {w - 1 - static_cast<int>(now_text_.size().width()), frame.bottom() + 2};
    place_lines();
}

void RatePlot::place_lines()
{
    const int columns = plot_rect_.width() - 1;
    const int rows = plot_rect_.height() - 1;
    const double per_packet = double(rows) / double(axis_maximum_);
    for (int protocol = 0; protocol < kProtocols; ++protocol) {
        QPolygon& line = lines_[protocol];
        line.resize(kSeconds);
        for (int i = 0; i < kSeconds; ++i) {
            // Adding half the divisor rounds to the nearest column. The first second lands exactly
            // on the left column and the last on the right one; in a plot narrower than kSeconds,
            // neighbouring seconds share columns.
            const int x = plot_rect_.left() + (i * columns + (kSeconds - 1) / 2) / (kSeconds - 1);
            // Rounds to the nearest row above the bottom. With 109 row steps and a scale of 200, a
            // count of 130 gives 70.85, so 71 rows up. The min() below keeps the point inside the
            // frame.
            const int up = static_cast<int>(double(bins_[i][protocol]) * per_packet + 0.5);
            line[i] = QPoint(x, plot_rect_.bottom() - std::min(up, rows));
        }
    }
}

void RatePlot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), kBackground);

    const QRect frame = plot_rect_.adjusted(-1, -1, 1, 1);
    painter.setPen(QPen(kGrid, 0));
    const int middle = (plot_rect_.top() + plot_rect_.bottom()) / 2;
    painter.drawLine(plot_rect_.left(), middle, plot_rect_.right(), middle);
    painter.setPen(QPen(kFrame, 0));
    // drawRect() with a one-pixel pen covers one pixel more than the rectangle's width and height,
    // hence the reduction by one on the right and bottom.
    painter.drawRect(frame.adjusted(0, 0, -1, -1));

    // TCP, usually the most, last: on top of the others where they meet.
    for (int protocol = kProtocols - 1; protocol >= 0; --protocol) {
        painter.setPen(QPen(line_colour(Protocol(protocol)), 0));
        painter.drawPolyline(lines_[protocol]);
    }

    // The scale's label over the lines, on the background so that it stays readable.
    painter.fillRect(QRect(axis_at_ - QPoint(1, 0), axis_text_.size().toSize() + QSize(2, 0)), kBackground);
    painter.setFont(small_font_);
    painter.setPen(kDimText);
    painter.drawStaticText(axis_at_, axis_text_);
    painter.drawStaticText(span_at_, span_text_);
    painter.drawStaticText(now_at_, now_text_);

    for (int protocol = 0; protocol < kProtocols; ++protocol) {
        const QColor colour = line_colour(Protocol(protocol));
        const QPoint at = legend_at_[protocol];
        painter.fillRect(at.x() + 1, at.y() + 3, 7, 7, colour);
        painter.setPen(colour);
        painter.drawStaticText(at + QPoint(10, 0), legend_[protocol]);
    }

    painter.setFont(rate_font_);
    painter.setPen(kText);
    painter.drawStaticText(rate_at_, rate_text_);
}
