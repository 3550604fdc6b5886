#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>

#include "sniffer_worker.h"
#include "table_export.h"
#include "unique_fd.h"

class GeoWatch;
namespace vantrel::ipfix {
class FlowExporter;
}
class QSocketNotifier;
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
    // An output that then takes nothing for kStopPatienceMs is given up: it keeps its whole rows
    // and the run ends as interrupted.
    void stop();
    // The exit status once the event loop has returned: 0, or 1 when the source failed or was
    // cut short, the output could not be written, a stop gave up rows it would not take, or the
    // capture could not be saved (-w).
    int status() const { return status_; }
    std::uint64_t rows() const { return rows_; }

    // The process started with its standard output closed (descriptor 1 is /dev/null now, put
    // there at start-up): "--export -" says so and fails instead of writing nowhere.
    static void set_standard_output_closed(bool closed) noexcept;

    static constexpr int kStopPatienceMs = 500;

signals:
    // The capture has ended and every row is written (or the output failed, or was given up
    // after a stop): the event loop may end.
    void done(int status);

private:
    void take_records();
    void add(const PacketRecord& record);
    bool write_out();
    std::size_t chunk_end() const;
    void wrote(std::size_t bytes);
    void wait_for_output();
    void output_ready();
    void finish();
    void complete();
    void fail_output(int error);
    void give_up_output();
    void end_output();
    void close_output();
    void remove_created_output();
    bool output_over() const { return output_failed_ || interrupted_; }
    bool output_waiting() const { return sent_ < buffer_.size(); }

    QString path_;
    std::string name_;  // the path's own bytes, as the analyst gave them, for every message
    vantrel::ExportFormat format_;
    bool live_;
    std::ostream& err_;
    // The IPFIX exporting process, when there is one: the run fails when records never reached
    // its collector.
    std::shared_ptr<vantrel::ipfix::FlowExporter> ipfix_;
    // Asks the geolocation service again when a row gets no country, and says once on err when
    // it does not answer.
    std::unique_ptr<GeoWatch> geo_watch_;
    std::unique_ptr<SnifferWorker> worker_;
    // The table's own rows and texts: each record becomes a row of it and is written from there,
    // so a line shows what the window's table would. Renewed every block of rows, so that a run of
    // any length keeps one block.
    std::unique_ptr<TrafficModel> model_;
    vantrel::UniqueFd file_;  // the --export file; none for standard output
    // The file as this run created it, in the folder held by folder_: removed when the run fails
    // before it holds a row, and only if the name still holds that very file.
    struct Created {
        dev_t device;
        ino_t inode;
        std::string name;  // within the folder
    };
    std::optional<Created> created_;
    vantrel::UniqueFd folder_;
    int fd_ = -1;             // where the rows go: file_ or standard output
    // A pipe, a socket or a terminal may take nothing for as long as its reader likes: it is
    // written only once poll says it has room, at most PIPE_BUF bytes of whole rows at a time (a
    // write that a pipe takes whole, without waiting), and meanwhile the event loop waits, so
    // that a stop signal is seen. A regular file takes everything at once.
    bool may_wait_ = false;
    std::unique_ptr<QSocketNotifier> output_room_;  // enabled while rows wait for room
    QTimer stop_patience_;                         // after a stop: how long the output may take nothing
    // Rows formatted and not written yet: buffer_ from sent_ on; row_ends_ from next_end_ on are
    // where each of them ends in buffer_ (the header counts as one).
    std::string buffer_;
    std::size_t sent_ = 0;
    std::vector<std::size_t> row_ends_;
    std::size_t next_end_ = 0;
    std::uint64_t buffer_offset_ = 0;  // where buffer_ begins in the output
    std::uint64_t written_bytes_ = 0;  // what reached the output whole
    std::uint64_t ends_written_ = 0;   // rows (and the header) that reached it whole
    bool header_ = false;
    std::uint64_t rows_ = 0;
    bool output_failed_ = false;
    bool stopping_ = false;
    bool interrupted_ = false;  // a stop gave up the rows the output would not take
    bool finishing_ = false;    // the capture thread has ended
    bool completed_ = false;
    bool take_scheduled_ = false;
    QString end_message_;
    bool source_failed_ = false;
    QString saving_message_;
    bool saving_failed_ = false;
    quint64 drops_ = 0;
    int status_ = 0;
};
