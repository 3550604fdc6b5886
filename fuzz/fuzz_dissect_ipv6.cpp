// libFuzzer target for the IPv6 layer alone: the fixed header and its chain of extension headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dissector.h"
#include "fuzz_require.h"

namespace {

bool same(const vantrel::DissectResult& a, const vantrel::DissectResult& b)
{
    return a.outcome == b.outcome && a.ip.version == b.ip.version && a.ip.src6 == b.ip.src6 && a.ip.dst6 == b.ip.dst6 &&
           a.ip.ttl == b.ip.ttl && a.ip.protocol == b.ip.protocol && a.ip.transport == b.ip.transport &&
           a.ip.tcp_window == b.ip.tcp_window;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using vantrel::Dissect;
    using vantrel::Transport;

    const std::span<const std::uint8_t> packet(data, size);
    const vantrel::DissectResult result = vantrel::dissect_ipv6(packet);
    const vantrel::IpInfo& ip = result.ip;
    require(ip.src == 0 && ip.dst == 0);
    if (result.outcome != Dissect::ok) {
        require(ip.version == 0 && ip.ttl == 0 && ip.protocol == 0 && ip.transport == Transport::none &&
                ip.src6 == vantrel::Ipv6Address{} && ip.dst6 == vantrel::Ipv6Address{});
    } else {
        require(ip.version == 6 && size >= 40);
    }
    require(ip.transport != Transport::tcp || ip.protocol == 6);
    require(ip.transport != Transport::udp || ip.protocol == 17);
    require(ip.transport != Transport::icmp || ip.protocol == 58);
    require(ip.transport == Transport::tcp || ip.tcp_window == 0);

    // Raw IP links hand the bytes over untouched once IPv6 is asked for.
    if (size > 0 && (data[0] >> 4) == 6) {
        require(same(result, vantrel::dissect_frame(vantrel::kLinkRaw, packet, true)));
    }

    // Losing the last captured byte may lose the transport header, never the fixed header's fields.
    if (!packet.empty()) {
        const vantrel::DissectResult cut = vantrel::dissect_ipv6(packet.first(size - 1));
        if (cut.outcome == Dissect::ok) {
            require(result.outcome == Dissect::ok);
            require(cut.ip.src6 == ip.src6 && cut.ip.dst6 == ip.dst6 && cut.ip.ttl == ip.ttl);
            require(cut.ip.transport == Transport::none ||
                    (cut.ip.transport == ip.transport && cut.ip.tcp_window == ip.tcp_window));
        }
    }
    return 0;
}
