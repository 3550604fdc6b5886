#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The program's own options, taken out of argv before Qt sees it. Qt's own options (-platform,
// -style, -display, ...) go on to Qt untouched, with their values.
struct CommandLine {
    enum class Source { live, file, ssh, pcap_over_ip, ipfix };

    Source source = Source::live;
    std::string interface;   // -i: empty for the default capture device
    std::string location;    // -r FILE or "-"; --ssh [USER@]HOST[:IFACE]; --pcap-over-ip HOST[:PORT];
                             // --ipfix-listen [ADDR:]PORT
    std::string write_path;  // -w FILE
    std::string filter;      // -f EXPR: libpcap's filter syntax, checked here; empty: none
    std::string geo_socket;  // --geo-socket PATH
    // --export FILE or "-": no window; every row goes to FILE (CSV or JSON Lines by its name) or,
    // as JSON Lines, to standard output.
    std::string export_path;
    bool ipv6 = false;       // --ipv6: IPv6 packets become rows too
    // --ipfix [udp://|tcp://]HOST:PORT: every packet also goes, as flows, to this IPFIX collector.
    std::string ipfix;
    bool ipfix_packets = false;  // --ipfix-packets: one record per packet instead of per flow
    int ipfix_active_s = 60;     // --ipfix-active SECONDS: a longer flow is reported in parts
    int ipfix_idle_s = 15;       // --ipfix-idle SECONDS: a flow without packets this long ends
    bool help = false;
    bool version = false;    // --version
    // argv[0] and every argument that is not ours, in their order: what QApplication gets.
    std::vector<char*> qt_arguments;
};

// Nullopt with one line (without its end) in *error when the options are wrong.
std::optional<CommandLine> parse_command_line(int argc, char** argv, std::string* error);

// What --help prints.
std::string usage_text();

// What --version prints: "vantrel VERSION" and the end of the line.
std::string version_text();

// Whether Qt's option `name` (without dashes: "platform", "display") is among the arguments
// passed on to Qt.
bool qt_option_given(const CommandLine& line, std::string_view name);
