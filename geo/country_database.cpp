#include "country_database.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vantrel::geo {

std::optional<CountryDatabase> CountryDatabase::open(const std::string& path, std::string& error)
{
    auto db = std::make_unique<MMDB_s>();
    const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db.get());
    if (status != MMDB_SUCCESS) {
        // A failed open leaves nothing to close.
        error = MMDB_strerror(status);
        return std::nullopt;
    }
    return CountryDatabase(MmdbHandle(db.release()));
}

std::optional<std::string> CountryDatabase::country(std::uint32_t address) const
{
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_addr.s_addr = htonl(address);
    int mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s result =
        MMDB_lookup_sockaddr(db_.get(), reinterpret_cast<const sockaddr*>(&socket_address), &mmdb_error);
    if (mmdb_error != MMDB_SUCCESS || !result.found_entry)
        return std::nullopt;

    // ip-location-db keeps a flat "country_code"; databases in MaxMind's own layout nest it.
    MMDB_entry_data_s data{};
    int status = MMDB_get_value(&result.entry, &data, "country_code", nullptr);
    if (status != MMDB_SUCCESS || !data.has_data)
        status = MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr);
    if (status != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING)
        return std::nullopt;
    return std::string(data.utf8_string, data.data_size);
}

}  // namespace vantrel::geo
