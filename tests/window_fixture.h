#pragma once

#include <memory>

#include <QDeadlineTimer>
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
    // The stand-in's shell has become the sleep it runs.
    QDeadlineTimer deadline(60'000);
    while (child_named("sleep") < 0 && !deadline.hasExpired())
        QTest::qWait(5);
    return window;
}

inline PacketRecord make_record(const QString& src, const QString& geo, const QString& dst, const QString& proto,
                                int ttl, const QString& os)
{
    return {src, dst, proto, ttl, os, geo};
}
