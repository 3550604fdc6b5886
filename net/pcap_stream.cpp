#include "pcap_stream.h"

#include <poll.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "capture_filter.h"

namespace vantrel {

namespace {
// Large reads from the pipe: at hundreds of thousands of packets a second, a few read calls per
// thousand packets.
constexpr std::size_t kFileBufferBytes = 256 * 1024;
constexpr int kPacketsPerRound = 1024;
// The file header, or a pcapng section header with its interface blocks, fits in this.
constexpr std::size_t kHeadBytes = 64 * 1024;

std::uint32_t read_u32(std::string_view bytes, std::size_t at, bool big_endian)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(big_endian ? i : 3 - i)]);
        value = value << 8 | byte;
    }
    return value;
}

std::uint16_t read_u16(std::string_view bytes, std::size_t at, bool big_endian)
{
    const auto first = static_cast<std::uint8_t>(bytes[at]);
    const auto second = static_cast<std::uint8_t>(bytes[at + 1]);
    return static_cast<std::uint16_t>(big_endian ? first << 8 | second : second << 8 | first);
}

// Whether the time stamps of a capture that begins with `head` are finer than microseconds: the
// nanosecond pcap magic, in either byte order, or a pcapng interface whose resolution is finer.
constexpr std::uint32_t kSectionHeader = 0x0a0d0d0a;
constexpr std::size_t kPcapHeaderBytes = 24;
constexpr std::uint32_t kByteOrderMagic = 0x1a2b3c4d;

bool finer_than_microseconds(std::string_view head)
{
    constexpr std::uint32_t kNanosecondMagic = 0xa1b23c4d;
    constexpr std::uint32_t kInterfaceBlock = 1;
    constexpr std::uint16_t kTimeResolution = 9;
    if (head.size() < 12)
        return false;
    if (read_u32(head, 0, false) == kNanosecondMagic || read_u32(head, 0, true) == kNanosecondMagic)
        return true;
    if (read_u32(head, 0, false) != kSectionHeader)
        return false;
    const bool big = read_u32(head, 8, true) == kByteOrderMagic;
    for (std::size_t block = 0; block + 12 <= head.size();) {
        const std::uint32_t type = read_u32(head, block, big);
        const std::uint32_t length = read_u32(head, block + 4, big);
        if (length < 12 || length % 4 != 0 || block + length > head.size())
            break;
        if (type == kInterfaceBlock) {
            for (std::size_t option = block + 16; option + 4 <= block + length - 4;) {
                const std::uint16_t code = read_u16(head, option, big);
                const std::uint16_t size = read_u16(head, option + 2, big);
                if (code == 0 || option + 4 + size > block + length - 4)
                    break;
                if (code == kTimeResolution && size >= 1) {
                    const auto resolution = static_cast<std::uint8_t>(head[option + 4]);
                    // A power of ten, or of two with the high bit set; 2^-20 is about a microsecond.
                    if ((resolution & 0x80) ? (resolution & 0x7f) > 20 : resolution > 6)
                        return true;
                }
                option += 4 + ((size + 3u) & ~3u);
            }
        }
        block += length;
    }
    return false;
}

// Packet blocks handed to libpcap and not yet given back: no more than its read-ahead holds (a
// packet block takes 16 bytes at least), with room to spare.
constexpr std::size_t kPendingLimit = 4 * (kFileBufferBytes / 16 + 1);

// Whether libpcap 1.10, reading a packet of `other` as if of `first` (the link type every
// interface is given on the way), hands it over as it would with its own link type: it adjusts
// a few link layers after reading, always (older USB lengths) or when the section's byte order
// is not this machine's (headers the capturing machine wrote in its own order).
bool read_alike(int first, int other, bool swapped)
{
    constexpr int kUsbLinuxMmapped = 220;
    constexpr int kAdjustedWhenSwapped[] = {113, 117, 189, kUsbLinuxMmapped, 239, 276};  // SLL, PFLOG, USB, NFLOG, SLL2
    if (first == other)
        return true;
    if (first == kUsbLinuxMmapped || other == kUsbLinuxMmapped)
        return false;
    const auto adjusted = [&](int link) {
        return std::find(std::begin(kAdjustedWhenSwapped), std::end(kAdjustedWhenSwapped), link)
            != std::end(kAdjustedWhenSwapped);
    };
    return !swapped || (!adjusted(first) && !adjusted(other));
}

}  // namespace

PcapStream::PcapStream() = default;

PcapStream::~PcapStream() = default;

void PcapStream::watch(int fd, WatchHandler on_readable)
{
    watched_.push_back({fd, std::move(on_readable)});
}

ssize_t PcapStream::read_cookie(void* cookie, char* buffer, std::size_t size)
{
    return static_cast<PcapStream*>(cookie)->read_some(buffer, size);
}

// Waits for the stream, a stop or a watched descriptor, then reads what the stream has. 0 (the end
// of the stream for libpcap) once stop() was called.
ssize_t PcapStream::read_raw(char* buffer, std::size_t size)
{
    std::vector<pollfd> fds;
    for (;;) {
        if (stop_requested())
            return 0;
        const int timeout = wait_hook_ ? wait_hook_() : -1;
        fds.clear();
        fds.push_back({fd_.get(), POLLIN, 0});
        fds.push_back({wake_.fd(), POLLIN, 0});
        for (const Watched& w : watched_)
            fds.push_back({w.fd, POLLIN, 0});
        const int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fds[1].revents != 0 || stop_requested())
            return 0;
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents != 0 && !watched_[i - 2].on_readable())
                watched_[i - 2].fd = -1;  // poll skips negative descriptors
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(fd_.get(), buffer, size);
            if (n >= 0)
                return n;
            if (errno != EINTR && errno != EAGAIN)
                return -1;
        }
    }
}

// What libpcap reads: the stream, with pcapng blocks rewritten where libpcap would stop.
ssize_t PcapStream::read_some(char* buffer, std::size_t size)
{
    for (;;) {
        const std::size_t carried = std::min(carry_.size(), size);
        std::memcpy(buffer, carry_.data(), carried);
        carry_.erase(0, carried);
        const ssize_t n = read_raw(buffer + carried, size - carried);
        if (n < 0)
            return n;
        const std::size_t have = carried + static_cast<std::size_t>(n);
        if (head_.size() < kHeadBytes && n > 0)
            head_.append(buffer + carried, std::min(static_cast<std::size_t>(n), kHeadBytes - head_.size()));
        if (n == 0)
            return static_cast<ssize_t>(have);  // the end: whatever waited goes as it is
        if (format_ == Format::unknown && have >= 4 && read_u32(std::string_view(buffer, have), 0, false) == kSectionHeader)
            format_ = Format::pcapng;
        if (format_ == Format::unknown && have >= kPcapHeaderBytes) {
            format_ = Format::other;
            open_snapshot_limit(buffer);
        }
        std::size_t ready = have;
        if (format_ == Format::unknown)
            ready = 0;
        else if (format_ == Format::pcapng)
            ready = rewrite_blocks(buffer, have);
        if (failed_) {
            errno = EIO;
            return -1;
        }
        carry_.insert(0, buffer + ready, have - ready);
        if (ready > 0)
            return static_cast<ssize_t>(ready);
    }
}

// A pcap file header: libpcap would cut every record to the snapshot length it declares, so it
// reads the largest one instead; the declared one is kept for saving the stream as it came.
void PcapStream::open_snapshot_limit(char* header)
{
    const std::string_view bytes(header, kPcapHeaderBytes);
    for (const bool big : {false, true}) {
        const std::uint32_t magic = read_u32(bytes, 0, big);
        if (magic != 0xa1b2c3d4u && magic != 0xa1b23c4du)
            continue;
        declared_snapshot_ = static_cast<int>(std::min<std::uint32_t>(read_u32(bytes, 16, big), 0x7fffffff));
        declared_link_ = static_cast<int>(read_u32(bytes, 20, big) & 0xffff);  // the rest: FCS flags
        constexpr std::uint32_t kLargest = 262144;  // libpcap's largest snapshot length
        if (static_cast<std::uint32_t>(declared_snapshot_) < kLargest) {
            for (int i = 0; i < 4; ++i) {
                const int shift = big ? 24 - 8 * i : 8 * i;
                header[16 + i] = static_cast<char>(kLargest >> shift & 0xff);
            }
        }
        return;
    }
}

std::size_t PcapStream::rewrite_blocks(char* data, std::size_t size)
{
    constexpr std::uint32_t kInterfaceBlock = 1;
    constexpr std::uint32_t kOldPacketBlock = 2;
    constexpr std::uint32_t kSimplePacketBlock = 3;
    constexpr std::uint32_t kEnhancedPacketBlock = 6;
    // A block type "for local use": libpcap skips blocks it does not know.
    constexpr std::uint32_t kPassedOver = 0x80000000u | 0x7654;
    const std::string_view bytes(data, size);
    const auto write_u32 = [this, data](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            const int shift = big_endian_ ? 24 - 8 * i : 8 * i;
            data[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> shift & 0xff);
        }
    };
    const auto write_u16 = [this, data](std::size_t at, std::uint16_t value) {
        data[at] = static_cast<char>(big_endian_ ? value >> 8 : value & 0xff);
        data[at + 1] = static_cast<char>(big_endian_ ? value & 0xff : value >> 8);
    };
    pcapng_ = true;
    std::size_t at = 0;
    while (at < size) {
        if (block_left_ > 0) {
            const std::size_t pass = static_cast<std::size_t>(std::min<std::uint64_t>(block_left_, size - at));
            if (keeping_interface_) {
                interface_block_.append(data + at, pass);
                if (interface_block_.size() >= interface_block_length_)
                    read_interface_options();
            }
            at += pass;
            block_left_ -= pass;
            continue;
        }
        if (size - at < 12)
            return at;
        const std::uint32_t type = read_u32(bytes, at, big_endian_);
        if (type == kSectionHeader) {
            big_endian_ = read_u32(bytes, at + 8, true) == kByteOrderMagic;
            section_first_ = interfaces_.size();
        }
        const std::uint32_t length = read_u32(bytes, at + 4, big_endian_);
        if (length < 12 || length % 4 != 0) {
            // Not a block libpcap will read either: it says so itself.
            format_ = Format::other;
            return size;
        }
        const bool packet_block = type == kEnhancedPacketBlock || type == kOldPacketBlock;
        if (type == kInterfaceBlock && length >= 20) {
            if (size - at < 16)
                return at;
            const int link = read_u16(bytes, at + 8, big_endian_);
            const bool first = first_link_ < 0;
            if (first) {
                first_link_ = link;
                first_libpcap_link_ = libpcap_link(link);
            }
            Interface described;
            described.file_link_type = link;
            described.link_type = libpcap_link(link);
            described.snapshot = static_cast<int>(std::min<std::uint32_t>(read_u32(bytes, at + 12, big_endian_), 0x7fffffff));
            interfaces_.push_back(std::move(described));
            // libpcap compares each later interface's link type with the first one's as it
            // numbers it (raw IP is 101 in a file, 12 to libpcap here): that number they all get.
            if (!first && link != first_libpcap_link_)
                write_u16(at + 8, static_cast<std::uint16_t>(first_libpcap_link_));
            write_u32(at + 12, 0);  // no limit: each packet keeps the length it was captured with
            // Its name comes in its options; a block longer than any sensible one keeps none.
            keeping_interface_ = length <= kHeadBytes;
            interface_block_.clear();
            interface_block_length_ = length;
            interface_block_big_ = big_endian_;
        } else if ((packet_block && length >= 32) || (type == kSimplePacketBlock && length >= 16)) {
            if (packet_block && size - at < 24)
                return at;
            const std::uint32_t id = type == kEnhancedPacketBlock ? read_u32(bytes, at + 8, big_endian_)
                : type == kOldPacketBlock                         ? read_u16(bytes, at + 8, big_endian_)
                                                                  : 0;  // a simple packet block: the first
            const std::uint32_t caplen = read_u32(bytes, at + (packet_block ? 20 : 8), big_endian_);
            std::uint32_t index = kUnknownInterface;  // libpcap refuses the packet and ends the read
            if (id < interfaces_.size() - section_first_)
                index = static_cast<std::uint32_t>(section_first_ + id);
            const bool swapped = big_endian_ != (std::endian::native == std::endian::big);
            if (index != kUnknownInterface && !read_alike(first_link_, interfaces_[index].file_link_type, swapped)) {
                ++passed_over_[interfaces_[index].file_link_type];
                write_u32(at, kPassedOver);
            } else if (pending_.size() >= kPendingLimit) {
                fail("more packet blocks read ahead than libpcap can hold");
                return at;
            } else {
                pending_.push_back({index, caplen, type == kSimplePacketBlock});
            }
        }
        block_left_ = length;
    }
    return at;
}

void PcapStream::read_interface_options()
{
    keeping_interface_ = false;
    constexpr std::uint16_t kName = 2;
    const std::string_view block(interface_block_);
    if (interfaces_.empty() || block.size() < interface_block_length_)
        return;
    const std::size_t end = static_cast<std::size_t>(interface_block_length_) - 4;
    for (std::size_t option = 16; option + 4 <= end;) {
        const std::uint16_t code = read_u16(block, option, interface_block_big_);
        const std::uint16_t length = read_u16(block, option + 2, interface_block_big_);
        if (code == 0 || option + 4 + length > end)
            break;
        if (code == kName) {
            std::string_view name = block.substr(option + 4, length);
            while (!name.empty() && name.back() == '\0')
                name.remove_suffix(1);
            interfaces_.back().name = std::string(name);
            break;
        }
        option += 4 + ((length + 3u) & ~3u);
    }
    interface_block_.clear();
}

// The link type as libpcap numbers it, as a saved file of that link type makes it say.
int PcapStream::libpcap_link(int file_link_type)
{
    const auto known = libpcap_links_.find(file_link_type);
    if (known != libpcap_links_.end())
        return known->second;
    const PcapHandle format = savefile_format(file_link_type);
    const int link = format ? pcap_datalink(format.get()) : file_link_type;
    libpcap_links_.emplace(file_link_type, link);
    return link;
}

void PcapStream::fail(std::string why)
{
    if (!failed_)
        error_ = std::move(why);
    failed_ = true;
}

PcapStream::Open PcapStream::open(UniqueFd fd, std::string name)
{
    name_ = std::move(name);
    fd_ = std::move(fd);
    if (!wake_.valid() || !fd_) {
        error_ = std::string("cannot read the packet stream: ") + std::strerror(errno);
        return Open::failed;
    }
    cookie_io_functions_t io{};
    io.read = &PcapStream::read_cookie;
    // The descriptor belongs to this object, not to the stream: closing the stream leaves it.
    io.close = [](void*) { return 0; };
    std::FILE* file = fopencookie(this, "r", io);
    if (!file) {
        error_ = std::string("cannot read the packet stream: ") + std::strerror(errno);
        return Open::failed;
    }
    file_buffer_.resize(kFileBufferBytes);
    std::setvbuf(file, file_buffer_.data(), _IOFBF, file_buffer_.size());

    char errbuf[PCAP_ERRBUF_SIZE] = {};
    // On failure libpcap leaves the file to us; on success pcap_close closes it.
    PcapHandle handle(pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, errbuf));
    if (!handle) {
        std::fclose(file);
        fd_.reset();  // the producer sees its reader gone
        if (stop_requested())
            return Open::stopped;
        error_ = errbuf;
        return Open::failed;
    }
    link_type_ = pcap_datalink(handle.get());
    nanosecond_ = finer_than_microseconds(head_);
    if (!pcapng_) {
        Interface only;
        only.link_type = link_type_;
        only.file_link_type = declared_link_ >= 0 ? declared_link_ : link_type_;
        only.snapshot = declared_snapshot_;
        interfaces_.push_back(std::move(only));
    } else if (interfaces_.empty()) {
        // libpcap opened a pcapng stream on an interface the walk did not see: nothing can be told apart.
        error_ = "the pcapng interfaces could not be followed";
        handle.reset();
        fd_.reset();
        return Open::failed;
    } else {
        // The first link type as libpcap numbers it, from the handle itself.
        for (Interface& described : interfaces_) {
            if (described.file_link_type == first_link_)
                described.link_type = link_type_;
        }
        libpcap_links_[first_link_] = link_type_;
    }
    handle_ = std::move(handle);
    return Open::ok;
}

// Each packet libpcap hands over is the oldest packet block handed to it: that block's interface
// is the packet's. A packet that is not what its block said ends the read rather than be taken
// for another interface's.
void PcapStream::hand_over(u_char* self, const pcap_pkthdr* header, const u_char* bytes)
{
    auto* stream = reinterpret_cast<PcapStream*>(self);
    if (stream->failed_)
        return;
    if (stream->pcapng_) {
        if (stream->pending_.empty()) {
            stream->fail("libpcap read a pcapng packet block that was not seen on its way");
        } else {
            const Pending block = stream->pending_.front();
            stream->pending_.pop_front();
            const std::uint32_t caplen = block.simple
                ? std::min<std::uint32_t>(block.caplen, static_cast<std::uint32_t>(pcap_snapshot(stream->handle_.get())))
                : block.caplen;
            if (block.interface >= stream->interfaces_.size() || header->caplen != caplen)
                stream->fail("libpcap's packets and the pcapng packet blocks no longer match");
            else
                stream->current_ = block.interface;
        }
        if (stream->failed_) {
            pcap_breakloop(stream->handle_.get());
            return;
        }
    }
    stream->handler_(stream->user_, header, bytes);
}

PcapStream::End PcapStream::loop(pcap_handler handler, u_char* user)
{
    if (!handle_ || stop_requested()) {
        handle_.reset();
        return End::stopped;
    }
    handler_ = handler;
    user_ = user;
    int rc = 0;
    while (!stop_requested() && !failed_) {
        rc = pcap_dispatch(handle_.get(), kPacketsPerRound, &PcapStream::hand_over, reinterpret_cast<u_char*>(this));
        if (rc <= 0)
            break;
    }
    // The end of a pcapng stream with packet blocks still waiting: libpcap passed over some.
    if (rc == 0 && !pending_.empty())
        fail("libpcap passed over pcapng packet blocks");
    End end = End::end_of_stream;
    if (stop_requested())
        end = End::stopped;
    else if (failed_)
        end = End::error;
    else if (rc < 0) {
        error_ = pcap_geterr(handle_.get());
        end = End::error;
    }
    handle_.reset();
    fd_.reset();
    return end;
}

void PcapStream::stop() noexcept
{
    stop_requested_.store(true, std::memory_order_relaxed);
    wake_.signal();
}

}  // namespace vantrel
