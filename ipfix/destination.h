#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::ipfix {

// Where records go: [udp://|tcp://]HOST:PORT, UDP when no scheme is given (what every collector
// listens on). An IPv6 address is written in brackets: udp://[::1]:4739.
struct Destination {
    enum class Transport { udp, tcp };
    Transport transport = Transport::udp;
    std::string host;
    std::uint16_t port = 0;

    // "udp://192.0.2.1:4739", as the analyst would write it again.
    std::string text() const;
};

// Nullopt with the reason in *error (one line, without the option's name).
std::optional<Destination> parse_destination(std::string_view text, std::string* error);

}  // namespace vantrel::ipfix
