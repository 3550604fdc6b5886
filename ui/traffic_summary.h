#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <QHash>
#include <QList>
#include <QString>

#include "row_store.h"

namespace vantrel {

// TrafficRow::flags, beside kSourceIpv6 and kDestinationIpv6: the address came as a text that
// is not one the row's numbers could hold (the table keeps that text aside); its number is then
// meaningless, and the summary counts the row under "otras direcciones".
inline constexpr std::uint8_t kSourceText = 4;
inline constexpr std::uint8_t kDestinationText = 8;

// The picture of the traffic, kept as the rows arrive: packets per second and protocol for the
// last minutes, and packets per country, per source and per destination address. It holds only
// numbers: addresses as the rows hold them, countries, protocols and systems as the table's text
// indexes, autonomous systems as indexes into its own list of their texts.
//
// A row costs some ten nanoseconds while its hosts' tallies are in the cache: each address table
// is an open-addressing hash of 32-bit buckets (a position and a few bits of the hash, so that a
// probe seldom reads a tally that is not the one sought) in front of the tallies, with a one-entry
// memo of the last address, as traffic comes from and goes to the same hosts again and again; the
// per-second counts are a ring. A row's country or AS reaches the tally of the same address as a
// destination only when it changes.
//
// Bounded: each address table keeps at most kMaxAddresses distinct addresses; the packets of any
// further address are counted as "otras direcciones" (other_source_packets(),
// other_destination_packets()), as are those of an address that came as a text the row could not
// hold as a number (kSourceText, kDestinationText). Memory at the bound: a kept address costs
// its 40-byte AddressTally and 8.4 bytes of index (2^21 buckets of 4 bytes for 1 M addresses):
// under 50 bytes, 48 MB a table, about 100 MB for both (below the bound, up to twice that per
// address, as the tables grow by doubling). A source past the bound keeps only its AS, when told,
// in a side hash of 8-byte buckets at most 3/4 full: 11 to 22 bytes each, with no limit but the
// distinct sources there are, so that every row's AS can still be told. Besides: 12 KB of
// seconds, at most 1 MB of countries. memory_bytes() counts it all.
class TrafficSummary {
public:
    // The plot's protocol labels, in this order.
    enum Protocol : int { tcp = 0, udp = 1, icmp = 2, other = 3 };
    static constexpr int kProtocols = 4;
    // Seconds of per-second counts kept, ending at the newest row's second.
    static constexpr int kSeconds = 300;
    static constexpr std::size_t kMaxAddresses = 1'000'000;
    // What a kept address costs at the bound, tally and index (see above), and what a source
    // past the bound whose AS is kept costs at most.
    static constexpr std::size_t kBytesPerAddress = 50;
    static constexpr std::size_t kBytesPerOtherAs = 22;
    // AS index of an address whose autonomous system is not known.
    static constexpr std::uint32_t kNoAs = 0;
    // Text index of a destination's country that no row has told (only sources' rows carry one).
    static constexpr std::uint16_t kNoText = 0xffff;

    // An address as the rows hold it: an IPv4 address (host order), or with kIpv6Key set, an
    // index into the table's IPv6 address list.
    using AddressKey = std::uint64_t;
    static constexpr AddressKey kIpv6Key = AddressKey{1} << 32;
    static AddressKey source_key(const TrafficRow& row)
    {
        return (row.flags & kSourceIpv6) ? (kIpv6Key | row.src) : row.src;
    }
    static AddressKey destination_key(const TrafficRow& row)
    {
        return (row.flags & kDestinationIpv6) ? (kIpv6Key | row.dst) : row.dst;
    }

    // What is known of one address.
    struct AddressTally {
        AddressKey key = 0;
        std::uint64_t packets = 0;
        std::int64_t first_us = 0;  // earliest and latest capture time of its rows
        std::int64_t last_us = 0;
        // Country of its last row as a source (kNoText: never a source; for a destination that is
        // a source past the bound, told from that source's next row on).
        std::uint16_t geo = kNoText;
        std::uint16_t os = kNoText;   // system guessed from its last row as a source
        std::uint32_t as = kNoAs;     // its autonomous system as last told for it as a source
    };

    struct CountryTally {
        std::uint16_t geo = 0;  // text index
        std::uint64_t packets = 0;
        // Distinct kept source addresses whose last row said this country.
        std::uint64_t sources = 0;
    };

    struct Second {
        std::int64_t second = 0;  // capture time in whole seconds since the Unix epoch
        std::array<std::uint64_t, kProtocols> packets{};
    };

    TrafficSummary();
    ~TrafficSummary();
    TrafficSummary(const TrafficSummary&) = delete;
    TrafficSummary& operator=(const TrafficSummary&) = delete;

    // One row: `protocol` its plot label, `as` the AS index of its source (kNoAs: none told).
    // Throws std::bad_alloc when memory cannot be had; when it is for a new address, the row is
    // counted all the same, the address that did not fit under "otras direcciones".
    void add(const TrafficRow& row, Protocol protocol, std::uint32_t as);

    // The AS index of a text ("AS15169 Google LLC"), added if new; kNoAs for an empty text.
    std::uint32_t intern_as(const QString& text);
    // Shares the AS list of `other` (a summary recomputed from some rows of the same table), so
    // that the indexes of one are those of the other. Called before the first add.
    void share_as_texts(const TrafficSummary& other);
    // The text of an AS index; empty for kNoAs or an index not listed.
    const QString& as_text(std::uint32_t as) const;

    std::uint64_t rows() const { return rows_; }
    // Packets of addresses beyond the bound, as sources and as destinations.
    std::uint64_t other_source_packets() const { return other_source_packets_; }
    std::uint64_t other_destination_packets() const { return other_destination_packets_; }
    // Whether some row's address was not kept; false when all fit.
    bool sources_overflowed() const { return other_source_packets_ != 0; }
    bool destinations_overflowed() const { return other_destination_packets_ != 0; }

    // In order of first sight.
    const std::vector<AddressTally>& sources() const { return sources_.tallies; }
    const std::vector<AddressTally>& destinations() const { return destinations_.tallies; }
    // The tally of one address, or null.
    const AddressTally* source(AddressKey key) const;
    const AddressTally* destination(AddressKey key) const;
    // The autonomous system last told for an address as a source (also for one past the bound).
    std::uint32_t as_of(AddressKey key) const;

    // Packets per country of the rows' sources, with distinct sources, in no particular order.
    std::vector<CountryTally> countries() const;

    // The newest second any row fell in; nullopt before the first row.
    std::optional<std::int64_t> newest_second() const;
    // Packets per protocol in `second`; zeros for a second outside the last kSeconds.
    std::array<std::uint64_t, kProtocols> packets_in(std::int64_t second) const;

    // Bytes held by the summary's tables (their capacity), the AS texts aside.
    std::size_t memory_bytes() const;

private:
    static constexpr std::uint32_t kAbsent = 0xffffffffu;

    // The tallies of one side, and the hash that finds them by address.
    struct AddressTable {
        std::vector<AddressTally> tallies;
        // 0: empty; else the tally's position + 1 in the low kPositionBits, hash bits above.
        std::vector<std::uint32_t> buckets;
        int shift = 64;  // 64 - log2(buckets.size())
        // The last address looked up and where its tally is (kAbsent: not kept, the table full).
        AddressKey memo_key = 0;
        std::uint32_t memo_at = kAbsent;
        bool memo_set = false;

        std::uint32_t find(AddressKey key) const;
        // The tally's position, added if new (filled in by the caller); kAbsent when full.
        std::uint32_t find_or_add(AddressKey key, bool* added);
        // find_or_add, answered from the memo when the address is the last one looked up (traffic
        // repeats hosts), which it then becomes.
        std::uint32_t locate(AddressKey key, bool* added);
        // find, answered from the memo when it holds the address.
        std::uint32_t find_memo(AddressKey key) const
        {
            return memo_set && memo_key == key ? memo_at : find(key);
        }
        void grow();
        void rehash(std::size_t size);
    };

    // The AS of sources past the bound: key << 31 | AS, in open addressing (0: empty).
    struct OtherAs {
        std::vector<std::uint64_t> buckets;
        std::size_t count = 0;
        void set(AddressKey key, std::uint32_t as);
        std::uint32_t get(AddressKey key) const;
    };

    void count_country_source(std::uint16_t from, std::uint16_t to);
    // A source's country or AS changed: the tally of the same address as a destination follows.
    void tell_destination(AddressKey key, std::uint16_t geo, std::uint32_t as);
    void add_second(std::int64_t time_us, std::size_t label);
    void add_source(const TrafficRow& row, std::uint32_t as);
    void add_destination(const TrafficRow& row);

    std::uint64_t rows_ = 0;
    std::uint64_t other_source_packets_ = 0;
    std::uint64_t other_destination_packets_ = 0;
    AddressTable sources_;
    AddressTable destinations_;
    OtherAs other_as_;
    // Per country text index: packets, and kept sources whose last row said it.
    std::vector<std::uint64_t> country_packets_;
    std::vector<std::uint64_t> country_sources_;
    // Second s is in bins_[s mod kSeconds] when that bin's second is s.
    std::array<Second, kSeconds> bins_{};
    std::int64_t newest_second_ = 0;
    bool any_second_ = false;
    // The newest second's bin, its first microsecond and its length in microseconds: zero before
    // the first row, or when the second starts before the earliest time a row can hold.
    std::size_t newest_bin_ = 0;
    std::int64_t newest_first_us_ = 0;
    std::uint64_t newest_span_us_ = 0;
    // Shared (implicitly) with the summaries recomputed from this one.
    QList<QString> as_texts_;
    QHash<QString, std::uint32_t> as_index_;
};

}  // namespace vantrel
