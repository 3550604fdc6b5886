#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QString>

#include "file_writes.h"
#include "unique_fd.h"

class TrafficModel;

namespace vantrel {

// The table's rows as a file: CSV (RFC 4180, UTF-8, lines ended by CRLF, a header row first) or
// JSON Lines (one object per row, UTF-8, lines ended by LF). Each row is its capture time, HORA
// (ISO 8601 in UTC with microseconds, 2024-05-01T09:30:00.000250Z), then the six texts of its
// cells exactly as the table shows them, edited cells included, and last the autonomous system
// of its source as the geolocation service named it (ASN, "as"; empty when not known).
enum class ExportFormat { csv, json_lines };

// The format a file name asks for: ".csv"; ".jsonl" or ".ndjson" (case ignored); "-" (standard
// output) is JSON Lines. Nullopt for any other name.
std::optional<ExportFormat> export_format_for(const QString& path);

// The first line of a file, if the format has one ("HORA,ORIGEN,GEO,DESTINO,PROTO,TTL,SISTEMA,ASN").
void append_export_header(ExportFormat format, std::string& out);

// One row, line end included: its capture time, its six cells in column order, and its source's
// autonomous system.
void append_export_row(ExportFormat format, std::string& out, std::int64_t time_us, const QString (&cells)[6],
                       const QString& source_as);

// Row `row` of the table (in arrival order) with the texts the table shows for it, and the
// autonomous system the table knows for its source.
void append_model_row(ExportFormat format, std::string& out, const TrafficModel& model, std::uint64_t row);
// The same with the autonomous system given: a record's own, for rows written as they come.
void append_model_row(ExportFormat format, std::string& out, const TrafficModel& model, std::uint64_t row,
                      const QString& source_as);

// One CSV field as the export writes it (RFC 4180: UTF-8; a field holding a comma, a quote or a
// line break goes between quotes, each quote in it doubled), for other CSV files to be written alike.
void append_csv_field(std::string& out, const QString& text);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" for microseconds since the Unix epoch.
void append_capture_time(std::string& out, std::int64_t time_us);

// A file written beside the name it is to take and renamed over it only once whole. What is at
// that name already is replaced only when it is a regular file of this user's (its group and
// permissions kept); a link, a FIFO, a device, a socket, a folder or another user's file is left
// as it is and the file refused. The folder is reached as any path is (the kernel's own rules for
// links on the way); the name in it is only ever looked at, never followed.
class ExportTarget {
public:
    ExportTarget();
    ExportTarget(const ExportTarget&) = delete;
    ExportTarget& operator=(const ExportTarget&) = delete;
    ~ExportTarget();

    // Empty, or why the file cannot be made, in words for the analyst.
    QString open(const QString& path);
    // The temporary file to write into, once open() succeeded.
    int fd() const;
    // Empty once the file is on the disk under its name, or why it is not (the name is looked at
    // again: what came to it meanwhile is held to the same rules).
    QString commit();

private:
    QString look(bool* present);

    UniqueFd folder_;
    QByteArray name_;
    struct stat found_ {};
    std::unique_ptr<TemporaryFile> file_;
};

// Why a write failed, in words for the analyst ("el disco está lleno" for ENOSPC).
QString write_error_text(int error);

// Writes rows of a table to a file on a thread of its own: into a temporary file beside it,
// renamed over it at the end, so that a failed or cancelled export leaves an earlier file of that
// name as it was. What is at that name already is replaced only when it is a regular file of this
// user's (its group and permissions kept); a link, a FIFO, a device, a socket, a folder or another
// user's file is left as it is and the export refused. The table must not change while the job
// runs (rows neither added nor edited); reading it meanwhile, as a view does, is fine.
class TableExportJob {
public:
    // `rows`: the rows to write, in order; empty with `all` set: rows 0 to count - 1.
    TableExportJob(const TrafficModel& model, std::vector<std::uint32_t> rows, bool all, std::uint64_t count,
                   QString path, ExportFormat format);
    TableExportJob(const TableExportJob&) = delete;
    TableExportJob& operator=(const TableExportJob&) = delete;
    // Cancels a job still running and waits for its thread.
    ~TableExportJob();

    void start();
    void cancel() { cancelled_.store(true); }

    std::uint64_t total() const { return total_; }
    std::uint64_t done() const { return done_.load(std::memory_order_relaxed); }
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    // After finished(): whether the file was written whole, and if not why, in words for the
    // analyst ("" when cancelled).
    bool succeeded() const { return succeeded_; }
    bool was_cancelled() const { return cancelled_.load() && !succeeded_; }
    const QString& error() const { return error_; }
    const QString& path() const { return path_; }

private:
    void run();

    const TrafficModel& model_;
    std::vector<std::uint32_t> rows_;
    bool all_;
    std::uint64_t total_;
    QString path_;
    ExportFormat format_;
    std::thread thread_;
    std::atomic<std::uint64_t> done_{0};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> finished_{false};
    bool succeeded_ = false;
    QString error_;
};

}  // namespace vantrel
