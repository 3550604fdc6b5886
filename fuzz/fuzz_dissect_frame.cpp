// libFuzzer target for the link layer: the first byte picks the link type, the rest is the frame.
// Each frame is dissected without IPv6 and with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <span>

#include "dissector.h"
#include "fuzz_require.h"

namespace {

constexpr int kUnsupportedLink = 105;  // IEEE 802.11, which we do not decode

// New link types go at the end, so that the selector bytes of the saved seeds keep their meaning.
constexpr int kLinkTypes[] = {
    vantrel::kLinkNull,        vantrel::kLinkEthernet,     vantrel::kLinkRaw,         vantrel::kLinkRawAlt,
    vantrel::kLinkLoop,        vantrel::kLinkRawLinktype,  vantrel::kLinkSll,         vantrel::kLinkIpv4,
    vantrel::kLinkSll2,        kUnsupportedLink,           vantrel::kLinkIpv6,        vantrel::kLinkPpp,
    vantrel::kLinkPppSerial,   vantrel::kLinkChdlc,        vantrel::kLinkFrameRelay,  vantrel::kLinkArcnetLinux,
    vantrel::kLinkJuniperEthernet, vantrel::kLinkIpnet,    vantrel::kLinkNflog,       vantrel::kLinkIpoib,
};

void require_consistent(const vantrel::DissectResult& result)
{
    using vantrel::Transport;
    const vantrel::IpInfo& ip = result.ip;
    if (result.outcome != vantrel::Dissect::ok) {
        require(ip.src == 0 && ip.dst == 0 && ip.ttl == 0 && ip.protocol == 0 && ip.transport == Transport::none);
    }
    require(ip.transport != Transport::tcp || ip.protocol == 6);
    require(ip.transport != Transport::udp || ip.protocol == 17);
    require(ip.transport != Transport::icmp || ip.protocol == (ip.version == 6 ? 58 : 1));
    require(result.outcome == vantrel::Dissect::ok ? (ip.version == 4 || ip.version == 6) : ip.version == 0);
    require(ip.transport == Transport::tcp || ip.tcp_window == 0);
    // Ports, type and code, flags only with a transport header of their kind.
    require(ip.transport == Transport::tcp || ip.transport == Transport::udp || (ip.src_port == 0 && ip.dst_port == 0));
    require(ip.transport == Transport::icmp || ip.icmp_type_code == 0);
    require(ip.transport == Transport::tcp || ip.tcp_flags == 0);
    require(ip.tcp_flags <= 0x1ff);
    // A decoded packet is at least its fixed header long; nothing else has a length.
    require(ip.ip_length >= (ip.version == 6 ? 40u : ip.version == 4 ? 20u : 0u));
    require(result.outcome == vantrel::Dissect::ok || ip.ip_length == 0);
}

bool same_transport_fields(const vantrel::IpInfo& a, const vantrel::IpInfo& b)
{
    return a.transport == b.transport && a.tcp_window == b.tcp_window && a.src_port == b.src_port &&
           a.dst_port == b.dst_port && a.icmp_type_code == b.icmp_type_code && a.tcp_flags == b.tcp_flags;
}

}  // namespace

// The corpus generator asks this which selector byte stands for a link type.
int fuzz_link_type(std::uint8_t selector)
{
    return kLinkTypes[selector % std::size(kLinkTypes)];
}

namespace {

// Losing the last captured byte may lose the packet or its transport header, never change them.
void require_prefix_consistent(int link_type, std::span<const std::uint8_t> frame, bool ipv6,
                               const vantrel::DissectResult& result)
{
    if (frame.empty()) {
        return;
    }
    const vantrel::DissectResult cut = vantrel::dissect_frame(link_type, frame.first(frame.size() - 1), ipv6);
    require_consistent(cut);
    if (cut.outcome == vantrel::Dissect::ok) {
        require(result.outcome == vantrel::Dissect::ok);
        require(cut.ip.version == result.ip.version && cut.ip.src == result.ip.src && cut.ip.dst == result.ip.dst &&
                cut.ip.src6 == result.ip.src6 && cut.ip.dst6 == result.ip.dst6 && cut.ip.ttl == result.ip.ttl);
        // An IPv6 chain cut short ends at the header that was cut; IPv4's protocol is fixed.
        require(result.ip.version == 6 || cut.ip.protocol == result.ip.protocol);
        require(cut.ip.transport == vantrel::Transport::none || same_transport_fields(cut.ip, result.ip));
    }
}

}  // namespace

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
    require(result.ip.version != 6);
    require_prefix_consistent(link_type, frame, false, result);

    // IPv6 asked for: IPv4 gives exactly what it gave without.
    const vantrel::DissectResult both = vantrel::dissect_frame(link_type, frame, true);
    require_consistent(both);
    if (result.outcome == vantrel::Dissect::ok) {
        require(both.outcome == result.outcome && both.ip.version == 4 && both.ip.src == result.ip.src &&
                both.ip.dst == result.ip.dst && both.ip.ttl == result.ip.ttl && both.ip.protocol == result.ip.protocol &&
                same_transport_fields(both.ip, result.ip) && both.ip.ip_length == result.ip.ip_length);
    }
    require_prefix_consistent(link_type, frame, true, both);
    return 0;
}
