// libFuzzer target for the IPv6 layer alone: the fixed header and its chain of extension headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dissector.h"
#include "fuzz_require.h"

namespace {

// Runs dissect_ipv6 on arbitrary bytes and aborts through require when the result breaks a rule.
// The fields are checked against one another and against the payload length in the input. For
// input whose first nibble is 6, same compares the result with that of dissect_frame on a raw IP
// link. The input less its last byte is then dissected and held against the full result.
bool same(const vantrel::DissectResult& a, const vantrel::DissectResult& b)
{
    return a.outcome == b.outcome && a.ip.version == b.ip.version && a.ip.src6 == b.ip.src6 && a.ip.dst6 == b.ip.dst6 &&
           a.ip.ttl == b.ip.ttl && a.ip.protocol == b.ip.protocol && a.ip.transport == b.ip.transport &&
           a.ip.tcp_window == b.ip.tcp_window && a.ip.src_port == b.ip.src_port && a.ip.dst_port == b.ip.dst_port &&
           a.ip.icmp_type_code == b.ip.icmp_type_code && a.ip.tcp_flags == b.ip.tcp_flags &&
           a.ip.ip_length == b.ip.ip_length;
}

bool same_transport_fields(const vantrel::IpInfo& a, const vantrel::IpInfo& b)
{
    return a.transport == b.transport && a.tcp_window == b.tcp_window && a.src_port == b.src_port &&
           a.dst_port == b.dst_port && a.icmp_type_code == b.icmp_type_code && a.tcp_flags == b.tcp_flags;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using vantrel::Dissect;
    using vantrel::Transport;

    const std::span<const std::uint8_t> packet(data, size);
    const vantrel::DissectResult result = vantrel::dissect_ipv6(packet);
    const vantrel::IpInfo& ip = result.ip;
    // These two are the IPv4 address fields; they stay 0 whatever the outcome, since IPv6
    // addresses go to src6 and dst6.
    require(ip.src == 0 && ip.dst == 0);
    if (result.outcome != Dissect::ok) {
        require(ip.version == 0 && ip.ttl == 0 && ip.protocol == 0 && ip.transport == Transport::none &&
                ip.src6 == vantrel::Ipv6Address{} && ip.dst6 == vantrel::Ipv6Address{});
    } else {
        // The size check also keeps the reads of data[4] and data[5] below within the input.
        require(ip.version == 6 && size >= 40);
    }
    require(ip.transport != Transport::tcp || ip.protocol == 6);
    require(ip.transport != Transport::udp || ip.protocol == 17);
    require(ip.transport != Transport::icmp || ip.protocol == 58);
    require(ip.transport == Transport::tcp || ip.tcp_window == 0);
    require(ip.transport == Transport::tcp || ip.transport == Transport::udp || (ip.src_port == 0 && ip.dst_port == 0));
    require(ip.transport == Transport::icmp || ip.icmp_type_code == 0);
    require(ip.transport == Transport::tcp || ip.tcp_flags == 0);
    require(ip.tcp_flags <= 0x1ff);
    // 40 + the payload length, or what was captured when the payload length is 0.
    if (result.outcome == Dissect::ok) {
        const std::size_t payload_length = static_cast<std::size_t>(data[4] << 8 | data[5]);
        // A payload length of 20 gives 60 however much was captured; with 0 and 100 bytes captured
        // the length is 100.
        require(ip.ip_length == (payload_length == 0 ? size : 40 + payload_length));
    } else {
        require(ip.ip_length == 0);
    }

    // Raw IP links hand the bytes over untouched once IPv6 is asked for.
    if (size > 0 && (data[0] >> 4) == 6) {
        // A raw IP link can carry either version, so only input marked as version 6 is bound to
        // give the same result.
        require(same(result, vantrel::dissect_frame(vantrel::kLinkRaw, packet, true)));
    }

    // Losing the last captured byte may lose the transport header, never the fixed header's fields.
    if (!packet.empty()) {
        const vantrel::DissectResult cut = vantrel::dissect_ipv6(packet.first(size - 1));
        if (cut.outcome == Dissect::ok) {
            require(result.outcome == Dissect::ok);
            // The protocol is not compared, because a chain cut short can end at an earlier
            // header. Nor is ip_length, which follows the captured size when the payload length is
            // 0.
            require(cut.ip.src6 == ip.src6 && cut.ip.dst6 == ip.dst6 && cut.ip.ttl == ip.ttl);
            require(cut.ip.transport == Transport::none || same_transport_fields(cut.ip, ip));
        }
    }
    return 0;
}
