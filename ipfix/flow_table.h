#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "observation.h"

namespace vantrel::ipfix {

// Why a flow record was exported (flowEndReason, RFC 5102).
enum class EndReason : std::uint8_t {
    idle_timeout = 1,
    active_timeout = 2,
    forced_end = 4,         // the capture ended
    lack_of_resources = 5,  // the table was full: exported early to make room
};

// One unidirectional flow as it is exported.
struct FlowRecord {
    std::uint64_t start_ns = 0;
    std::uint64_t end_ns = 0;
    std::uint64_t packets = 0;
    std::uint64_t octets = 0;
    std::array<std::uint8_t, 16> src{};
    std::array<std::uint8_t, 16> dst{};
    std::uint32_t domain = 0;
    std::uint32_t source_as = 0;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::uint16_t icmp_type_code = 0;
    std::uint16_t tcp_flags = 0;
    std::uint8_t version = 4;
    std::uint8_t protocol = 0;
    std::uint8_t min_ttl = 0;
    std::uint8_t max_ttl = 0;
    EndReason end_reason = EndReason::idle_timeout;
    std::uint8_t country_length = 0;
    std::array<char, 8> country{};
    std::string_view os;

    std::string_view country_text() const { return {country.data(), country_length}; }
};

// The flows being metered, by observation domain and 5-tuple (for ICMP the type and code stand
// in for the ports), in a table of bounded size. Flows end on the idle timeout (no packet for
// that long), the active timeout (a long flow is reported in parts, so that collectors see it
// while it lasts), when the table is full (the least recently seen one, early), and when the
// capture ends.
class FlowTable {
public:
    FlowTable(std::uint64_t active_ns, std::uint64_t idle_ns, std::size_t limit);

    // Counts the packet into its flow. Flows that end by the packet's time, and one pushed out to
    // make room, go to `out`.
    void add(const Observation& packet, std::vector<FlowRecord>& out);
    // Ends, into `out`, the flows whose idle or active timeout has passed at `now_ns`.
    void expire(std::uint64_t now_ns, std::vector<FlowRecord>& out);
    // Ends every flow, oldest first.
    void expire_all(std::vector<FlowRecord>& out);

    std::size_t size() const { return index_.size(); }
    std::size_t limit() const { return limit_; }
    // Flows exported early because the table was full.
    std::uint64_t evicted() const { return evicted_; }

private:
    struct Key {
        std::array<std::uint8_t, 16> src;
        std::array<std::uint8_t, 16> dst;
        std::uint32_t domain;
        std::uint16_t src_port;
        std::uint16_t dst_port;
        std::uint8_t version;
        std::uint8_t protocol;
        std::uint16_t zero;  // no padding of unknown contents: keys are hashed and compared whole

        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    static constexpr std::uint32_t kNone = 0xffffffffu;
    // Two lists run through the entries: by last packet (the idle timeout, and the one pushed
    // out when full, read from its head) and by first packet (the active timeout).
    struct Links {
        std::uint32_t prev = kNone;
        std::uint32_t next = kNone;
    };
    struct Entry {
        FlowRecord flow;
        Key key;
        Links recent;
        Links started;
    };
    struct List {
        std::uint32_t head = kNone;
        std::uint32_t tail = kNone;
    };
    static Links Entry::*const kRecent;
    static Links Entry::*const kStarted;

    void unlink(List& list, Links Entry::*links, std::uint32_t at);
    void push_back(List& list, Links Entry::*links, std::uint32_t at);
    void end(std::uint32_t at, EndReason reason, std::vector<FlowRecord>& out);

    std::uint64_t active_ns_;
    std::uint64_t idle_ns_;
    std::size_t limit_;
    std::unordered_map<Key, std::uint32_t, KeyHash> index_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> free_;
    List recent_;
    List started_;
    std::uint64_t evicted_ = 0;
};

}  // namespace vantrel::ipfix
