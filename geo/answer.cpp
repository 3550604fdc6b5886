#include "answer.h"

#include "address.h"

namespace vantrel::geo {

namespace {

// The query is echoed only once it is known to be a dotted address, so it never needs escaping.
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

Answer answer_for(std::string_view text, const CountryLookup& country_of)
{
    const std::optional<std::uint32_t> address = parse_dotted_ipv4(text);
    if (!address)
        return {400, failure_body("invalid query")};
    const std::string query = format_dotted_ipv4(*address);

    switch (address_range(*address)) {
    case AddressRange::private_use: return {200, failure_for("private range", query)};
    case AddressRange::reserved: return {200, failure_for("reserved range", query)};
    case AddressRange::global: break;
    }
    const std::optional<std::string> country = country_of(*address);
    if (!country || !is_country_code(*country))
        return {200, failure_for("no country known for this address", query)};
    return {200, R"({"status":"success","countryCode":")" + *country + R"(","query":")" + query + "\"}"};
}

}  // namespace vantrel::geo
