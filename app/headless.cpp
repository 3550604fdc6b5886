#include "headless.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include "traffic_model.h"

namespace {

// Records taken from the worker before the rows are written out and the event loop looks at
// signals again.
constexpr std::size_t kRoundRecords = 4096;
constexpr int kRoundsPerTurn = 16;
// Rows a formatting table holds before a fresh one takes its place.
constexpr std::uint64_t kRowsPerTable = 65536;

QString error_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Nothing pauses a run without a window: a live capture whose output is slower than its traffic
// (a full pipe, a slow disk) keeps this many records waiting at most (some 40 MB, over half a
// second at 400 k packets/s), and beyond them the kernel drops, and counts, what comes.
constexpr std::size_t kWaitingRecords = 262'144;

SnifferWorker::Options bounded(SnifferWorker::Options options)
{
    if (options.overflow_limit == 0)
        options.overflow_limit = kWaitingRecords;
    return options;
}

}  // namespace

HeadlessExport::HeadlessExport(QString path, vantrel::ExportFormat format, SnifferWorker::Options options,
                               SnifferWorker::Source source, std::ostream& err)
    : path_(std::move(path)), format_(format), live_(source.kind == SnifferWorker::Source::Kind::live), err_(err),
      worker_(std::make_unique<SnifferWorker>(bounded(std::move(options)), std::move(source))),
      model_(std::make_unique<TrafficModel>())
{
    // packet_captured is emitted inside deliver_records, on this thread.
    connect(worker_.get(), &SnifferWorker::packet_captured, this, &HeadlessExport::add);
    connect(worker_.get(), &SnifferWorker::records_waiting, this, &HeadlessExport::take_records, Qt::QueuedConnection);
    connect(worker_.get(), &SnifferWorker::capture_drops, this, [this](quint64 dropped) { drops_ = dropped; });
    connect(worker_.get(), &SnifferWorker::capture_failed, this, [this](const QString& message) {
        end_message_ = message;
        source_failed_ = true;
    });
    // A source's end words begin with ❌ when it failed or was cut short.
    connect(worker_.get(), &SnifferWorker::capture_ended, this, [this](const QString& message) {
        end_message_ = message;
        source_failed_ = message.startsWith(QStringLiteral("❌"));
    });
    connect(worker_.get(), &SnifferWorker::capture_saving, this,
            [this](const QString& message) { saving_message_ = message; });
    // Emitted on the capture thread after its last record and its last words.
    connect(worker_.get(), &QThread::finished, this, &HeadlessExport::finish, Qt::QueuedConnection);
}

HeadlessExport::~HeadlessExport()
{
    worker_->stop_capture();
    worker_->wait();
}

bool HeadlessExport::start()
{
    if (path_ == QLatin1String("-")) {
        fd_ = STDOUT_FILENO;
    } else {
        // A new file only, as for -w, and never through a link someone left at that name.
        file_.reset(::open(QFile::encodeName(path_).constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
        if (!file_) {
            const int why = errno;
            err_ << "vantrel: --export " << QFile::encodeName(path_).toStdString() << ": "
                 << (why == EEXIST ? std::string("ya existe y no se sustituye") : error_text(why).toStdString())
                 << std::endl;
            return false;
        }
        fd_ = file_.get();
    }
    buffer_.reserve(1 << 20);
    vantrel::append_export_header(format_, buffer_);
    if (!write_out())
        return false;
    worker_->start();
    return true;
}

void HeadlessExport::stop()
{
    worker_->stop_capture();
}

void HeadlessExport::add(const PacketRecord& record)
{
    if (model_->row_count() >= kRowsPerTable)
        model_ = std::make_unique<TrafficModel>();
    model_->append(record);
    vantrel::append_model_row(format_, buffer_, *model_, model_->row_count() - 1);
    ++rows_;
}

void HeadlessExport::take_records()
{
    take_scheduled_ = false;
    for (int round = 0; round < kRoundsPerTurn && !output_failed_; ++round) {
        if (worker_->deliver_records(kRoundRecords) == 0)
            break;
    }
    if (!write_out())
        return;
    // The hand-over wakes us only once it was found empty: what is left is taken next turn.
    if (worker_->records_pending() > 0 && !take_scheduled_ && !output_failed_) {
        take_scheduled_ = true;
        QTimer::singleShot(0, this, &HeadlessExport::take_records);
    }
}

// Everything gathered goes out in one go; a reader that is slow holds this thread, and with it
// the hand-over, back.
bool HeadlessExport::write_out()
{
    if (output_failed_) {
        buffer_.clear();
        return false;
    }
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd ready{fd_, POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        fail_output(n < 0 ? errno : ENOSPC);
        return false;
    }
    written_bytes_ += buffer_.size();
    buffer_.clear();
    return true;
}

// The output cannot take more (a full disk, a reader gone): the file keeps its whole rows, the
// capture ends, and so does the run.
void HeadlessExport::fail_output(int error)
{
    output_failed_ = true;
    buffer_.clear();
    if (file_)
        [[maybe_unused]] const int cut = ::ftruncate(fd_, static_cast<off_t>(written_bytes_));
    err_ << "vantrel: --export " << QFile::encodeName(path_).toStdString() << ": "
         << (error == EPIPE ? std::string("la salida se cerró") : error_text(error).toStdString()) << std::endl;
    worker_->stop_capture();
}

void HeadlessExport::finish()
{
    // The thread has ended: what it handed over is all there is.
    while (!output_failed_ && worker_->deliver_records(kRoundRecords) > 0) {
        if (!write_out())
            break;
    }
    write_out();
    if (file_) {
        if (!output_failed_ && ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS)
            fail_output(errno);
        file_.reset();
        fd_ = -1;
    }
    if (!end_message_.isEmpty() && (source_failed_ || !live_))
        err_ << "vantrel: " << end_message_.toStdString() << std::endl;
    if (!saving_message_.isEmpty())
        err_ << "vantrel: " << saving_message_.toStdString() << std::endl;
    if (live_ && !source_failed_)
        err_ << "vantrel: perdidos por el kernel: " << drops_ << std::endl;
    if (!output_failed_ && !source_failed_)
        err_ << "vantrel: Tabla exportada: " << (path_ == QLatin1String("-") ? std::string("salida estándar")
                                                                              : QFile::encodeName(path_).toStdString())
             << " (" << rows_ << (rows_ == 1 ? " fila)" : " filas)") << std::endl;
    status_ = output_failed_ || source_failed_ ? 1 : 0;
    emit done(status_);
}
