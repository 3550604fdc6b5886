#include "answer.h"

#include "address.h"

namespace vantrel::geo {

namespace {

// The query is echoed only once it is known to be an address, so it never needs escaping.
std::string failure_for(std::string_view message, const std::string& query)
{
    std::string body = R"({"status":"fail","message":")";
    body += message;
    body += R"(","query":")";
    body += query;
    body += "\"}";
    return body;
}

}  // namespace

bool is_country_code(std::string_view code)
{
    return code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z';
}

std::string failure_body(std::string_view message)
{
    std::string body = R"({"status":"fail","message":")";
    body += message;
    body += "\"}";
    return body;
}

Answer answer_for(std::string_view text, const CountryLookup& country_of, const CountryLookup6& country6_of)
{
    std::optional<std::uint32_t> address = parse_dotted_ipv4(text);
    std::optional<Ipv6Address> address6;
    std::string query;
    if (address) {
        query = format_dotted_ipv4(*address);
    } else if ((address6 = parse_ipv6(text))) {
        query = format_ipv6(*address6);
        address = mapped_ipv4(*address6);
        if (address)
            address6.reset();
    } else {
        return {400, failure_body("invalid query")};
    }

    switch (address ? address_range(*address) : address_range(*address6)) {
    case AddressRange::private_use: return {200, failure_for("private range", query)};
    case AddressRange::reserved: return {200, failure_for("reserved range", query)};
    case AddressRange::global: break;
    }
    const std::optional<std::string> country =
        address ? country_of(*address) : country6_of ? country6_of(*address6) : std::nullopt;
    if (!country || !is_country_code(*country))
        return {200, failure_for("no country known for this address", query)};
    return {200, R"({"status":"success","countryCode":")" + *country + R"(","query":")" + query + "\"}"};
}

}  // namespace vantrel::geo
