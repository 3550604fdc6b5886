#pragma once

#include <array>
#include <cstdint>

#include <QString>

// IPv6 addresses in network byte order, as the packet carries them.
using Ipv6Bytes = std::array<std::uint8_t, 16>;

// RFC 5952 text: lower case, the longest run of zero groups compressed, an IPv4-mapped address
// as ::ffff:a.b.c.d.
QString ipv6_text(const Ipv6Bytes& address);

// Whether the address text names a local-network host, which gets "LAN" without a lookup: IPv4
// by its first number ("192.", "10.", "172.", "127."); IPv6 when it is ::1, link-local fe80::/10,
// unique-local fc00::/7, or an IPv4-mapped address whose IPv4 text is local by that rule.
bool has_local_prefix(const QString& ip);

// Recently seen IPv6 addresses with their text: most traffic comes from few hosts, and the same
// shared text is handed on for the same address.
class Ipv6TextCache {
public:
    const QString& text(const Ipv6Bytes& address);

private:
    struct Slot {
        Ipv6Bytes address{};
        QString text;
    };
    std::array<Slot, 256> slots_;
};
