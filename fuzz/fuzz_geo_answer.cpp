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

namespace {

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::uint32_t> address = vantrel::geo::parse_dotted_ipv4(text);
    require(address == reference_parse(text));
    if (address)
        require(vantrel::geo::format_dotted_ipv4(*address) == text);

    const vantrel::geo::Answer answer = vantrel::geo::answer_for(text, &stored_country);
    require(answer.status == (address ? 200 : 400));
    // One flat JSON object of printable ASCII: request bytes never leak into the body unchecked.
    require(answer.body.size() >= 2 && answer.body.front() == '{' && answer.body.back() == '}');
    for (const char c : answer.body)
        require(c >= 0x20 && c < 0x7f);
    require(answer.body.find('{', 1) == std::string::npos && answer.body.find('}') == answer.body.size() - 1);

    const bool has_country = answer.body.find("\"countryCode\"") != std::string::npos;
    const bool should_have_country =
        address && vantrel::geo::address_range(*address) == vantrel::geo::AddressRange::global && *address % 5 == 1;
    require(has_country == should_have_country);
    if (has_country)
        require(answer.body.find("\"countryCode\":\"DE\"") != std::string::npos);
    if (address)
        require(answer.body.find("\"query\":\"" + std::string(text) + "\"") != std::string::npos);
    return 0;
}
