#pragma once

#include <optional>
#include <string>

#include <pcap/pcap.h>

#include "pcap_handle.h"

namespace vantrel {

// A handle that reads a saved capture of `file_link_type` (a link type as capture files state it,
// LINKTYPE_) holding no packet. Filters are compiled against it as `tcpdump -r` compiles them: for
// a saved file libpcap takes the link layer's values of every system, not only this one's (a BSD
// loopback header's IPv6 is 24, 28 or 30 depending on where it was captured). Its pcap_datalink()
// is the link type as libpcap numbers it (DLT_). Null, with the reason in `error`, when libpcap
// refuses it.
PcapHandle savefile_format(int file_link_type, std::string* error = nullptr);

// A capture filter in libpcap's syntax (what tcpdump takes), compiled for one link type and
// applied to each packet of a stream as it is read. A live capture sets the same expression in
// the kernel instead (the capture helper), and a remote one hands it to tcpdump there. Qt-free.
class CaptureFilter {
public:
    CaptureFilter() = default;
    ~CaptureFilter() { release(); }
    CaptureFilter(const CaptureFilter&) = delete;
    CaptureFilter& operator=(const CaptureFilter&) = delete;

    // Whether `expression` is a filter at all: nullopt, or libpcap's words on why not (also
    // when it is longer than any source takes). Checked for Ethernet frames, the most common
    // link layer; a source of another one compiles it again for its own.
    static std::optional<std::string> check(const std::string& expression);

    // Compiles `expression` for frames of `file_link_type` (LINKTYPE_, as a capture file states
    // it; for most link types the same number as libpcap's DLT_), as for a saved file; false with
    // libpcap's words in error(). An empty expression lets every packet through.
    bool compile(const std::string& expression, int file_link_type);

    bool active() const noexcept { return compiled_; }
    bool matches(const pcap_pkthdr* header, const unsigned char* bytes) const noexcept
    {
        return !compiled_ || pcap_offline_filter(&program_, header, bytes) != 0;
    }
    // The link type compiled for, as libpcap numbers it (DLT_); -1 before a compile that got so far.
    int link_type() const noexcept { return link_type_; }
    const std::string& error() const noexcept { return error_; }

private:
    void release() noexcept;

    bpf_program program_{};
    bool compiled_ = false;
    int link_type_ = -1;
    std::string error_;
};

}  // namespace vantrel
