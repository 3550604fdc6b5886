#include "headless.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "flow_exporter.h"
#include "geo_watch.h"
#include "native_text.h"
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

std::atomic<bool> g_standard_output_closed{false};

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
    : path_(std::move(path)), format_(format), live_(source.kind == SnifferWorker::Source::Kind::live || source.kind == SnifferWorker::Source::Kind::ipfix), err_(err),
      ipfix_(options.ipfix), geo_watch_(std::make_unique<GeoWatch>(options.geo_base_url, options.geo_socket)),
      worker_(std::make_unique<SnifferWorker>(bounded(std::move(options)), std::move(source))),
      model_(std::make_unique<TrafficModel>(vantrel::kMemoryOnly))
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
    // -w refused, or its file could not be written: that write failed, whatever the table's did.
    connect(worker_.get(), &SnifferWorker::capture_saving, this, [this](const QString& message) {
        saving_message_ = message;
        saving_failed_ = saving_failed_ || message.startsWith(QStringLiteral("❌"));
    });
    // Said at once: the capture goes on, and the run's status does not change for it.
    connect(worker_.get(), &SnifferWorker::capture_notice, this,
            [this](const QString& message) { err_ << "vantrel: " << native_bytes(message) << std::endl; });
    connect(worker_.get(), &SnifferWorker::export_status, this,
            [this](const QString& message) { err_ << "vantrel: " << native_bytes(message) << std::endl; });
    connect(geo_watch_.get(), &GeoWatch::unreachable, this,
            [this](const QString& message) { err_ << "vantrel: " << native_bytes(message) << std::endl; });
    // Emitted on the capture thread after its last record and its last words.
    connect(worker_.get(), &QThread::finished, this, &HeadlessExport::finish, Qt::QueuedConnection);
    name_ = path_ == QLatin1String("-") ? std::string("-") : native_bytes(path_);
    stop_patience_.setSingleShot(true);
    stop_patience_.setInterval(kStopPatienceMs);
    connect(&stop_patience_, &QTimer::timeout, this, &HeadlessExport::give_up_output);
}

HeadlessExport::~HeadlessExport()
{
    worker_->stop_capture();
    worker_->wait();
}

void HeadlessExport::set_standard_output_closed(bool closed) noexcept
{
    g_standard_output_closed.store(closed);
}

bool HeadlessExport::start()
{
    if (path_ == QLatin1String("-")) {
        if (g_standard_output_closed.load()) {
            err_ << "vantrel: --export -: la salida estándar está cerrada (el programa se inició sin ella)"
                 << std::endl;
            return false;
        }
        fd_ = STDOUT_FILENO;
    } else {
        // A new file only, as for -w, and never through a link someone left at that name. The
        // name's bytes as given: one that is no UTF-8 names that file, not a look-alike. Made
        // in its folder held open, so that a run that fails before its first row can remove
        // this very file again, and no other.
        const std::size_t slash = name_.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string(".") : name_.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? name_ : name_.substr(slash + 1);
        folder_.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder_ && base.empty())
            errno = EISDIR;  // "folder/": a folder, as open() would say
        else if (folder_)
            file_.reset(::openat(folder_.get(), base.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
        struct stat made {};
        if (file_ && ::fstat(file_.get(), &made) == 0) {
            created_ = Created{made.st_dev, made.st_ino, base};
        } else if (file_) {
            // Created, but it cannot be told from a file put in its place later: it is kept.
            folder_.reset();
        } else {
            const int why = errno;
            folder_.reset();
            err_ << "vantrel: --export " << name_ << ": "
                 << (why == EEXIST ? std::string("ya existe y no se sustituye") : error_text(why).toStdString())
                 << std::endl;
            return false;
        }
        fd_ = file_.get();
    }
    struct stat output {};
    may_wait_ = ::fstat(fd_, &output) != 0 || !S_ISREG(output.st_mode);
    buffer_.reserve(1 << 20);
    vantrel::append_export_header(format_, buffer_);
    if (!buffer_.empty()) {
        row_ends_.push_back(buffer_.size());
        header_ = true;
    }
    if (!write_out()) {
        close_output();
        remove_created_output();
        return false;
    }
    worker_->start();
    return true;
}

void HeadlessExport::stop()
{
    stopping_ = true;
    if (output_waiting() && !stop_patience_.isActive())
        stop_patience_.start();
    worker_->stop_capture();
}

void HeadlessExport::add(const PacketRecord& record)
{
    // Rows that can go nowhere any more are only counted.
    if (output_over()) {
        ++rows_;
        return;
    }
    if (model_->row_count() >= kRowsPerTable)
        model_ = std::make_unique<TrafficModel>(vantrel::kMemoryOnly);
    if (record.geo == QLatin1String("??"))
        geo_watch_->no_country(record.src);
    model_->append(record);
    // The record's own autonomous system: the row is written as it comes, from what the worker read.
    vantrel::append_model_row(format_, buffer_, *model_, model_->row_count() - 1, record.asn);
    row_ends_.push_back(buffer_.size());
    ++rows_;
}

void HeadlessExport::take_records()
{
    take_scheduled_ = false;
    // Rows still waiting for room: the output's readiness takes the next ones.
    if (output_waiting() || output_over())
        return;
    for (int round = 0; round < kRoundsPerTurn; ++round) {
        if (worker_->deliver_records(kRoundRecords) == 0)
            break;
    }
    if (!write_out() || output_waiting())
        return;
    // The hand-over wakes us only once it was found empty: what is left is taken next turn.
    if (worker_->records_pending() > 0 && !take_scheduled_) {
        take_scheduled_ = true;
        QTimer::singleShot(0, this, &HeadlessExport::take_records);
    }
}

// Writes what the output takes now, never waiting for it: when it has no room, the event loop
// waits (seeing stop signals meanwhile) and output_ready goes on. A reader that is slow holds
// the hand-over, and with it the capture, back. False once the output failed or was given up.
bool HeadlessExport::write_out()
{
    if (output_over()) {
        buffer_.clear();
        row_ends_.clear();
        sent_ = next_end_ = 0;
        return false;
    }
    while (output_waiting()) {
        std::size_t end = buffer_.size();
        if (may_wait_) {
            pollfd room{fd_, POLLOUT, 0};
            const int ready = ::poll(&room, 1, 0);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0) {
                wait_for_output();
                return true;
            }
            // Room, or an error that the write says.
            end = chunk_end();
        }
        const ssize_t n = ::write(fd_, buffer_.data() + sent_, end - sent_);
        if (n > 0) {
            wrote(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A shared standard output that its owner made non-blocking.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_for_output();
            return true;
        }
        fail_output(n < 0 ? errno : ENOSPC);
        return false;
    }
    buffer_offset_ += buffer_.size();
    buffer_.clear();
    row_ends_.clear();
    sent_ = next_end_ = 0;
    if (output_room_)
        output_room_->setEnabled(false);
    stop_patience_.stop();
    return true;
}

// The end of the next write to an output that may wait: whole rows up to PIPE_BUF bytes, or the
// first PIPE_BUF bytes of a row longer than that.
std::size_t HeadlessExport::chunk_end() const
{
    std::size_t end = sent_;
    for (std::size_t i = next_end_; i < row_ends_.size() && row_ends_[i] - sent_ <= PIPE_BUF; ++i)
        end = row_ends_[i];
    return end > sent_ ? end : std::min(buffer_.size(), sent_ + PIPE_BUF);
}

void HeadlessExport::wrote(std::size_t bytes)
{
    sent_ += bytes;
    while (next_end_ < row_ends_.size() && row_ends_[next_end_] <= sent_) {
        written_bytes_ = buffer_offset_ + row_ends_[next_end_];
        ++next_end_;
        ++ends_written_;
    }
    // After a stop, an output that still takes rows is waited for.
    if (stop_patience_.isActive())
        stop_patience_.start();
}

void HeadlessExport::wait_for_output()
{
    if (!output_room_) {
        output_room_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
        connect(output_room_.get(), &QSocketNotifier::activated, this, &HeadlessExport::output_ready);
    }
    output_room_->setEnabled(true);
    if (stopping_ && !stop_patience_.isActive())
        stop_patience_.start();
}

void HeadlessExport::output_ready()
{
    if (finishing_) {
        finish();
        return;
    }
    if (write_out() && !output_waiting())
        take_records();
}

// The output cannot take more (a full disk, a reader gone): the file keeps its whole rows, the
// capture ends, and so does the run.
void HeadlessExport::fail_output(int error)
{
    output_failed_ = true;
    buffer_.clear();
    err_ << "vantrel: --export " << name_ << ": "
         << (error == EPIPE ? std::string("la salida se cerró") : error_text(error).toStdString()) << std::endl;
    end_output();
}

// Nothing more goes out: the output ends with its last whole row (a regular file never waits,
// but a row written in part to it is taken back all the same), and so does the capture.
void HeadlessExport::end_output()
{
    if (output_room_)
        output_room_->setEnabled(false);
    stop_patience_.stop();
    if (file_)
        [[maybe_unused]] const int cut = ::ftruncate(fd_, static_cast<off_t>(written_bytes_));
    worker_->stop_capture();
}

// Stopped, and the output took nothing for a while (a reader that does not read): what it holds
// ends with a whole row, the rest is given up, and the run ends.
void HeadlessExport::give_up_output()
{
    if (output_over() || !output_waiting())
        return;
    interrupted_ = true;
    end_output();
    if (finishing_)
        finish();
}

void HeadlessExport::finish()
{
    // The thread has ended: what it handed over is all there is.
    finishing_ = true;
    while (write_out()) {
        if (output_waiting())
            return;  // output_ready comes back here
        if (worker_->deliver_records(kRoundRecords) == 0)
            break;
    }
    // Rows the output will not take are still counted.
    while (worker_->deliver_records(kRoundRecords) > 0) {
    }
    complete();
}

void HeadlessExport::complete()
{
    if (completed_)
        return;
    completed_ = true;
    // Said before the end's lines, whose words it explains.
    geo_watch_->settle();
    if (file_) {
        if (!output_over() && ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS)
            fail_output(errno);
        close_output();
    }
    if (!end_message_.isEmpty() && (source_failed_ || !live_))
        err_ << "vantrel: " << end_message_.toStdString() << std::endl;
    if (!saving_message_.isEmpty())
        err_ << "vantrel: " << saving_message_.toStdString() << std::endl;
    if (live_ && !source_failed_)
        err_ << "vantrel: perdidos por el kernel: " << drops_ << std::endl;
    const std::uint64_t written = ends_written_ - (header_ && ends_written_ > 0 ? 1 : 0);
    if (interrupted_)
        err_ << "vantrel: --export " << name_ << ": interrumpido; la salida no admitía más: " << rows_ - written
             << " de " << rows_ << (rows_ == 1 ? " fila" : " filas") << " sin escribir" << std::endl;
    if (!output_over() && !source_failed_)
        err_ << "vantrel: Tabla exportada: " << (path_ == QLatin1String("-") ? std::string("salida estándar") : name_)
             << " (" << rows_ << (rows_ == 1 ? " fila)" : " filas)") << std::endl;
    status_ = output_over() || source_failed_ || saving_failed_ || (ipfix_ && ipfix_->incomplete()) ? 1 : 0;
    // A run that failed before its first row leaves no file behind to refuse its retry; one with
    // rows keeps them.
    if (status_ != 0 && written == 0)
        remove_created_output();
    emit done(status_);
}

void HeadlessExport::close_output()
{
    if (!file_)
        return;
    // A network file system may say only now that a write failed.
    if (::close(file_.release()) != 0 && errno != EINTR && !output_over())
        fail_output(errno);
    fd_ = -1;
}

// Removes the file this run made, if its name still holds that file: whatever another program
// may have put at the name since (the folder is writable by others, say) is left alone.
void HeadlessExport::remove_created_output()
{
    if (!created_ || !folder_)
        return;
    const Created made = *std::exchange(created_, std::nullopt);
    struct stat now {};
    if (::fstatat(folder_.get(), made.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == made.device
        && now.st_ino == made.inode)
        ::unlinkat(folder_.get(), made.name.c_str(), 0);
    folder_.reset();
}
