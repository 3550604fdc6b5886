#include "pcap_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantrel {

PcapWriter::Open PcapWriter::open(const std::string& path, pcap_t* source, bool nanosecond)
{
    close();
    error_.clear();
    // A new file only, and never through a symbolic link someone else left at that name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        const int why = errno;
        error_ = std::strerror(why);
        return why == EEXIST ? Open::exists : Open::failed;
    }
    FILE* file = fdopen(fd, "wb");
    if (!file) {
        error_ = std::strerror(errno);
        ::close(fd);
        unlink(path.c_str());
        return Open::failed;
    }
    nanosecond_ = nanosecond;
    format_.reset(pcap_open_dead_with_tstamp_precision(
        pcap_datalink(source), pcap_snapshot(source),
        nanosecond ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO));
    dumper_.reset(format_ ? pcap_dump_fopen(format_.get(), file) : nullptr);
    if (!dumper_) {
        error_ = format_ ? pcap_geterr(format_.get()) : "pcap_open_dead failed";
        std::fclose(file);
        unlink(path.c_str());
        format_.reset();
        return Open::failed;
    }
    // The file header is on disk at once: even an empty capture leaves a readable file.
    return flush() ? Open::ok : Open::failed;
}

void PcapWriter::write(const pcap_pkthdr* header, const unsigned char* bytes) noexcept
{
    if (!dumper_)
        return;
    pcap_pkthdr record = *header;
    if (!nanosecond_)
        record.ts.tv_usec /= 1000;
    pcap_dump(reinterpret_cast<u_char*>(dumper_.get()), &record, bytes);
}

bool PcapWriter::flush() noexcept
{
    if (!dumper_)
        return error_.empty();
    if (pcap_dump_flush(dumper_.get()) != 0 || std::ferror(pcap_dump_file(dumper_.get()))) {
        error_ = std::strerror(errno ? errno : EIO);
        dumper_.reset();
        format_.reset();
        return false;
    }
    return true;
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
