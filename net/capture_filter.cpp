#include "capture_filter.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "capture_interface.h"

namespace vantrel {

namespace {

struct FileClose {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// The snapshot length of the streams we read: libpcap's largest, so that no packet is judged cut.
constexpr std::uint32_t kLargestSnapshot = 262144;

}  // namespace

PcapHandle savefile_format(int file_link_type, std::string* error)
{
    const auto fail = [error](std::string why) {
        if (error)
            *error = std::move(why);
        return PcapHandle();
    };
    if (file_link_type < 0)
        return fail("no link type");
    // A pcap file header (version 2.4, in this machine's byte order) and no record.
    struct {
        std::uint32_t magic = 0xa1b2c3d4u;
        std::uint16_t major = 2, minor = 4;
        std::uint32_t zone = 0, sigfigs = 0, snapshot = kLargestSnapshot, link_type = 0;
    } header;
    static_assert(sizeof header == 24);
    header.link_type = static_cast<std::uint32_t>(file_link_type);
    // The memory stream owns its own buffer: nothing here has to outlive it.
    std::unique_ptr<std::FILE, FileClose> file(fmemopen(nullptr, sizeof header, "w+"));
    if (!file || std::fwrite(&header, sizeof header, 1, file.get()) != 1 || std::fseek(file.get(), 0, SEEK_SET) != 0)
        return fail(std::string("fmemopen: ") + std::strerror(errno));
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    // On success the handle closes the file; on failure it is still ours.
    PcapHandle handle(pcap_fopen_offline(file.get(), errbuf));
    if (!handle)
        return fail(errbuf);
    file.release();
    return handle;
}

std::optional<std::string> CaptureFilter::check(const std::string& expression)
{
    CaptureFilter filter;
    if (filter.compile(expression, DLT_EN10MB))
        return std::nullopt;
    return filter.error();
}

bool CaptureFilter::compile(const std::string& expression, int file_link_type)
{
    release();
    error_.clear();
    link_type_ = -1;
    if (expression.empty())
        return true;
    if (expression.size() > kMaxFilterBytes) {
        error_ = "el filtro pasa de " + std::to_string(kMaxFilterBytes) + " bytes";
        return false;
    }
    const PcapHandle format = savefile_format(file_link_type, &error_);
    if (!format)
        return false;
    link_type_ = pcap_datalink(format.get());
    // No network of its own, as tcpdump reads a file: "ip broadcast" means 255.255.255.255.
    if (pcap_compile(format.get(), &program_, expression.c_str(), 1, 0) != 0) {
        error_ = pcap_geterr(format.get());
        program_ = {};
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
