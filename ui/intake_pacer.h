#pragma once

#include <cstddef>
#include <functional>

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// The window's intake on a clock rather than per packet. Records waiting on the capture thread
// are taken in rounds for as long as the event loop can spare before it reads input again, and
// the window is redrawn at most once a frame (about 30 times a second), less often when a redraw
// costs much, so that redrawing never takes more than a twenty-fifth of the GUI thread.
class IntakePacer final : public QObject {
    Q_OBJECT

public:
    // What the window does at each step.
    struct Steps {
        std::function<std::size_t()> pending;  // records waiting to be taken
        std::function<void()> take_round;      // takes one round of them
        std::function<void()> redraw;          // shows what changed since the last redraw
        std::function<void()> hold_repaints;   // a backlog is left: no repaint until the next redraw
    };

    explicit IntakePacer(Steps steps, QObject* parent = nullptr);

    // What the window shows changed: the next frame redraws it.
    void view_changed();

public slots:
    // Work is waiting: the next frame comes one frame after the last redraw, so a steady trickle
    // of records costs one redraw per frame, not one per record.
    void schedule_frame();

signals:
    // After each redraw, with the time then (milliseconds since the pacer started).
    void redrawn(qint64 now);

private:
    void run_frame();
    void redraw(qint64 now);

    Steps steps_;
    QTimer frame_timer_;
    QElapsedTimer clock_;
    qint64 last_redraw_ms_ = 0;
    int frame_ms_;  // the pause between redraws, from the cost of the last one
    bool view_stale_ = false;
};
