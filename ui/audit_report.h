#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "report_clock.h"

// "HHMMSS" of a reading, as the report file is named.
QString report_time_of_day(const LocalTimestamp& t);
// "YYYY-MM-DD HH:MM:SS", followed by ".ffffff" when the microseconds are not zero.
QString report_date_text(const LocalTimestamp& t);

// Text in WinAnsiEncoding, the encoding of the report's standard fonts; what it cannot hold
// becomes '?'.
QByteArray to_win_ansi(const QString& text);

// The one-page report as PDF bytes, built in memory; nullopt with *error set when the PDF
// library fails.
std::optional<QByteArray> render_audit_report(const QString& date_text, const QStringList& row_lines,
                                              QString* error);

// Writes bytes to path all or nothing: a temporary file beside it is written, flushed to disk
// and renamed over path. On failure nothing is left behind, an earlier file of that name is
// kept, and *error says why.
bool write_file_atomically(const QString& path, const QByteArray& bytes, QString* error);
