#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::geo {

// The address in dotted-decimal form exactly: four octets of 0-255 without leading zeros,
// separated by single dots, nothing before or after. Anything else is rejected, so that one
// address has one spelling (and one cache entry in the program).
std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text);

std::string format_dotted_ipv4(std::uint32_t address);

enum class AddressRange {
    global,       // may have a country
    private_use,  // 10/8, 172.16/12, 192.168/16
    reserved,     // every other special-purpose block: loopback, link-local, documentation, ...
};

AddressRange address_range(std::uint32_t address);

}  // namespace vantrel::geo
