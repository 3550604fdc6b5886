#include "capture_filter.h"

#include <memory>

#include "capture_interface.h"

namespace vantrel {

namespace {

struct PcapClose {
    void operator()(pcap_t* handle) const noexcept { pcap_close(handle); }
};

// The snapshot length of the streams we read: libpcap's largest, so that no packet is judged cut.
constexpr int kLargestSnapshot = 262144;

}  // namespace

std::optional<std::string> CaptureFilter::check(const std::string& expression)
{
    CaptureFilter filter;
    if (filter.compile(expression, DLT_EN10MB))
        return std::nullopt;
    return filter.error();
}

bool CaptureFilter::compile(const std::string& expression, int link_type)
{
    release();
    error_.clear();
    link_type_ = link_type;
    if (expression.empty())
        return true;
    if (expression.size() > kMaxFilterBytes) {
        error_ = "el filtro pasa de " + std::to_string(kMaxFilterBytes) + " bytes";
        return false;
    }
    const std::unique_ptr<pcap_t, PcapClose> format(pcap_open_dead(link_type, kLargestSnapshot));
    if (!format) {
        error_ = "pcap_open_dead failed";
        return false;
    }
    // No network of its own, as tcpdump reads a file: "ip broadcast" means 255.255.255.255.
    if (pcap_compile(format.get(), &program_, expression.c_str(), 1, 0) != 0) {
        error_ = pcap_geterr(format.get());
        return false;
    }
    compiled_ = true;
    return true;
}

void CaptureFilter::release() noexcept
{
    if (compiled_)
        pcap_freecode(&program_);
    program_ = {};
    compiled_ = false;
}

}  // namespace vantrel
