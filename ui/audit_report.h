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
