#include "pcap_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "unique_fd.h"

namespace vantrel {

namespace {
// A record's header in the file: seconds, fraction, captured and original length, 32 bits each.
constexpr std::uint64_t kRecordHeaderBytes = 16;
}  // namespace

PcapWriter::Open PcapWriter::open(const std::string& path, pcap_t* source, bool nanosecond, int snapshot)
{
    close();
    error_.clear();
    removed_ = false;
    records_on_disk_ = 0;
    unflushed_ends_.clear();
    // A new file only, and never through a symbolic link someone else left at that name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        const int why = errno;
        error_ = std::strerror(why);
        return why == EEXIST ? Open::exists : Open::failed;
    }
    path_ = path;
    FILE* file = fdopen(fd, "wb");
    if (!file) {
        error_ = std::strerror(errno);
        ::close(fd);
        unlink(path.c_str());
        return Open::failed;
    }
    nanosecond_ = nanosecond;
    format_.reset(pcap_open_dead_with_tstamp_precision(
        pcap_datalink(source), snapshot > 0 ? snapshot : pcap_snapshot(source),
        nanosecond ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO));
    dumper_.reset(format_ ? pcap_dump_fopen(format_.get(), file) : nullptr);
    if (!dumper_) {
        error_ = format_ ? pcap_geterr(format_.get()) : "pcap_open_dead failed";
        std::fclose(file);
        unlink(path.c_str());
        format_.reset();
        return Open::failed;
    }
    const std::int64_t header_end = pcap_dump_ftell64(dumper_.get());
    position_ = flushed_end_ = header_end > 0 ? static_cast<std::uint64_t>(header_end) : 0;
    // The file header is on disk at once: even an empty capture leaves a readable file.
    return flush() ? Open::ok : Open::failed;
}

void PcapWriter::write(const pcap_pkthdr* header, const unsigned char* bytes) noexcept
{
    // After a failed write nothing more is added: what follows could land after a gap.
    if (!dumper_ || std::ferror(pcap_dump_file(dumper_.get())))
        return;
    pcap_pkthdr record = *header;
    if (!nanosecond_)
        record.ts.tv_usec /= 1000;
    pcap_dump(reinterpret_cast<u_char*>(dumper_.get()), &record, bytes);
    position_ += kRecordHeaderBytes + record.caplen;
    unflushed_ends_.push_back(position_);
}

bool PcapWriter::flush() noexcept
{
    if (!dumper_)
        return error_.empty();
    if (pcap_dump_flush(dumper_.get()) != 0 || std::ferror(pcap_dump_file(dumper_.get()))) {
        give_up(errno ? errno : EIO);
        return false;
    }
    records_on_disk_ += unflushed_ends_.size();
    unflushed_ends_.clear();
    flushed_end_ = position_;
    return true;
}

void PcapWriter::give_up(int why) noexcept
{
    error_ = std::strerror(why);
    const UniqueFd file(::fcntl(fileno(pcap_dump_file(dumper_.get())), F_DUPFD_CLOEXEC, 0));
    // Closing writes what it can of the rest; then the file is cut after its last whole record.
    dumper_.reset();
    format_.reset();
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0)
        return;
    const auto on_disk = static_cast<std::uint64_t>(info.st_size);
    std::uint64_t end = flushed_end_;
    std::uint64_t records = records_on_disk_;
    for (const std::uint64_t record_end : unflushed_ends_) {
        if (record_end > on_disk)
            break;
        end = record_end;
        ++records;
    }
    unflushed_ends_.clear();
    records_on_disk_ = records;
    if (records == 0) {
        removed_ = ::unlink(path_.c_str()) == 0;
        return;
    }
    if (on_disk > end) {
        [[maybe_unused]] const int cut = ::ftruncate(file.get(), static_cast<off_t>(end));
    }
}

bool PcapWriter::close() noexcept
{
    if (!dumper_)
        return error_.empty();
    const bool flushed = flush();
    if (!dumper_)
        return false;
    const bool synced = flushed && fsync(fileno(pcap_dump_file(dumper_.get()))) == 0;
    if (flushed && !synced)
        error_ = std::strerror(errno);
    dumper_.reset();
    format_.reset();
    return flushed && synced;
}

}  // namespace vantrel
