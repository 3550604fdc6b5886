// libFuzzer target for the link layer: the first byte picks the link type, the rest is the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <span>

#include "dissector.h"

namespace {

constexpr int kUnsupportedLink = 105;  // IEEE 802.11, which we do not decode

constexpr int kLinkTypes[] = {
    vantrel::kLinkNull, vantrel::kLinkEthernet,    vantrel::kLinkRaw, vantrel::kLinkRawAlt, vantrel::kLinkLoop,
    vantrel::kLinkRawLinktype, vantrel::kLinkSll, vantrel::kLinkIpv4, vantrel::kLinkSll2, kUnsupportedLink,
};

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void require_consistent(const vantrel::DissectResult& result)
{
    using vantrel::Transport;
    const vantrel::Ipv4Info& ip = result.ip;
    if (result.outcome != vantrel::Dissect::ok) {
        require(ip.src == 0 && ip.dst == 0 && ip.ttl == 0 && ip.protocol == 0 && ip.transport == Transport::none);
    }
    require(ip.transport != Transport::tcp || ip.protocol == 6);
    require(ip.transport != Transport::udp || ip.protocol == 17);
    require(ip.transport != Transport::icmp || ip.protocol == 1);
    require(ip.transport == Transport::tcp || ip.tcp_window == 0);
}

}  // namespace

// The corpus generator asks this which selector byte stands for a link type.
int fuzz_link_type(std::uint8_t selector)
{
    return kLinkTypes[selector % std::size(kLinkTypes)];
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const int link_type = fuzz_link_type(data[0]);
    const std::span<const std::uint8_t> frame(data + 1, size - 1);
    const vantrel::DissectResult result = vantrel::dissect_frame(link_type, frame);
    require_consistent(result);
    require(result.outcome != vantrel::Dissect::unsupported_link || link_type == kUnsupportedLink);

    // Losing the last captured byte may lose the packet or its transport header, never change them.
    if (!frame.empty()) {
        const vantrel::DissectResult cut = vantrel::dissect_frame(link_type, frame.first(frame.size() - 1));
        require_consistent(cut);
        if (cut.outcome == vantrel::Dissect::ok) {
            require(result.outcome == vantrel::Dissect::ok);
            require(cut.ip.src == result.ip.src && cut.ip.dst == result.ip.dst && cut.ip.ttl == result.ip.ttl &&
                    cut.ip.protocol == result.ip.protocol);
            require(cut.ip.transport == vantrel::Transport::none ||
                    (cut.ip.transport == result.ip.transport && cut.ip.tcp_window == result.ip.tcp_window));
        }
    }
    return 0;
}
