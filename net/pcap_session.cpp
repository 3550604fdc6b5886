#include "pcap_session.h"

#include <chrono>

namespace vantrel {

PcapSession::Open PcapSession::open_live(const std::string& device)
{
    device_ = device.empty() ? default_capture_device(&error_) : device;
    if (device_.empty())
        return Open::no_device;

    char errbuf[PCAP_ERRBUF_SIZE] = {};
    PcapHandle handle(pcap_create(device_.c_str(), errbuf));
    if (!handle) {
        error_ = errbuf;
        return Open::failed;
    }
    pcap_set_snaplen(handle.get(), kSnapLength);
    pcap_set_promisc(handle.get(), 1);
    // Rows must appear as packets arrive, not when a kernel buffer block fills up.
    pcap_set_immediate_mode(handle.get(), 1);
    // Room for a burst while a country lookup or a busy window holds the capture thread.
    pcap_set_buffer_size(handle.get(), kBufferBytes);
    // An idle capture still comes back now and then, so that the drop count stays current.
    pcap_set_timeout(handle.get(), kStatsIntervalMs);

    const int rc = pcap_activate(handle.get());
    if (rc < 0) {
        error_ = pcap_geterr(handle.get());
        if (rc == PCAP_ERROR_PERM_DENIED || rc == PCAP_ERROR_PROMISC_PERM_DENIED)
            return Open::no_permission;
        if (rc == PCAP_ERROR_NO_SUCH_DEVICE)
            return Open::no_device;
        return Open::failed;
    }
    live_ = true;
    return install(std::move(handle));
}

PcapSession::Open PcapSession::open_offline(const std::string& path)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    device_ = path;
    PcapHandle handle(pcap_open_offline(path.c_str(), errbuf));
    if (!handle) {
        error_ = errbuf;
        return Open::failed;
    }
    return install(std::move(handle));
}

PcapSession::Open PcapSession::install(PcapHandle handle)
{
    link_type_ = pcap_datalink(handle.get());
    std::lock_guard lock(mutex_);
    handle_ = std::move(handle);
    return Open::ok;
}

PcapSession::End PcapSession::loop(pcap_handler handler, u_char* user, const DropsCallback& on_drops)
{
    pcap_t* handle = nullptr;
    {
        std::lock_guard lock(mutex_);
        handle = handle_.get();
    }
    // A stop that came before the handle existed must not be lost.
    if (!handle || stop_requested())
        return End::stopped;

    // Packets are taken in bounded rounds, so that the drop count is read even while the
    // kernel's ring never runs empty.
    constexpr int kPacketsPerRound = 1024;
    using Clock = std::chrono::steady_clock;
    auto next_stats = Clock::now() + std::chrono::milliseconds(kStatsIntervalMs);
    u_int last_drop = 0;
    std::uint64_t dropped = 0;

    int rc = 0;
    while (!stop_requested()) {
        rc = pcap_dispatch(handle, kPacketsPerRound, handler, user);
        if (rc < 0 || (rc == 0 && !live_))
            break;
        if (live_ && on_drops && Clock::now() >= next_stats) {
            next_stats = Clock::now() + std::chrono::milliseconds(kStatsIntervalMs);
            pcap_stat stats{};
            if (pcap_stats(handle, &stats) == 0 && stats.ps_drop != last_drop) {
                dropped += static_cast<u_int>(stats.ps_drop - last_drop);  // the kernel's count wraps
                last_drop = stats.ps_drop;
                on_drops(dropped);
            }
        }
    }

    End end = End::end_of_file;
    if (rc == PCAP_ERROR_BREAK || stop_requested())
        end = End::stopped;
    else if (rc < 0) {
        error_ = pcap_geterr(handle);
        end = End::error;
    }
    std::lock_guard lock(mutex_);
    handle_.reset();
    return end;
}

void PcapSession::stop() noexcept
{
    stop_requested_.store(true, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    if (handle_)
        pcap_breakloop(handle_.get());
}

}  // namespace vantrel
