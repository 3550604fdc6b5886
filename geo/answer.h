#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "address.h"

namespace vantrel::geo {

// Status and JSON body of one answer of the service.
struct Answer {
    int status = 0;
    std::string body;
};

// The country of a public address, as a database stores it; nullopt when it has none.
using CountryLookup = std::function<std::optional<std::string>(std::uint32_t address)>;
using CountryLookup6 = std::function<std::optional<std::string>(const Ipv6Address& address)>;
// The autonomous system of a public address as the answer names it ("AS15169 Google LLC").
using AsLookup = std::function<std::optional<std::string>(std::uint32_t address)>;
using AsLookup6 = std::function<std::optional<std::string>(const Ipv6Address& address)>;

// The answer to GET /json/{text}, in the public service's terms: 200 with "countryCode" for a
// public address with a country, 200 with "status":"fail" and no "countryCode" for private,
// reserved and unknown addresses, 400 for text that is neither a dotted IPv4 address nor an IPv6
// address in RFC 5952 text. An IPv4-mapped address is answered as the IPv4 address it stands for;
// without `country6_of` no other IPv6 address has a country. Given `as_of`, an answer with a
// country also has "as", as the public service writes it: the text of the address's autonomous
// system, or an empty text when none is known (without `as6_of`, for every IPv6 address).
Answer answer_for(std::string_view text, const CountryLookup& country_of, const CountryLookup6& country6_of = {},
                  const AsLookup& as_of = {}, const AsLookup6& as6_of = {});

// `text` as the inside of a JSON string: quotes, backslashes and control characters escaped, and
// U+2028 and U+2029, which end a line in JavaScript. `text` is UTF-8; other bytes pass as they are.
std::string json_string_content(std::string_view text);

// {"status":"fail","message":...} for requests turned away before any address is read.
// The message is one of the service's own fixed texts, never request data.
std::string failure_body(std::string_view message);

// Two ASCII capital letters, as ISO 3166-1 alpha-2 codes are written.
bool is_country_code(std::string_view code);

}  // namespace vantrel::geo
