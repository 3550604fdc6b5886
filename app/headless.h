#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include <QObject>
#include <QString>

#include "sniffer_worker.h"
#include "table_export.h"
#include "unique_fd.h"

class TrafficModel;

// A run without a window: the same capture worker, its rows written as they come, in capture
// order, to a file or to standard output. Needs a QCoreApplication; creates no widget.
class HeadlessExport final : public QObject {
    Q_OBJECT

public:
    // `path`: the file to create (it must be new) or "-" for standard output.
    HeadlessExport(QString path, vantrel::ExportFormat format, SnifferWorker::Options options,
                   SnifferWorker::Source source, std::ostream& err);
    ~HeadlessExport() override;

    // Opens the output and starts the capture; false (with the reason said on err) when the
    // output cannot be opened.
    bool start();
    // Ends the capture (SIGINT, SIGTERM); the rows read so far are written, then the run ends.
    void stop();
    // The exit status once the event loop has returned: 0, or 1 when the source failed or was
    // cut short or the output could not be written.
    int status() const { return status_; }
    std::uint64_t rows() const { return rows_; }

signals:
    // The capture has ended and every row is written: the event loop may end.
    void done(int status);

private:
    void take_records();
    void add(const PacketRecord& record);
    bool write_out();
    void finish();
    void fail_output(int error);

    QString path_;
    vantrel::ExportFormat format_;
    bool live_;
    std::ostream& err_;
    std::unique_ptr<SnifferWorker> worker_;
    // The table's own rows and texts: each record becomes a row of it and is written from there,
    // so a line shows what the window's table would. Renewed every block of rows, so that a run of
    // any length keeps one block.
    std::unique_ptr<TrafficModel> model_;
    vantrel::UniqueFd file_;  // the --export file; none for standard output
    int fd_ = -1;             // where the rows go: file_ or standard output
    std::string buffer_;
    std::uint64_t written_bytes_ = 0;  // what reached the output whole
    std::uint64_t rows_ = 0;
    bool output_failed_ = false;
    bool take_scheduled_ = false;
    QString end_message_;
    bool source_failed_ = false;
    QString saving_message_;
    quint64 drops_ = 0;
    int status_ = 0;
};
