#pragma once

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

// A live capture on `device` (empty: the default one), through the capture helper.
inline SnifferWorker::Source live_source(const QString& device)
{
    SnifferWorker::Source source;
    source.kind = SnifferWorker::Source::Kind::live;
    source.location = device;
    return source;
}
