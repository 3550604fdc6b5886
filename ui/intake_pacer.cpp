#include "intake_pacer.h"

#include <algorithm>
#include <ctime>
#include <utility>

namespace {

// The window is redrawn at most this often (about 30 times a second): more is invisible.
constexpr int kFrameMs = 33;
// Redrawing a full table costs milliseconds; it may take at most this share (1/N) of the GUI thread,
// and the pause between redraws grows to keep it there (up to kSlowestFrameMs).
constexpr int kRedrawShare = 25;
constexpr int kSlowestFrameMs = 250;
// Longest stretch spent taking records before the event loop reads input again.
constexpr int kIntakeBudgetMs = 8;

double thread_cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

}  // namespace

IntakePacer::IntakePacer(Steps steps, QObject* parent) : QObject(parent), steps_(std::move(steps)), frame_ms_(kFrameMs)
{
    clock_.start();
    frame_timer_.setSingleShot(true);
    frame_timer_.setTimerType(Qt::PreciseTimer);
    connect(&frame_timer_, &QTimer::timeout, this, &IntakePacer::run_frame);
}

void IntakePacer::view_changed()
{
    view_stale_ = true;
    schedule_frame();
}

void IntakePacer::schedule_frame()
{
    if (frame_timer_.isActive())
        return;
    const qint64 wait = last_redraw_ms_ + frame_ms_ - clock_.elapsed();
    frame_timer_.start(static_cast<int>(std::clamp<qint64>(wait, 0, frame_ms_)));
}

void IntakePacer::run_frame()
{
    const qint64 start = clock_.elapsed();
    while (steps_.pending() > 0 && clock_.elapsed() - start < kIntakeBudgetMs)
        steps_.take_round();

    const qint64 now = clock_.elapsed();
    if (view_stale_ && now - last_redraw_ms_ >= frame_ms_)
        redraw(now);

    if (steps_.pending() > 0) {
        // A backlog: go on with it once the input waiting now is handled.
        steps_.hold_repaints();
        frame_timer_.start(0);
    } else if (view_stale_) {
        schedule_frame();
    }
}

void IntakePacer::redraw(qint64 now)
{
    const double cpu_start = thread_cpu_ms();
    last_redraw_ms_ = now;
    view_stale_ = false;
    steps_.redraw();
    const double cost = thread_cpu_ms() - cpu_start;
    frame_ms_ = std::clamp(static_cast<int>(cost * kRedrawShare), kFrameMs, kSlowestFrameMs);
    emit redrawn(now);
}
