// libFuzzer target for what vantrel-geod makes of the address part of GET /json/{address}: the
// address check against the C library's own parser, and the answer built from it.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "address.h"
#include "answer.h"
#include "fuzz_require.h"

namespace {

// glibc's inet_pton takes exactly four decimal octets of 0-255 without leading zeros.
std::optional<std::uint32_t> reference_parse(std::string_view text)
{
    if (text.size() > 15 || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    char terminated[16] = {};
    std::copy(text.begin(), text.end(), terminated);
    in_addr address{};
    if (inet_pton(AF_INET, terminated, &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

// IPv6 as the C library reads it, accepted only when written back the same way.
std::optional<vantrel::geo::Ipv6Address> reference_parse6(std::string_view text)
{
    if (text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    char terminated[INET6_ADDRSTRLEN] = {};
    std::copy(text.begin(), text.end(), terminated);
    vantrel::geo::Ipv6Address address{};
    char written[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET6, terminated, address.data()) != 1
        || !inet_ntop(AF_INET6, address.data(), written, sizeof written) || text != written)
        return std::nullopt;
    return address;
}

// Stands in for the database: every kind of stored value, chosen by the address.
std::optional<std::string> stored_country(std::uint32_t address)
{
    switch (address % 5) {
    case 0: return std::nullopt;
    case 1: return std::string("DE");
    case 2: return std::string("de");
    case 3: return std::string("DEU");
    default: return std::string("\"}", 2);
    }
}

std::optional<std::string> stored_country6(const vantrel::geo::Ipv6Address& address)
{
    return stored_country(address[15]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::uint32_t> address = vantrel::geo::parse_dotted_ipv4(text);
    require(address == reference_parse(text));
    if (address)
        require(vantrel::geo::format_dotted_ipv4(*address) == text);

    const std::optional<vantrel::geo::Ipv6Address> address6 = address ? std::nullopt : vantrel::geo::parse_ipv6(text);
    require(address6 == (address ? std::nullopt : reference_parse6(text)));
    if (address6)
        require(vantrel::geo::format_ipv6(*address6) == text);

    const vantrel::geo::Answer answer = vantrel::geo::answer_for(text, &stored_country, &stored_country6);
    require(answer.status == (address || address6 ? 200 : 400));
    // One flat JSON object of printable ASCII: request bytes never leak into the body unchecked.
    require(answer.body.size() >= 2 && answer.body.front() == '{' && answer.body.back() == '}');
    for (const char c : answer.body)
        require(c >= 0x20 && c < 0x7f);
    require(answer.body.find('{', 1) == std::string::npos && answer.body.find('}') == answer.body.size() - 1);

    // An IPv4-mapped address is answered as its IPv4 address.
    const std::optional<std::uint32_t> as_ipv4 = address ? address : address6 ? vantrel::geo::mapped_ipv4(*address6) : std::nullopt;
    using vantrel::geo::AddressRange;
    const bool should_have_country =
        as_ipv4 ? vantrel::geo::address_range(*as_ipv4) == AddressRange::global && *as_ipv4 % 5 == 1
        : address6 ? vantrel::geo::address_range(*address6) == AddressRange::global && (*address6)[15] % 5 == 1
                   : false;
    const bool has_country = answer.body.find("\"countryCode\"") != std::string::npos;
    require(has_country == should_have_country);
    if (has_country)
        require(answer.body.find("\"countryCode\":\"DE\"") != std::string::npos);
    if (address || address6)
        require(answer.body.find("\"query\":\"" + std::string(text) + "\"") != std::string::npos);
    return 0;
}
