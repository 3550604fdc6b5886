#pragma once

#include <array>
#include <cstdint>

#include <QColor>
#include <QFont>
#include <QPolygon>
#include <QRect>
#include <QStaticText>
#include <QString>
#include <QWidget>

#include "traffic_summary.h"

// Packets per second of the last five minutes, one line per protocol label, with the rate of the
// last complete second written above them. The widget keeps its own copy of the counts, taken in
// update_from(): painting never reads the summary, so the plot stands still between two calls
// (while the capture is paused), and a repaint only draws what update_from() prepared.
class RatePlot : public QWidget {
    Q_OBJECT

public:
    using Protocol = vantrel::TrafficSummary::Protocol;
    static constexpr int kSeconds = vantrel::TrafficSummary::kSeconds;
    static constexpr int kProtocols = vantrel::TrafficSummary::kProtocols;
    // The least scale maximum: a quiet link is not drawn as if one packet were a burst.
    static constexpr std::uint64_t kLeastAxisMaximum = 10;

    explicit RatePlot(QWidget* parent = nullptr);

    // Copies the kSeconds counts ending at `now_second` (whole seconds since the Unix epoch) and
    // schedules one repaint. `now_second` is the second in progress: the rate written is that of
    // the second before it.
    void update_from(const vantrel::TrafficSummary& summary, std::int64_t now_second);

    // The copy: `index` 0 is the oldest second shown, kSeconds - 1 the newest (`newest_second()`).
    std::uint64_t bin(int index, Protocol protocol) const { return bins_[index][protocol]; }
    std::int64_t newest_second() const { return newest_second_; }
    // Packets of all protocols in the last complete second, and as written ("12.408 paq/s").
    std::uint64_t rate() const { return rate_; }
    QString rate_text() const { return rate_text_.text(); }
    // The top of the scale: a round number at or above the highest count shown.
    std::uint64_t axis_maximum() const { return axis_maximum_; }
    QString axis_text() const { return axis_text_.text(); }
    // Where the counts are drawn: 0 on the bottom row, axis_maximum() on the top row, the oldest
    // second in the left column and the newest in the right one.
    QRect plot_rect() const { return plot_rect_; }

    static QColor line_colour(Protocol protocol);
    static QString protocol_label(Protocol protocol);
    // A count with its digits grouped in threes by '.': 12408 -> "12.408".
    static QString grouped(std::uint64_t value);
    // The scale maximum for a peak: the least of 1, 2 or 5 times a power of ten that is not below
    // it, nor below kLeastAxisMaximum.
    static std::uint64_t axis_maximum_for(std::uint64_t peak);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    using Bins = std::array<std::array<std::uint64_t, kProtocols>, kSeconds>;

    // Places the texts and the plot area for the widget's size, and the lines within it.
    void lay_out();
    void place_lines();

    Bins bins_{};
    std::int64_t newest_second_ = 0;
    std::uint64_t rate_ = 0;
    std::uint64_t axis_maximum_ = kLeastAxisMaximum;

    QRect plot_rect_;
    std::array<QPolygon, kProtocols> lines_;
    QFont rate_font_;
    QFont small_font_;
    QStaticText rate_text_;
    QStaticText axis_text_;
    std::array<QStaticText, kProtocols> legend_;
    std::array<QPoint, kProtocols> legend_at_;
    QStaticText span_text_;
    QStaticText now_text_;
    QPoint rate_at_, axis_at_, span_at_, now_at_;
};
