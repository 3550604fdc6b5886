#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <pcap/pcap.h>

#include "capture_interface.h"

namespace vantrel {

struct PcapClose {
    void operator()(pcap_t* handle) const noexcept { pcap_close(handle); }
};
using PcapHandle = std::unique_ptr<pcap_t, PcapClose>;

// One saved capture read by libpcap, with a stop that is safe to call from any thread, before,
// during or after the loop. A live capture is the capture helper's (CaptureHelper, PcapStream).
// Qt-free so that the threaded part can run under ThreadSanitizer.
class PcapSession {
public:
    enum class Open { ok, no_device, no_permission, failed };
    enum class End { stopped, error, end_of_file };

    Open open_offline(const std::string& path);

    // Calls handler for every packet until stop(), an error or the end of the capture.
    End loop(pcap_handler handler, u_char* user);

    void stop() noexcept;
    bool stop_requested() const noexcept { return stop_requested_.load(std::memory_order_relaxed); }

    int link_type() const noexcept { return link_type_; }
    const std::string& device() const noexcept { return device_; }
    const std::string& error() const noexcept { return error_; }

private:
    Open install(PcapHandle handle);

    std::mutex mutex_;  // guards handle_ against stop() from another thread
    PcapHandle handle_;
    std::atomic<bool> stop_requested_{false};
    int link_type_ = -1;
    std::string device_;
    std::string error_;
};

}  // namespace vantrel
