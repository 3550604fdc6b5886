#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QString>

class TrafficModel;

namespace vantrel {

// The table's rows as a file: CSV (RFC 4180, UTF-8, lines ended by CRLF, a header row first) or
// JSON Lines (one object per row, UTF-8, lines ended by LF). Each row is its capture time, HORA
// (ISO 8601 in UTC with microseconds, 2024-05-01T09:30:00.000250Z), then the six texts of its
// cells exactly as the table shows them, edited cells included.
enum class ExportFormat { csv, json_lines };

// The format a file name asks for: ".csv"; ".jsonl" or ".ndjson" (case ignored); "-" (standard
// output) is JSON Lines. Nullopt for any other name.
std::optional<ExportFormat> export_format_for(const QString& path);

// The first line of a file, if the format has one ("HORA,ORIGEN,GEO,DESTINO,PROTO,TTL,SISTEMA").
void append_export_header(ExportFormat format, std::string& out);

// One row, line end included: its capture time and its six cells in column order.
void append_export_row(ExportFormat format, std::string& out, std::int64_t time_us, const QString (&cells)[6]);

// Row `row` of the table (in arrival order) with the texts the table shows for it.
void append_model_row(ExportFormat format, std::string& out, const TrafficModel& model, std::uint64_t row);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" for microseconds since the Unix epoch.
void append_capture_time(std::string& out, std::int64_t time_us);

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
