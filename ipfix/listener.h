#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collector.h"
#include "unique_fd.h"
#include "wakeup.h"

namespace vantrel::ipfix {

// Where the collector listens: [udp://][ADDR:]PORT, ADDR an IPv4 address or an IPv6 one in
// brackets; every IPv4 address when none is given.
struct ListenAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string host;  // as written back: "0.0.0.0", "127.0.0.1", "::1"
    std::uint16_t port = 0;

    // "127.0.0.1:4739", "[::1]:4739".
    std::string text() const;
};

// Nullopt with the reason in *error (one line, without the option's name). Only numeric
// addresses: a collector listens on an address of this machine, never on a name to look up.
std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string* error);

// The collector's own UDP socket. Its receive buffer is large (a burst of an exporter's
// datagrams waits there while the rows are made), datagrams are taken in batches, and the
// kernel's count of what it dropped for want of room is read with them.
class Listener {
public:
    // What the receive buffer is asked to be; the kernel may grant less to a user without the
    // right to pass net.core.rmem_max.
    static constexpr int kReceiveBuffer = 8 * 1024 * 1024;
    static constexpr std::size_t kBatch = 32;

    Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds the socket; false with the reason in *error.
    bool open(const ListenAddress& where, std::string* error);
    // The receive buffer the kernel granted, in bytes (as it counts them: twice what is used).
    int receive_buffer() const noexcept { return receive_buffer_; }

    using Datagram = std::function<void(const Exporter& from, std::span<const std::uint8_t> bytes)>;
    enum class Receive { some, idle, stopped, failed };
    // Hands out every datagram waiting, up to a batch, after waiting at most `timeout_ms` for
    // the first one (-1: without end).
    Receive receive(const Datagram& each, int timeout_ms);
    // From any thread: the current or next receive returns `stopped`.
    void stop() noexcept;
    // Datagrams the kernel dropped, the socket's buffer being full, since it was opened, as the
    // datagrams received so far tell it.
    std::uint64_t kernel_drops() const noexcept { return drops_; }
    // Takes the count from the socket itself: also what was dropped after the last datagram read.
    void read_final_drops() noexcept;
    const std::string& error() const noexcept { return error_; }

private:
    UniqueFd socket_;
    Wakeup wakeup_;
    std::atomic<bool> stopped_{false};
    int receive_buffer_ = 0;
    std::uint64_t drops_ = 0;
    std::uint32_t last_drop_counter_ = 0;
    std::string error_;
    std::vector<std::uint8_t> buffers_;
    std::vector<mmsghdr> messages_;
    std::vector<iovec> vectors_;
    std::vector<sockaddr_storage> senders_;
    std::vector<std::array<std::uint8_t, 64>> controls_;
};

}  // namespace vantrel::ipfix
