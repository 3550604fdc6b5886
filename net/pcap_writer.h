#pragma once

#include <memory>
#include <string>

#include <pcap/pcap.h>

#include "pcap_session.h"

namespace vantrel {

// Saves packets, unchanged, as a pcap file: the link type, snapshot length and time-stamp
// resolution of the source they come from (a nanosecond pcap when the source's time stamps are
// finer than microseconds). The packets handed over carry nanoseconds. The file is new: an existing one is never replaced.
// What was written is on disk after each flush(), and the file is complete after close().
class PcapWriter {
public:
    enum class Open { ok, exists, failed };

    PcapWriter() = default;
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;
    ~PcapWriter() { close(); }

    // Takes the format from the source's open handle.
    Open open(const std::string& path, pcap_t* source, bool nanosecond);

    bool is_open() const noexcept { return dumper_ != nullptr; }
    void write(const pcap_pkthdr* header, const unsigned char* bytes) noexcept;
    // False once the file could not be written (disk full, I/O error): the writer closes then,
    // with the reason in error().
    bool flush() noexcept;
    bool close() noexcept;

    const std::string& error() const noexcept { return error_; }

private:
    struct DumperClose {
        void operator()(pcap_dumper_t* dumper) const noexcept { pcap_dump_close(dumper); }
    };
    PcapHandle format_;
    bool nanosecond_ = false;
    std::unique_ptr<pcap_dumper_t, DumperClose> dumper_;
    std::string error_;
};

}  // namespace vantrel
