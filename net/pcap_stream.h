#pragma once

#include <atomic>
#include <cstdint>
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
class PcapStream {
public:
    enum class Open { ok, stopped, failed };
    enum class End { stopped, error, end_of_stream };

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

    void stop() noexcept;
    bool stop_requested() const noexcept { return stop_requested_.load(std::memory_order_relaxed); }

    int link_type() const noexcept { return link_type_; }
    // The stream's own time stamps are finer than microseconds (a nanosecond pcap, a pcapng
    // interface with such a resolution). Packets are read in nanoseconds whatever the stream holds:
    // the header's tv_usec field carries nanoseconds.
    bool nanosecond_source() const noexcept { return nanosecond_; }
    // The snapshot length a pcap stream declares (its records are read whole even when longer);
    // -1 for pcapng.
    int declared_snapshot() const noexcept { return declared_snapshot_; }
    // Whether any byte of the stream arrived (a stream that is no capture still said something).
    bool received_any() const noexcept { return !head_.empty(); }
    // Packets of pcapng interfaces whose link type differs from the first interface's, by link
    // type (LINKTYPE_ values): libpcap reads one link type per capture, so they are passed over.
    const std::map<int, std::uint64_t>& passed_over() const noexcept { return passed_over_; }
    // The open stream's handle (its format: link type, snapshot length), between open() and the
    // end of loop(), on the reading thread.
    pcap_t* handle() const noexcept { return handle_.get(); }
    const std::string& name() const noexcept { return name_; }
    const std::string& error() const noexcept { return error_; }

private:
    static ssize_t read_cookie(void* cookie, char* buffer, std::size_t size);
    ssize_t read_some(char* buffer, std::size_t size);
    ssize_t read_raw(char* buffer, std::size_t size);
    // Walks the pcapng blocks in `data` and rewrites what libpcap would refuse: every interface's
    // snapshot length becomes "no limit", an interface of another link type takes the first one's
    // and its packets become blocks libpcap skips. Returns how many bytes are ready; the rest (a
    // block's beginning, too short to decide on) waits for more.
    std::size_t rewrite_blocks(char* data, std::size_t size);
    void open_snapshot_limit(char* header);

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
    int first_link_ = -1;
    std::vector<int> section_links_;  // the link type of each interface of the current section
    std::map<int, std::uint64_t> passed_over_;
    int declared_snapshot_ = -1;
    PcapHandle handle_;
    int link_type_ = -1;
    std::string name_;
    std::string error_;
};

}  // namespace vantrel
