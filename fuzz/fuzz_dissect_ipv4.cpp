// libFuzzer target for the IPv4 layer alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dissector.h"
#include "fuzz_require.h"

namespace {

bool same(const vantrel::DissectResult& a, const vantrel::DissectResult& b)
{
    return a.outcome == b.outcome && a.ip.src == b.ip.src && a.ip.dst == b.ip.dst && a.ip.ttl == b.ip.ttl &&
           a.ip.protocol == b.ip.protocol && a.ip.transport == b.ip.transport && a.ip.tcp_window == b.ip.tcp_window;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using vantrel::Dissect;
    using vantrel::Transport;

    const std::span<const std::uint8_t> packet(data, size);
    const vantrel::DissectResult result = vantrel::dissect_ipv4(packet);
    const vantrel::IpInfo& ip = result.ip;
    if (result.outcome != Dissect::ok) {
        require(ip.src == 0 && ip.dst == 0 && ip.ttl == 0 && ip.protocol == 0 && ip.transport == Transport::none);
    }
    require(ip.transport != Transport::tcp || ip.protocol == 6);
    require(ip.transport != Transport::udp || ip.protocol == 17);
    require(ip.transport != Transport::icmp || ip.protocol == 1);
    require(ip.transport == Transport::tcp || ip.tcp_window == 0);

    // Raw IPv4 links hand the bytes over untouched.
    require(same(result, vantrel::dissect_frame(vantrel::kLinkIpv4, packet)));

    // Losing the last captured byte may lose the packet or its transport header, never change them.
    if (!packet.empty()) {
        const vantrel::DissectResult cut = vantrel::dissect_ipv4(packet.first(size - 1));
        if (cut.outcome == Dissect::ok) {
            require(result.outcome == Dissect::ok);
            require(cut.ip.src == ip.src && cut.ip.dst == ip.dst && cut.ip.ttl == ip.ttl &&
                    cut.ip.protocol == ip.protocol);
            require(cut.ip.transport == Transport::none ||
                    (cut.ip.transport == ip.transport && cut.ip.tcp_window == ip.tcp_window));
        }
    }
    return 0;
}
