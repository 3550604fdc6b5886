#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <pcap/pcap.h>

#include "pcap_handle.h"
#include "unique_fd.h"
#include "wakeup.h"

namespace vantrel {

// Reads a standard pcap stream (what `tcpdump -w -` writes) from a file descriptor: a pipe from
// the capture helper, or any other producer of such a stream. stop() ends a read that waits for
// data, from any thread, before, during or after the loop. Qt-free so that the threaded part can
// run under ThreadSanitizer.
//
// A pcapng stream may describe interfaces of several link types, which libpcap does not read in
// one capture: on the way to libpcap every interface is described with the first one's link
// type, and the packet blocks handed over are noted, in order, with the interface they belong to.
// libpcap gives their packets back one for one and in order, so each packet is told its own
// interface and link type (packet_interface()).
class PcapStream {
public:
    enum class Open { ok, stopped, failed };
    enum class End { stopped, error, end_of_stream };

    // Where packets come from: the one interface of a pcap stream, or an interface a pcapng
    // stream describes (numbered in order of appearance, sections one after another).
    struct Interface {
        int link_type = -1;       // as libpcap numbers it (DLT_): what the dissector takes
        int file_link_type = -1;  // as the stream states it (LINKTYPE_): for filters and saved files
        int snapshot = -1;        // the snapshot length it declares; -1: not known
        std::string name;         // what a pcapng interface calls itself; empty when it does not say
    };

    // Called on the reading thread each time it is about to wait for more of the stream; returns
    // the longest wait, in milliseconds, before it wants to be called again (-1: no limit).
    using WaitHook = std::function<int()>;
    // Called on the reading thread when a watched descriptor turns readable or hangs up while the
    // reader waits for the stream; returns false to stop watching it.
    using WatchHandler = std::function<bool()>;

    PcapStream();
    ~PcapStream();
    PcapStream(const PcapStream&) = delete;
    PcapStream& operator=(const PcapStream&) = delete;

    // Both set before open(), on the thread that reads.
    void set_wait_hook(WaitHook hook) { wait_hook_ = std::move(hook); }
    void watch(int fd, WatchHandler on_readable);

    // Takes the descriptor and reads the stream's header; `name` names the source in messages.
    Open open(UniqueFd fd, std::string name);

    // Calls handler for every packet until stop(), an error or the end of the stream.
    End loop(pcap_handler handler, u_char* user);

    // The interfaces met so far (the first from open() on), and, inside loop()'s handler, the one
    // the packet handed over came from. The reading thread's; an Interface stays where it is.
    std::size_t interface_count() const noexcept { return interfaces_.size(); }
    const Interface& interface(std::size_t index) const { return interfaces_.at(index); }
    std::size_t packet_interface() const noexcept { return current_; }

    void stop() noexcept;
    bool stop_requested() const noexcept { return stop_requested_.load(std::memory_order_relaxed); }

    int link_type() const noexcept { return link_type_; }
    // A pcapng stream, whose interfaces may be of several link types (a pcap stream has one).
    bool pcapng() const noexcept { return pcapng_; }
    // The stream's own time stamps are finer than microseconds (a nanosecond pcap, a pcapng
    // interface with such a resolution). Packets are read in nanoseconds whatever the stream holds:
    // the header's tv_usec field carries nanoseconds.
    bool nanosecond_source() const noexcept { return nanosecond_; }
    // The snapshot length a pcap stream declares (its records are read whole even when longer);
    // -1 for pcapng.
    int declared_snapshot() const noexcept { return declared_snapshot_; }
    // Whether any byte of the stream arrived (a stream that is no capture still said something).
    bool received_any() const noexcept { return !head_.empty(); }
    // Packets of pcapng interfaces that are passed over, by link type (LINKTYPE_ values): libpcap
    // adjusts the packets of a few link layers after reading them (headers in the byte order of
    // the machine that captured them, older USB lengths), and does so by the first interface's
    // link type; a packet of another link type where either is adjusted would come out wrong.
    const std::map<int, std::uint64_t>& passed_over() const noexcept { return passed_over_; }
    // The open stream's handle (its format: link type, snapshot length), between open() and the
    // end of loop(), on the reading thread.
    pcap_t* handle() const noexcept { return handle_.get(); }
    const std::string& name() const noexcept { return name_; }
    const std::string& error() const noexcept { return error_; }

private:
    static ssize_t read_cookie(void* cookie, char* buffer, std::size_t size);
    static void hand_over(u_char* self, const pcap_pkthdr* header, const u_char* bytes);
    ssize_t read_some(char* buffer, std::size_t size);
    ssize_t read_raw(char* buffer, std::size_t size);
    // Walks the pcapng blocks in `data` and rewrites what libpcap would refuse: every interface's
    // snapshot length becomes "no limit" and every interface after the first takes the first
    // one's link type (as libpcap numbers it, which it compares them with); each packet block
    // handed on is noted with its interface. Returns how many bytes are ready; the rest (a
    // block's beginning, too short to decide on) waits for more.
    std::size_t rewrite_blocks(char* data, std::size_t size);
    void open_snapshot_limit(char* header);
    // An interface description block has gone by whole: its name, if it gives one.
    void read_interface_options();
    int libpcap_link(int file_link_type);
    void fail(std::string why);

    // A packet block handed to libpcap, waiting for libpcap to hand its packet over.
    struct Pending {
        std::uint32_t interface;  // in interfaces_; kUnknownInterface for one libpcap refuses
        std::uint32_t caplen;     // as the block gives it (a simple packet block: its length)
        bool simple;              // a simple packet block: libpcap cuts it to the snapshot length
    };
    static constexpr std::uint32_t kUnknownInterface = 0xffffffffu;

    UniqueFd fd_;
    Wakeup wake_;  // signalled by stop()
    std::atomic<bool> stop_requested_{false};
    WaitHook wait_hook_;
    struct Watched {
        int fd;
        WatchHandler on_readable;
    };
    std::vector<Watched> watched_;
    std::vector<char> file_buffer_;
    std::string head_;  // the stream's first bytes, for what libpcap does not tell
    bool nanosecond_ = false;
    // The pcapng walk: undecided until the first bytes, then pcapng or anything else (untouched).
    enum class Format { unknown, pcapng, other };
    Format format_ = Format::unknown;
    std::string carry_;            // the beginning of a block, waiting for the rest of its head
    std::uint64_t block_left_ = 0;  // bytes of the current block still to pass
    bool big_endian_ = false;      // of the current section
    int first_link_ = -1;          // as the stream states it
    int first_libpcap_link_ = -1;  // the same, as libpcap numbers it
    bool pcapng_ = false;
    std::deque<Interface> interfaces_;
    std::size_t section_first_ = 0;   // the current section's first interface in interfaces_
    std::map<int, int> libpcap_links_;  // LINKTYPE_ -> DLT_, as libpcap maps them
    std::deque<Pending> pending_;
    std::size_t current_ = 0;
    // The interface description block going by, kept whole for its options.
    bool keeping_interface_ = false;
    std::string interface_block_;
    std::uint64_t interface_block_length_ = 0;
    bool interface_block_big_ = false;
    bool failed_ = false;  // the stream and libpcap went apart: the read ends with error_
    pcap_handler handler_ = nullptr;
    u_char* user_ = nullptr;
    std::map<int, std::uint64_t> passed_over_;
    int declared_snapshot_ = -1;
    int declared_link_ = -1;  // the link type a pcap file header states
    PcapHandle handle_;
    int link_type_ = -1;
    std::string name_;
    std::string error_;
};

}  // namespace vantrel
