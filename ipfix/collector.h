#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace vantrel::ipfix {

// Who sent a message: the datagram's source.
struct Exporter {
    std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes
    std::uint8_t version = 4;                // 4 or 6
    std::uint16_t port = 0;
    friend bool operator==(const Exporter&, const Exporter&) = default;
};

// One data record, as a row needs it.
struct Collected {
    std::uint64_t time_ns = 0;
    std::array<std::uint8_t, 16> src{}, dst{};  // network order; IPv4 in the first 4 bytes
    std::uint8_t version = 4;                   // 4 or 6
    std::uint8_t protocol = 0;
    std::int16_t ttl = -1;  // ipTTL, else minimumTTL; -1: none
    std::uint16_t src_port = 0, dst_port = 0, icmp_type_code = 0, tcp_flags = 0;
    std::uint64_t packets = 1;  // packetDeltaCount (or packetTotalCount); 1 when absent
    std::uint64_t octets = 0;   // octetDeltaCount (or octetTotalCount)
    std::uint32_t domain = 0;   // observation domain
    std::string_view os;        // the exporter's OS guess when one of the four labels; else empty
    // The protocol label a Vantrel sensor gave its row ("IP" for a later fragment of UDP), when it
    // is one of the four and fits the protocol number; else empty.
    std::string_view label;
    bool flow = true;           // false: a per-packet record (observationTime*)
};

// Collector::Limits. Declared out of the class so that it can be the constructor's default
// argument (a nested class with member initializers cannot be, until the enclosing one is complete).
struct CollectorLimits {
    std::size_t sessions = 256;  // (exporter, domain) pairs kept; LRU evicted beyond
    std::size_t templates_per_session = 128;
    std::size_t fields_per_template = 128;  // a larger template is refused (counted)
};

// The collecting side of IPFIX (RFC 7011) over whole messages: each one is checked before
// libfixbuf sees a byte of it, and libfixbuf only ever reads a clean copy holding the templates
// and data sets that passed, so that nothing an exporter (or anyone who can send a datagram to
// the port) sends can stall it, grow its state without bound or make it log. Templates are kept
// per (exporter, observation domain), in a bounded number of sessions. Single-threaded.
class Collector {
public:
    using Limits = CollectorLimits;
    struct Counters {
        std::uint64_t messages = 0;   // accepted
        std::uint64_t malformed = 0;  // dropped whole: failed the checks
        std::uint64_t records = 0;    // data records handed out
        std::uint64_t unknown = 0;    // data sets dropped: no (or a withdrawn) template
        std::uint64_t refused_templates = 0;
        std::uint64_t evicted = 0;  // sessions dropped for room
        std::uint64_t templates_evicted = 0;  // templates dropped to make room for newer ones
    };

    // `enterprise`: the Private Enterprise Number of our own elements; 0: the build's.
    explicit Collector(Limits limits = {}, std::uint32_t enterprise = 0);
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // One datagram (or one framed TCP message) from `from`; every record it holds goes to `sink`
    // before it returns. `now` is steady-clock time in ns, for the exporters' liveness.
    // False when the message was dropped as malformed.
    bool feed(const Exporter& from, std::span<const std::uint8_t> message,
              const std::function<void(const Collected&)>& sink, std::uint64_t now_ns);
    const Counters& counters() const;
    // Distinct exporters (address and port) heard from within `window_ns` before now_ns.
    std::size_t exporters(std::uint64_t now_ns, std::uint64_t window_ns) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::ipfix
