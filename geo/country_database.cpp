#include "country_database.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "listen_socket.h"

namespace vantrel::geo {

namespace {

// Larger than any country database: a file beyond this is not one.
constexpr off_t kMaxDatabaseBytes = off_t{1} << 30;
// Records decoded in full when a database is checked: a country database holds a few thousand.
constexpr std::size_t kMaxCheckedRecords = 1u << 20;

std::string os_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The file's bytes as they are now, in sealed memory of this process: whatever happens to the
// file later (rewritten in place, truncated, replaced), the copy stays as it was read.
UniqueFd private_copy(const std::string& path, std::string& error)
{
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0) {
        error = os_error(path);
        return {};
    }
    if (!S_ISREG(info.st_mode) || info.st_size > kMaxDatabaseBytes) {
        error = path + ": not a regular file of at most 1 GiB";
        return {};
    }
    UniqueFd copy(::memfd_create("vantrel-geod-database", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!copy) {
        error = os_error("memfd_create");
        return {};
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = os_error(path);
            return {};
        }
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(copy.get(), buffer + written, static_cast<std::size_t>(n - written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                error = os_error("copy of " + path);
                return {};
            }
            written += w;
        }
    }
    if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        error = os_error("sealing the copy of " + path);
        return {};
    }
    return copy;
}

// Every node of the search tree points inside the file, and every record it reaches decodes.
bool whole(MMDB_s& db, std::string& error, const std::function<void(MMDB_entry_s&)>& each_record)
{
    std::unordered_set<std::uint32_t> records;
    const auto check_record = [&](std::uint8_t type, MMDB_entry_s entry) {
        if (type == MMDB_RECORD_TYPE_INVALID)
            return false;
        if (type != MMDB_RECORD_TYPE_DATA || records.size() >= kMaxCheckedRecords
            || !records.insert(entry.offset).second)
            return true;
        MMDB_entry_data_list_s* list = nullptr;
        const int status = MMDB_get_entry_data_list(&entry, &list);
        MMDB_free_entry_data_list(list);
        if (status != MMDB_SUCCESS)
            return false;
        if (each_record)
            each_record(entry);
        return true;
    };
    for (std::uint32_t node = 0; node < db.metadata.node_count; ++node) {
        MMDB_search_node_s search_node{};
        if (MMDB_read_node(&db, node, &search_node) != MMDB_SUCCESS
            || !check_record(search_node.left_record_type, search_node.left_record_entry)
            || !check_record(search_node.right_record_type, search_node.right_record_entry)) {
            error = "the search tree is damaged at node " + std::to_string(node);
            return false;
        }
    }
    if (records.empty()) {
        error = "the database holds no network";
        return false;
    }
    return true;
}

}  // namespace

std::optional<CountryDatabase> CountryDatabase::open(const std::string& path, std::string& error)
{
    return open(std::vector<std::string>{path}, error);
}

MmdbHandle open_checked_mmdb(const std::string& path, std::string& error,
                             const std::function<void(MMDB_entry_s&)>& each_record)
{
    const UniqueFd copy = private_copy(path, error);
    if (!copy)
        return nullptr;
    auto db = std::make_unique<MMDB_s>();
    // The library maps what it opens by name; the mapping keeps the copy once its descriptor is closed.
    const std::string copy_path = "/proc/self/fd/" + std::to_string(copy.get());
    const int status = MMDB_open(copy_path.c_str(), MMDB_MODE_MMAP, db.get());
    if (status != MMDB_SUCCESS) {
        // A failed open leaves nothing to close.
        error = path + ": " + MMDB_strerror(status);
        return nullptr;
    }
    MmdbHandle handle(db.release());
    if (!whole(*handle, error, each_record)) {
        error = path + ": " + error;
        return nullptr;
    }
    return handle;
}

std::optional<CountryDatabase> CountryDatabase::open(const std::vector<std::string>& paths, std::string& error)
{
    std::vector<MmdbHandle> dbs;
    for (const std::string& path : paths) {
        MmdbHandle handle = open_checked_mmdb(path, error);
        if (!handle)
            return std::nullopt;
        dbs.push_back(std::move(handle));
    }
    if (dbs.empty()) {
        error = "no database";
        return std::nullopt;
    }
    return CountryDatabase(std::move(dbs));
}

std::optional<std::string> CountryDatabase::country(std::uint32_t address) const
{
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_addr.s_addr = htonl(address);
    return country(reinterpret_cast<const sockaddr*>(&socket_address), false);
}

std::optional<std::string> CountryDatabase::country(const std::array<std::uint8_t, 16>& address) const
{
    sockaddr_in6 socket_address{};
    socket_address.sin6_family = AF_INET6;
    std::memcpy(&socket_address.sin6_addr, address.data(), address.size());
    return country(reinterpret_cast<const sockaddr*>(&socket_address), true);
}

std::optional<std::string> CountryDatabase::country(const sockaddr* address, bool ipv6) const
{
    for (const MmdbHandle& db : dbs_) {
        constexpr std::uint16_t kIpv6Tree = 6;
        if (ipv6 && db->metadata.ip_version != kIpv6Tree)
            continue;
        int mmdb_error = MMDB_SUCCESS;
        MMDB_lookup_result_s result = MMDB_lookup_sockaddr(db.get(), address, &mmdb_error);
        if (mmdb_error != MMDB_SUCCESS || !result.found_entry)
            continue;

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
    }
    return std::nullopt;
}

}  // namespace vantrel::geo
