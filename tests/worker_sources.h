#pragma once

#include <sys/types.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include "sniffer_worker.h"

// A saved capture as the program names it with -r: the worker reads it as it reads any stream.
inline SnifferWorker::Source file_source(const QString& path)
{
    SnifferWorker::Source source;
    source.kind = SnifferWorker::Source::Kind::file;
    source.location = path;
    return source;
}

// Runs `worker` until its source has ended and every record it made has been delivered (emitted
// as packet_captured on this thread), two minutes at the most.
inline void run_to_end(SnifferWorker& worker)
{
    worker.start();
    QElapsedTimer clock;
    clock.start();
    while ((!worker.isFinished() || worker.records_pending() > 0) && clock.elapsed() < 120000) {
        if (worker.deliver_records(SnifferWorker::kHandoverRecords) == 0)
            worker.wait(5);
    }
    worker.wait();
}

// A live capture on `device` (empty: the default one), through the capture helper.
inline SnifferWorker::Source live_source(const QString& device)
{
    SnifferWorker::Source source;
    source.kind = SnifferWorker::Source::Kind::live;
    source.location = device;
    return source;
}

// A process this one started (a child of any of its threads) whose command name is `name`, as the
// kernel shows it in /proc/PID/comm: its pid, or -1 while there is none.
inline pid_t child_named(const QByteArray& name)
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& pid : children.readAll().split(' ')) {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(pid.trimmed())));
            if (!pid.trimmed().isEmpty() && comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
                return pid.trimmed().toInt();
        }
    }
    return -1;
}
