/*
 * Turns argv into a CommandLine or into one line of error text in Spanish, and supplies the texts
 * of --help and --version. Parsing is one pass from left to right: each argument is tried first as
 * an option of the program, then as one of Qt's, which is kept for Qt, and is refused otherwise.
 * Values are checked as they are met, with the parsers of the capture and IPFIX code, but the text
 * is what gets stored. Rules that join several options wait until the pass is over, since options
 * may come in any order. The first mistake ends the parsing.
 */
#include "command_line.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "capture_filter.h"
#include "capture_interface.h"
#include "destination.h"
#include "listener.h"
#include "native_text.h"
#include "stream_source.h"
#include "table_export.h"

namespace {

// Qt's command-line options (QGuiApplication, QApplication and the X11 platform), which Qt also
// accepts with two dashes; those of the first list take the next argument as their value.
constexpr std::array<std::string_view, 17> kQtWithValue = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
    "qwindowtitle", "geometry", "title", "icon", "display", "name", "visual", "style", "stylesheet",
    "session", "qmljsdebugger"};
// These stand alone, so the argument after one of them is read as an option of its own. The array
// size is written by hand: a name too many does not compile, and a name too few leaves an empty
// entry, which the parser cannot match because it tests for an empty name first.
constexpr std::array<std::string_view, 7> kQtFlags = {"reverse", "nograb", "dograb", "sync", "widgetcount",
                                                      "testability", "nocolor"};

// The option's name without its dashes (one or two), and without "=value".
std::string_view qt_name(std::string_view arg)
{
    // Two dashes are tested first, because such an argument also starts with one and would keep a
    // dash in its name. An argument without dashes gives an empty name, which callers read as "not
    // an option".
    if (arg.starts_with("--"))
        arg.remove_prefix(2);
    else if (arg.starts_with('-'))
        arg.remove_prefix(1);
    else
        return {};
    // Without "=" find gives npos and substr keeps the whole rest, so "-platform" and
    // "--platform=offscreen" both give "platform". The result is a view into the argument's own
    // characters, not a copy.
    return arg.substr(0, arg.find('='));
}

// Raw IP, as capture files state it: what a collected record is filtered as.
constexpr int kLinkTypeRaw = 101;

// Whether --ipfix names the address --ipfix-listen listens on (the same port on the same
// address, or on this machine while listening on every address): the records would come back
// for ever.
bool feeds_itself(const CommandLine& line)
{
    // Takes the parsers' reasons, which nobody needs here: both texts were already accepted when
    // their options were read.
    std::string ignored;
    const std::optional<vantrel::ipfix::ListenAddress> listen = vantrel::ipfix::parse_listen_address(line.location, &ignored);
    const std::optional<vantrel::ipfix::Destination> to = vantrel::ipfix::parse_destination(line.ipfix, &ignored);
    if (!listen || !to || to->transport != vantrel::ipfix::Destination::Transport::udp || to->port != listen->port)
        return false;
    // The destination is written again as ADDR:PORT and read by the parser that read the listening
    // address, so that the two hosts can be compared as text. A host with a colon is an IPv6
    // address and gets its brackets back: "::1" and 4739 become "[::1]:4739".
    const std::optional<vantrel::ipfix::ListenAddress> target =
        vantrel::ipfix::parse_listen_address((to->host.find(':') != std::string::npos ? "[" + to->host + "]" : to->host)
                                                 + ":" + std::to_string(to->port),
                                             &ignored);
    // A host the listening parser refuses, such as a name, is not looked up: only the literal
    // "localhost" is taken for this machine.
    if (!target)
        return to->host == "localhost";
    if (target->host == listen->host)
        return true;
    const bool any = listen->host == "0.0.0.0" || listen->host == "::";
    return any && (target->host.starts_with("127.") || target->host == "::1" || target->host == "0.0.0.0");
}

// The longest active or idle timeout: a day.
constexpr int kLongestTimeout = 86400;

// Takes the list as auto because the two Qt lists are arrays of different sizes, and so of
// different types.
bool contains(const auto& list, std::string_view name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// On failure *error is written without a test, so the pointer must be valid; on success it is left
// as it was. The characters of argv must outlive the result, whose qt_arguments point into them,
// while the program's own values are copied into strings.
std::optional<CommandLine> parse_command_line(int argc, char** argv, std::string* error)
{
    CommandLine line;
    // Qt expects the program's name first, and qt_option_given skips that entry without looking at
    // it.
    if (argc > 0)
        line.qt_arguments.push_back(argv[0]);
    // These flags record that an option appeared, which the stored value cannot always tell: the
    // source is live by default, and "--ipfix-active 60" leaves the same number as no option at
    // all.
    bool source_given = false;
    std::string source_option;
    bool write_given = false;
    bool geo_socket_given = false;
    bool export_given = false;
    bool filter_given = false;
    bool active_given = false;
    bool idle_given = false;

    // Returns nullopt itself, so that each check can report and leave the parser in a single
    // return statement.
    const auto fail = [&](const std::string& what) {
        *error = "vantrel: " + what + " (vantrel --help)";
        return std::nullopt;
    };

    for (int i = 1; i < argc; ++i) {
        // A null or empty argument becomes "", matches no option and ends as an unexpected
        // argument.
        const std::string_view arg = argv[i] ? argv[i] : "";
        std::string_view name = arg;
        std::optional<std::string_view> inline_value;
        // Only options with two dashes take "=value", cut at the first "=" so that the value may
        // hold others: "--geo-socket=/run/a=b" gives "/run/a=b". "-i=eth0" stays whole and is
        // refused as unknown.
        if (arg.starts_with("--")) {
            if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
                name = arg.substr(0, eq);
                inline_value = arg.substr(eq + 1);
            }
        }

        if (name == "-h" || name == "--help") {
            if (inline_value)
                return fail(std::string(name) + " no lleva valor");
            // Parsing goes on after this, so a mistake elsewhere on the line is still reported
            // instead of the help.
            line.help = true;
            continue;
        }

        if (name == "--version") {
            if (inline_value)
                return fail("--version no lleva valor");
            line.version = true;
            continue;
        }

        if (name == "--ipv6") {
            if (inline_value)
                return fail("--ipv6 no lleva valor");
            if (line.ipv6)
                return fail("--ipv6 aparece dos veces");
            line.ipv6 = true;
            continue;
        }

        if (name == "--ipfix-packets") {
            if (inline_value)
                return fail("--ipfix-packets no lleva valor");
            if (line.ipfix_packets)
                return fail("--ipfix-packets aparece dos veces");
            line.ipfix_packets = true;
            continue;
        }

        // Each of these sets line.source, and all but -i share line.location. The last branch of
        // the source chain below takes whatever is left as --pcap-over-ip, so a new source needs
        // its own branch before it.
        const bool is_source =
            name == "-i" || name == "-r" || name == "--ssh" || name == "--pcap-over-ip" || name == "--ipfix-listen";
        // An option listed here needs a branch of its own below as well: the final else treats any
        // name left over as --geo-socket.
        const bool takes_value = is_source || name == "-w" || name == "-f" || name == "--geo-socket" || name == "--export"
            || name == "--ipfix" || name == "--ipfix-active" || name == "--ipfix-idle";
        if (takes_value) {
            std::string_view value;
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < argc && argv[i + 1]) {
                // Moves i past the value, so that the loop does not read it again as an option.
                value = argv[++i];
            } else {
                return fail(std::string(name) + " necesita un valor");
            }
            // "-" alone is standard input for -r and standard output for --export; anything else
            // with a leading dash is an option forgotten its value, never a name (nor a filter).
            if (value.empty() || (value.starts_with('-') && !((name == "-r" || name == "--export") && value == "-")))
                return fail(std::string(name) + " necesita un valor, no «" + std::string(value) + "»");

            if (is_source) {
                if (source_given) {
                    return fail(source_option == name ? std::string(name) + " aparece dos veces"
                                                      : "solo una fuente a la vez: " + source_option + " y " + std::string(name));
                }
                source_given = true;
                // Kept for the message when a second source comes: "-i eth0 -r a.pcap" names both
                // -i and -r, while -i given twice is reported as a repetition.
                source_option = name;
                std::string why;
                if (name == "-i") {
                    // The capture helper's own rule: it would refuse the same names.
                    switch (vantrel::classify_interface_name(value)) {
                    case vantrel::InterfaceName::malformed:
                        return fail("-i: nombre de interfaz no válido: " + std::string(value));
                    case vantrel::InterfaceName::other_source:
                        return fail("-i: " + std::string(value) + " no es una interfaz de red");
                    case vantrel::InterfaceName::ok:
                        break;
                    }
                    line.source = CommandLine::Source::live;
                    line.interface = value;
                } else if (name == "-r") {
                    line.source = CommandLine::Source::file;
                    line.location = value;
                } else if (name == "--ssh") {
                    // Parsed only to refuse a bad target early, with the parser's reason; the
                    // result is dropped and the text is stored as typed.
                    if (!vantrel::parse_ssh_target(value, &why))
                        return fail("--ssh: " + why);
                    line.source = CommandLine::Source::ssh;
                    line.location = value;
                } else if (name == "--ipfix-listen") {
                    if (!vantrel::ipfix::parse_listen_address(value, &why))
                        return fail("--ipfix-listen: " + why);
                    line.source = CommandLine::Source::ipfix;
                    line.location = value;
                } else {
                    if (!vantrel::parse_host_port(value, vantrel::kPcapOverIpPort, &why))
                        return fail("--pcap-over-ip: " + why);
                    line.source = CommandLine::Source::pcap_over_ip;
                    line.location = value;
                }
            } else if (name == "-f") {
                if (filter_given)
                    return fail("-f aparece dos veces");
                filter_given = true;
                // Compiled once now, so that a mistake is said before any window opens.
                if (const std::optional<std::string> why = vantrel::CaptureFilter::check(std::string(value)))
                    return fail("-f: " + *why);
                line.filter = value;
            } else if (name == "-w") {
                if (write_given)
                    return fail("-w aparece dos veces");
                write_given = true;
                line.write_path = value;
            } else if (name == "--ipfix") {
                // The stored text serves as its own mark, since an empty value was refused above.
                if (!line.ipfix.empty())
                    return fail("--ipfix aparece dos veces");
                std::string why;
                if (!vantrel::ipfix::parse_destination(value, &why))
                    return fail("--ipfix: " + why);
                line.ipfix = value;
            } else if (name == "--ipfix-active" || name == "--ipfix-idle") {
                // Refers to the flag of whichever of the two options this is, so one branch serves
                // both and each may appear once.
                bool& given = name == "--ipfix-active" ? active_given : idle_given;
                if (given)
                    return fail(std::string(name) + " aparece dos veces");
                given = true;
                // At most five digits keeps the number within 99999, so stoi cannot overflow, and
                // the value is known not to be empty, on which stoi would throw.
                const bool digits = value.size() <= 5
                    && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
                // Anything that is not a short run of digits becomes 0 and fails the range test
                // below: "1h" gives 0, "86401" is read but exceeds the limit, "00060" gives 60.
                const int seconds = digits ? std::stoi(std::string(value)) : 0;
                if (seconds < 1 || seconds > kLongestTimeout)
                    return fail(std::string(name) + ": segundos entre 1 y " + std::to_string(kLongestTimeout) + ", no «"
                                + std::string(value) + "»");
                (name == "--ipfix-active" ? line.ipfix_active_s : line.ipfix_idle_s) = seconds;
            } else if (name == "--export") {
                if (export_given)
                    return fail("--export aparece dos veces");
                export_given = true;
                // Only the name is judged here, by its ending or as "-"; no file is opened yet.
                if (!vantrel::export_format_for(native_text(std::string(value))))
                    return fail("--export: el nombre ha de acabar en .csv, .jsonl o .ndjson, o ser - (JSON Lines en la "
                                "salida estándar): " + std::string(value));
                line.export_path = value;
            } else {
                if (geo_socket_given)
                    return fail("--geo-socket aparece dos veces");
                geo_socket_given = true;
                line.geo_socket = value;
            }
            continue;
        }

        // Qt's own: passed on with its value.
        const std::string_view qt = qt_name(arg);
        if (!qt.empty() && contains(kQtWithValue, qt)) {
            line.qt_arguments.push_back(argv[i]);
            // "-platform=offscreen" is complete in one argument, while "-platform offscreen" is
            // two, and both must reach Qt side by side. The second is taken whatever it looks
            // like, even with a leading dash.
            if (arg.find('=') == std::string_view::npos) {
                if (i + 1 >= argc)
                    return fail(std::string(arg) + " (opción de Qt) necesita un valor");
                line.qt_arguments.push_back(argv[++i]);
            }
            continue;
        }
        // A flag has no value, so "-sync=1" does not pass and ends as an unknown option.
        if (!qt.empty() && contains(kQtFlags, qt) && arg.find('=') == std::string_view::npos) {
            line.qt_arguments.push_back(argv[i]);
            continue;
        }
        if (arg.starts_with('-'))
            return fail("opción desconocida: " + std::string(arg));
        return fail("argumento inesperado: " + std::string(arg));
    }
    // Tested after the loop because --ipfix may come after the options that depend on it. If
    // several are present, the message names just one, in a fixed order: packets, active, idle.
    if (line.ipfix.empty() && (line.ipfix_packets || active_given || idle_given))
        return fail(std::string(line.ipfix_packets ? "--ipfix-packets" : active_given ? "--ipfix-active" : "--ipfix-idle")
                    + " necesita --ipfix");
    // Timeouts decide when a flow is reported, and with one record per packet there are no flows
    // to time.
    if (line.ipfix_packets && (active_given || idle_given))
        return fail(std::string(active_given ? "--ipfix-active" : "--ipfix-idle")
                    + " no vale con --ipfix-packets: cada paquete va en su propio registro");
    if (line.source == CommandLine::Source::ipfix) {
        if (write_given)
            return fail("-w no se admite con --ipfix-listen: un colector IPFIX recibe registros, no paquetes que guardar");
        // Each record is filtered as the raw IP packet it describes.
        vantrel::CaptureFilter raw;
        // The check made at -f is not told the link type, so an expression it accepts can still
        // fail here: one on Ethernet addresses has nothing to match in raw IP.
        if (filter_given && !raw.compile(line.filter, kLinkTypeRaw))
            return fail("-f: el filtro no vale para los registros IPFIX (se aplica a direcciones, puertos y protocolo): "
                        + raw.error());
        if (!line.ipfix.empty() && feeds_itself(line))
            return fail("--ipfix enviaría los registros al propio colector de --ipfix-listen: " + line.ipfix);
    }
    // Both flags are needed, since two options left out have equal, empty paths.
    if (export_given && write_given && line.export_path == line.write_path)
        return fail("-w y --export no pueden ser el mismo archivo: " + line.write_path);
    return line;
}

// The defaults of 60 and 15 seconds are written into the text by hand, so a change to them in
// CommandLine must be repeated here.
std::string usage_text()
{
    return "Uso: vantrel [OPCIÓN]... [opciones de Qt]\n"
           "Muestra cada paquete IPv4 de una fuente como una fila de la tabla. Sin opciones, la fuente\n"
           "es la interfaz de la ruta por defecto de esta máquina.\n"
           "\n"
           "Fuentes (una como mucho):\n"
           "  -i IFACE                    captura en la interfaz IFACE de esta máquina\n"
           "  -r FILE                     lee una captura guardada (pcap o pcapng); -r - lee la\n"
           "                              entrada estándar\n"
           "  --ssh [USER@]HOST[:IFACE]   ejecuta «tcpdump -U -n -w -» en HOST con el cliente ssh del\n"
           "                              sistema (clave o agente, nunca una contraseña; la clave de\n"
           "                              HOST ha de estar en known_hosts) en IFACE o en la interfaz\n"
           "                              por defecto de HOST; los paquetes de esa sesión SSH no se\n"
           "                              muestran. Una dirección IPv6 va entre corchetes: [::1]:eth0\n"
           "  --pcap-over-ip HOST[:PORT]  lee la captura que sirve un sensor PCAP-over-IP por TCP\n"
           "                              (puerto 57012 si no se da)\n"
           "  --ipfix-listen [ADDR:]PUERTO\n"
           "                              colector IPFIX: cada registro (flujo o paquete) que envían\n"
           "                              los exportadores por UDP a PUERTO (4739 es el de IANA) es\n"
           "                              una fila; ADDR es la dirección de esta máquina en que se\n"
           "                              escucha (todas las IPv4 si no se da; IPv6 entre corchetes).\n"
           "                              -f se aplica a direcciones, puertos y protocolo de cada\n"
           "                              registro; -w no se admite\n"
           "\n"
           "Además:\n"
           "  -f EXPR                     recibe solo los paquetes que cumplen el filtro EXPR, con la\n"
           "                              sintaxis de tcpdump (pcap-filter(7)), p. ej. -f 'udp port 53';\n"
           "                              en vivo lo aplica el kernel, por SSH el tcpdump remoto\n"
           "  -w FILE                     guarda también cada paquete recibido (con -f, los que lo\n"
           "                              cumplen), sin cambios, en FILE, que ha de ser nuevo (uno\n"
           "                              existente no se sustituye): pcapng si FILE acaba en .pcapng\n"
           "                              (interfaz, filtro y estadísticas incluidos), pcap si no\n"
           "  --export FILE               sin ventana: escribe cada fila, según llega, en FILE: CSV si\n"
           "                              acaba en .csv, JSON Lines si acaba en .jsonl o .ndjson (ha\n"
           "                              de ser nuevo); --export - escribe JSON Lines en la salida\n"
           "                              estándar. Termina al final de -r; con otra fuente, con\n"
           "                              SIGINT o SIGTERM\n"
           "  --ipfix [udp://|tcp://]HOST:PUERTO\n"
           "                              envía también los flujos (IPFIX, RFC 7011) al colector en\n"
           "                              HOST:PUERTO, por UDP si no se indica; con la ventana o con\n"
           "                              --export. Cada flujo lleva país, TTL mínimo y máximo y SO\n"
           "                              estimado; se envían todos al acabar\n"
           "  --ipfix-packets             con --ipfix: un registro por paquete (cada fila) en vez de\n"
           "                              por flujo\n"
           "  --ipfix-active SEGUNDOS     un flujo más largo se envía por partes (60 si no se da)\n"
           "  --ipfix-idle SEGUNDOS       un flujo sin paquetes tanto tiempo termina (15 si no se da)\n"
           "  --geo-socket PATH           pregunta los países al servicio local en el socket PATH\n"
           "  --ipv6                      muestra también los paquetes IPv6, junto a los IPv4\n"
           "  -h, --help                  muestra esta ayuda y termina\n"
           "  --version                   muestra la versión y termina\n"
           "\n"
           "Las opciones de Qt (-platform, -style, -display, -geometry, ...) pasan a Qt.\n"
           "La ventana necesita una pantalla (DISPLAY o WAYLAND_DISPLAY, o la plataforma de Qt\n"
           "que se elija con QT_QPA_PLATFORM o -platform); sin ella, use --export.\n";
}

std::string version_text()
{
    return std::string("vantrel ") + VANTREL_VERSION + "\n";
}

// Finds the option in any form the parser lets through: "-platform", "--platform" or
// "--platform=offscreen". The name must not be empty, because an argument without dashes, such as
// a value, also yields an empty name and would match.
bool qt_option_given(const CommandLine& line, std::string_view name)
{
    // argv[0] is the program's name, never an option.
    for (std::size_t i = 1; i < line.qt_arguments.size(); ++i) {
        if (qt_name(line.qt_arguments[i]) == name)
            return true;
    }
    return false;
}
