/*
 * Groups packet observations into flows and hands back the ended ones as records appended to the
 * caller's vector. A flow lives in a slot of entries_ that index_ finds by key, and two lists
 * thread the slots by number, one in order of latest arrival and one in order of creation. A
 * packet first expires what is due at its own time, then joins its flow or opens a new one,
 * pushing out the least recently seen flow when the table is full. Slots of ended flows are reused
 * through free_. Nothing here locks, so calls must not overlap.
 */
#include "flow_table.h"

#include <algorithm>
#include <cstring>

namespace vantrel::ipfix {

// Pointers to members let unlink and push_back serve both lists: each call names the list and the
// pair of links that belongs to it, and the two must match.
FlowTable::Links FlowTable::Entry::*const FlowTable::kRecent = &FlowTable::Entry::recent;
FlowTable::Links FlowTable::Entry::*const FlowTable::kStarted = &FlowTable::Entry::started;

std::size_t FlowTable::KeyHash::operator()(const Key& key) const noexcept
{
    // FNV-1a over 8-byte words, then mixed: the key is 44 bytes with no padding.
    static_assert(sizeof(Key) == 44);
    // The four bytes past the key stay zero, so the sixth word is the same for equal keys.
    unsigned char bytes[48] = {};
    std::memcpy(bytes, &key, sizeof key);
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (std::size_t i = 0; i < sizeof bytes; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + i, 8);
        hash = (hash ^ word) * 0x100000001b3u;
        // Multiplication carries bits only upwards; the shift brings the high ones back down
        // before the next word.
        hash ^= hash >> 29;
    }
    hash *= 0xbf58476d1ce4e5b9u;
    return static_cast<std::size_t>(hash ^ (hash >> 31));
}

FlowTable::FlowTable(std::uint64_t active_ns, std::uint64_t idle_ns, std::size_t limit)
    : active_ns_(active_ns), idle_ns_(idle_ns), limit_(std::max<std::size_t>(limit, 1))
{
    index_.reserve(std::min<std::size_t>(limit_, 65536));
}

// Closes the gap a slot leaves; where a neighbour is missing, the head or tail moves instead.
// Taking A out of A, B, C makes B the head and sets its prev to kNone. The slot must be in this
// list.
void FlowTable::unlink(List& list, Links Entry::*links, std::uint32_t at)
{
    Links& own = entries_[at].*links;
    if (own.prev != kNone)
        (entries_[own.prev].*links).next = own.next;
    else
        list.head = own.next;
    if (own.next != kNone)
        (entries_[own.next].*links).prev = own.prev;
    else
        list.tail = own.prev;
    own = Links{};
}

void FlowTable::push_back(List& list, Links Entry::*links, std::uint32_t at)
{
    Links& own = entries_[at].*links;
    own.prev = list.tail;
    own.next = kNone;
    if (list.tail != kNone)
        (entries_[list.tail].*links).next = at;
    else
        list.head = at;
    list.tail = at;
}

// The record is copied out before the slot is released, because the next new flow may overwrite
// it. The slot has to leave both lists and the index together, or a later lookup or expiry would
// reach a flow already exported.
void FlowTable::end(std::uint32_t at, EndReason reason, std::vector<FlowRecord>& out)
{
    Entry& entry = entries_[at];
    entry.flow.end_reason = reason;
    out.push_back(entry.flow);
    unlink(recent_, kRecent, at);
    unlink(started_, kStarted, at);
    index_.erase(entry.key);
    free_.push_back(at);
}

void FlowTable::add(const Observation& packet, std::vector<FlowRecord>& out)
{
    // The packet's own time ends what it outlived first: which flows a packet joins depends on
    // the packets before it, never on when they were looked at.
    expire(packet.time_ns, out);
    Key key{packet.src, packet.dst, packet.domain, packet.src_port, packet.dst_port, packet.version, packet.protocol, 0};
    // ICMP's type and code tell its flows apart as ports do.
    if (packet.icmp_type_code != 0 && packet.src_port == 0 && packet.dst_port == 0)
        key.dst_port = packet.icmp_type_code;
    if (const auto found = index_.find(key); found != index_.end()) {
        Entry& entry = entries_[found->second];
        FlowRecord& flow = entry.flow;
        // Packets may come out of order, so the span widens both ways: a flow from 100 to 200 that
        // gets a packet of time 90 runs from 90 to 200.
        flow.start_ns = std::min(flow.start_ns, packet.time_ns);
        flow.end_ns = std::max(flow.end_ns, packet.time_ns);
        flow.packets += packet.packets;
        flow.octets += packet.octets;
        flow.tcp_flags |= packet.tcp_flags;
        flow.min_ttl = std::min(flow.min_ttl, packet.ttl);
        flow.max_ttl = std::max(flow.max_ttl, packet.ttl);
        // A country or AS the service named only after the flow began.
        if (flow.country_text() == "??" && packet.country_text() != "??") {
            flow.country = packet.country;
            flow.country_length = packet.country_length;
        }
        if (flow.source_as == 0)
            flow.source_as = packet.source_as;
        if (recent_.tail != found->second) {
            unlink(recent_, kRecent, found->second);
            push_back(recent_, kRecent, found->second);
        }
        return;
    }
    // limit_ is at least 1, so a full table has a head to end; its slot goes to free_ and is taken
    // again just below.
    if (index_.size() >= limit_) {
        ++evicted_;
        end(recent_.head, EndReason::lack_of_resources, out);
    }
    std::uint32_t at;
    if (!free_.empty()) {
        at = free_.back();
        free_.pop_back();
    } else {
        // A new slot is made only with none free and the table below its limit, so entries_ never
        // outgrows limit_. Growing can move the entries, which is why the reference is taken
        // afterwards.
        at = static_cast<std::uint32_t>(entries_.size());
        entries_.emplace_back();
    }
    Entry& entry = entries_[at];
    entry.key = key;
    FlowRecord& flow = entry.flow;
    flow = FlowRecord{};
    flow.start_ns = flow.end_ns = packet.time_ns;
    flow.packets = packet.packets;
    flow.octets = packet.octets;
    flow.src = packet.src;
    flow.dst = packet.dst;
    flow.domain = packet.domain;
    flow.source_as = packet.source_as;
    flow.src_port = packet.src_port;
    flow.dst_port = packet.dst_port;
    flow.icmp_type_code = packet.icmp_type_code;
    flow.tcp_flags = packet.tcp_flags;
    flow.version = packet.version;
    flow.protocol = packet.protocol;
    // Both start from the first packet: a min_ttl left at its default of 0 could never rise.
    flow.min_ttl = flow.max_ttl = packet.ttl;
    flow.country = packet.country;
    flow.country_length = packet.country_length;
    flow.os = packet.os;
    try {
        index_.emplace(key, at);
    } catch (...) {
        // The slot is in neither list yet, so giving it back is enough to undo the insertion.
        free_.push_back(at);
        throw;
    }
    push_back(recent_, kRecent, at);
    push_back(started_, kStarted, at);
}

// Each loop stops at the first flow not yet due, so the cost follows the flows that end, not the
// size of the table. The exact limit counts as passed: with 15 s idle, a flow last seen at 10 s
// ends at 25 s. Idle runs first, so a flow found due on both counts is reported as idle_timeout.
void FlowTable::expire(std::uint64_t now_ns, std::vector<FlowRecord>& out)
{
    while (recent_.head != kNone && entries_[recent_.head].flow.end_ns + idle_ns_ <= now_ns)
        end(recent_.head, EndReason::idle_timeout, out);
    while (started_.head != kNone && entries_[started_.head].flow.start_ns + active_ns_ <= now_ns)
        end(started_.head, EndReason::active_timeout, out);
}

void FlowTable::expire_all(std::vector<FlowRecord>& out)
{
    while (started_.head != kNone)
        end(started_.head, EndReason::forced_end, out);
}

}  // namespace vantrel::ipfix
