#pragma once

#include <memory>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "worker_sources.h"
#include "frames.h"
#include "traffic_model.h"
#include "vantrel_analyzer.h"

// A window as the program opens it with no options (a live capture on the default device), whose
// capture helper stays silent: no traffic, no message. Records reach it only from the test.
// Once the window is back, its helper runs in "/": a test may leave or unmount the folder it is in.
inline std::unique_ptr<VantrelAnalyzer> make_quiet_window(const QTemporaryDir&)
{
    SnifferWorker::Options options{QStringLiteral("http://127.0.0.1:9")};
    options.capture_helper = QStringLiteral(VANTREL_TESTS_DIR "/silent-capture-helper");
    auto window = std::make_unique<VantrelAnalyzer>(std::move(options), SnifferWorker::Source{});
    const auto helper_runs = [] {
        // A child of this process whose shell has become the sleep it runs.
        const QString parent = QString::number(QCoreApplication::applicationPid());
        for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QString line = QString::fromLatin1(stat.readAll());
            const qsizetype close = line.lastIndexOf(u')');
            const QStringList fields = line.mid(close + 2).split(u' ');
            if (line.contains(QLatin1String("(sleep)")) && fields.size() > 1 && fields.at(1) == parent)
                return true;
        }
        return false;
    };
    QDeadlineTimer deadline(60'000);
    while (!helper_runs() && !deadline.hasExpired())
        QTest::qWait(5);
    return window;
}

inline PacketRecord make_record(const QString& src, const QString& geo, const QString& dst, const QString& proto,
                                int ttl, const QString& os)
{
    return {src, dst, proto, ttl, os, geo};
}
