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

    // Each kind of country database keeps the code in its own place: a flat "country_code"
    // (ip-location-db, IPinfo Lite), "country" → "iso_code" (MaxMind GeoLite2 and GeoIP2, DB-IP),
    // with "registered_country" where the country itself is not known (GeoLite2), or a flat
    // "country" holding the code (IPinfo's country database; in IPinfo Lite it holds the name).
    const auto text_at = [&result](const char* const* path) -> std::optional<std::string> {
        MMDB_entry_data_s data{};
        if (MMDB_aget_value(&result.entry, &data, path) != MMDB_SUCCESS || !data.has_data
            || data.type != MMDB_DATA_TYPE_UTF8_STRING)
            return std::nullopt;
        return std::string(data.utf8_string, data.data_size);
    };
    static constexpr const char* kFlatCode[] = {"country_code", nullptr};
    static constexpr const char* kCountryIso[] = {"country", "iso_code", nullptr};
    static constexpr const char* kRegisteredIso[] = {"registered_country", "iso_code", nullptr};
    static constexpr const char* kFlatCountry[] = {"country", nullptr};
    // A name where a code was looked for is refused with the answer's own check of the code.
    for (const char* const* path : {kFlatCode, kCountryIso, kRegisteredIso, kFlatCountry}) {
        if (std::optional<std::string> code = text_at(path))
            return code;
    }
    return std::nullopt;
}

}  // namespace vantrel::geo
