/*
 * Builds the JSON answer for one address text. answer_for tries the text as IPv4, then as IPv6,
 * treats a mapped address as IPv4, and calls the lookups only for a global address. After parsing,
 * exactly one of address and address6 is set, and that decides which function of each pair is
 * used. Bodies are joined by hand, so the system's text goes through json_string_content, while
 * the query is a re-formatted address.
 */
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

std::string json_string_content(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, a byte from 0x80 up would be negative, pass the c < 0x20 test and
        // index kHex out of bounds.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else if (c == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
            out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            // U+2028 is e2 80 a8 in UTF-8; the loop's own step passes the third byte.
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string failure_body(std::string_view message)
{
    std::string body = R"({"status":"fail","message":")";
    body += message;
    body += "\"}";
    return body;
}

Answer answer_for(std::string_view text, const CountryLookup& country_of, const CountryLookup6& country6_of,
                  const AsLookup& as_of, const AsLookup6& as6_of)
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
    // country_of is called untested and must hold a function; an empty country6_of just means no
    // country.
    const std::optional<std::string> country =
        address ? country_of(*address) : country6_of ? country6_of(*address6) : std::nullopt;
    // Also keeps the stored code from breaking the JSON, as it is inserted unescaped below.
    if (!country || !is_country_code(*country))
        return {200, failure_for("no country known for this address", query)};
    std::string body = R"({"status":"success","countryCode":")" + *country + "\"";
    // as_of decides for both families: as6_of alone adds no field.
    if (as_of) {
        // The public service's place for it, between the country and the query.
        const std::optional<std::string> as = address ? as_of(*address) : as6_of ? as6_of(*address6) : std::nullopt;
        body += R"(,"as":")" + json_string_content(as.value_or(std::string())) + "\"";
    }
    return {200, body + R"(,"query":")" + query + "\"}"};
}

}  // namespace vantrel::geo
