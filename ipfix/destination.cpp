/*
 * Turns an export target written as text into a Destination and back: parse_destination takes off
 * the scheme itself and leaves the rest to parse_host_port, while text() writes the scheme out
 * even when none was given.
 */
#include "destination.h"

#include "stream_source.h"

namespace vantrel::ipfix {

std::string Destination::text() const
{
    const bool bracket = host.find(':') != std::string::npos;
    return std::string(transport == Transport::tcp ? "tcp://" : "udp://") + (bracket ? "[" : "") + host
        + (bracket ? "]" : "") + ":" + std::to_string(port);
}

std::optional<Destination> parse_destination(std::string_view text, std::string* error)
{
    Destination destination;
    if (text.starts_with("udp://")) {
        // No transport to set: udp is the default, which also serves text without a scheme.
        text.remove_prefix(6);
    } else if (text.starts_with("tcp://")) {
        destination.transport = Destination::Transport::tcp;
        text.remove_prefix(6);
    } else if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
        *error = "transporte desconocido: " + std::string(text.substr(0, scheme)) + " (udp:// o tcp://)";
        return std::nullopt;
    }
    const std::optional<HostPort> where = parse_host_port(text, 0, error);
    if (!where)
        return std::nullopt;
    // Port 0 counts as missing, so a successful result has a nonzero port.
    if (where->port == 0) {
        *error = "falta el puerto del colector: HOST:PUERTO";
        return std::nullopt;
    }
    destination.host = where->host;
    destination.port = where->port;
    return destination;
}

}  // namespace vantrel::ipfix
