#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QString>

#include "unique_fd.h"

namespace vantrel {

// One row of the traffic table as it is kept: the texts it shows are made from these numbers only
// when the row is drawn, filtered or reported.
struct TrafficRow {
    std::int64_t time_us = 0;     // capture time, microseconds since the Unix epoch
    std::uint32_t src = 0;        // IPv4 source, host byte order
    std::uint32_t dst = 0;        // IPv4 destination, host byte order
    std::uint16_t geo = 0;        // country: index into the table's text list
    std::uint16_t proto = 0;      // protocol label: index into the same list
    std::uint16_t os = 0;         // system guess: index into the same list
    std::uint8_t ttl = 0;         // as carried: time-to-live or hop limit; 0 with kNoTtl
    // Addresses that do not fit the 32 bits above (IPv6) are kept in a side table, these fields
    // then being their index, so that such an address does not make every row bigger.
    std::uint8_t flags = 0;
};
static_assert(sizeof(TrafficRow) == 24, "a row is 24 bytes");

// TrafficRow::flags
inline constexpr std::uint8_t kSourceIpv6 = 1;       // src is an index into the IPv6 address table
inline constexpr std::uint8_t kDestinationIpv6 = 2;  // dst likewise
// (4 and 8 are kSourceText and kDestinationText, in traffic_summary.h.)
// The record carried no TTL (a collected flow without one): ttl is 0 and means nothing.
inline constexpr std::uint8_t kNoTtl = 16;

// The distinct IPv6 addresses of the table, each kept once in order of first sight; rows hold
// their index. Traffic comes from and goes to far fewer hosts than it has packets.
class Ipv6AddressTable {
public:
    using Address = std::array<std::uint8_t, 16>;  // network byte order

    // The address's index, added if new; nullopt when the table holds 2^32 addresses already.
    std::optional<std::uint32_t> intern(const Address& address);
    const Address& operator[](std::uint32_t index) const { return addresses_[index]; }
    std::size_t size() const { return addresses_.size(); }

private:
    struct Hash {
        std::size_t operator()(const Address& address) const noexcept;
    };
    std::vector<Address> addresses_;
    std::unordered_map<Address, std::uint32_t, Hash> index_;
};

// Asks a table for its rows in anonymous memory only (kMemoryOnly); a bare {} stays a folder.
struct MemoryOnly {
    explicit constexpr MemoryOnly(int) {}
};
inline constexpr MemoryOnly kMemoryOnly{0};

// Append-only rows in large blocks. The block being filled is anonymous memory; a full block is
// written to an unlinked file in the user's cache folder and read from then on through a
// read-only mapping of it (a row's address changes then: no reader keeps one across append). The
// kernel drops what is not being read, so what stays resident is the block being filled and the
// pages last read, whatever the number of rows. No writable mapping of the file ever exists: a
// file system that runs out of room, or fails, makes a write return an error and never makes the
// program fault. The store then leaves the file for good and keeps that block and later ones in
// anonymous memory, as it does from the start when the folder cannot be used.
class RowStore {
public:
    static constexpr int kBlockShift = 20;
    static constexpr std::uint64_t kBlockRows = std::uint64_t{1} << kBlockShift;  // 24 MiB a block
    static constexpr std::uint64_t kBlockBytes = kBlockRows * sizeof(TrafficRow);

    // `folder`: where the file goes; empty: the user's cache folder.
    explicit RowStore(const QString& folder = {});
    // Rows in anonymous memory only, no file: for tables that stay small.
    explicit RowStore(MemoryOnly);
    RowStore(const RowStore&) = delete;
    RowStore& operator=(const RowStore&) = delete;

    std::uint64_t size() const { return size_; }
    const TrafficRow& operator[](std::uint64_t row) const
    {
        return blocks_[row >> kBlockShift].rows()[row & (kBlockRows - 1)];
    }
    // The rows of block `block`, and how many of them are written.
    const TrafficRow* block_rows(std::size_t block) const { return blocks_[block].rows(); }
    std::size_t block_count() const { return blocks_.size(); }

    // Throws std::bad_alloc when not even anonymous memory can be had.
    void append(const TrafficRow& row);

    // Lets the kernel drop the resident pages of a full block kept in the file (a no-op for
    // anonymous blocks, whose pages are their only copy).
    void release(std::size_t block) const;

    // Where the rows are kept: the folder of the file, or empty when in anonymous memory, and why.
    QString folder() const { return file_ ? folder_ : QString(); }
    QString fallback_reason() const { return fallback_reason_; }
    // Bytes free for this program on the file's file system; nullopt when no file is used.
    std::optional<std::uint64_t> disk_free() const;

private:
    // One block's mapping, unmapped when dropped.
    class Mapping {
    public:
        Mapping() = default;
        Mapping(void* address, bool in_file) : rows_(static_cast<TrafficRow*>(address)), in_file_(in_file) {}
        Mapping(Mapping&& other) noexcept
            : rows_(std::exchange(other.rows_, nullptr)), in_file_(std::exchange(other.in_file_, false))
        {
        }
        Mapping& operator=(Mapping&& other) noexcept;
        ~Mapping();
        // Writable only when anonymous: a mapping of the file is read-only.
        TrafficRow* rows() const { return rows_; }
        bool in_file() const { return in_file_; }
        explicit operator bool() const { return rows_ != nullptr; }

    private:
        TrafficRow* rows_ = nullptr;
        bool in_file_ = false;
    };
    void add_block();
    void seal_last_block();
    void leave_file(const QString& reason);

    std::vector<Mapping> blocks_;
    // The anonymous memory of the block last written to the file, kept for the next one.
    Mapping spare_;
    std::uint64_t size_ = 0;
    UniqueFd file_;
    QString folder_;
    QString fallback_reason_;
};

}  // namespace vantrel
