#pragma once

#include <QString>
#include <QStringList>

// Where packets come from: a live device (through the capture helper), a saved capture or
// standard input, tcpdump on a remote host over SSH, a PCAP-over-IP sensor, or IPFIX exporters
// whose records become the rows; and where to save them. The worker reads it and the status line's texts describe it, so it stands on its own.
struct CaptureSource {
    enum class Kind { live, file, ssh, pcap_over_ip, ipfix };
    Kind kind = Kind::live;
    QString location;         // live: the device, empty for the default one; file: a path or "-"; ssh: [USER@]HOST[:IFACE]; pcap_over_ip: HOST[:PORT]; ipfix: [ADDR:]PORT
    QString write_path;       // non-empty: also save every packet received in this new pcap file
    // libpcap's filter syntax; empty: every packet. The helper sets it in the kernel, the
    // remote tcpdump applies it, and a stream read here is filtered packet by packet.
    QString filter;
    QStringList ssh_options;  // options for ssh before the destination (a key, a known-hosts file)
    QString ssh_program;      // empty: the system's ssh client

    bool is_standard_input() const { return kind == Kind::file && location == QLatin1String("-"); }
};
