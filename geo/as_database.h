#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address.h"
#include "country_database.h"

namespace vantrel::geo {

// Longest organisation name kept, in bytes of UTF-8: a longer one is cut at a character boundary,
// so that "AS" with its number and the name stay within 200 characters.
constexpr std::size_t kMaxAsNameBytes = 180;

// The autonomous system of each address, as the service answers it: "AS15169 Google LLC", or
// "AS15169" without a name. Read from one of two kinds of file:
//  - ranges in CSV, as the npm package @ip-location-db/asn has them, plain or gzip-compressed: one
//    line per range, `first,last,number,name` (addresses of either family, inclusive; the name
//    quoted where it holds a comma or a quote). Lines that are not such a range are skipped and
//    counted; AS 0 (RFC 7607) marks addresses of no AS. Ranges may come in any order; where two
//    overlap, the one starting first (or, starting together, the one met first) keeps the shared
//    addresses and the other keeps what is left of it;
//  - MaxMind DB, with autonomous_system_number and autonomous_system_organization in its records
//    (GeoLite2-ASN, DB-IP ASN Lite).
// The file is untrusted: names lose control and invisible formatting characters, byte sequences
// that are not UTF-8 become U+FFFD, and runs of spaces become one. Lookups may run on many threads.
class AsDatabase {
public:
    // What reading a CSV file met that did not stop it, for the journal.
    struct Notes {
        std::size_t ranges4 = 0;
        std::size_t ranges6 = 0;
        std::size_t skipped_lines = 0;
        std::size_t first_skipped_line = 0;  // 1-based
        std::string first_skipped_reason;
        std::size_t overlapping = 0;
        std::string first_overlapping;  // "first-last" of the range that yielded
        std::string kind;               // "CSV", "gzip CSV" or "MaxMind DB"
    };

    // nullopt with `error` set when the file cannot be read, holds no usable range or record, or
    // passes a limit (1 GiB of text, 4 Mi ranges).
    static std::optional<AsDatabase> open(const std::string& path, std::string& error, Notes* notes = nullptr);

    std::optional<std::string> as(std::uint32_t address) const;
    std::optional<std::string> as(const Ipv6Address& address) const;

    // "AS<number>", and a space and the name once it is cleaned (see above) when anything is left of it.
    static std::string text(std::uint32_t number, std::string_view name);
    // The same, in `out` (whatever it held).
    static void write_text(std::string& out, std::uint32_t number, std::string_view name);

    template <class Address>
    struct Range {
        Address first;
        Address last;
        std::uint32_t entry;  // index into the texts
    };

    // The answer texts, in blocks that never move (a growing string would for a moment take twice
    // its size): one for each system, and another each time a file gives its number another name.
    struct Texts {
        static constexpr std::size_t kBlockBytes = 256 * 1024;
        std::vector<std::unique_ptr<char[]>> blocks;
        std::vector<std::uint32_t> starts;  // block * kBlockBytes + offset
        std::vector<std::uint8_t> lengths;

        std::uint32_t add(std::string_view text);  // at most 255 bytes
        std::string_view view(std::uint32_t entry) const;
    };

private:
    AsDatabase() = default;
    std::optional<std::string> entry_text(std::uint32_t entry) const;
    std::optional<std::string> mmdb_as(const void* socket_address, bool ipv6) const;

    MmdbHandle mmdb_;
    std::vector<Range<std::uint32_t>> ranges4_;
    std::vector<Range<Ipv6Address>> ranges6_;
    Texts texts_;
};

}  // namespace vantrel::geo
