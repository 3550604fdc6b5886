#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pcap/pcap.h>

#include "pcap_handle.h"

namespace vantrel {

// Saves packets, unchanged, as a pcap file or, for a name ending in ".pcapng", as pcapng: the link
// type, snapshot length and time-stamp resolution of the source they come from (nanoseconds when
// the source's time stamps are finer than microseconds). The packets handed over carry
// nanoseconds. The file is new: an existing one is never replaced. What was written is on disk
// after each flush(), and the file is complete after close().
//
// pcapng, which libpcap cannot write, is written here: a section header naming the program and
// the system, an interface description (name, link type, snapshot length, filter, time
// resolution) for the source's interface and one for each further interface added, an enhanced
// packet block per packet and, at close(), each interface's statistics. A pcap file holds one
// link type only: packets of any other are the caller's to keep out.
class PcapWriter {
public:
    enum class Open { ok, exists, failed };

    // What a pcapng file says of an interface besides its time resolution.
    struct Interface {
        std::string name;    // where the packets come from: a device, a host, a file
        std::string filter;  // the capture filter, in libpcap's syntax; empty: none
        // The link type as capture files state it (LINKTYPE_) and the snapshot length it declares;
        // -1: open() takes the source handle's (and its `snapshot`), add_interface() says none.
        int link_type = -1;
        int snapshot = -1;
    };
    // An interface's statistics block, written by close().
    struct Statistics {
        std::uint64_t received = 0;               // packets that came from the source
        std::optional<std::uint64_t> dropped;     // packets the kernel dropped (a live capture)
        std::optional<std::uint64_t> accepted;    // of those received, how many passed the filter here
        // The time stamps (nanoseconds, as the packets handed over carry them) of the first and
        // last packet received: the capture's own start and end when it was saved before (a file
        // read again). Unset: the capture is happening now, and the file's opening and closing
        // are its start and end.
        std::optional<std::uint64_t> first_packet;
        std::optional<std::uint64_t> last_packet;
    };

    PcapWriter() = default;
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;
    ~PcapWriter() { close(); }

    // Whether a file of this name is written as pcapng.
    static bool names_pcapng(const std::string& path);

    // Takes the format from the source's open handle; a positive `snapshot` is the length the
    // file declares instead of the handle's.
    Open open(const std::string& path, pcap_t* source, bool nanosecond, int snapshot, const Interface& interface);
    Open open(const std::string& path, pcap_t* source, bool nanosecond, int snapshot = -1);

    bool is_open() const noexcept { return file() != nullptr; }
    bool is_pcapng() const noexcept { return pcapng_ != nullptr; }
    // The link type of the file (pcap) or of its first interface (pcapng), as libpcap numbers it.
    int link_type() const noexcept { return link_type_; }
    // pcapng: describes one more interface (its link type given); the number its packets are
    // written with. nullopt for a pcap file, or when the block could not be written.
    std::optional<std::uint32_t> add_interface(const Interface& interface) noexcept;
    // `interface`: 0, the one open() described, or a number add_interface() gave (pcapng).
    void write(const pcap_pkthdr* header, const unsigned char* bytes, std::uint32_t interface = 0) noexcept;
    // False once the file could not be written (disk full, I/O error): the writer closes then,
    // with the reason in error(). The file then ends with the last record that reached the disk
    // whole; a file that holds no record at all is removed, so that it does not stand in the way
    // of the next attempt.
    bool flush() noexcept;
    // The statistics go into a pcapng file's last blocks (a pcap file has none): the first
    // interface's always, another's when set.
    void set_statistics(const Statistics& statistics) noexcept { set_statistics(0, statistics); }
    void set_statistics(std::uint32_t interface, const Statistics& statistics) noexcept;
    bool close() noexcept;
    // Enough records wait for a flush: the writer keeps the end of each until then.
    bool flush_due() const noexcept { return unflushed_ends_.size() >= kUnflushedRecords; }

    // The records the file holds whole on disk: after each flush, and after a failure.
    std::uint64_t records_on_disk() const noexcept { return records_on_disk_; }
    // A failure left no record, and the file was removed.
    bool removed() const noexcept { return removed_; }
    const std::string& error() const noexcept { return error_; }

private:
    // Records written but not yet known to be on disk: at most this many wait for a flush.
    static constexpr std::size_t kUnflushedRecords = 4096;

    std::FILE* file() const noexcept;
    bool write_pcapng_head(int link_type, int snapshot, const Interface& interface);
    std::string interface_block(int link_type, int snapshot, const Interface& interface) const;
    bool write_statistics() noexcept;
    std::uint64_t in_resolution(std::uint64_t nanoseconds) const noexcept
    {
        return nanosecond_ ? nanoseconds : nanoseconds / 1000;
    }
    // After a failed write: keeps the whole records that reached the disk, or removes the file.
    void give_up(int why) noexcept;
    void drop_file() noexcept;

    struct DumperClose {
        void operator()(pcap_dumper_t* dumper) const noexcept { pcap_dump_close(dumper); }
    };
    struct FileClose {
        void operator()(std::FILE* file) const noexcept { std::fclose(file); }
    };
    PcapHandle format_;
    bool nanosecond_ = false;
    std::unique_ptr<pcap_dumper_t, DumperClose> dumper_;  // pcap
    std::unique_ptr<std::FILE, FileClose> pcapng_;         // pcapng
    std::uint64_t opened_at_ = 0;                          // for the statistics, in the file's resolution
    int link_type_ = -1;
    std::uint32_t interfaces_ = 0;                         // described in a pcapng file so far
    std::vector<std::optional<Statistics>> statistics_;    // by interface
    std::string path_;
    std::uint64_t position_ = 0;        // where the next record starts
    std::uint64_t flushed_end_ = 0;     // the end of the last record known to be on disk
    std::vector<std::uint64_t> unflushed_ends_;  // the ends of the records written since
    std::uint64_t records_on_disk_ = 0;
    bool removed_ = false;
    std::string error_;
};

}  // namespace vantrel
