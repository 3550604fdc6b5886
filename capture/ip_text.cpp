/*
 * Converts IPv6 addresses to text and judges from an address's text whether it is local.
 * has_local_prefix sends text without a colon straight to the IPv4 prefix test; it parses other
 * text to bytes and returns to that test for mapped addresses.
 */
#include "ip_text.h"

#include <arpa/inet.h>

namespace {

bool has_ipv4_local_prefix(const QString& ip)
{
    return ip.startsWith(QLatin1String("192.")) || ip.startsWith(QLatin1String("10."))
        || ip.startsWith(QLatin1String("172.")) || ip.startsWith(QLatin1String("127."));
}

bool is_ipv4_mapped(const Ipv6Bytes& a)
{
    for (int i = 0; i < 10; ++i) {
        if (a[i] != 0)
            return false;
    }
    return a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

QString ipv6_text(const Ipv6Bytes& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET6, address.data(), text, sizeof text))
        return {};
    return QString::fromLatin1(text);
}

bool has_local_prefix(const QString& ip)
{
    if (!ip.contains(u':'))
        return has_ipv4_local_prefix(ip);
    Ipv6Bytes a{};
    if (ip.size() >= INET6_ADDRSTRLEN || ::inet_pton(AF_INET6, ip.toLatin1().constData(), a.data()) != 1)
        return false;
    const Ipv6Bytes loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (a == loopback)
        return true;
    // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)  // fe80::/10
        return true;
    if ((a[0] & 0xfe) == 0xfc)  // fc00::/7
        return true;
    if (is_ipv4_mapped(a))
        return has_ipv4_local_prefix(QStringLiteral("%1.%2.%3.%4").arg(a[12]).arg(a[13]).arg(a[14]).arg(a[15]));
    return false;
}

const QString& Ipv6TextCache::text(const Ipv6Bytes& address)
{
    std::uint32_t hash = 2166136261u;
    for (const std::uint8_t byte : address)
        hash = (hash ^ byte) * 16777619u;
    // The hash's top eight bits give 0 to 255, exactly the slots there are.
    Slot& slot = slots_[hash >> 24];
    // Addresses can share a slot, so the whole address is compared. Empty text marks an unused
    // slot, whose zeroed address would otherwise match "::".
    if (slot.text.isEmpty() || slot.address != address) {
        slot.address = address;
        slot.text = ipv6_text(address);
    }
    return slot.text;
}
