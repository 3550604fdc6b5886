#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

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

// A database in MaxMind DB format, read into private sealed memory and checked whole (every node
// of its search tree, every record they reach); nullptr with `error` set otherwise. `each_record`,
// when given, sees every distinct record the check decodes.
MmdbHandle open_checked_mmdb(const std::string& path, std::string& error,
                             const std::function<void(MMDB_entry_s&)>& each_record = {});

// Country databases in MaxMind DB format, each read into private sealed memory and checked whole
// when opened: what later happens to the files does not reach them. Lookups may run on many threads.
class CountryDatabase {
public:
    // nullopt with `error` set when a file cannot be opened or is not such a database.
    static std::optional<CountryDatabase> open(const std::string& path, std::string& error);
    // Several files, asked in this order: the first that places an address answers. A file for
    // IPv4 only is never asked about IPv6 addresses.
    static std::optional<CountryDatabase> open(const std::vector<std::string>& paths, std::string& error);

    // The stored country code of an IPv4 address, whatever it is; nullopt when there is none.
    std::optional<std::string> country(std::uint32_t address) const;
    // The same for an IPv6 address (network byte order).
    std::optional<std::string> country(const std::array<std::uint8_t, 16>& address) const;

private:
    explicit CountryDatabase(std::vector<MmdbHandle> dbs) : dbs_(std::move(dbs)) {}
    std::optional<std::string> country(const sockaddr* address, bool ipv6) const;

    std::vector<MmdbHandle> dbs_;
};

}  // namespace vantrel::geo
