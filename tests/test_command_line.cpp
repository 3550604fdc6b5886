// The program's own options: which are taken, which go on to Qt, and what a wrong one does.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <pcap/pcap.h>

#include "command_line.h"
#include "destination.h"
#include "frames.h"
#include "startup.h"
#include "stream_source.h"

namespace {

// Stands in for what main receives: the program's name, then the arguments, as writable C strings.
// `storage` owns the bytes and `pointers` only leads into them, so an Argv has to stay in scope
// while anything taken from argv() is still read; the tests keep it in a local beside the parsed
// line for that reason.
struct Argv {
    explicit Argv(const QStringList& args)
    {
        storage.push_back(QByteArray("vantrel"));
        for (const QString& arg : args)
            storage.push_back(arg.toUtf8());
        // The pointers are collected in a second pass, once `storage` has its final size, so none
        // is taken while the vector may still grow. Non-const data() also detaches, so what each
        // pointer leads to belongs to this element alone and may be written to.
        for (QByteArray& arg : storage)
            pointers.push_back(arg.data());
        // argv[argc] is null in a real main, and code walking the array may rely on it. argc()
        // takes this entry off again: {"-r", "x.pcap"} makes four pointers and an argc of 3.
        pointers.push_back(nullptr);
    }
    int argc() const { return int(pointers.size()) - 1; }
    char** argv() { return pointers.data(); }

    std::vector<QByteArray> storage;
    std::vector<char*> pointers;
};

// The records of a saved capture that libpcap reads whole; -1 when it is no capture or is cut.
int whole_records(const std::string& path)
{
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle = pcap_open_offline(path.c_str(), error);
    // A file that is missing, empty or still without a complete header fails here, so a caller
    // that polls while the program is writing gets -1 and simply tries again.
    if (!handle)
        return -1;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int count = 0, rc = 0;
    // pcap_next_ex gives 1 for each packet read; at the end of a saved file it gives
    // PCAP_ERROR_BREAK (-2), and on a damaged or cut record PCAP_ERROR (-1). `rc` is declared
    // outside the loop because the value that ended it decides the result.
    while ((rc = pcap_next_ex(handle, &header, &data)) == 1)
        ++count;
    pcap_close(handle);
    // A file cut inside its fourth record gives -1, not 3. One cut exactly between two records
    // reads as a shorter capture, which is why callers compare with the number of packets they
    // expect and do not merely look for a result that is not negative.
    return rc == PCAP_ERROR ? -1 : count;
}

// Takes the path as raw bytes, so it also works for names that are not UTF-8. A file that does not
// exist yet gives -1, which no expected size equals, so it can be polled from the moment the
// program starts.
qint64 file_size(const std::string& path)
{
    // The word `struct` is needed: the function stat hides the type of the same name.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? qint64(info.st_size) : -1;
}

// The real program, started through sh so that its arguments may hold any bytes: `script` runs
// with the program as $0, in `directory`.
void start_program(QProcess& program, const QString& directory, const QString& script)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(directory);
    // After -c and the script, sh takes the next argument as $0, so the script can run "$0"
    // without the program's path ever being quoted into it. A script that uses exec keeps the
    // process id, and then a signal sent to processId() reaches the program and not a shell around
    // it.
    program.start(QStringLiteral("/bin/sh"), {"-c", script, QStringLiteral(VANTREL_PROGRAM)});
}

// An X display number that no server serves here (no socket of it, in the file system or the
// abstract namespace).
QString unused_display()
{
    QFile sockets(QStringLiteral("/proc/net/unix"));
    // An unreadable list counts as empty, which leaves just the file check below to decide.
    const QByteArray listed = sockets.open(QIODevice::ReadOnly) ? sockets.readAll() : QByteArray();
    for (int number = 4700;; ++number) {
        const QByteArray socket = "/tmp/.X11-unix/X" + QByteArray::number(number);
        // The path ends its line in /proc/net/unix, so the newline in the search keeps a socket
        // X47001 from making X4700 look taken. An abstract socket is listed with a mark before the
        // same path, so the same search finds it.
        if (!QFile::exists(QString::fromLatin1(socket)) && !listed.contains(socket + '\n'))
            return QStringLiteral(":%1").arg(number);
    }
}

// Turned into a list of strings so that QCOMPARE can show where two lists differ. A null pointer
// among `args` would become an extra empty entry and fail the comparison, so qt_arguments is
// expected to hold the arguments without a closing null.
QStringList strings(const std::vector<char*>& args)
{
    QStringList out;
    for (const char* arg : args)
        out << QString::fromUtf8(arg);
    return out;
}

}  // namespace

// Two kinds of test share this class. Some call parse_command_line and the start-up functions in
// this process, fed by an Argv; the others start the built program (VANTREL_PROGRAM) and judge it
// by its exit status, its output and the files it leaves. Each function named with _data supplies
// the rows that the function of the same name fetches by column name, so a column and its QFETCH
// have to change together, type included.
class TestCommandLine final : public QObject {
    Q_OBJECT

private slots:
    // The columns cover what every row has to state. The geolocation socket, the export path,
    // --ipv6 and the filter have none: good_options works out what to expect for them from `args`,
    // so a row that spells one of these in a new way needs a change there too.
    void good_options_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("source");
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("write");
        QTest::addColumn<QStringList>("qt");  // what QApplication gets after argv[0]
        using S = CommandLine::Source;
        // Without any source option the line means live capture with the interface left empty. An
        // interface given with -i goes to `interface`, while what the other sources name goes to
        // `location`.
        QTest::newRow("none") << QStringList{} << int(S::live) << "" << "" << "" << QStringList{};
        QTest::newRow("interface") << QStringList{"-i", "eth0"} << int(S::live) << "eth0" << "" << "" << QStringList{};
        QTest::newRow("all interfaces") << QStringList{"-i", "any"} << int(S::live) << "any" << "" << "" << QStringList{};
        QTest::newRow("file") << QStringList{"-r", "a b.pcapng"} << int(S::file) << "" << "a b.pcapng" << "" << QStringList{};
        QTest::newRow("stdin") << QStringList{"-r", "-"} << int(S::file) << "" << "-" << "" << QStringList{};
        QTest::newRow("ssh") << QStringList{"--ssh", "ana@sensor-1.example.org:eth0.5"} << int(S::ssh) << ""
                             << "ana@sensor-1.example.org:eth0.5" << "" << QStringList{};
        QTest::newRow("ssh with =") << QStringList{"--ssh=[fd00::1]:ens3"} << int(S::ssh) << "" << "[fd00::1]:ens3" << ""
                                    << QStringList{};
        QTest::newRow("pcap-over-ip") << QStringList{"--pcap-over-ip", "10.0.0.7"} << int(S::pcap_over_ip) << ""
                                      << "10.0.0.7" << "" << QStringList{};
        QTest::newRow("ipfix collector") << QStringList{"--ipfix-listen", "4739"} << int(S::ipfix) << "" << "4739" << ""
                                         << QStringList{};
        QTest::newRow("ipfix collector on an address, filtered, exported")
            << QStringList{"--ipfix-listen=udp://127.0.0.1:9995", "-f", "udp port 53", "--export", "-", "--ipv6"}
            << int(S::ipfix) << "" << "udp://127.0.0.1:9995" << "" << QStringList{};
        // Accepted because the two addresses differ although the port is the same: it listens on
        // ::1 and sends to 127.0.0.1. The same address on both sides is refused, as
        // bad_options_data has it.
        QTest::newRow("ipfix collector on IPv6, re-exporting") << QStringList{"--ipfix-listen", "[::1]:4739", "--ipfix",
                                                                              "127.0.0.1:4739"}
                                                               << int(S::ipfix) << "" << "[::1]:4739" << "" << QStringList{};
        QTest::newRow("save and a source") << QStringList{"-w", "out.pcap", "-i", "lo"} << int(S::live) << "lo" << ""
                                           << "out.pcap" << QStringList{};
        // Qt's own, with their values, around ours; a value of Qt's that looks like ours stays Qt's.
        QTest::newRow("qt options pass") << QStringList{"-style", "fusion", "-r", "x.pcap", "--platform", "offscreen",
                                                        "-reverse", "-qwindowtitle", "-r", "-stylesheet=a.qss"}
                                         << int(S::file) << "" << "x.pcap" << ""
                                         << QStringList{"-style", "fusion", "--platform", "offscreen", "-reverse",
                                                        "-qwindowtitle", "-r", "-stylesheet=a.qss"};
        QTest::newRow("geo socket") << QStringList{"--geo-socket", "/run/vantrel/geod.sock"} << int(S::live) << "" << ""
                                    << "" << QStringList{};
        QTest::newRow("export to standard output") << QStringList{"-r", "-", "--export", "-"} << int(S::file) << "" << "-"
                                                   << "" << QStringList{};
        // The ending is accepted in capitals too. good_options looks for exactly this spelling,
        // --export=rows.CSV, to know which path to expect.
        QTest::newRow("export with -w") << QStringList{"--export=rows.CSV", "-w", "x.pcap", "-i", "eth0"} << int(S::live)
                                        << "eth0" << "" << "x.pcap" << QStringList{};
        QTest::newRow("ipv6 with a file") << QStringList{"-r", "dual.pcap", "--ipv6"} << int(S::file) << "" << "dual.pcap"
                                          << "" << QStringList{};
        QTest::newRow("filter") << QStringList{"-f", "udp port 53 or (tcp[tcpflags] & tcp-syn != 0)", "-r", "x.pcap"}
                                << int(S::file) << "" << "x.pcap" << "" << QStringList{};
    }

    void good_options()
    {
        QFETCH(QStringList, args);
        QFETCH(int, source);
        QFETCH(QString, interface);
        QFETCH(QString, location);
        QFETCH(QString, write);
        QFETCH(QStringList, qt);
        Argv argv(args);
        std::string error;
        const std::optional<CommandLine> line = parse_command_line(argv.argc(), argv.argv(), &error);
        QVERIFY2(line, error.c_str());
        QCOMPARE(int(line->source), source);
        QCOMPARE(QString::fromStdString(line->interface), interface);
        QCOMPARE(QString::fromStdString(line->location), location);
        QCOMPARE(QString::fromStdString(line->write_path), write);
        // The program's name comes first here as in argv, so the list can stand as a complete
        // argument list; our own options and their values must have been taken out, and the order
        // of the rest kept.
        QCOMPARE(strings(line->qt_arguments), QStringList{"vantrel"} + qt);
        QCOMPARE(QString::fromStdString(line->geo_socket),
                 args.contains("--geo-socket") ? QStringLiteral("/run/vantrel/geod.sock") : QString());
        // indexOf matches whole arguments, so it finds "--export" but not "--export=rows.CSV",
        // which the last branch handles by name. For {"-r", "-", "--export", "-"} it gives 2, and
        // the path expected is argument 3, "-".
        const qsizetype exported = args.indexOf("--export");
        QCOMPARE(QString::fromStdString(line->export_path),
                 exported >= 0 ? args.at(exported + 1) : args.contains("--export=rows.CSV") ? QStringLiteral("rows.CSV") : QString());
        QCOMPARE(line->ipv6, args.contains("--ipv6"));
        // This finds the filter just when -f is a word of its own, with the expression in the next
        // argument. The expression must arrive unchanged, spaces and brackets included.
        const qsizetype filter = args.indexOf("-f");
        QCOMPARE(QString::fromStdString(line->filter), filter >= 0 ? args.at(filter + 1) : QString());
    }

    void ipfix_options_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("destination");  // where the records go, as the run says it
        QTest::addColumn<bool>("packets");
        QTest::addColumn<int>("active");
        QTest::addColumn<int>("idle");
        // The 60 and 15 seconds are written out in the rows and not taken from a shared constant,
        // so a change of the defaults shows up here as a failure.
        QTest::newRow("no scheme: UDP") << QStringList{"-r", "x.pcap", "--ipfix", "192.0.2.1:4739"}
                                        << "udp://192.0.2.1:4739" << false << 60 << 15;
        QTest::newRow("udp://, a name") << QStringList{"--ipfix", "udp://collector.example.org:2055"}
                                        << "udp://collector.example.org:2055" << false << 60 << 15;
        QTest::newRow("tcp://") << QStringList{"-i", "eth0", "--ipfix", "tcp://192.0.2.1:4739"} << "tcp://192.0.2.1:4739"
                                << false << 60 << 15;
        QTest::newRow("IPv6 in brackets") << QStringList{"--ipfix", "[::1]:4739"} << "udp://[::1]:4739" << false << 60 << 15;
        QTest::newRow("--ipfix=, tcp, IPv6") << QStringList{"--ipfix=tcp://[fd00::1]:4739", "--ipv6"}
                                             << "tcp://[fd00::1]:4739" << false << 60 << 15;
        // --ipfix-packets comes before the --ipfix it depends on: whether the two go together can
        // be judged only once the whole line has been read.
        QTest::newRow("packets") << QStringList{"--ipfix-packets", "-r", "-", "--ipfix", "h:1"} << "udp://h:1" << true << 60
                                 << 15;
        // The lowest value of both timeouts together with the highest port. The row after it takes
        // the other end, 86400 seconds, which is one day; the values just outside are among the
        // refused lines.
        QTest::newRow("shortest timeouts") << QStringList{"--ipfix", "h:65535", "--ipfix-active", "1", "--ipfix-idle", "1"}
                                           << "udp://h:65535" << false << 1 << 1;
        QTest::newRow("longest timeouts, with =")
            << QStringList{"--ipfix-active=86400", "--ipfix-idle=86400", "--ipfix=h:4739"} << "udp://h:4739" << false
            << 86400 << 86400;
        QTest::newRow("timeouts before --ipfix") << QStringList{"--ipfix-idle", "30", "--ipfix-active", "120", "--ipfix", "h:9"}
                                                 << "udp://h:9" << false << 120 << 30;
        QTest::newRow("with --export, -w and -f")
            << QStringList{"--ssh", "ana@sensor", "-f", "udp", "-w", "s.pcap", "--export", "rows.csv", "--ipfix",
                           "tcp://10.0.0.5:4739"}
            << "tcp://10.0.0.5:4739" << false << 60 << 15;
    }

    // --ipfix and what goes with it: taken from the line, with the defaults where nothing is said.
    void ipfix_options()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, destination);
        QFETCH(bool, packets);
        QFETCH(int, active);
        QFETCH(int, idle);
        Argv argv(args);
        std::string error;
        const std::optional<CommandLine> line = parse_command_line(argv.argc(), argv.argv(), &error);
        QVERIFY2(line, error.c_str());
        std::string why;
        const std::optional<vantrel::ipfix::Destination> where = vantrel::ipfix::parse_destination(line->ipfix, &why);
        QVERIFY2(where, why.c_str());
        QCOMPARE(QString::fromStdString(where->text()), destination);
        QCOMPARE(line->ipfix_packets, packets);
        QCOMPARE(line->ipfix_active_s, active);
        QCOMPARE(line->ipfix_idle_s, idle);
        // Nothing of it goes to Qt, and the rest of the line is read as without it.
        QCOMPARE(strings(line->qt_arguments), QStringList{"vantrel"});
        QCOMPARE(line->ipv6, args.contains("--ipv6"));
        // Only whether there is a path is compared. Rows of this test have to write --export as a
        // separate word, since contains() would not see the form with "=".
        QCOMPARE(line->export_path.empty(), !args.contains("--export"));
    }

    // No --ipfix: nothing is exported, and the timeouts keep their defaults.
    void no_ipfix_by_default()
    {
        Argv argv({"-r", "x.pcap", "--export", "-"});
        std::string error;
        const std::optional<CommandLine> line = parse_command_line(argv.argc(), argv.argv(), &error);
        QVERIFY2(line, error.c_str());
        // An empty destination is what says that no export was asked for. The timeouts hold their
        // defaults even then, so they cannot be used to tell whether --ipfix was given.
        QVERIFY(line->ipfix.empty());
        QVERIFY(!line->ipfix_packets);
        QCOMPARE(line->ipfix_active_s, 60);
        QCOMPARE(line->ipfix_idle_s, 15);
    }

    // Each is refused with one line that names the problem.
    void bad_options_data()
    {
        QTest::addColumn<QStringList>("args");
        // Just the part that differs from case to case: bad_options puts "vantrel: " before it and
        // " (vantrel --help)" after it, and compares the whole text, so a change of wording has to
        // be made here as well.
        QTest::addColumn<QString>("line");
        QTest::newRow("unknown option") << QStringList{"--capture-all"} << "opción desconocida: --capture-all";
        QTest::newRow("unknown short option") << QStringList{"-x"} << "opción desconocida: -x";
        QTest::newRow("stray argument") << QStringList{"eth0"} << "argumento inesperado: eth0";
        QTest::newRow("-r without a file") << QStringList{"-r"} << "-r necesita un valor";
        // A value that starts with a dash is taken for the next option, so a forgotten file name
        // does not swallow -w. A lone "-" is the exception for -r, where it means standard input;
        // -w refuses even that, as the next row shows.
        QTest::newRow("-r followed by an option") << QStringList{"-r", "-w", "x"} << "-r necesita un valor, no «-w»";
        QTest::newRow("-w to standard output") << QStringList{"-w", "-"} << "-w necesita un valor, no «-»";
        QTest::newRow("two sources") << QStringList{"-r", "a.pcap", "--ssh", "h"} << "solo una fuente a la vez: -r y --ssh";
        QTest::newRow("source twice") << QStringList{"-i", "a", "-i", "b"} << "-i aparece dos veces";
        // ssh itself reads a word with a leading dash as one of its options, and ProxyCommand
        // names a command for it to run. The target therefore may not begin with a dash, whether
        // it is a separate word or follows "=" as in the next row.
        QTest::newRow("ssh host as an option") << QStringList{"--ssh", "-oProxyCommand=sh"} << "--ssh necesita un valor, no «-oProxyCommand=sh»";
        QTest::newRow("ssh host with a leading dash") << QStringList{"--ssh=-oProxyCommand=sh"} << "--ssh necesita un valor, no «-oProxyCommand=sh»";
        QTest::newRow("ssh user as an option") << QStringList{"--ssh", "-l@h"} << "--ssh necesita un valor, no «-l@h»";
        // Here the value starts with "x", so the rule about leading dashes lets it through; it is
        // the check of the host, after the split at "@", that has to catch "-h".
        QTest::newRow("ssh user with a dash first") << QStringList{"--ssh", "x@-h"} << "--ssh: nombre de host no válido: -h";
        QTest::newRow("ssh user with a quote") << QStringList{"--ssh", "a'b@h"} << "--ssh: nombre de usuario no válido: a'b";
        QTest::newRow("ssh host with a space") << QStringList{"--ssh", "h x"} << "--ssh: nombre de host no válido: h x";
        QTest::newRow("ssh host with shell code") << QStringList{"--ssh", "h;reboot"} << "--ssh: nombre de host no válido: h;reboot";
        QTest::newRow("ssh interface with shell code") << QStringList{"--ssh", "h:eth0';reboot;'"}
                                                       << "--ssh: nombre de interfaz no válido: eth0';reboot;'";
        QTest::newRow("ssh interface as an option") << QStringList{"--ssh", "h:-D"} << "--ssh: nombre de interfaz no válido: -D";
        QTest::newRow("ssh interface with $") << QStringList{"--ssh", "h:$(id)"} << "--ssh: nombre de interfaz no válido: $(id)";
        // With several colons there is no telling where the address ends and the interface begins,
        // hence the brackets. The message gives the form to use and does not try to guess.
        QTest::newRow("ssh bare IPv6") << QStringList{"--ssh", "fd00::1"} << "--ssh: una dirección IPv6 se escribe entre corchetes, [::1]";
        QTest::newRow("ssh empty host") << QStringList{"--ssh", "ana@"} << "--ssh: falta el host";
        // The text is split at the colon: "ssh" is a valid host name and "//h" is left as the
        // interface, which is why the message speaks of an interface.
        QTest::newRow("ssh URI") << QStringList{"--ssh", "ssh://h"} << "--ssh: nombre de interfaz no válido: //h";
        QTest::newRow("pcap-over-ip bad port") << QStringList{"--pcap-over-ip", "h:70000"} << "--pcap-over-ip: puerto no válido: 70000";
        QTest::newRow("pcap-over-ip port 0") << QStringList{"--pcap-over-ip", "h:0"} << "--pcap-over-ip: puerto no válido: 0";
        QTest::newRow("pcap-over-ip bad host") << QStringList{"--pcap-over-ip", "h_1:5"} << "--pcap-over-ip: nombre de host no válido: h_1";
        QTest::newRow("interface with a slash") << QStringList{"-i", "../eth0"} << "-i: nombre de interfaz no válido: ../eth0";
        // Devices of libpcap's other modules: the capture helper refuses them by the same rule.
        for (const char* device : {"bluetooth0", "usbmon0", "nflog", "nfqueue", "dbus-system",
                                   "dbus-session"}) {
            // These names have the form of an interface name, so the check of length and
            // characters passes them and they need a refusal with its own message.
            QTest::newRow(device) << QStringList{"-i", device} << QStringLiteral("-i: %1 no es una interfaz de red").arg(device);
        }
        // Sixteen letters: Linux keeps interface names in 16 bytes with the closing null, so 15 is
        // the most that fits.
        QTest::newRow("interface name too long") << QStringList{"-i", "abcdefghijklmnop"}
                                                 << "-i: nombre de interfaz no válido: abcdefghijklmnop";
        QTest::newRow("help with a value") << QStringList{"--help=yes"} << "--help no lleva valor";
        QTest::newRow("version with a value") << QStringList{"--version=2"} << "--version no lleva valor";
        QTest::newRow("export twice") << QStringList{"--export", "a.csv", "--export", "b.jsonl"} << "--export aparece dos veces";
        QTest::newRow("export without a file") << QStringList{"--export"} << "--export necesita un valor";
        QTest::newRow("export followed by an option") << QStringList{"--export", "-r", "x.pcap"}
                                                      << "--export necesita un valor, no «-r»";
        QTest::newRow("export of another kind") << QStringList{"--export", "rows.json"}
                                                << "--export: el nombre ha de acabar en .csv, .jsonl o .ndjson, o ser - "
                                                   "(JSON Lines en la salida estándar): rows.json";
        // Each file name is fine by itself, so this needs a check across options: both outputs
        // would otherwise be written into one file.
        QTest::newRow("export over the saved capture") << QStringList{"-w", "a.csv", "--export", "a.csv"}
                                                       << "-w y --export no pueden ser el mismo archivo: a.csv";
        QTest::newRow("ipv6 with a value") << QStringList{"--ipv6=yes"} << "--ipv6 no lleva valor";
        QTest::newRow("ipv6 twice") << QStringList{"--ipv6", "--ipv6"} << "--ipv6 aparece dos veces";
        // Filters: compiled before anything else, libpcap's own words.
        QTest::newRow("filter syntax error") << QStringList{"-f", "udp and and"} << "-f: can't parse filter expression: syntax error";
        // The filter is refused while the line is read, though no a.pcap has been opened. The
        // words after "-f: " are libpcap's, so this row and the syntax error ones follow the
        // wording of the library installed.
        QTest::newRow("filter with an unknown word") << QStringList{"-r", "a.pcap", "-f", "udp port dns53x"}
                                                     << "-f: unknown port 'dns53x'";
        QTest::newRow("filter with shell quotes") << QStringList{"-f", "udp and 'x'"} << "-f: can't parse filter expression: syntax error";
        QTest::newRow("filter twice") << QStringList{"-f", "udp", "-f", "tcp"} << "-f aparece dos veces";
        QTest::newRow("filter without a value") << QStringList{"-f"} << "-f necesita un valor";
        // Three bytes and 600 times seven make 4203, just over the limit of 4096. The expression
        // is otherwise valid, so the length alone is what gets it refused.
        QTest::newRow("filter too long") << QStringList{"-f", "udp" + QString(" or udp").repeated(600)}
                                         << "-f: el filtro pasa de 4096 bytes";
        QTest::newRow("Qt option without its value") << QStringList{"-style"} << "-style (opción de Qt) necesita un valor";
        // IPFIX: the collector's place and the timeouts are checked before anything starts.
        QTest::newRow("ipfix without a port") << QStringList{"--ipfix", "192.0.2.1"}
                                              << "--ipfix: falta el puerto del colector: HOST:PUERTO";
        QTest::newRow("ipfix with a scheme, without a port") << QStringList{"--ipfix", "tcp://[::1]"}
                                                             << "--ipfix: falta el puerto del colector: HOST:PUERTO";
        QTest::newRow("ipfix unknown transport") << QStringList{"--ipfix", "sctp://h:4739"}
                                                 << "--ipfix: transporte desconocido: sctp (udp:// o tcp://)";
        // Schemes are matched letter for letter, so capitals make an unknown transport, and the
        // message repeats them as typed.
        QTest::newRow("ipfix transport in capitals") << QStringList{"--ipfix=UDP://h:4739"}
                                                     << "--ipfix: transporte desconocido: UDP (udp:// o tcp://)";
        QTest::newRow("ipfix port 0") << QStringList{"--ipfix", "h:0"} << "--ipfix: puerto no válido: 0";
        QTest::newRow("ipfix port too big") << QStringList{"--ipfix", "udp://h:65536"} << "--ipfix: puerto no válido: 65536";
        QTest::newRow("ipfix port not a number") << QStringList{"--ipfix", "h:ipfix"} << "--ipfix: puerto no válido: ipfix";
        // This could be an address whose last group is 4739 or an address followed by a port, so
        // it is refused and not interpreted.
        QTest::newRow("ipfix bare IPv6") << QStringList{"--ipfix", "fd00::1:4739"}
                                         << "--ipfix: una dirección IPv6 se escribe entre corchetes, [::1]";
        QTest::newRow("ipfix without a host") << QStringList{"--ipfix", "tcp://:4739"} << "--ipfix: falta el host";
        QTest::newRow("ipfix bad host") << QStringList{"--ipfix", "h;id:4739"} << "--ipfix: nombre de host no válido: h;id";
        QTest::newRow("ipfix twice") << QStringList{"--ipfix", "h:1", "--ipfix", "h:2"} << "--ipfix aparece dos veces";
        QTest::newRow("ipfix without a value") << QStringList{"-r", "x.pcap", "--ipfix"} << "--ipfix necesita un valor";
        QTest::newRow("ipfix followed by an option") << QStringList{"--ipfix", "-r", "x.pcap"}
                                                     << "--ipfix necesita un valor, no «-r»";
        QTest::newRow("ipfix-packets without ipfix") << QStringList{"-r", "x.pcap", "--ipfix-packets"}
                                                     << "--ipfix-packets necesita --ipfix";
        QTest::newRow("ipfix-active without ipfix") << QStringList{"--ipfix-active", "30"} << "--ipfix-active necesita --ipfix";
        QTest::newRow("ipfix-idle without ipfix") << QStringList{"--ipfix-idle=30"} << "--ipfix-idle necesita --ipfix";
        QTest::newRow("ipfix-active with ipfix-packets")
            << QStringList{"--ipfix", "h:1", "--ipfix-packets", "--ipfix-active", "30"}
            << "--ipfix-active no vale con --ipfix-packets: cada paquete va en su propio registro";
        // The same conflict as the row above with the options the other way round: at the time
        // --ipfix-idle is read nothing is wrong yet, so the check has to come after the last
        // argument.
        QTest::newRow("ipfix-idle with ipfix-packets")
            << QStringList{"--ipfix-idle", "30", "--ipfix-packets", "--ipfix", "h:1"}
            << "--ipfix-idle no vale con --ipfix-packets: cada paquete va en su propio registro";
        QTest::newRow("ipfix-packets with a value") << QStringList{"--ipfix", "h:1", "--ipfix-packets=yes"}
                                                    << "--ipfix-packets no lleva valor";
        QTest::newRow("ipfix-packets twice") << QStringList{"--ipfix", "h:1", "--ipfix-packets", "--ipfix-packets"}
                                             << "--ipfix-packets aparece dos veces";
        QTest::newRow("ipfix-active twice") << QStringList{"--ipfix", "h:1", "--ipfix-active", "30", "--ipfix-active=40"}
                                            << "--ipfix-active aparece dos veces";
        QTest::newRow("ipfix-active 0") << QStringList{"--ipfix", "h:1", "--ipfix-active", "0"}
                                        << "--ipfix-active: segundos entre 1 y 86400, no «0»";
        // The value is judged as a number, and 00 is zero, but the message shows it as it was
        // typed.
        QTest::newRow("ipfix-idle 0") << QStringList{"--ipfix", "h:1", "--ipfix-idle=00"}
                                      << "--ipfix-idle: segundos entre 1 y 86400, no «00»";
        QTest::newRow("ipfix-active 86401") << QStringList{"--ipfix", "h:1", "--ipfix-active", "86401"}
                                            << "--ipfix-active: segundos entre 1 y 86400, no «86401»";
        QTest::newRow("ipfix-idle 86401") << QStringList{"--ipfix", "h:1", "--ipfix-idle", "86401"}
                                          << "--ipfix-idle: segundos entre 1 y 86400, no «86401»";
        // Too many digits for an int: refused as a number out of range, never a crash.
        QTest::newRow("ipfix-idle beyond any int") << QStringList{"--ipfix", "h:1", "--ipfix-idle", "99999999999"}
                                                   << "--ipfix-idle: segundos entre 1 y 86400, no «99999999999»";
        // Only plain digits 0 to 9 count. Some of these would pass a looser reading: C's strtol
        // skips a leading space and takes a plus sign, and the last one is a digit by Unicode's
        // rules. A unit such as "1m" or "60s" must not be cut down to the number before it.
        for (const char* value : {"1m", "60s", "+5", "1.5", " 7", "0x10", "٣"}) {
            QTest::newRow(qPrintable(QStringLiteral("ipfix-active %1").arg(QString::fromUtf8(value))))
                << QStringList{"--ipfix", "h:1", "--ipfix-active", QString::fromUtf8(value)}
                << QStringLiteral("--ipfix-active: segundos entre 1 y 86400, no «%1»").arg(QString::fromUtf8(value));
        }
        // The leading dash is noticed before the number is looked at, so the message is the one
        // for a missing value and not the one about the range. The next row expects the same after
        // "=".
        QTest::newRow("ipfix-active negative") << QStringList{"--ipfix", "h:1", "--ipfix-active", "-5"}
                                               << "--ipfix-active necesita un valor, no «-5»";
        QTest::newRow("ipfix-idle negative, with =") << QStringList{"--ipfix", "h:1", "--ipfix-idle=-1"}
                                                     << "--ipfix-idle necesita un valor, no «-1»";
        QTest::newRow("ipfix-idle empty") << QStringList{"--ipfix", "h:1", "--ipfix-idle="}
                                          << "--ipfix-idle necesita un valor, no «»";
        QTest::newRow("ipfix-active without a value") << QStringList{"--ipfix", "h:1", "--ipfix-active"}
                                                      << "--ipfix-active necesita un valor";
        // A collector takes records, not packets: nothing to save, and a filter only on what a
        // record says; never two sources, never a name to look up, never its own records back.
        QTest::newRow("collector with -w") << QStringList{"--ipfix-listen", "4739", "-w", "x.pcap"}
                                           << "-w no se admite con --ipfix-listen: un colector IPFIX recibe registros, no "
                                              "paquetes que guardar";
        // -f stands before --ipfix-listen, so the filter's fitness for records can be judged only
        // when the source is known. The part after our own explanation is libpcap's error text,
        // taken over whole.
        QTest::newRow("collector with a link-layer filter")
            << QStringList{"-f", "ether host 00:11:22:33:44:55", "--ipfix-listen", "4739"}
            << "-f: el filtro no vale para los registros IPFIX (se aplica a direcciones, puertos y protocolo): ethernet "
               "addresses supported only on ethernet/FDDI/token ring/802.11/ATM LANE/Fibre Channel";
        QTest::newRow("collector and a file") << QStringList{"--ipfix-listen", "4739", "-r", "x.pcap"}
                                              << "solo una fuente a la vez: --ipfix-listen y -r";
        QTest::newRow("collector port 0") << QStringList{"--ipfix-listen", "0"}
                                          << "--ipfix-listen: puerto no válido (1 a 65535): «0»";
        QTest::newRow("collector port too big") << QStringList{"--ipfix-listen", "127.0.0.1:65536"}
                                                << "--ipfix-listen: puerto no válido (1 a 65535): «65536»";
        QTest::newRow("collector on a name") << QStringList{"--ipfix-listen", "localhost:4739"}
                                             << "--ipfix-listen: se escucha en una dirección numérica de esta máquina, "
                                                "no en «localhost»";
        // TCP is a valid transport for --ipfix, the sending side, but not for listening; the two
        // options share the look of their values and not their rules.
        QTest::newRow("collector over tcp") << QStringList{"--ipfix-listen", "tcp://127.0.0.1:4739"}
                                            << "--ipfix-listen: solo se escucha por UDP (udp://): tcp://127.0.0.1:4739";
        QTest::newRow("collector IPv6 without brackets") << QStringList{"--ipfix-listen", "::1:4739"}
                                                         << "--ipfix-listen: una dirección IPv6 va entre corchetes: "
                                                            "[::1]:4739, no «::1:4739»";
        QTest::newRow("collector re-exporting to itself")
            << QStringList{"--ipfix-listen", "4739", "--ipfix", "127.0.0.1:4739"}
            << "--ipfix enviaría los registros al propio colector de --ipfix-listen: 127.0.0.1:4739";
        QTest::newRow("collector re-exporting to its own address")
            << QStringList{"--ipfix-listen", "[::1]:4739", "--ipfix", "udp://[::1]:4739"}
            << "--ipfix enviaría los registros al propio colector de --ipfix-listen: udp://[::1]:4739";
    }

    void bad_options()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, line);
        Argv argv(args);
        std::string error;
        QVERIFY(!parse_command_line(argv.argc(), argv.argv(), &error));
        QCOMPARE(QString::fromStdString(error), QStringLiteral("vantrel: %1 (vantrel --help)").arg(line));

        // Through the start-up: the line on the error stream, a failure status, and nothing
        // else happens, not even the facility tests that come before the wait and the window.
        bool tested = false;
        const std::vector<Facility> facilities = {{"capture", [&]() -> std::optional<std::string> {
                                                       tested = true;
                                                       return std::nullopt;
                                                   }}};
        std::ostringstream out, err;
        // The same Argv has been parsed once above and must give the same line again, so parsing
        // may not alter the arguments. Both streams are string streams here so that what is said
        // can be compared exactly: the line with its newline on `err`, nothing on `out`.
        QCOMPARE(run_vantrel(argv.argc(), argv.argv(), facilities, out, std::chrono::hours(1), err), 2);
        QCOMPARE(QString::fromStdString(err.str()), QStringLiteral("vantrel: %1 (vantrel --help)\n").arg(line));
        QCOMPARE(out.str(), std::string());
        QVERIFY(!tested);
    }

    // The real program: one line on standard error and status 2, before any Qt platform is
    // loaded (a QApplication made with this platform name would abort with Qt's own message).
    void real_program_refuses_before_any_window()
    {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "no-such-platform");
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(VANTREL_PROGRAM), {"--ssh", "root@h;id"});
        QVERIFY(program.waitForFinished(30000));
        // Checked before the exit code, which means nothing if the program crashed.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 2);
        QCOMPARE(QString::fromUtf8(program.readAllStandardError()),
                 QStringLiteral("vantrel: --ssh: nombre de host no válido: h;id (vantrel --help)\n"));
        QCOMPARE(program.readAllStandardOutput(), QByteArray());

        // The QProcess is reused with its environment, so the help too has to be printed under a
        // platform name that cannot load.
        program.start(QStringLiteral(VANTREL_PROGRAM), {"--help"});
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitCode(), 0);
        const QString help = QString::fromUtf8(program.readAllStandardOutput());
        // Looked for as fragments, so the text around them is free to change, while an option that
        // is renamed or dropped from the help fails here and is named in the failure message.
        for (const char* option : {"-i IFACE", "-r FILE", "--ssh [USER@]HOST[:IFACE]", "--pcap-over-ip HOST[:PORT]", "-w FILE",
                                   "-f EXPR", "57012", "--version", "--ipfix [udp://|tcp://]HOST:PUERTO", "--ipfix-packets",
                                   "--ipfix-active SEGUNDOS", "--ipfix-idle SEGUNDOS",
                                   "--ipfix-listen [ADDR:]PUERTO"})
            QVERIFY2(help.contains(QLatin1String(option)), option);
        QCOMPARE(program.readAllStandardError(), QByteArray());
    }

    // --version: the version the project is built as, on standard output, status 0, whatever
    // else is on the line, before anything of Qt's (a platform that cannot load is not loaded).
    void version()
    {
        Argv argv({"-r", "x.pcap", "--version"});
        std::string error;
        const std::optional<CommandLine> line = parse_command_line(argv.argc(), argv.argv(), &error);
        QVERIFY2(line, error.c_str());
        QVERIFY(line->version);
        QVERIFY(!line->help);

        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "no-such-platform");
        program.setProcessEnvironment(env);
        // The second line also names a capture that this test never creates: the version has to be
        // printed without trying to open it.
        for (const QStringList& args : {QStringList{"--version"}, QStringList{"-r", "x.pcap", "--version"}}) {
            program.start(QStringLiteral(VANTREL_PROGRAM), args);
            QVERIFY(program.waitForFinished(30000));
            QCOMPARE(program.exitStatus(), QProcess::NormalExit);
            QCOMPARE(program.readAllStandardError(), QByteArray());
            QCOMPARE(program.exitCode(), 0);
            QCOMPARE(program.readAllStandardOutput(), QByteArray("vantrel " VANTREL_VERSION "\n"));
        }
    }

    void window_without_a_display_data()
    {
        // Written as NAME=value. "DISPLAY=" sets the variable to nothing, which is a different
        // case from leaving it out, and both are tried.
        QTest::addColumn<QStringList>("environment");  // set; the rest of the display's variables unset
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("said");  // a line of standard error
        const QString no_display = QStringLiteral(
            "vantrel: no hay pantalla (DISPLAY y WAYLAND_DISPLAY vacíos); sin ventana, use --export FILE (o --export -)\n");
        // %1 is filled with the setting at fault as the user would write it, for example
        // QT_QPA_PLATFORM=xcb, so the message points to what has to be changed.
        const QString cannot_open =
            QStringLiteral("vantrel: no se pudo abrir la pantalla (%1); sin ventana, use --export FILE (o --export -)\n");
        const QStringList window{"-r", "ten.pcap", "-w", "saved.pcap"};
        QTest::newRow("none named") << QStringList{} << window << 1 << no_display;
        QTest::newRow("all empty") << QStringList{"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="} << window << 1
                                   << no_display;
        const QString display = unused_display();
        QTest::newRow("an X display nobody serves") << QStringList{"DISPLAY=" + display} << window << 1
                                                    << cannot_open.arg("DISPLAY=" + display);
        // DISPLAY is unset here as well, but since a platform was chosen, the message has to name
        // that choice and not the missing display.
        QTest::newRow("a platform chosen that cannot open") << QStringList{"QT_QPA_PLATFORM=xcb"} << window << 1
                                                            << cannot_open.arg("QT_QPA_PLATFORM=xcb");
        // Without a window no display is needed.
        QTest::newRow("--export") << QStringList{} << QStringList{"-r", "ten.pcap", "--export", "-"} << 0
                                  << "vantrel: Tabla exportada: salida estándar (10 filas)\n";
        // A platform the user chose is respected: these open the window, with no display.
        QTest::newRow("QT_QPA_PLATFORM=offscreen") << QStringList{"QT_QPA_PLATFORM=offscreen"} << window << 0
                                                   << "Guardado en saved.pcap";
        // The choice can also come as an argument of Qt's, so the check for a display has to look
        // at the arguments left for Qt and not at the environment alone.
        QTest::newRow("-platform offscreen") << QStringList{} << window + QStringList{"-platform", "offscreen"} << 0
                                             << "Guardado en saved.pcap";
    }

    // With no display the window is not opened, and the reason and the way without one are said,
    // with status 1 rather than Qt's abort and its advice to reinstall.
    void window_without_a_display()
    {
        QFETCH(QStringList, environment);
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, said);
        QTemporaryDir dir;
        QVERIFY(frames::write_capture(dir.filePath("ten.pcap"), DLT_EN10MB,
                                      QList<QByteArray>(10, frames::ethernet(frames::ipv4_packet("10.0.0.1", "10.0.0.2", 17, 64,
                                                                                              frames::udp_header())))));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Taken out so that the desktop or build machine running the tests cannot decide the
        // outcome; each row then puts back just what it is about.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
            env.remove(QLatin1String(name));
        // Split at the first "=": the name is section 0 and the value everything after it, so a
        // value may itself contain "=". "DISPLAY=:4700" gives DISPLAY and ":4700".
        for (const QString& setting : environment)
            env.insert(setting.section('=', 0, 0), setting.section('=', 1));
        QProcess program;
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(dir.path());
        program.start(QStringLiteral(VANTREL_PROGRAM), args + QStringList{"--geo-socket", "none.sock"});
        // A failing QVERIFY returns from the test function at once; the guard makes sure the
        // started program is ended and waited for on that path too.
        const auto end_program = qScopeGuard([&program] {
            program.kill();
            program.waitForFinished(10000);
        });
        QVERIFY(program.waitForStarted(10000));
        // The window is open once the file it saves holds every packet; it is then closed as a
        // stop signal closes it.
        const bool window_opens = status == 0 && args.contains("-w");
        if (window_opens) {
            // While the file is missing or its last record is half written whole_records gives -1,
            // so the count reaches 10 only with ten complete packets on disk.
            QTRY_VERIFY_WITH_TIMEOUT(whole_records(QFile::encodeName(dir.filePath("saved.pcap")).toStdString()) == 10
                                         || program.state() == QProcess::NotRunning,
                                     30000);
            ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
        }
        QVERIFY(program.waitForFinished(30000));
        const QString err = QString::fromUtf8(program.readAllStandardError());
        QVERIFY2(program.exitStatus() == QProcess::NormalExit, qPrintable(err));
        QVERIFY2(program.exitCode() == status, qPrintable(err));
        QVERIFY2(err.contains(said), qPrintable(err));
        // Without its first letter the word matches both "Reinstall" and "reinstall" in Qt's
        // advice.
        QVERIFY2(!err.contains(QLatin1String("einstall")), qPrintable(err));
        // The refusal must come before -w creates its file; an empty or partial capture left
        // behind would look like a result.
        if (status != 0)
            QVERIFY(!QFile::exists(dir.filePath("saved.pcap")));
        // "-" exports JSON Lines, one line for each row and no heading, so ten packets make ten
        // newlines.
        if (args.contains("--export"))
            QCOMPARE(program.readAllStandardOutput().count('\n'), 10);
    }

    void stop_signal_ends_like_closing_the_window_data()
    {
        QTest::addColumn<int>("signal_number");
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGTERM") << SIGTERM;
    }

    // Ctrl-C or a stop from the system: the saved file is complete and the console says so, as
    // when the window is closed. The names are bytes that are not UTF-8, passed on unchanged.
    void stop_signal_ends_like_closing_the_window()
    {
        QFETCH(int, signal_number);
        QTemporaryDir dir;
        const std::string base = QFile::encodeName(dir.path()).toStdString();
        // A hex escape runs on over all the hex digits that follow, and here the dot ends it. A
        // name going on with a letter from a to f or a digit would need the literal split in two.
        const std::string source = base + "/caf\xe9.pcap";
        const std::string saved = base + "/guard\xe9.pcap";
        const std::string geo = base + "/geo\xe9.sock";
        QList<QByteArray> packets;
        // The source is a public address so that the program has a country to look up; private
        // ones are shown as LAN. The wait for a connection below depends on it.
        for (int i = 0; i < 10; ++i)
            packets << frames::ethernet(frames::ipv4_packet("8.8.8.8", "10.255.0.9", 17, 64, frames::udp_header()));
        // write_capture is given a QString path, which cannot carry the lone byte 0xE9, so the
        // capture is written under a plain name and then renamed through the C library.
        const QString written = dir.filePath(QStringLiteral("plain.pcap"));
        QVERIFY(frames::write_capture(written, DLT_EN10MB, packets));
        QVERIFY(::rename(QFile::encodeName(written).constData(), source.c_str()) == 0);

        // The geolocation service's socket: the program's lookup must come here.
        const int service = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        QVERIFY(service >= 0);
        // Qt cannot name these files to remove them.
        const auto remove_files = qScopeGuard([=] {
            ::close(service);
            for (const std::string& path : {source, saved, geo})
                ::unlink(path.c_str());
        });
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path is a small fixed array, so a long temporary folder could overflow it. The
        // strict comparison leaves at least one byte after the name, already zero because
        // `address` was zeroed.
        QVERIFY(geo.size() < sizeof address.sun_path);
        std::memcpy(address.sun_path, geo.data(), geo.size());
        QVERIFY(::bind(service, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        // Listening starts before the program does, so its first connection waits in the queue and
        // is not refused.
        QVERIFY(::listen(service, 4) == 0);

        QProcess program;
        // C++ turns \\351 into \351 for the shell's printf, which writes the byte 0351 octal, the
        // same 0xE9 as above. exec replaces the shell, so the signal sent later goes straight to
        // the program.
        start_program(program, dir.path(),
                      QStringLiteral("exec \"$0\" -r \"$(printf 'caf\\351.pcap')\" -w \"$(printf 'guard\\351.pcap')\" "
                                     "--geo-socket \"$PWD/$(printf 'geo\\351.sock')\""));
        const auto end_program = qScopeGuard([&program] {
            program.kill();
            program.waitForFinished(10000);
        });
        QVERIFY(program.waitForStarted(10000));
        int asked = -1;
        // The service socket does not block, so accept4 gives -1 at once while nobody has
        // connected and the macro can keep polling. Testing `asked` first matters because the
        // macro evaluates its condition again after success: a second accept4 would find no
        // connection and turn a pass into a failure.
        QTRY_VERIFY_WITH_TIMEOUT(asked >= 0 || (asked = ::accept4(service, nullptr, nullptr, SOCK_CLOEXEC)) >= 0, 30000);
        ::close(asked);
        // A pcap file has a 24-byte header and 16 bytes before each packet: with frames of 42
        // bytes, ten of them would make 24 + 10 * 58 = 604. Waiting for this exact size means the
        // signal is sent only after all ten packets are in the file.
        QTRY_VERIFY_WITH_TIMEOUT(file_size(saved) == 24 + 10 * (16 + qint64(packets.at(0).size())), 30000);

        QVERIFY(::kill(static_cast<pid_t>(program.processId()), signal_number) == 0);
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        const QByteArray said = program.readAllStandardError();
        QVERIFY2(said.contains(": 10 paquetes\n") && said.contains("Guardado en "), said.constData());
        // The right size was already reached before the signal; this confirms that the way out
        // neither cut the file nor added to it.
        QCOMPARE(whole_records(saved), 10);
    }

    // Started with standard input closed: descriptor 0 reads /dev/null (nothing the program opens
    // later lands there), and "-r -" says that standard input is closed.
    void closed_standard_descriptors_are_filled()
    {
        // The descriptors are closed in a forked child so that the test runner keeps its own. The
        // child cannot report through QVERIFY, so it gathers its findings in flags and returns
        // them as its exit status.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::close(STDIN_FILENO);
            ::close(STDOUT_FILENO);
            reopen_closed_standard_descriptors();
            // readlink does not write a closing null. The zeroed buffer and the length one short
            // of its size supply it, so strcmp has a proper string to read.
            char target[64] = {};
            const bool null_in = ::readlink("/proc/self/fd/0", target, sizeof target - 1) > 0
                && std::strcmp(target, "/dev/null") == 0 && (::fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE) == O_RDONLY;
            // Standard output was closed too and must come back open for writing; its target is
            // not compared, only its access mode.
            const bool null_out = (::fcntl(STDOUT_FILENO, F_GETFL) & O_ACCMODE) == O_WRONLY;
            // Descriptor 0 is open again by now, on /dev/null, so reading it would just look like
            // an empty capture. The source has to fail and say "cerrada" instead.
            const std::unique_ptr<vantrel::StreamSource> input = vantrel::StreamSource::file("-");
            const bool said = !input->open() && input->error().find("cerrada") != std::string::npos;
            ::_exit(null_in && null_out && said ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // Asked first because a child killed by a signal has no exit status to read.
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);

        // With all three open, nothing changes and standard input is read.
        reopen_closed_standard_descriptors();
        const std::unique_ptr<vantrel::StreamSource> input = vantrel::StreamSource::file("-");
        QVERIFY(input->open());
    }
};

// No application object is made in this process: the windows belong to the programs it starts, and
// the parsing and start-up functions tested here have to work before Qt is set up.
QTEST_APPLESS_MAIN(TestCommandLine)
#include "test_command_line.moc"
