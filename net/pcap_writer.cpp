#include "pcap_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "unique_fd.h"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "?"
#endif

namespace vantrel {

namespace {

// A record's header in a pcap file: seconds, fraction, captured and original length, 32 bits each.
constexpr std::uint64_t kRecordHeaderBytes = 16;

// pcapng: block types, and the options we write.
constexpr std::uint32_t kSectionHeaderBlock = 0x0a0d0d0a;
constexpr std::uint32_t kInterfaceBlock = 1;
constexpr std::uint32_t kInterfaceStatisticsBlock = 5;
constexpr std::uint32_t kEnhancedPacketBlock = 6;
constexpr std::uint16_t kEndOfOptions = 0;
constexpr std::uint16_t kShbOs = 3;
constexpr std::uint16_t kShbUserApplication = 4;
constexpr std::uint16_t kIfName = 2;
constexpr std::uint16_t kIfTimeResolution = 9;
constexpr std::uint16_t kIfFilter = 11;
constexpr std::uint16_t kIsbStartTime = 2;
constexpr std::uint16_t kIsbEndTime = 3;
constexpr std::uint16_t kIsbReceived = 4;
constexpr std::uint16_t kIsbDropped = 5;
constexpr std::uint16_t kIsbFilterAccepted = 6;
// A block's head (type, length) and tail (length again); an enhanced packet block's fields.
constexpr std::uint32_t kBlockFrameBytes = 12;
constexpr std::uint32_t kPacketFieldBytes = 20;
// The longest packet we write: far above any snapshot length libpcap gives.
constexpr std::uint32_t kLargestPacket = 16 * 1024 * 1024;

std::uint32_t padded(std::size_t size)
{
    return static_cast<std::uint32_t>((size + 3) & ~std::size_t{3});
}

// One pcapng block being built, in this machine's byte order (the section header says which).
class Block {
public:
    explicit Block(std::uint32_t type) { u32(type), u32(0); }
    void u16(std::uint16_t v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
    void u32(std::uint32_t v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
    void u64(std::uint64_t v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
    // An option; one longer than an option can say is left out.
    void option(std::uint16_t code, std::string_view value)
    {
        if (value.size() > 0xffff)
            return;
        u16(code), u16(static_cast<std::uint16_t>(value.size()));
        bytes_.append(value);
        bytes_.append(padded(value.size()) - value.size(), '\0');
    }
    void option64(std::uint16_t code, std::uint64_t value)
    {
        u16(code), u16(sizeof value), u64(value);
    }
    // Ends the options and the block; empty when the block would not be a valid one.
    std::string finish(bool with_options)
    {
        if (with_options)
            u16(kEndOfOptions), u16(0);
        const std::size_t total = bytes_.size() + 4;
        if (total % 4 != 0 || total > 0xffffffffu)
            return {};
        const auto length = static_cast<std::uint32_t>(total);
        std::memcpy(bytes_.data() + 4, &length, sizeof length);
        u32(length);
        return std::move(bytes_);
    }

private:
    std::string bytes_;
};

std::string system_name()
{
    utsname name{};
    if (uname(&name) != 0)
        return {};
    return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

}  // namespace

bool PcapWriter::names_pcapng(const std::string& path)
{
    constexpr std::string_view kSuffix = ".pcapng";
    if (path.size() <= kSuffix.size())
        return false;
    return std::equal(kSuffix.begin(), kSuffix.end(), path.end() - static_cast<std::ptrdiff_t>(kSuffix.size()),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b); });
}

std::FILE* PcapWriter::file() const noexcept
{
    if (pcapng_)
        return pcapng_.get();
    return dumper_ ? pcap_dump_file(dumper_.get()) : nullptr;
}

PcapWriter::Open PcapWriter::open(const std::string& path, pcap_t* source, bool nanosecond, int snapshot)
{
    return open(path, source, nanosecond, snapshot, Interface());
}

PcapWriter::Open PcapWriter::open(const std::string& path, pcap_t* source, bool nanosecond, int snapshot,
                                  const Interface& interface)
{
    close();
    error_.clear();
    removed_ = false;
    records_on_disk_ = 0;
    unflushed_ends_.clear();
    statistics_.clear();
    interfaces_ = 0;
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
    const int link_type = pcap_datalink(source);
    link_type_ = link_type;
    const int snap = snapshot > 0 ? snapshot : pcap_snapshot(source);
    if (names_pcapng(path)) {
        pcapng_.reset(file);
        if (!write_pcapng_head(interface.link_type >= 0 ? interface.link_type : link_type,
                               interface.snapshot >= 0 ? interface.snapshot : snap, interface)) {
            drop_file();
            return Open::failed;
        }
    } else {
        format_.reset(pcap_open_dead_with_tstamp_precision(
            link_type, snap, nanosecond ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO));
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
    }
    // The file's head is on disk at once: even an empty capture leaves a readable file.
    return flush() ? Open::ok : Open::failed;
}

bool PcapWriter::write_pcapng_head(int link_type, int snapshot, const Interface& interface)
{
    Block section(kSectionHeaderBlock);
    section.u32(0x1a2b3c4d);  // byte order
    section.u16(1), section.u16(0);  // version 1.0
    section.u64(~std::uint64_t{0});  // section length not given
    section.option(kShbOs, system_name());
    section.option(kShbUserApplication, "Vantrel " VANTREL_VERSION);

    const std::string first = section.finish(true);
    const std::string description = interface_block(link_type, snapshot, interface);
    if (first.empty() || description.empty()) {
        error_ = "cannot write the pcapng header";
        return false;
    }
    const std::string head = first + description;
    if (std::fwrite(head.data(), 1, head.size(), pcapng_.get()) != head.size()) {
        error_ = errno ? std::strerror(errno) : "cannot write the pcapng header";
        return false;
    }
    interfaces_ = 1;
    position_ = flushed_end_ = head.size();
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    opened_at_ = static_cast<std::uint64_t>(
        nanosecond_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()
                    : std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
    return true;
}

std::string PcapWriter::interface_block(int link_type, int snapshot, const Interface& interface) const
{
    Block description(kInterfaceBlock);
    description.u16(static_cast<std::uint16_t>(link_type)), description.u16(0);
    description.u32(static_cast<std::uint32_t>(std::max(snapshot, 0)));
    if (!interface.name.empty())
        description.option(kIfName, interface.name);
    if (!interface.filter.empty())
        description.option(kIfFilter, std::string(1, '\0') + interface.filter);  // 0: libpcap's syntax
    description.option(kIfTimeResolution, std::string(1, nanosecond_ ? '\x09' : '\x06'));
    return description.finish(true);
}

std::optional<std::uint32_t> PcapWriter::add_interface(const Interface& interface) noexcept
{
    std::FILE* const out = pcapng_.get();
    if (!out || std::ferror(out) || interface.link_type < 0 || interfaces_ == 0xffffffffu)
        return std::nullopt;
    try {
        const std::string block = interface_block(interface.link_type, interface.snapshot, interface);
        if (block.empty())
            return std::nullopt;
        // Written as packets are: a failure shows at the next flush, which keeps what came before.
        std::fwrite(block.data(), 1, block.size(), out);
        position_ += block.size();
        return interfaces_++;
    } catch (...) {
        return std::nullopt;  // no memory for a block of a few dozen bytes
    }
}

void PcapWriter::set_statistics(std::uint32_t interface, const Statistics& statistics) noexcept
{
    if (interface >= std::max<std::uint32_t>(interfaces_, 1))
        return;
    try {
        if (statistics_.size() <= interface)
            statistics_.resize(interface + std::size_t{1});
        statistics_[interface] = statistics;
    } catch (...) {
        // No memory for the statistics: the file goes without them.
    }
}

void PcapWriter::write(const pcap_pkthdr* header, const unsigned char* bytes, std::uint32_t interface) noexcept
{
    // After a failed write nothing more is added: what follows could land after a gap.
    std::FILE* const out = file();
    if (!out || std::ferror(out))
        return;
    pcap_pkthdr record = *header;
    if (!nanosecond_)
        record.ts.tv_usec /= 1000;
    if (dumper_) {
        pcap_dump(reinterpret_cast<u_char*>(dumper_.get()), &record, bytes);
        position_ += kRecordHeaderBytes + record.caplen;
        unflushed_ends_.push_back(position_);
        return;
    }
    if (record.caplen > kLargestPacket)
        return;  // no such packet reaches us; nothing that long is written
    const std::uint64_t units = static_cast<std::uint64_t>(record.ts.tv_sec) * (nanosecond_ ? 1000000000u : 1000000u)
        + static_cast<std::uint64_t>(record.ts.tv_usec);
    const std::uint32_t data = padded(record.caplen);
    const std::uint32_t length = kBlockFrameBytes + kPacketFieldBytes + data;
    if (interface >= interfaces_)
        return;  // an interface the file does not describe: no reader could tell what the packet is
    const std::uint32_t head[7] = {kEnhancedPacketBlock, length, interface, static_cast<std::uint32_t>(units >> 32),
                                   static_cast<std::uint32_t>(units), record.caplen, record.len};
    static constexpr char kZeros[4] = {};
    std::fwrite(head, sizeof head, 1, out);
    std::fwrite(bytes, 1, record.caplen, out);
    std::fwrite(kZeros, 1, data - record.caplen, out);
    std::fwrite(&length, sizeof length, 1, out);
    position_ += length;
    unflushed_ends_.push_back(position_);
}

bool PcapWriter::flush() noexcept
{
    std::FILE* const out = file();
    if (!out)
        return error_.empty();
    if (std::fflush(out) != 0 || std::ferror(out)) {
        give_up(errno ? errno : EIO);
        return false;
    }
    records_on_disk_ += unflushed_ends_.size();
    unflushed_ends_.clear();
    flushed_end_ = position_;
    return true;
}

bool PcapWriter::write_statistics() noexcept
{
    try {
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        const auto now = static_cast<std::uint64_t>(
            nanosecond_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()
                        : std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
        // The first interface's statistics always; another's when they were given.
        if (statistics_.empty())
            statistics_.resize(1);
        if (!statistics_.front())
            statistics_.front() = Statistics{};
        std::string blocks;
        for (std::uint32_t interface = 0; interface < statistics_.size() && interface < interfaces_; ++interface) {
            if (!statistics_[interface])
                continue;
            const Statistics& counted = *statistics_[interface];
            // A capture saved before ends when its last packet came, not when it was read again.
            const std::uint64_t start = counted.first_packet ? in_resolution(*counted.first_packet) : opened_at_;
            const std::uint64_t end = counted.last_packet ? in_resolution(*counted.last_packet) : now;
            Block statistics(kInterfaceStatisticsBlock);
            statistics.u32(interface);
            statistics.u32(static_cast<std::uint32_t>(end >> 32)), statistics.u32(static_cast<std::uint32_t>(end));
            // Time stamps as two 32-bit halves, high first, like a packet's.
            const auto stamp = [&statistics](std::uint16_t code, std::uint64_t when) {
                statistics.u16(code), statistics.u16(8);
                statistics.u32(static_cast<std::uint32_t>(when >> 32)), statistics.u32(static_cast<std::uint32_t>(when));
            };
            stamp(kIsbStartTime, start);
            stamp(kIsbEndTime, end);
            statistics.option64(kIsbReceived, counted.received);
            if (counted.dropped)
                statistics.option64(kIsbDropped, *counted.dropped);
            if (counted.accepted)
                statistics.option64(kIsbFilterAccepted, *counted.accepted);
            const std::string block = statistics.finish(true);
            if (block.empty())
                return false;
            blocks += block;
        }
        std::fwrite(blocks.data(), 1, blocks.size(), pcapng_.get());
        position_ += blocks.size();
        return true;
    } catch (...) {
        return false;  // no memory for a block of a few dozen bytes: the packets are kept
    }
}

void PcapWriter::give_up(int why) noexcept
{
    error_ = std::strerror(why);
    const UniqueFd copy(::fcntl(fileno(file()), F_DUPFD_CLOEXEC, 0));
    // Closing writes what it can of the rest; then the file is cut after its last whole record.
    drop_file();
    struct stat info {};
    if (!copy || ::fstat(copy.get(), &info) != 0)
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
        [[maybe_unused]] const int cut = ::ftruncate(copy.get(), static_cast<off_t>(end));
    }
}

void PcapWriter::drop_file() noexcept
{
    dumper_.reset();
    pcapng_.reset();
    format_.reset();
}

bool PcapWriter::close() noexcept
{
    if (!file())
        return error_.empty();
    // The statistics come after the last packet; a file cut short keeps its packets.
    if (pcapng_ && !write_statistics())
        error_ = "cannot write the statistics block";
    const bool flushed = flush();
    if (!file())
        return false;
    const bool synced = flushed && fsync(fileno(file())) == 0;
    if (flushed && !synced)
        error_ = std::strerror(errno);
    drop_file();
    return flushed && synced && error_.empty();
}

}  // namespace vantrel
