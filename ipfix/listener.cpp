/*
 * Turns a written address into a socket address, binds a UDP socket to it and delivers datagrams
 * in batches to a callback, together with who sent them. open must succeed before receive is
 * called, since it sizes the buffers that receive points the kernel at. receive waits on the
 * socket and on a wakeup descriptor at once, so stop can end a wait from another thread. Along the
 * way the kernel's drop counter is folded into drops_, and read_final_drops adds what no received
 * datagram reported.
 */
#include "listener.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace vantrel::ipfix {

namespace {

// The largest UDP payload (IPv4: 65,535 less the IP and UDP headers; IPv6 without jumbograms
// likewise fits).
constexpr std::size_t kLargestDatagram = 65536;

// Accepts digits only, and the whole text must be used: "80x" stops the parse early and is
// refused. Five characters at most, so "00080" gives 80 while "000080" is refused.
std::optional<std::uint16_t> port_number(std::string_view text)
{
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 1 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string system_error(int error)
{
    return std::strerror(error);
}

}  // namespace

// An IPv6 host goes in brackets, so that its own colons are not taken for the one before the port:
// "::1" and 4739 give "[::1]:4739", which parse_listen_address reads back.
std::string ListenAddress::text() const
{
    if (host.find(':') != std::string::npos)
        return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string* error)
{
    const auto fail = [&](std::string why) -> std::optional<ListenAddress> {
        if (error)
            *error = std::move(why);
        return std::nullopt;
    };
    // Kept whole, because text loses its prefix below and the messages quote what was written.
    const std::string written(text);
    if (text.starts_with("udp://"))
        text.remove_prefix(6);
    else if (text.find("://") != std::string_view::npos)
        return fail("solo se escucha por UDP (udp://): " + written);

    // A bare port, such as "4739", listens on every IPv4 address.
    std::string_view host = "0.0.0.0";
    std::string_view port = text;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return fail("una dirección IPv6 va entre corchetes y seguida del puerto: [::1]:4739, no «" + written + "»");
        // In "[::1]:4739" the bracket closes at 4, so the host is the 3 characters from 1 and the
        // port starts at 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // The last colon splits host from port. If the host still holds one, as in "::1:4739", the
        // text could be read in more than one way and is refused.
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return fail("una dirección IPv6 va entre corchetes: [::1]:4739, no «" + written + "»");
    }
    const std::optional<std::uint16_t> number = port_number(port);
    if (!number)
        return fail("puerto no válido (1 a 65535): «" + std::string(port) + "»");

    ListenAddress where;
    where.port = *number;
    // inet_pton needs a terminated string, which a view into the text is not.
    const std::string host_text(host);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&where.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&where.address);
    // Only numeric addresses pass, so no name is ever looked up. An empty host, as in ":4739",
    // fails both attempts and is refused too.
    if (::inet_pton(AF_INET, host_text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(where.port);
        where.length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, host_text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(where.port);
        where.length = sizeof(sockaddr_in6);
    } else {
        return fail("se escucha en una dirección numérica de esta máquina, no en «" + host_text + "»");
    }
    // Written back as the system writes it.
    char canonical[INET6_ADDRSTRLEN] = {};
    // The length tells which family was parsed. Long forms come back short: "0:0:0:0:0:0:0:1"
    // becomes "::1".
    const void* raw = where.length == sizeof(sockaddr_in) ? static_cast<const void*>(&v4->sin_addr)
                                                          : static_cast<const void*>(&v6->sin6_addr);
    ::inet_ntop(where.length == sizeof(sockaddr_in) ? AF_INET : AF_INET6, raw, canonical, sizeof canonical);
    where.host = canonical;
    return where;
}

Listener::Listener() = default;

bool Listener::open(const ListenAddress& where, std::string* error)
{
    // The reason is built before the call, so closing the socket cannot disturb the errno it came
    // from.
    const auto fail = [&](std::string why) {
        if (error)
            *error = std::move(why);
        socket_.reset();
        return false;
    };
    if (!wakeup_.valid())
        return fail(system_error(errno));
    socket_.reset(::socket(where.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_)
        return fail(system_error(errno));
    // Past net.core.rmem_max only with the right to; anyone gets up to it.
    int asked = kReceiveBuffer;
    if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0)
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    // Read back because the kernel may grant less than was asked; Linux reports double the size
    // set, to cover its own bookkeeping.
    socklen_t size = sizeof receive_buffer_;
    ::getsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer_, &size);
    // The kernel's count of datagrams dropped for want of room comes with each one received.
    const int on = 1;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&where.address), where.length) != 0)
        return fail(system_error(errno));

    // One full-size area per message of a batch, allocated once here and reused by each receive.
    buffers_.assign(kBatch * kLargestDatagram, 0);
    messages_.assign(kBatch, mmsghdr{});
    vectors_.assign(kBatch, iovec{});
    senders_.assign(kBatch, sockaddr_storage{});
    controls_.assign(kBatch, {});
    return true;
}

// Waits up to timeout_ms, then takes one batch without blocking. A timeout, a signal or a passing
// network error gives idle, and the caller simply calls again; failed leaves the reason in error_.
Listener::Receive Listener::receive(const Datagram& each, int timeout_ms)
{
    if (stopped_.load(std::memory_order_acquire))
        return Receive::stopped;
    pollfd watched[2] = {{socket_.get(), POLLIN, 0}, {wakeup_.fd(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, timeout_ms);
    // Looked at again because stop may have been what ended the wait; datagrams still queued are
    // then left unread.
    if (stopped_.load(std::memory_order_acquire))
        return Receive::stopped;
    if (ready < 0) {
        if (errno == EINTR)
            return Receive::idle;
        error_ = system_error(errno);
        return Receive::failed;
    }
    if (ready == 0 || !(watched[0].revents & POLLIN))
        return Receive::idle;

    // The headers are rebuilt for each batch: the kernel overwrites the name and control lengths
    // with what it used, and stale ones would shrink the room for the next datagram.
    for (std::size_t i = 0; i < kBatch; ++i) {
        vectors_[i] = {buffers_.data() + i * kLargestDatagram, kLargestDatagram};
        msghdr& header = messages_[i].msg_hdr;
        header = msghdr{};
        header.msg_name = &senders_[i];
        header.msg_namelen = sizeof(sockaddr_storage);
        header.msg_iov = &vectors_[i];
        header.msg_iovlen = 1;
        header.msg_control = controls_[i].data();
        header.msg_controllen = controls_[i].size();
        messages_[i].msg_len = 0;
    }
    // Takes what is queued, up to kBatch; anything beyond that keeps the socket readable for the
    // next poll.
    const int received = ::recvmmsg(socket_.get(), messages_.data(), static_cast<unsigned>(kBatch), MSG_DONTWAIT, nullptr);
    if (received < 0) {
        // A readable socket can still yield nothing, for instance when Linux discards a datagram
        // with a bad checksum.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return Receive::idle;
        // An ICMP error of an earlier datagram's peer, and the like, do not end the listening.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH)
            return Receive::idle;
        error_ = system_error(errno);
        return Receive::failed;
    }
    for (int i = 0; i < received; ++i) {
        const msghdr& header = messages_[static_cast<std::size_t>(i)].msg_hdr;
        for (cmsghdr* control = CMSG_FIRSTHDR(&header); control;
             control = CMSG_NXTHDR(const_cast<msghdr*>(&header), control)) {
            if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SO_RXQ_OVFL
                && control->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
                // Copied out rather than read in place, so no alignment of the control data is
                // assumed. The unsigned difference survives a wrap: from 4294967290 to 5 it gives
                // 11.
                std::uint32_t counter = 0;
                std::memcpy(&counter, CMSG_DATA(control), sizeof counter);
                // A 32-bit counter of the socket's life: what grew since the last one seen.
                drops_ += static_cast<std::uint32_t>(counter - last_drop_counter_);
                last_drop_counter_ = counter;
            }
        }
        Exporter from;
        const sockaddr_storage& sender = senders_[static_cast<std::size_t>(i)];
        if (sender.ss_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(sender);
            // An IPv4 address takes the first 4 of the 16 bytes, and version tells how many count.
            std::memcpy(from.address.data(), &v4.sin_addr, 4);
            from.version = 4;
            from.port = ntohs(v4.sin_port);
        } else if (sender.ss_family == AF_INET6) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(sender);
            std::memcpy(from.address.data(), &v6.sin6_addr, 16);
            from.version = 6;
            from.port = ntohs(v6.sin6_port);
        } else {
            // A sender of neither family is skipped, but the drops its datagram reported are
            // already counted.
            continue;
        }
        const std::size_t length = messages_[static_cast<std::size_t>(i)].msg_len;
        // The bytes lie in buffers_ and are overwritten by the next receive, so the callback must
        // copy whatever it keeps. The length can be 0, as an empty datagram is valid in UDP.
        each(from, {buffers_.data() + static_cast<std::size_t>(i) * kLargestDatagram, length});
    }
    return Receive::some;
}

// A datagram carries the count as it stood when it was queued, so drops after the last one show
// only here. If that one said 7 and the socket now says 10, 3 are added. Call it after the last
// receive: a datagram still queued could carry an older count, and the difference would wrap to
// nearly 2^32.
void Listener::read_final_drops() noexcept
{
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof memory;
    // The size returned must reach past the drops element, or the kernel did not fill it in.
    if (socket_ && ::getsockopt(socket_.get(), SOL_SOCKET, SO_MEMINFO, memory, &size) == 0
        && size > SK_MEMINFO_DROPS * sizeof(std::uint32_t)) {
        // The same 32-bit counter as the one each datagram carries.
        drops_ += static_cast<std::uint32_t>(memory[SK_MEMINFO_DROPS] - last_drop_counter_);
        last_drop_counter_ = memory[SK_MEMINFO_DROPS];
    }
}

void Listener::stop() noexcept
{
    // The flag is set before the signal, so a receive woken by it finds the flag already set and
    // returns stopped.
    stopped_.store(true, std::memory_order_release);
    wakeup_.signal();
}

}  // namespace vantrel::ipfix
