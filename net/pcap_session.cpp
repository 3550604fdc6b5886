/*
 * Reads one saved capture through libpcap: open_offline() stores the handle, loop() dispatches its
 * packets and then closes it, and stop() cuts in through an atomic flag and the mutex around the
 * handle.
 */
#include "pcap_session.h"

namespace vantrel {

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

PcapSession::End PcapSession::loop(pcap_handler handler, u_char* user)
{
    pcap_t* handle = nullptr;
    {
        // Held only to copy the pointer: keeping the lock while dispatching would make stop() wait
        // for the whole file.
        std::lock_guard lock(mutex_);
        handle = handle_.get();
    }
    // A stop that came before the handle existed must not be lost.
    if (!handle || stop_requested())
        return End::stopped;

    constexpr int kPacketsPerRound = 1024;
    int rc = 0;
    while (!stop_requested()) {
        rc = pcap_dispatch(handle, kPacketsPerRound, handler, user);
        // For a saved file 0 means its end; negative is an error or a break.
        if (rc <= 0)
            break;
    }

    End end = End::end_of_file;
    if (rc == PCAP_ERROR_BREAK || stop_requested())
        end = End::stopped;
    else if (rc < 0) {
        // Copied before the reset below, since the text lives in the handle.
        error_ = pcap_geterr(handle);
        end = End::error;
    }
    // Closing under the lock keeps stop() from breaking a handle already freed.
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
