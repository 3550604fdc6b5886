#pragma once

#include <memory>

#include <QTemporaryDir>

#include "worker_sources.h"
#include "frames.h"
#include "traffic_model.h"
#include "vantrel_analyzer.h"

// A window whose worker reads an empty capture file: no live traffic, no failure message.
inline std::unique_ptr<VantrelAnalyzer> make_quiet_window(const QTemporaryDir& dir)
{
    const QString empty = dir.filePath(QStringLiteral("empty.pcap"));
    if (!QFile::exists(empty))
        frames::write_capture(empty, DLT_EN10MB, {});
    auto window = std::make_unique<VantrelAnalyzer>(SnifferWorker::Options{QStringLiteral("http://127.0.0.1:9")},
                                                    file_source(empty));
    window->worker->wait();
    return window;
}

inline PacketRecord make_record(const QString& src, const QString& geo, const QString& dst, const QString& proto,
                                int ttl, const QString& os)
{
    return {src, dst, proto, ttl, os, geo};
}
