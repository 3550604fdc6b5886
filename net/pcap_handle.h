#pragma once

#include <memory>

#include <pcap/pcap.h>

namespace vantrel {

struct PcapClose {
    void operator()(pcap_t* handle) const noexcept { pcap_close(handle); }
};
// An open libpcap handle: a stream being read, or the format of a file being written.
using PcapHandle = std::unique_ptr<pcap_t, PcapClose>;

}  // namespace vantrel
