#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <maxminddb.h>

namespace vantrel::geo {

struct MmdbClose {
    void operator()(MMDB_s* db) const noexcept
    {
        MMDB_close(db);
        delete db;
    }
};
using MmdbHandle = std::unique_ptr<MMDB_s, MmdbClose>;

// A country database in MaxMind DB format, read into private sealed memory and checked whole when
// opened: what later happens to the file does not reach it. Lookups may run on many threads.
class CountryDatabase {
public:
    // nullopt with `error` set when the file cannot be opened or is not such a database.
    static std::optional<CountryDatabase> open(const std::string& path, std::string& error);

    // The stored country code of an IPv4 address, whatever it is; nullopt when there is none.
    std::optional<std::string> country(std::uint32_t address) const;

private:
    explicit CountryDatabase(MmdbHandle db) : db_(std::move(db)) {}

    MmdbHandle db_;
};

}  // namespace vantrel::geo
