/*
 * Counts captured rows as they arrive: by second and protocol, by country, and by address on the
 * source and the destination side. add drives it all: it counts the country and the second, then
 * the source, then the destination. A destination copies country and AS from the source side when
 * its tally is made, and later changes reach it through tell_destination, so a row that changes
 * nothing costs no extra lookup. Tallies are appended and never removed, so a position stays valid
 * while the hash in front of them is rebuilt.
 */
#include "traffic_summary.h"

#include <algorithm>
#include <bit>
#include <new>

namespace vantrel {

namespace {

// A slot holds a tally's position + 1 in its low bits and bits of the address's hash above.
constexpr int kPositionBits = 21;
constexpr std::uint32_t kPositionMask = (std::uint32_t{1} << kPositionBits) - 1;
static_assert(TrafficSummary::kMaxAddresses < kPositionMask, "every kept address's position fits a slot");
// Slots a table starts with; it doubles when more than half full.
constexpr int kFirstSlotBits = 10;

// Multiplying by an odd constant mixes upward, so the high bits depend on the whole key; buckets
// are therefore chosen by shifting right, not by masking the low bits. It also maps distinct keys
// to distinct hashes.
constexpr std::uint64_t hash_of(std::uint64_t key)
{
    return key * 0x9e3779b97f4a7c15ull;
}

// Hash bits kept in a slot (bits 32..42): below the highest 21 bits, which give the slot's place
// (at most 2^21 buckets: 1 M addresses, at most half full).
constexpr std::uint32_t tag_of(std::uint64_t hash)
{
    return static_cast<std::uint32_t>(hash >> 11) & ~kPositionMask;
}

// Needs a power of two above 1: 1024 buckets give 64 - 10 = 54, and a hash shifted right by 54
// lies in 0..1023. One bucket would give a shift of 64, which is undefined.
int shift_for(std::size_t buckets)
{
    return 64 - std::countr_zero(buckets);
}

// Rounds down, where division rounds toward zero: -1 µs belongs to second -1, not 0. Otherwise
// second 0 would take in the rows of two seconds.
std::int64_t second_of(std::int64_t time_us)
{
    std::int64_t second = time_us / 1'000'000;
    if (time_us % 1'000'000 < 0)
        --second;
    return second;
}

// The remainder of a negative second is negative too: second -1 gives -1, moved to bin 299.
std::size_t bin_of(std::int64_t second)
{
    const std::int64_t at = second % TrafficSummary::kSeconds;
    return static_cast<std::size_t>(at < 0 ? at + TrafficSummary::kSeconds : at);
}

// AS indexes kept beside a 33-bit address in one 64-bit slot.
constexpr std::uint32_t kMaxAsIndex = 0x7fffffffu;

}  // namespace

TrafficSummary::TrafficSummary()
{
    // Index 0 is kNoAs, so the empty text takes that place and the first real text gets index 1.
    as_texts_.append(QString());
}

TrafficSummary::~TrafficSummary() = default;

// The probe ends because the table is never more than half full, so an empty slot is always met.
// The tag only rules tallies out; the full key decides, since different addresses can share a tag.
std::uint32_t TrafficSummary::AddressTable::find(AddressKey key) const
{
    if (buckets.empty())
        return kAbsent;
    const std::uint64_t hash = hash_of(key);
    const std::uint32_t tag = tag_of(hash);
    const std::size_t mask = buckets.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(hash >> shift);; at = (at + 1) & mask) {
        const std::uint32_t slot = buckets[at];
        if (slot == 0)
            return kAbsent;
        if ((slot & ~kPositionMask) == tag) {
            const std::uint32_t position = (slot & kPositionMask) - 1;
            if (tallies[position].key == key)
                return position;
        }
    }
}

std::uint32_t TrafficSummary::AddressTable::find_or_add(AddressKey key, bool* added)
{
    *added = false;
    if (buckets.empty())
        rehash(std::size_t{1} << kFirstSlotBits);
    const std::uint64_t hash = hash_of(key);
    const std::uint32_t tag = tag_of(hash);
    const std::size_t mask = buckets.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash >> shift);
    for (;; at = (at + 1) & mask) {
        const std::uint32_t slot = buckets[at];
        if (slot == 0)
            break;
        if ((slot & ~kPositionMask) == tag) {
            const std::uint32_t position = (slot & kPositionMask) - 1;
            if (tallies[position].key == key)
                return position;
        }
    }
    // Tested only after the probe, so that a full table still finds the addresses it keeps.
    if (tallies.size() >= kMaxAddresses)
        return kAbsent;
    // With 1024 buckets, the 513th address makes 1026 > 1024 and doubles them. The place found
    // above belongs to the old buckets, so the search starts again, and after one doubling there
    // is room.
    if ((tallies.size() + 1) * 2 > buckets.size()) {
        grow();  // may throw: nothing changed then
        return find_or_add(key, added);
    }
    // The only allocation left is made before anything changes: if it throws, the table is as it
    // was, and emplace_back then has its room. The bucket is written last, so no slot points to a
    // tally that is not there.
    if (tallies.size() == tallies.capacity()) {
        // Never beyond the bound: the last growth stops at it.
        tallies.reserve(std::min(kMaxAddresses, std::max<std::size_t>(16, tallies.capacity() * 2)));
    }
    const auto position = static_cast<std::uint32_t>(tallies.size());
    tallies.emplace_back();
    tallies.back().key = key;
    buckets[at] = tag | (position + 1);
    *added = true;
    return position;
}

// The memo holds a position, not a pointer, so it outlives growth of the tallies. A remembered
// kAbsent stays true as well, as a full table never frees a place.
std::uint32_t TrafficSummary::AddressTable::locate(AddressKey key, bool* added)
{
    if (memo_set && memo_key == key) {
        *added = false;
        return memo_at;
    }
    const std::uint32_t at = find_or_add(key, added);
    memo_key = key;
    memo_at = at;
    memo_set = true;
    return at;
}

void TrafficSummary::AddressTable::grow()
{
    rehash(buckets.size() * 2);
}

// The size must be a power of two greater than the number of tallies. Keys are hashed anew from
// the tallies, as a slot holds too few hash bits to place it in a larger table. Only the
// allocation at the top can throw, and the old buckets serve until the swap.
void TrafficSummary::AddressTable::rehash(std::size_t size)
{
    std::vector<std::uint32_t> fresh(size, 0);
    const std::size_t mask = size - 1;
    const int fresh_shift = shift_for(size);
    for (std::size_t position = 0; position < tallies.size(); ++position) {
        const std::uint64_t hash = hash_of(tallies[position].key);
        std::size_t at = static_cast<std::size_t>(hash >> fresh_shift);
        while (fresh[at] != 0)
            at = (at + 1) & mask;
        fresh[at] = tag_of(hash) | static_cast<std::uint32_t>(position + 1);
    }
    buckets.swap(fresh);
    shift = fresh_shift;
}

// The AS must not be kNoAs: address 0 with AS 0 would make a slot of 0, which reads as empty. At
// 1024 buckets the table doubles once 768 are taken, since 769 * 4 > 3072; the first call
// allocates the 1024.
void TrafficSummary::OtherAs::set(AddressKey key, std::uint32_t as)
{
    if ((count + 1) * 4 > buckets.size() * 3) {
        std::vector<std::uint64_t> fresh(buckets.empty() ? 1024 : buckets.size() * 2, 0);
        const std::size_t mask = fresh.size() - 1;
        for (const std::uint64_t slot : buckets) {
            if (slot == 0)
                continue;
            // A slot carries its whole key above bit 31, so it can be placed again without any
            // other table.
            std::size_t at = static_cast<std::size_t>(hash_of(slot >> 31) >> shift_for(fresh.size()));
            while (fresh[at] != 0)
                at = (at + 1) & mask;
            fresh[at] = slot;
        }
        buckets.swap(fresh);
    }
    const std::size_t mask = buckets.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(hash_of(key) >> shift_for(buckets.size()));; at = (at + 1) & mask) {
        std::uint64_t& slot = buckets[at];
        if (slot == 0) {
            ++count;
            slot = key << 31 | as;
            return;
        }
        if ((slot >> 31) == key) {
            slot = key << 31 | as;
            return;
        }
    }
}

std::uint32_t TrafficSummary::OtherAs::get(AddressKey key) const
{
    if (buckets.empty())
        return kNoAs;
    const std::size_t mask = buckets.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(hash_of(key) >> shift_for(buckets.size()));; at = (at + 1) & mask) {
        const std::uint64_t slot = buckets[at];
        if (slot == 0)
            return kNoAs;
        if ((slot >> 31) == key)
            return static_cast<std::uint32_t>(slot & kMaxAsIndex);
    }
}

void TrafficSummary::add(const TrafficRow& row, Protocol protocol, std::uint32_t as)
{
    if (row.geo >= country_packets_.size()) {
        // Grown ahead of any count, so that a failure leaves the row wholly uncounted; the packets
        // last, as their size is the one tested.
        const std::size_t size = std::min<std::size_t>(0x10000, std::max<std::size_t>(64, std::size_t{row.geo} * 2));
        country_sources_.resize(size, 0);
        country_packets_.resize(size, 0);
    }
    // A larger index would spill into the key's bits in an OtherAs slot.
    if (as > kMaxAsIndex)
        as = kNoAs;
    ++rows_;
    ++country_packets_[row.geo];

    const auto label = static_cast<std::size_t>(protocol) & 3;
    // Subtracted as unsigned, since the distance between two signed times may not fit a signed
    // number. A span of 0, as before the first row, fails the test and sends the row to
    // add_second.
    if (row.time_us >= newest_first_us_
        && static_cast<std::uint64_t>(row.time_us) - static_cast<std::uint64_t>(newest_first_us_) < newest_span_us_) {
        // Most rows fall in the newest second.
        ++bins_[newest_bin_].packets[label];
    } else {
        add_second(row.time_us, label);
    }

    // Each side is caught on its own, so that lack of memory for the source does not leave the
    // destination uncounted; the exception goes on to the caller once both are done.
    bool failed = false;
    try {
        add_source(row, as);
    } catch (const std::bad_alloc&) {
        ++other_source_packets_;
        failed = true;
    }
    try {
        add_destination(row);
    } catch (const std::bad_alloc&) {
        ++other_destination_packets_;
        failed = true;
    }
    if (failed)
        throw std::bad_alloc();
}

void TrafficSummary::add_second(std::int64_t time_us, std::size_t label)
{
    const std::int64_t second = second_of(time_us);
    if (!any_second_ || second > newest_second_) {
        newest_second_ = second;
        any_second_ = true;
        newest_bin_ = bin_of(second);
        // Where the newest second starts, for the quick test above; none when before the earliest
        // time a row can hold (the second of that time).
        std::int64_t first_us = 0;
        // With a span of 0 the rows of this second all pass through here, which gives the same
        // counts by the longer way.
        const bool outside = __builtin_mul_overflow(second, std::int64_t{1'000'000}, &first_us);
        newest_first_us_ = outside ? 0 : first_us;
        newest_span_us_ = outside ? 0 : 1'000'000;
    }
    // Rows older than the window count in the totals only.
    if (second <= newest_second_ - kSeconds)
        return;
    Second& bin = bins_[bin_of(second)];
    // Bins are cleared only when reused, so a gap in the traffic leaves old counts in the bins it
    // skipped; packets_in tells them by their second.
    if (bin.second != second) {
        bin.second = second;
        bin.packets = {};
    }
    ++bin.packets[label];
}

void TrafficSummary::add_source(const TrafficRow& row, std::uint32_t as)
{
    if (row.flags & kSourceText) {
        ++other_source_packets_;
        return;
    }
    const AddressKey key = source_key(row);
    bool added = false;
    const std::uint32_t at = sources_.locate(key, &added);
    if (at == kAbsent) {
        // Past the bound: its AS is still kept, and what it says of itself reaches its tally as
        // a destination.
        if (as != kNoAs)
            other_as_.set(key, as);  // may throw: counted apart by add then
        // Counted after set, so that a row whose set throws is counted once, by add.
        ++other_source_packets_;
        // Told on each row, as there is no tally here to show whether anything changed.
        tell_destination(key, row.geo, as);
        return;
    }
    AddressTally& tally = sources_.tallies[at];
    if (added) {
        tally.packets = 1;
        tally.first_us = tally.last_us = row.time_us;
        tally.geo = row.geo;
        tally.os = row.os;
        tally.as = as;
        ++country_sources_[row.geo];
        tell_destination(key, row.geo, as);
        return;
    }
    ++tally.packets;
    // Rows may come out of time order, so both ends are compared.
    tally.first_us = std::min(tally.first_us, row.time_us);
    tally.last_us = std::max(tally.last_us, row.time_us);
    tally.os = row.os;
    bool changed = false;
    if (tally.geo != row.geo) {
        count_country_source(tally.geo, row.geo);
        tally.geo = row.geo;
        changed = true;
    }
    // A row that tells no AS does not erase one already known.
    if (as != kNoAs && tally.as != as) {
        tally.as = as;
        changed = true;
    }
    if (changed)
        tell_destination(key, tally.geo, tally.as);
}

void TrafficSummary::add_destination(const TrafficRow& row)
{
    if (row.flags & kDestinationText) {
        ++other_destination_packets_;
        return;
    }
    const AddressKey key = destination_key(row);
    bool added = false;
    const std::uint32_t at = destinations_.locate(key, &added);
    if (at == kAbsent) {
        ++other_destination_packets_;
        return;
    }
    AddressTally& tally = destinations_.tallies[at];
    if (added) {
        tally.packets = 1;
        tally.first_us = tally.last_us = row.time_us;
        // What its rows as a source said of it, if any (a source past the bound: only its AS).
        if (const AddressTally* as_source = source(key)) {
            // The system is not copied: a destination's os stays kNoText.
            tally.geo = as_source->geo;
            tally.as = as_source->as;
        } else {
            tally.as = other_as_.get(key);
        }
        return;
    }
    ++tally.packets;
    tally.first_us = std::min(tally.first_us, row.time_us);
    tally.last_us = std::max(tally.last_us, row.time_us);
}

// Keeps the sum over countries equal to the number of kept sources. The count of from is at least
// 1, as this source was counted there, and add has already made room for to.
void TrafficSummary::count_country_source(std::uint16_t from, std::uint16_t to)
{
    --country_sources_[from];
    ++country_sources_[to];
}

void TrafficSummary::tell_destination(AddressKey key, std::uint16_t geo, std::uint32_t as)
{
    // Only looks: a source must not create a destination, nor displace the memo of the last one.
    const std::uint32_t at = destinations_.find_memo(key);
    if (at == kAbsent)
        return;
    AddressTally& tally = destinations_.tallies[at];
    tally.geo = geo;
    if (as != kNoAs)
        tally.as = as;
}

std::uint32_t TrafficSummary::intern_as(const QString& text)
{
    if (text.isEmpty())
        return kNoAs;
    if (const auto found = as_index_.constFind(text); found != as_index_.cend())
        return *found;
    if (static_cast<std::uint64_t>(as_texts_.size()) > kMaxAsIndex)
        return kNoAs;
    // The size before the append is the new text's index, so as_texts_[index] gives it back.
    const auto index = static_cast<std::uint32_t>(as_texts_.size());
    as_texts_.append(text);
    as_index_.insert(text, index);
    return index;
}

// Replaces the list, so indexes handed out earlier would lose their meaning. Qt shares the data
// until one side adds a text; from then on new indexes may differ between the two.
void TrafficSummary::share_as_texts(const TrafficSummary& other)
{
    as_texts_ = other.as_texts_;
    as_index_ = other.as_index_;
}

// The reference may dangle once intern_as or share_as_texts changes the list.
const QString& TrafficSummary::as_text(std::uint32_t as) const
{
    static const QString none;
    return as < static_cast<std::uint64_t>(as_texts_.size()) ? as_texts_[as] : none;
}

// The pointer holds until a new source is added, which may move the tallies.
const TrafficSummary::AddressTally* TrafficSummary::source(AddressKey key) const
{
    const std::uint32_t at = sources_.find(key);
    return at == kAbsent ? nullptr : &sources_.tallies[at];
}

const TrafficSummary::AddressTally* TrafficSummary::destination(AddressKey key) const
{
    const std::uint32_t at = destinations_.find(key);
    return at == kAbsent ? nullptr : &destinations_.tallies[at];
}

// A kept source answers even when its AS is unknown; other_as_ holds only sources met when the
// table was full.
std::uint32_t TrafficSummary::as_of(AddressKey key) const
{
    if (const AddressTally* tally = source(key))
        return tally->as;
    return other_as_.get(key);
}

std::vector<TrafficSummary::CountryTally> TrafficSummary::countries() const
{
    std::vector<CountryTally> list;
    for (std::size_t geo = 0; geo < country_packets_.size(); ++geo) {
        // A country can have packets and no sources, when its addresses have since moved to
        // another country or were not kept.
        if (country_packets_[geo] != 0 || country_sources_[geo] != 0)
            list.push_back({static_cast<std::uint16_t>(geo), country_packets_[geo], country_sources_[geo]});
    }
    return list;
}

std::optional<std::int64_t> TrafficSummary::newest_second() const
{
    if (!any_second_)
        return std::nullopt;
    return newest_second_;
}

std::array<std::uint64_t, TrafficSummary::kProtocols> TrafficSummary::packets_in(std::int64_t second) const
{
    if (!any_second_ || second > newest_second_ || second <= newest_second_ - kSeconds)
        return {};
    const Second& bin = bins_[bin_of(second)];
    // A second in the window without rows may find an older second's counts in its bin, and gives
    // zeros instead.
    return bin.second == second ? bin.packets : std::array<std::uint64_t, kProtocols>{};
}

std::size_t TrafficSummary::memory_bytes() const
{
    // Capacity, not size: room reserved by growth is held too.
    const auto table = [](const AddressTable& t) {
        return t.tallies.capacity() * sizeof(AddressTally) + t.buckets.capacity() * sizeof(std::uint32_t);
    };
    return sizeof *this + table(sources_) + table(destinations_) + other_as_.buckets.capacity() * sizeof(std::uint64_t)
        + (country_packets_.capacity() + country_sources_.capacity()) * sizeof(std::uint64_t);
}

}  // namespace vantrel
