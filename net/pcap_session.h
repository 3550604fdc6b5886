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

// One capture handle with a stop that is safe to call from any thread, before, during or after
// the loop. Qt-free so that the threaded part can run under ThreadSanitizer.
class PcapSession {
public:
    enum class Open { ok, no_device, no_permission, failed };
    enum class End { stopped, error, end_of_file };

    // Headers we read fit in this many bytes: link (up to 30, Ethernet with four VLAN tags),
    // IPv4 (up to 60), TCP up to its window.
    static constexpr int kSnapLength = 256;
    static constexpr int kBufferBytes = 32 * 1024 * 1024;
    // How often the kernel's drop count is read, also while no packet arrives.
    static constexpr int kStatsIntervalMs = 250;

    // Called on the capture thread with the total of packets the kernel dropped since the capture
    // began, each time that total grows.
    using DropsCallback = std::function<void(std::uint64_t dropped)>;

    // Empty device: the default capture device.
    Open open_live(const std::string& device);
    Open open_offline(const std::string& path);

    // Calls handler for every packet until stop(), an error or the end of a saved capture.
    End loop(pcap_handler handler, u_char* user, const DropsCallback& on_drops = {});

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
    bool live_ = false;
    std::string device_;
    std::string error_;
};

}  // namespace vantrel
