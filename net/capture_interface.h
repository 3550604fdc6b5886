#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

// Which live capture sources the window and the capture helper accept: the network interfaces of
// this network namespace, and libpcap's "any" (all of them at once, never promiscuous). libpcap
// also opens Bluetooth adapters, USB buses, netfilter queues, D-Bus and more by their own names;
// with the helper's capability those would reach far more than network traffic, so none of them
// is ever a capture source. Shared by both sides so that they never disagree. Qt-free, and
// small: the helper links it.

enum class InterfaceName {
    ok,
    malformed,     // not a Linux interface name at all (1 to 15 bytes, no slash, colon or blank)
    other_source,  // a name one of libpcap's other modules claims (bluetooth0, usbmon1, nflog, ...)
};

// The longest capture filter (-f) any source takes: the helper refuses a longer argument, and
// the command line says so before it gets there.
inline constexpr std::size_t kMaxFilterBytes = 4096;

// The name alone, as the command line checks it.
InterfaceName classify_interface_name(std::string_view name);

// Empty when `name` is a capture source here: a well-formed name no other module claims, and
// either "any" or a network interface this namespace has that is not an RDMA device. Otherwise
// why not, in a few words.
std::string capture_interface_problem(const std::string& name);

// The link types a capture on a Linux network interface gives and the window reads: Ethernet,
// raw IP, and Linux cooked captures (v1, v2). Any other means another kind of device.
bool is_expected_link_type(int link_type);

// The interface of the first IPv4 default route that is up; else the first capture source that is
// up and not loopback; else the first capture source. Empty, with the reason in *error, when there
// is none.
std::string default_capture_device(std::string* error);

}  // namespace vantrel
