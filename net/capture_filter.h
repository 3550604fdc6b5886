#pragma once

#include <optional>
#include <string>

#include <pcap/pcap.h>

namespace vantrel {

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

    // Compiles `expression` for frames of `link_type`; false with libpcap's words in error().
    // An empty expression lets every packet through.
    bool compile(const std::string& expression, int link_type);

    bool active() const noexcept { return compiled_; }
    bool matches(const pcap_pkthdr* header, const unsigned char* bytes) const noexcept
    {
        return !compiled_ || pcap_offline_filter(&program_, header, bytes) != 0;
    }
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
