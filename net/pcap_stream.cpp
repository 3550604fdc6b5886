#include "pcap_stream.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantrel {

namespace {
// Large reads from the pipe: at hundreds of thousands of packets a second, a few read calls per
// thousand packets.
constexpr std::size_t kFileBufferBytes = 256 * 1024;
constexpr int kPacketsPerRound = 1024;
}  // namespace

PcapStream::PcapStream() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PcapStream::~PcapStream() = default;

void PcapStream::watch(int fd, WatchHandler on_readable)
{
    watched_.push_back({fd, std::move(on_readable)});
}

ssize_t PcapStream::read_cookie(void* cookie, char* buffer, std::size_t size)
{
    return static_cast<PcapStream*>(cookie)->read_some(buffer, size);
}

// Waits for the stream, a stop or a watched descriptor, then reads what the stream has. 0 (the end
// of the stream for libpcap) once stop() was called.
ssize_t PcapStream::read_some(char* buffer, std::size_t size)
{
    std::vector<pollfd> fds;
    for (;;) {
        if (stop_requested())
            return 0;
        const int timeout = wait_hook_ ? wait_hook_() : -1;
        fds.clear();
        fds.push_back({fd_.get(), POLLIN, 0});
        fds.push_back({wake_.get(), POLLIN, 0});
        for (const Watched& w : watched_)
            fds.push_back({w.fd, POLLIN, 0});
        const int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fds[1].revents != 0 || stop_requested())
            return 0;
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents != 0 && !watched_[i - 2].on_readable())
                watched_[i - 2].fd = -1;  // poll skips negative descriptors
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(fd_.get(), buffer, size);
            if (n >= 0)
                return n;
            if (errno != EINTR && errno != EAGAIN)
                return -1;
        }
    }
}

PcapStream::Open PcapStream::open(UniqueFd fd, std::string name)
{
    name_ = std::move(name);
    fd_ = std::move(fd);
    if (!wake_ || !fd_) {
        error_ = std::string("cannot read the packet stream: ") + std::strerror(errno);
        return Open::failed;
    }
    cookie_io_functions_t io{};
    io.read = &PcapStream::read_cookie;
    // The descriptor belongs to this object, not to the stream: closing the stream leaves it.
    io.close = [](void*) { return 0; };
    std::FILE* file = fopencookie(this, "r", io);
    if (!file) {
        error_ = std::string("cannot read the packet stream: ") + std::strerror(errno);
        return Open::failed;
    }
    file_buffer_.resize(kFileBufferBytes);
    std::setvbuf(file, file_buffer_.data(), _IOFBF, file_buffer_.size());

    char errbuf[PCAP_ERRBUF_SIZE] = {};
    // On failure libpcap leaves the file to us; on success pcap_close closes it.
    PcapHandle handle(pcap_fopen_offline(file, errbuf));
    if (!handle) {
        std::fclose(file);
        fd_.reset();  // the producer sees its reader gone
        if (stop_requested())
            return Open::stopped;
        error_ = errbuf;
        return Open::failed;
    }
    link_type_ = pcap_datalink(handle.get());
    handle_ = std::move(handle);
    return Open::ok;
}

PcapStream::End PcapStream::loop(pcap_handler handler, u_char* user)
{
    if (!handle_ || stop_requested()) {
        handle_.reset();
        return End::stopped;
    }
    int rc = 0;
    while (!stop_requested()) {
        rc = pcap_dispatch(handle_.get(), kPacketsPerRound, handler, user);
        if (rc <= 0)
            break;
    }
    End end = End::end_of_stream;
    if (stop_requested())
        end = End::stopped;
    else if (rc < 0) {
        error_ = pcap_geterr(handle_.get());
        end = End::error;
    }
    handle_.reset();
    fd_.reset();
    return end;
}

void PcapStream::stop() noexcept
{
    stop_requested_.store(true, std::memory_order_relaxed);
    const std::uint64_t one = 1;
    if (wake_) {
        [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    }
}

}  // namespace vantrel
