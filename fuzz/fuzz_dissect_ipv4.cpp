// libFuzzer target for the IPv4 layer alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dissector.h"
#include "fuzz_require.h"

namespace {

// Runs dissect_ipv4 on arbitrary bytes and aborts through require when the result breaks a rule.
// The fields must agree with one another and with the input's own header bytes. The result must
// then match what dissect_frame gives for the same bytes on a raw IPv4 link, compared with same.
// Last, the input less its final byte is dissected again, and same_transport_fields compares the
// two when the shorter one still has a transport.
bool same(const vantrel::DissectResult& a, const vantrel::DissectResult& b)
{
    return a.outcome == b.outcome && a.ip.src == b.ip.src && a.ip.dst == b.ip.dst && a.ip.ttl == b.ip.ttl &&
           a.ip.protocol == b.ip.protocol && a.ip.transport == b.ip.transport && a.ip.tcp_window == b.ip.tcp_window &&
           a.ip.src_port == b.ip.src_port && a.ip.dst_port == b.ip.dst_port && a.ip.icmp_type_code == b.ip.icmp_type_code &&
           a.ip.tcp_flags == b.ip.tcp_flags && a.ip.ip_length == b.ip.ip_length;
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
    const vantrel::DissectResult result = vantrel::dissect_ipv4(packet);
    const vantrel::IpInfo& ip = result.ip;
    if (result.outcome != Dissect::ok) {
        require(ip.src == 0 && ip.dst == 0 && ip.ttl == 0 && ip.protocol == 0 && ip.transport == Transport::none);
    }
    // The condition runs one way: a TCP result needs protocol 6, but protocol 6 may come with no
    // transport at all.
    require(ip.transport != Transport::tcp || ip.protocol == 6);
    require(ip.transport != Transport::udp || ip.protocol == 17);
    require(ip.transport != Transport::icmp || ip.protocol == 1);
    require(ip.transport == Transport::tcp || ip.tcp_window == 0);
    require(ip.transport == Transport::tcp || ip.transport == Transport::udp || (ip.src_port == 0 && ip.dst_port == 0));
    require(ip.transport == Transport::icmp || ip.icmp_type_code == 0);
    require(ip.transport == Transport::tcp || ip.tcp_flags == 0);
    require(ip.tcp_flags <= 0x1ff);
    // The stated total length, or what was captured when that is below the header's length.
    if (result.outcome == Dissect::ok) {
        // The low nibble counts 4-byte words, so 0x46 gives 24. Reading data[0] to data[3] relies
        // on ok meaning that a whole header was captured.
        const std::size_t header_length = (data[0] & 0x0fu) * 4u;
        const std::size_t stated = static_cast<std::size_t>(data[2] << 8 | data[3]);
        // With a 20-byte header and 60 bytes captured, a stated 1500 stays 1500, while a stated 0
        // gives 60.
        require(ip.ip_length == (stated >= header_length ? stated : size));
    } else {
        require(ip.ip_length == 0);
    }

    // Raw IPv4 links hand the bytes over untouched.
    require(same(result, vantrel::dissect_frame(vantrel::kLinkIpv4, packet)));

    // Losing the last captured byte may lose the packet or its transport header, never change them.
    if (!packet.empty()) {
        const vantrel::DissectResult cut = vantrel::dissect_ipv4(packet.first(size - 1));
        if (cut.outcome == Dissect::ok) {
            // This too runs one way: a 20-byte packet may be ok while its first 19 bytes are not.
            require(result.outcome == Dissect::ok);
            require(cut.ip.src == ip.src && cut.ip.dst == ip.dst && cut.ip.ttl == ip.ttl &&
                    cut.ip.protocol == ip.protocol);
            require(cut.ip.transport == Transport::none || same_transport_fields(cut.ip, ip));
        }
    }
    return 0;
}
