/*
 * Decides which names may be captured from and picks a default among them. A name is first judged
 * by its text alone, then against the interfaces the kernel has, then against the RDMA devices in
 * sysfs. The default is sought in the IPv4 routing table and, failing that, in libpcap's device
 * list; candidates from both pass through the same check as a name given by the user.
 */
#include "capture_interface.h"

#include <net/if.h>
#include <sys/stat.h>

#include <pcap/pcap.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace vantrel {

namespace {

// Names libpcap 1.10's other capture modules take for their own, by prefix: Bluetooth HCI and
// monitor, usbmon, NFLOG and NFQUEUE, D-Bus, and the DAG, Myricom SNF, Septel, netmap/VALE and
// DPDK modules of other builds.
constexpr std::array<std::string_view, 11> kOtherModulePrefixes = {
    "bluetooth", "usbmon", "nflog", "nfqueue", "dbus", "dag", "snf", "septel", "netmap", "vale", "dpdk"};

constexpr std::string_view kAllInterfaces = "any";

// DLT values as libpcap reports them on Linux.
constexpr int kDltEthernet = 1;
constexpr int kDltRaw = 12;
constexpr int kDltLinuxSll = 113;
constexpr int kDltLinuxSll2 = 276;

struct DeviceListFree {
    void operator()(pcap_if_t* list) const noexcept { pcap_freealldevs(list); }
};

std::string default_route_interface()
{
    // If the table cannot be opened, the reads fail and the result is empty, which sends the
    // caller on to libpcap's list.
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // column titles
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask))
            continue;
        constexpr unsigned long kRouteUp = 0x1;
        // Destination and mask must both be zero for a default route. The flags are hexadecimal
        // text: "0003" has bit 0x1 set, so that route is up.
        if (destination == "00000000" && mask == "00000000" && (std::strtoul(flags.c_str(), nullptr, 16) & kRouteUp))
            return iface;
    }
    return {};
}

}  // namespace

InterfaceName classify_interface_name(std::string_view name)
{
    // IFNAMSIZ counts the terminating null, so 15 bytes is the longest name that passes.
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..")
        return InterfaceName::malformed;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '/' || c == ':')
            return InterfaceName::malformed;
    }
    // Only the beginning counts, so a real interface named "dagger0" is refused as well.
    for (const std::string_view prefix : kOtherModulePrefixes) {
        if (name.starts_with(prefix))
            return InterfaceName::other_source;
    }
    return InterfaceName::ok;
}

std::string capture_interface_problem(const std::string& name)
{
    // The text is checked first because the name is later appended to a sysfs path, where a slash
    // or ".." would lead elsewhere.
    switch (classify_interface_name(name)) {
    case InterfaceName::malformed: return "not an interface name";
    case InterfaceName::other_source: return "not a network interface (a device of another kind)";
    case InterfaceName::ok: break;
    }
    // "any" is libpcap's own name, not a kernel interface, so the lookup below would refuse it.
    if (name == kAllInterfaces)
        return {};
    if (if_nametoindex(name.c_str()) == 0)
        return "no such network interface";
    // libpcap's RDMA module takes any name of an RDMA device, whatever it looks like.
    struct stat rdma {};
    // lstat because the entry's existence is enough, wherever a link there may point.
    if (lstat(("/sys/class/infiniband/" + name).c_str(), &rdma) == 0)
        return "an RDMA device, not a network interface";
    return {};
}

bool is_expected_link_type(int link_type)
{
    return link_type == kDltEthernet || link_type == kDltRaw || link_type == kDltLinuxSll
        || link_type == kDltLinuxSll2;
}

std::string default_capture_device(std::string* error)
{
    if (std::string iface = default_route_interface(); !iface.empty() && capture_interface_problem(iface).empty())
        return iface;

    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* raw = nullptr;
    if (pcap_findalldevs(&raw, errbuf) != 0) {
        if (error)
            *error = errbuf;
        return {};
    }
    // Frees the list on every return below. The names belong to it, but each is copied into the
    // returned string before that happens.
    const std::unique_ptr<pcap_if_t, DeviceListFree> devices(raw);
    const char* first = nullptr;
    for (const pcap_if_t* d = raw; d; d = d->next) {
        if (!d->name || !capture_interface_problem(d->name).empty())
            continue;
        if ((d->flags & PCAP_IF_UP) && !(d->flags & PCAP_IF_LOOPBACK))
            return d->name;
        // Kept in case nothing better follows: with only lo and an eth0 that is down, listed in
        // that order, lo is returned.
        if (!first)
            first = d->name;
    }
    if (first)
        return first;
    if (error)
        *error = "no capture device found";
    return {};
}

}  // namespace vantrel
