// The real program without a window (--export), as a shell would run it: stopped while its
// reader does not read, started without a standard output, given names that are not UTF-8,
// exporting flows to an IPFIX collector that this side plays.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fixbuf/public.h>
#include <pcap/pcap.h>

#include "frames.h"
#include "unique_fd.h"

namespace {

// The records of a saved capture (pcap or pcapng) that libpcap reads whole, up to an end without
// error; -1 when it is no capture or is cut.
int whole_records(const std::string& path)
{
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle = pcap_open_offline(path.c_str(), error);
    if (!handle)
        return -1;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int count = 0, rc = 0;
    while ((rc = pcap_next_ex(handle, &header, &data)) == 1)
        ++count;
    pcap_close(handle);
    return rc == PCAP_ERROR_BREAK ? count : -1;
}

// Everything `fd` gives until its end.
QByteArray read_all(int fd)
{
    QByteArray bytes;
    char block[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, block, sizeof block)) > 0)
        bytes.append(block, n);
    return bytes;
}

QByteArray read_file(const std::string& path)
{
    const vantrel::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd ? read_all(fd.get()) : QByteArray();
}

bool write_file(const std::string& path, const QByteArray& bytes)
{
    vantrel::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    return fd && ::write(fd.get(), bytes.constData(), std::size_t(bytes.size())) == bytes.size();
}

// The names in a folder, as bytes.
QList<QByteArray> names_in(const std::string& folder)
{
    QList<QByteArray> names;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
    while (const dirent* entry = listing ? ::readdir(listing.get()) : nullptr) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names << QByteArray(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The program with its standard output on a pipe that this side holds and does not read, and
// its standard error in a file. Killed and reaped on every way out.
class Program {
public:
    Program(const std::string& directory, const std::vector<std::string>& args, const std::string& err_path)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        output_.reset(ends[0]);
        write_end_.reset(ends[1]);
        const vantrel::UniqueFd& write_end = write_end_;
        vantrel::UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!err)
            return;
        std::vector<std::string> argv_storage{VANTREL_PROGRAM};
        argv_storage.insert(argv_storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : argv_storage)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls until exec.
            if (::dup2(write_end.get(), STDOUT_FILENO) < 0 || ::dup2(err.get(), STDERR_FILENO) < 0
                || ::chdir(directory.c_str()) != 0)
                ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Program()
    {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    int output() const { return output_.get(); }

    // The pipe has no room for another write (seen through this side's own write end).
    bool output_full() const
    {
        pollfd room{write_end_.get(), POLLOUT, 0};
        return write_end_ && ::poll(&room, 1, 0) == 0;
    }

    // Waits for the end for at most `ms`; true once it ended, with its wait status.
    bool wait_for_end(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (!ended_) {
            const pid_t got = ::waitpid(pid_, &status_, WNOHANG);
            if (got == pid_) {
                ended_ = true;
                break;
            }
            if (got < 0 || clock.elapsed() > ms)
                return false;
            ::poll(nullptr, 0, 10);
        }
        return true;
    }
    int status() const { return status_; }

    // What the pipe held at the end (the program gone: to its end).
    QByteArray read_output()
    {
        write_end_.reset();
        return read_all(output_.get());
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
    vantrel::UniqueFd output_;
    vantrel::UniqueFd write_end_;  // kept to see whether the pipe is full; closed before reading it to its end
};

// The real program through sh, for what QProcess cannot arrange (a closed descriptor, names of
// any bytes): `script` runs with the program as $0, in `directory`.
void start_through_sh(QProcess& program, const QString& directory, const QString& script)
{
    program.setWorkingDirectory(directory);
    program.start(QStringLiteral("/bin/sh"), {"-c", script, QStringLiteral(VANTREL_PROGRAM)});
}

QList<QByteArray> packets(int count)
{
    QList<QByteArray> frames;
    for (int i = 0; i < count; ++i)
        frames << frames::ethernet(frames::ipv4_packet("8.8.8.8", "10.255.0.9", 17, 64, frames::udp_header()));
    return frames;
}

// One packet from each of `count` public sources, 8.8.4.1 on: each one a country to look up.
QList<QByteArray> packets_from_public_sources(int count)
{
    QList<QByteArray> frames;
    for (int i = 1; i <= count; ++i) {
        const QByteArray source = QByteArrayLiteral("8.8.4.") + QByteArray::number(i);
        frames << frames::ethernet(frames::ipv4_packet(source.constData(), "10.255.0.9", 17, 64, frames::udp_header()));
    }
    return frames;
}

// A Unix socket at `path`, as a geolocation service's place can be found.
vantrel::UniqueFd unix_socket_at(const std::string& path, bool listening)
{
    vantrel::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof address.sun_path)
        return {};
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || (listening && ::listen(fd.get(), 64) != 0))
        return {};
    return fd;
}

// A geolocation service that gives every request the same JSON answer (by default that of an
// address it knows no country of), and counts them. Serves on a thread of its own until it goes.
class LocalService {
public:
    explicit LocalService(const std::string& path, std::string body = "{\"status\":\"fail\"}")
        : listener_(unix_socket_at(path, true)),
          answer_("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
                  + "\r\nConnection: close\r\n\r\n" + body),
          thread_([this] { serve(); })
    {
    }
    ~LocalService()
    {
        stop_.store(true);
        thread_.join();
    }
    bool listening() const { return bool(listener_); }
    int requests() const { return requests_.load(); }

private:
    void serve()
    {
        while (listener_ && !stop_.load()) {
            // Woken now and then to see whether it is to stop.
            pollfd waiting{listener_.get(), POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0)
                continue;
            const vantrel::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::string request;
            char block[4096];
            ssize_t n = 0;
            while (client && request.find("\r\n\r\n") == std::string::npos
                   && (n = ::read(client.get(), block, sizeof block)) > 0)
                request.append(block, std::size_t(n));
            if (request.find("\r\n\r\n") == std::string::npos)
                continue;
            ++requests_;
            [[maybe_unused]] const ssize_t sent = ::write(client.get(), answer_.data(), answer_.size());
        }
    }

    vantrel::UniqueFd listener_;
    const std::string answer_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// The capture the IPFIX runs read, all at one instant: kFlowSources UDP flows of one to three
// packets each (8.8.4.1 on, to 10.255.0.9), beside a TCP flow of two packets and an ICMP flow of
// three. `packets` counts the packets of each flow by its key.
constexpr int kFlowSources = 40;

struct FlowCapture {
    QList<QByteArray> frames;
    // "source>destination protocol port>port ICMP-type-code TCP-flags" -> packets
    QMap<QString, qint64> packets;
};

FlowCapture flow_capture()
{
    FlowCapture capture;
    for (int i = 1; i <= kFlowSources; ++i) {
        const QByteArray source = "8.8.4." + QByteArray::number(i);
        for (int n = 0; n <= i % 3; ++n)
            capture.frames << frames::ethernet(frames::ipv4_packet(source.constData(), "10.255.0.9", 17, 64, frames::udp_header()));
        capture.packets[QStringLiteral("%1>10.255.0.9 17 5353>53 0 0").arg(QString::fromLatin1(source))] = i % 3 + 1;
    }
    for (int n = 0; n < 2; ++n)
        capture.frames << frames::ethernet(frames::ipv4_packet("8.8.4.1", "10.255.0.9", 6, 64, frames::tcp_header(29200)));
    // SYN
    capture.packets[QStringLiteral("8.8.4.1>10.255.0.9 6 40000>443 0 2")] = 2;
    for (int n = 0; n < 3; ++n)
        capture.frames << frames::ethernet(frames::ipv4_packet("8.8.4.2", "10.255.0.9", 1, 64, frames::icmp_echo()));
    // Echo request: type 8, code 0.
    capture.packets[QStringLiteral("8.8.4.2>10.255.0.9 1 0>0 2048 0")] = 3;
    return capture;
}

// A UDP socket on 127.0.0.1, on a port of the system's choosing, that takes datagrams without
// waiting; or a TCP one bound there and not listening, so that the port stays ours and every
// connection to it is refused.
vantrel::UniqueFd loopback_socket(int type, std::uint16_t* port)
{
    vantrel::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    *port = ntohs(address.sin_port);
    return fd;
}

// Every datagram waiting on `fd`, each whole.
void take_datagrams(int fd, QList<QByteArray>& into)
{
    char datagram[65536];
    ssize_t n = 0;
    while ((n = ::recv(fd, datagram, sizeof datagram, MSG_DONTWAIT | MSG_TRUNC)) >= 0)
        into << QByteArray(datagram, qsizetype(std::min<ssize_t>(n, sizeof datagram)));
}

// Runs `program` to its end (a minute at most), taking what comes on `collector` meanwhile, so
// that its buffer never overflows, and what is left after the end.
bool run_collecting(QProcess& program, int collector, QList<QByteArray>& datagrams)
{
    QElapsedTimer clock;
    clock.start();
    while (program.state() != QProcess::NotRunning && clock.elapsed() < 60000) {
        pollfd waiting{collector, POLLIN, 0};
        ::poll(&waiting, 1, 20);
        take_datagrams(collector, datagrams);
        program.waitForFinished(0);
    }
    take_datagrams(collector, datagrams);
    return program.state() == QProcess::NotRunning;
}

// One record as a collector reads it, flow or packet record alike (the elements a template lacks
// read as zero).
struct CollectedRecord {
    QString key;  // as FlowCapture names it
    qint64 packets = 0;
    QString country;
    QString os;
    int ttl = 0;  // ipTTL of a packet record, minimumTTL of a flow record
    int end_reason = 0;
};

struct FreeFixbuf {
    void operator()(fbInfoModel_t* model) const noexcept { fbInfoModelFree(model); }
    void operator()(fBuf_t* buffer) const noexcept { fBufFree(buffer); }  // and its session
    void operator()(GError* error) const noexcept { g_clear_error(&error); }
};

// The collecting side of libfixbuf over the datagrams as they came, in order, with the program's
// own elements (country, OS guess) under its enterprise number. Empty, with the reason in *error,
// when a message is not IPFIX as the exporter promises (one message per datagram, at most 1,400
// bytes, templates before the records that use them).
std::optional<QList<CollectedRecord>> collect(const QList<QByteArray>& datagrams, QString* error)
{
    struct Wire {
        std::uint64_t packets;
        fbVarfield_t country, os;
        std::uint32_t src, dst;
        std::uint16_t src_port, dst_port, icmp_type_code, tcp_flags;
        std::uint8_t protocol, ttl, min_ttl, end_reason;
    };
    static_assert(offsetof(Wire, end_reason) == 59, "the internal template below has no padding");
    static fbInfoElementSpec_t fields[] = {
        {const_cast<char*>("packetDeltaCount"), 8, 0},       {const_cast<char*>("vantrelCountry"), FB_IE_VARLEN, 0},
        {const_cast<char*>("vantrelOsGuess"), FB_IE_VARLEN, 0}, {const_cast<char*>("sourceIPv4Address"), 4, 0},
        {const_cast<char*>("destinationIPv4Address"), 4, 0}, {const_cast<char*>("sourceTransportPort"), 2, 0},
        {const_cast<char*>("destinationTransportPort"), 2, 0}, {const_cast<char*>("icmpTypeCodeIPv4"), 2, 0},
        {const_cast<char*>("tcpControlBits"), 2, 0},         {const_cast<char*>("protocolIdentifier"), 1, 0},
        {const_cast<char*>("ipTTL"), 1, 0},                  {const_cast<char*>("minimumTTL"), 1, 0},
        {const_cast<char*>("flowEndReason"), 1, 0},          FB_IESPEC_NULL};
    constexpr std::uint16_t kInternal = 0x9999;

    const std::unique_ptr<fbInfoModel_t, FreeFixbuf> model(fbInfoModelAlloc());
    fbInfoElement_t country = FB_IE_INIT_FULL("vantrelCountry", VANTREL_IPFIX_PEN, 1, FB_IE_VARLEN, FB_IE_DEFAULT, 0, 0,
                                              FB_STRING, nullptr);
    fbInfoElement_t os = FB_IE_INIT_FULL("vantrelOsGuess", VANTREL_IPFIX_PEN, 2, FB_IE_VARLEN, FB_IE_DEFAULT, 0, 0,
                                         FB_STRING, nullptr);
    fbInfoModelAddElement(model.get(), &country);
    fbInfoModelAddElement(model.get(), &os);
    fbSession_t* session = fbSessionAlloc(model.get());
    fbTemplate_t* internal = fbTemplateAlloc(model.get());
    GError* failure = nullptr;
    if (!fbTemplateAppendSpecArray(internal, fields, 0xffffffff, &failure)
        || !fbSessionAddTemplate(session, TRUE, kInternal, internal, &failure)) {
        const std::unique_ptr<GError, FreeFixbuf> owned(failure);
        *error = QStringLiteral("internal template: %1").arg(QString::fromUtf8(failure ? failure->message : ""));
        fbTemplateFreeUnused(internal);
        fbSessionFree(session);
        return std::nullopt;
    }
    const std::unique_ptr<fBuf_t, FreeFixbuf> buffer(fBufAllocForCollection(session, nullptr));
    if (!buffer) {
        fbSessionFree(session);
        *error = QStringLiteral("no collecting buffer");
        return std::nullopt;
    }
    QList<CollectedRecord> records;
    for (QByteArray datagram : datagrams) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(datagram.constData());
        if (datagram.size() < 16 || datagram.size() > 1400 || bytes[0] != 0 || bytes[1] != 10
            || (bytes[2] << 8 | bytes[3]) != datagram.size()) {
            *error = QStringLiteral("not one IPFIX message of at most 1,400 bytes: %1").arg(QString::fromLatin1(datagram.toHex()));
            return std::nullopt;
        }
        fBufSetBuffer(buffer.get(), reinterpret_cast<std::uint8_t*>(datagram.data()), std::size_t(datagram.size()));
        if (!fBufSetInternalTemplate(buffer.get(), kInternal, &failure)) {
            const std::unique_ptr<GError, FreeFixbuf> owned(failure);
            *error = QString::fromUtf8(failure->message);
            return std::nullopt;
        }
        for (;;) {
            Wire wire{};
            std::size_t length = sizeof wire;
            if (!fBufNext(buffer.get(), reinterpret_cast<std::uint8_t*>(&wire), &length, &failure)) {
                const std::unique_ptr<GError, FreeFixbuf> owned(failure);
                failure = nullptr;
                // The end of this message.
                if (g_error_matches(owned.get(), FB_ERROR_DOMAIN, FB_ERROR_BUFSZ))
                    break;
                *error = QString::fromUtf8(owned ? owned->message : "fBufNext failed");
                return std::nullopt;
            }
            CollectedRecord record;
            const auto dotted = [](std::uint32_t address) {
                return QStringLiteral("%1.%2.%3.%4").arg(address >> 24).arg(address >> 16 & 0xff).arg(address >> 8 & 0xff).arg(address & 0xff);
            };
            record.key = QStringLiteral("%1>%2 %3 %4>%5 %6 %7")
                             .arg(dotted(wire.src), dotted(wire.dst))
                             .arg(wire.protocol)
                             .arg(wire.src_port)
                             .arg(wire.dst_port)
                             .arg(wire.icmp_type_code)
                             .arg(wire.tcp_flags);
            record.packets = qint64(wire.packets);
            record.country = QString::fromUtf8(reinterpret_cast<const char*>(wire.country.buf), qsizetype(wire.country.len));
            record.os = QString::fromUtf8(reinterpret_cast<const char*>(wire.os.buf), qsizetype(wire.os.len));
            record.ttl = wire.ttl != 0 ? wire.ttl : wire.min_ttl;
            record.end_reason = wire.end_reason;
            records << record;
        }
    }
    return records;
}

}  // namespace

class TestHeadless final : public QObject {
    Q_OBJECT

private slots:
    void stop_signal_ends_a_blocked_export_data()
    {
        QTest::addColumn<int>("signal_number");
        QTest::addColumn<QString>("saved");
        QTest::newRow("SIGINT, pcap") << SIGINT << "saved.pcap";
        QTest::newRow("SIGTERM, pcapng") << SIGTERM << "saved.pcapng";
    }

    // Its standard output a pipe nobody reads: a stop signal still ends the run at once, the
    // saved capture closed whole, the pipe holding whole rows only, and the run said cut short.
    void stop_signal_ends_a_blocked_export()
    {
        QFETCH(int, signal_number);
        QFETCH(QString, saved);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string base = QFile::encodeName(dir.path()).toStdString();
        // Far more rows than a pipe holds, and more than the program takes in while it waits.
        constexpr int kPackets = 150000;
        QVERIFY(frames::write_numbered_capture(dir.filePath("many.pcap"), kPackets));
        const std::string saved_path = base + "/" + saved.toStdString();
        Program program(base, {"-r", "many.pcap", "-w", saved.toStdString(), "--export", "-", "--geo-socket", base + "/none.sock"},
                        base + "/err.txt");
        QVERIFY(program.started());

        // The program waits for room once the pipe is full.
        QTRY_VERIFY_WITH_TIMEOUT(program.output_full() || program.wait_for_end(0), 60000);
        QVERIFY2(!program.wait_for_end(0), read_file(base + "/err.txt").constData());

        QVERIFY(::kill(program.pid(), signal_number) == 0);
        QElapsedTimer clock;
        clock.start();
        // A failure bound, not the expected time (which is well under a second).
        QVERIFY2(program.wait_for_end(10000), "the stop signal did not end the run");
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        const QByteArray said = read_file(base + "/err.txt");
        QVERIFY2(WIFEXITED(program.status()), said.constData());
        QCOMPARE(WEXITSTATUS(program.status()), 1);
        QVERIFY2(said.contains("--export -: interrumpido") && !said.contains("Tabla exportada"), said.constData());
        QVERIFY2(said.contains("Guardado en "), said.constData());

        // The saved capture read to its end by libpcap, every record whole.
        const int records = whole_records(saved_path);
        QVERIFY2(records > 0, said.constData());
        // The pipe: whole rows only, each one a JSON object.
        const QByteArray rows = program.read_output();
        QVERIFY(rows.endsWith('\n'));
        const QList<QByteArray> lines = rows.chopped(1).split('\n');
        for (const QByteArray& line : lines)
            QVERIFY2(QJsonDocument::fromJson(line).isObject(), line.constData());
        // A full pipe holds hundreds of rows; the saved capture at least those.
        QVERIFY(lines.size() > 100);
        QVERIFY(lines.size() <= records);
        // Stopped while the capture was still being read.
        QVERIFY(records < kPackets);
    }

    void standard_output_must_be_open_data()
    {
        QTest::addColumn<QString>("redirection");  // of the shell, before the program starts
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("said");
        QTest::newRow("open") << "" << 0 << "vantrel: Tabla exportada: salida estándar (10 filas)\n";
        QTest::newRow("closed") << "exec >&-;" << 1
                                << "vantrel: --export -: la salida estándar está cerrada (el programa se inició sin ella)\n";
        // The system's words for the error follow (in the locale's language).
        QTest::newRow("read only") << "exec 1</dev/null;" << 1 << "vantrel: --export -: ";
        QTest::newRow("full device") << "exec >/dev/full;" << 1 << "vantrel: --export -: ";
    }

    // "--export -" writes to standard output: one that is closed or takes nothing is said, and
    // the run fails rather than report rows it wrote nowhere.
    void standard_output_must_be_open()
    {
        QFETCH(QString, redirection);
        QFETCH(int, status);
        QFETCH(QString, said);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(frames::write_capture(dir.filePath("ten.pcap"), DLT_EN10MB, packets(10)));
        QProcess program;
        start_through_sh(program, dir.path(),
                         redirection + QStringLiteral(" exec \"$0\" -r ten.pcap --export - --geo-socket none.sock"));
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        const QString err = QString::fromUtf8(program.readAllStandardError());
        QVERIFY2(err.contains(said), qPrintable(err));
        QCOMPARE(program.exitCode(), status);
        if (status != 0) {
            QVERIFY2(!err.contains(QLatin1String("Tabla exportada")), qPrintable(err));
            QCOMPARE(program.readAllStandardOutput(), QByteArray());
        } else {
            QCOMPARE(program.readAllStandardOutput().count('\n'), 10);
        }
    }

    void export_name_keeps_its_bytes_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("new file") << false;
        QTest::newRow("existing file") << true;
    }

    // A name that is not UTF-8 names that very file, as -w does: created with those bytes, or
    // refused when it exists, and said with those bytes.
    void export_name_keeps_its_bytes()
    {
        QFETCH(bool, exists);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string base = QFile::encodeName(dir.path()).toStdString();
        const std::string name = "fil\xff.csv";
        const auto remove_it = qScopeGuard([&] { ::unlink((base + "/" + name).c_str()); });
        QVERIFY(frames::write_capture(dir.filePath("ten.pcap"), DLT_EN10MB, packets(10)));
        const QByteArray earlier = "an earlier file\n";
        if (exists)
            QVERIFY(write_file(base + "/" + name, earlier));

        QProcess program;
        start_through_sh(program, dir.path(),
                         QStringLiteral("exec \"$0\" -r ten.pcap --export \"$(printf 'fil\\377.csv')\" --geo-socket none.sock"));
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        const QByteArray err = program.readAllStandardError();
        // Nothing made under another name.
        QCOMPARE(names_in(base), (QList<QByteArray>{QByteArray::fromStdString(name), "ten.pcap"}));
        const QByteArray kept = read_file(base + "/" + name);
        if (exists) {
            QCOMPARE(program.exitCode(), 1);
            QCOMPARE(err, QByteArray::fromStdString("vantrel: --export " + name + ": ya existe y no se sustituye\n"));
            QCOMPARE(kept, earlier);
        } else {
            QVERIFY2(program.exitCode() == 0, err.constData());
            QVERIFY2(err.endsWith(QByteArray::fromStdString("vantrel: Tabla exportada: " + name + " (10 filas)\n")),
                     err.constData());
            QVERIFY(kept.startsWith("HORA,"));
            QCOMPARE(kept.count('\n'), 11);
        }
    }

    void failed_saving_fails_the_run_data()
    {
        QTest::addColumn<QString>("output");
        QTest::newRow("JSON Lines") << "rows.jsonl";
        QTest::newRow("CSV") << "x.csv";
    }

    // -w that saves nothing is a failed write: the run says so and does not end with status 0,
    // whatever became of the table, whose rows are kept.
    void failed_saving_fails_the_run()
    {
        QFETCH(QString, output);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(frames::write_capture(dir.filePath("ten.pcap"), DLT_EN10MB, packets(10)));
        QProcess program;
        program.setWorkingDirectory(dir.path());
        program.start(QStringLiteral(VANTREL_PROGRAM),
                      {"-r", "ten.pcap", "-w", "no-such-folder/x.pcap", "--export", output, "--geo-socket", "none.sock"});
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        const QByteArray err = program.readAllStandardError();
        QVERIFY2(err.contains("❌ No se puede guardar en no-such-folder/x.pcap"), err.constData());
        QVERIFY2(program.exitCode() == 1, err.constData());
        const QByteArray rows = read_file(QFile::encodeName(dir.filePath(output)).toStdString());
        QCOMPARE(rows.count('\n'), output.endsWith(QLatin1String(".csv")) ? 11 : 10);
    }

    void failed_run_leaves_no_output_data()
    {
        QTest::addColumn<QString>("input");  // what the failed run reads
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("said");
        QTest::newRow("missing input, CSV") << "missing" << "o.csv" << "❌ No se pudo abrir in.pcap";
        QTest::newRow("missing input, JSON Lines") << "missing" << "o.jsonl" << "❌ No se pudo abrir in.pcap";
        QTest::newRow("not a capture, CSV") << "text" << "o.csv" << "no es una captura pcap ni pcapng";
        QTest::newRow("not a capture, NDJSON") << "text" << "o.ndjson" << "no es una captura pcap ni pcapng";
        QTest::newRow("-w refused too, CSV") << "missing -w" << "o.csv" << "❌ No se pudo abrir in.pcap";
    }

    // A run that fails before its first row leaves no file at the name (no header alone, no
    // empty file) for the corrected rerun to be refused on: that one runs and writes its rows.
    void failed_run_leaves_no_output()
    {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QFETCH(QString, said);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string base = QFile::encodeName(dir.path()).toStdString();
        if (input == QLatin1String("text"))
            QVERIFY(write_file(base + "/in.pcap", "hola\n"));
        const bool saving = input.endsWith(QLatin1String("-w"));
        const QStringList args{"-r", "in.pcap", "--export", output, "--geo-socket", "none.sock"};

        QProcess program;
        program.setWorkingDirectory(dir.path());
        program.start(QStringLiteral(VANTREL_PROGRAM), saving ? args + QStringList{"-w", "no-such-folder/x.pcap"} : args);
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QByteArray err = program.readAllStandardError();
        QVERIFY2(err.contains(said.toUtf8()), err.constData());
        QVERIFY2(program.exitCode() == 1, err.constData());
        QVERIFY2(!names_in(base).contains(output.toUtf8()), err.constData());

        // Corrected: the same command on a capture.
        ::unlink((base + "/in.pcap").c_str());
        QVERIFY(frames::write_capture(dir.filePath("in.pcap"), DLT_EN10MB, packets(10)));
        program.start(QStringLiteral(VANTREL_PROGRAM), saving ? args + QStringList{"-w", "x.pcap"} : args);
        QVERIFY(program.waitForFinished(60000));
        err = program.readAllStandardError();
        QVERIFY2(program.exitCode() == 0, err.constData());
        QVERIFY2(err.endsWith("vantrel: Tabla exportada: " + output.toUtf8() + " (10 filas)\n"), err.constData());
        const QByteArray rows = read_file(base + "/" + output.toStdString());
        QCOMPARE(rows.count('\n'), output.endsWith(QLatin1String(".csv")) ? 11 : 10);
    }

    // The file the run made is removed only while its name still holds it: a file put in its
    // place meanwhile (in a folder others may write in too) is someone else's and stays.
    void failed_run_keeps_a_file_put_in_its_place()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string base = QFile::encodeName(dir.path()).toStdString();
        QProcess program;
        program.setWorkingDirectory(dir.path());
        program.start(QStringLiteral(VANTREL_PROGRAM), {"-r", "-", "--export", "o.csv", "--geo-socket", "none.sock"});
        const auto end_program = qScopeGuard([&program] {
            program.kill();
            program.waitForFinished(10000);
        });
        QVERIFY(program.waitForStarted(10000));
        // Made before anything is read: the input waits on this side.
        QTRY_VERIFY_WITH_TIMEOUT(names_in(base).contains("o.csv"), 30000);
        const QByteArray other = "someone else's file\n";
        QVERIFY(write_file(base + "/other", other));
        QVERIFY(::rename((base + "/other").c_str(), (base + "/o.csv").c_str()) == 0);

        program.write("hola, no es una captura\n");
        program.closeWriteChannel();
        QVERIFY(program.waitForFinished(60000));
        const QByteArray err = program.readAllStandardError();
        QVERIFY2(program.exitCode() == 1, err.constData());
        QVERIFY2(err.contains("no es una captura pcap ni pcapng"), err.constData());
        QCOMPARE(read_file(base + "/o.csv"), other);
    }

    void unanswered_countries_are_said_once_data()
    {
        QTest::addColumn<QString>("service");  // what is at the socket's path
        QTest::addColumn<bool>("said");
        QTest::newRow("nothing") << "nothing" << true;
        QTest::newRow("a socket nobody listens on") << "refusing" << true;
        QTest::newRow("a service that never answers") << "silent" << true;
        QTest::newRow("a service that knows no country") << "answering" << false;
    }

    // Rows without a country because the geolocation service does not answer: standard error
    // says so once, naming where it was asked, before the run's last words. A service that
    // answers, without a country, is not said to be missing.
    void unanswered_countries_are_said_once()
    {
        QFETCH(QString, service);
        QFETCH(bool, said);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string base = QFile::encodeName(dir.path()).toStdString();
        constexpr int kSources = 20;
        QVERIFY(frames::write_capture(dir.filePath("public.pcap"), DLT_EN10MB, packets_from_public_sources(kSources)));
        const std::string socket_path = base + "/geod.sock";
        vantrel::UniqueFd socket;
        std::optional<LocalService> answering;
        if (service == QLatin1String("refusing") || service == QLatin1String("silent")) {
            socket = unix_socket_at(socket_path, service == QLatin1String("silent"));
            QVERIFY(socket);
            if (service == QLatin1String("refusing"))
                socket.reset();  // the file stays, nobody behind it
        } else if (service == QLatin1String("answering")) {
            answering.emplace(socket_path);
            QVERIFY(answering->listening());
        }

        QProcess program;
        program.setWorkingDirectory(dir.path());
        program.start(QStringLiteral(VANTREL_PROGRAM),
                      {"-r", "public.pcap", "--export", "-", "--geo-socket", QString::fromStdString(socket_path)});
        QVERIFY(program.waitForFinished(60000));
        const QByteArray err = program.readAllStandardError();
        QVERIFY2(program.exitCode() == 0, err.constData());
        const QList<QByteArray> lines = program.readAllStandardOutput().split('\n');
        QCOMPARE(lines.size(), kSources + 1);
        for (int i = 0; i < kSources; ++i)
            QCOMPARE(QJsonDocument::fromJson(lines.at(i)).object().value("country").toString(), QStringLiteral("??"));

        const QByteArray message = "vantrel: Sin países («??»): el servicio de geolocalización no responde en el socket "
            + QByteArray::fromStdString(socket_path) + "; --geo-socket PATH pregunta a otro\n";
        QCOMPARE(err.count("no responde"), said ? 1 : 0);
        if (said) {
            QVERIFY2(err.contains(message), err.constData());
            QVERIFY2(err.indexOf(message) < err.indexOf("vantrel: Tabla exportada:"), err.constData());
        }
        // Each source asked once by the capture, and the service once more, no more, here.
        if (answering)
            QCOMPARE(answering->requests(), kSources + 1);
    }

    void source_as_is_written_last_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QByteArray>("answer");  // what the service says of every address
        QTest::addColumn<QByteArray>("as");      // what each row then holds
        const QByteArray named = "{\"countryCode\":\"US\",\"as\":\"AS15169 Google LLC\"}";
        // A service from before the member, or the public one without it.
        const QByteArray without = "{\"countryCode\":\"US\"}";
        QTest::newRow("CSV, named") << "out.csv" << named << QByteArray("AS15169 Google LLC");
        QTest::newRow("CSV, no member") << "out.csv" << without << QByteArray();
        QTest::newRow("JSON Lines, named") << "-" << named << QByteArray("AS15169 Google LLC");
        QTest::newRow("JSON Lines, no member") << "-" << without << QByteArray();
    }

    // The autonomous system the service names for a source ends each row the run without a window
    // writes, after the earlier columns as they were; each source is asked once, for both.
    void source_as_is_written_last()
    {
        QFETCH(QString, output);
        QFETCH(QByteArray, answer);
        QFETCH(QByteArray, as);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string base = QFile::encodeName(dir.path()).toStdString();
        constexpr int kSources = 3;
        QVERIFY(frames::write_capture(dir.filePath("public.pcap"), DLT_EN10MB, packets_from_public_sources(kSources)));
        const std::string socket_path = base + "/geod.sock";
        LocalService service(socket_path, answer.toStdString());
        QVERIFY(service.listening());

        QProcess program;
        program.setWorkingDirectory(dir.path());
        program.start(QStringLiteral(VANTREL_PROGRAM),
                      {"-r", "public.pcap", "--export", output, "--geo-socket", QString::fromStdString(socket_path)});
        QVERIFY(program.waitForFinished(60000));
        const QByteArray err = program.readAllStandardError();
        QVERIFY2(program.exitCode() == 0, err.constData());

        QByteArray expected;
        const bool csv = output.endsWith(QLatin1String(".csv"));
        if (csv)
            expected = "HORA,ORIGEN,GEO,DESTINO,PROTO,TTL,SISTEMA,ASN\r\n";
        for (int i = 1; i <= kSources; ++i) {
            const QByteArray source = "8.8.4." + QByteArray::number(i);
            if (csv)
                expected += "1970-01-01T00:00:00.000000Z," + source + ",US,10.255.0.9,UDP,64,Linux/Android," + as + "\r\n";
            else
                expected += "{\"time\":\"1970-01-01T00:00:00.000000Z\",\"source\":\"" + source
                    + "\",\"country\":\"US\",\"destination\":\"10.255.0.9\",\"protocol\":\"UDP\",\"ttl\":64,\"system\":\"Linux/Android\","
                      "\"as\":\""
                    + as + "\"}\n";
        }
        QCOMPARE(csv ? read_file(base + "/out.csv") : program.readAllStandardOutput(), expected);
        QCOMPARE(service.requests(), kSources);
    }

    void ipfix_records_reach_the_collector_data()
    {
        QTest::addColumn<bool>("packets");  // --ipfix-packets
        QTest::newRow("flows") << false;
        QTest::newRow("packets") << true;
    }

    // -r with --ipfix to a UDP collector: each flow (or each packet) arrives once, whole, with
    // the country the service named and the system guessed; standard error says where the records
    // go at the start and how many went in how many messages at the end; the rows are all written.
    void ipfix_records_reach_the_collector()
    {
        QFETCH(bool, packets);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string base = QFile::encodeName(dir.path()).toStdString();
        const FlowCapture capture = flow_capture();
        QVERIFY(frames::write_capture(dir.filePath("flows.pcap"), DLT_EN10MB, capture.frames));
        LocalService service(base + "/geod.sock", "{\"countryCode\":\"US\"}");
        QVERIFY(service.listening());
        std::uint16_t port = 0;
        const vantrel::UniqueFd collector = loopback_socket(SOCK_DGRAM, &port);
        QVERIFY(collector);

        QProcess program;
        program.setWorkingDirectory(dir.path());
        const QString destination = QStringLiteral("udp://127.0.0.1:%1").arg(port);
        QStringList args{"-r", "flows.pcap", "--export", "rows.csv", "--geo-socket", QString::fromStdString(base + "/geod.sock"),
                         "--ipfix", QStringLiteral("127.0.0.1:%1").arg(port)};
        if (packets)
            args << "--ipfix-packets";
        program.start(QStringLiteral(VANTREL_PROGRAM), args);
        QList<QByteArray> datagrams;
        QVERIFY(run_collecting(program, collector.get(), datagrams));
        const QByteArray err = program.readAllStandardError();
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == 0, err.constData());

        QString why;
        const std::optional<QList<CollectedRecord>> records = collect(datagrams, &why);
        QVERIFY2(records, qPrintable(why));
        // A packet record names no ports, ICMP type or TCP flags.
        const auto key = [packets](const QString& flow) { return packets ? flow.section(QLatin1Char(' '), 0, 1) : flow; };
        QMap<QString, qint64> wanted;
        for (auto flow = capture.packets.begin(); flow != capture.packets.end(); ++flow)
            wanted[key(flow.key())] += flow.value();
        QMap<QString, qint64> seen;
        for (const CollectedRecord& record : *records) {
            seen[key(record.key)] += packets ? 1 : record.packets;
            QCOMPARE(record.country, QStringLiteral("US"));
            QCOMPARE(record.os, QStringLiteral("Linux/Android"));
            QCOMPARE(record.ttl, 64);
            // The capture ended: every flow was ended with it.
            QCOMPARE(record.end_reason, packets ? 0 : 4);
        }
        QCOMPARE(seen, wanted);
        const qsizetype expected = packets ? capture.frames.size() : capture.packets.size();
        QCOMPARE(records->size(), expected);

        const QByteArray start = "vantrel: IPFIX: " + QByteArray(packets ? "paquetes" : "flujos") + " a " + destination.toUtf8() + "\n";
        const QByteArray end = "vantrel: IPFIX: " + QByteArray::number(expected) + (packets ? " registros" : " flujos") + " en "
            + QByteArray::number(datagrams.size()) + " mensajes a " + destination.toUtf8() + "\n";
        QVERIFY2(err.contains(start), err.constData());
        QVERIFY2(err.contains(end), err.constData());
        QVERIFY2(err.indexOf(start) < err.indexOf(end), err.constData());
        QVERIFY2(err.indexOf(end) < err.indexOf("vantrel: Tabla exportada: rows.csv"), err.constData());
        QVERIFY2(!err.contains("❌"), err.constData());
        // The templates and more than one message of records.
        QVERIFY(datagrams.size() > 2);
        QCOMPARE(read_file(base + "/rows.csv").count('\n'), capture.frames.size() + 1);
    }

    // A TCP collector that is not there: the file is read to its end all the same, every row is
    // written, the refused connection is said (once, however often it is tried again), and the run
    // ends with status 1 saying how many records never reached the collector.
    void ipfix_collector_down_fails_the_run()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string base = QFile::encodeName(dir.path()).toStdString();
        const FlowCapture capture = flow_capture();
        QVERIFY(frames::write_capture(dir.filePath("flows.pcap"), DLT_EN10MB, capture.frames));
        LocalService service(base + "/geod.sock", "{\"countryCode\":\"US\"}");
        QVERIFY(service.listening());
        std::uint16_t port = 0;
        const vantrel::UniqueFd taken = loopback_socket(SOCK_STREAM, &port);
        QVERIFY(taken);

        QProcess program;
        // The system's words for the refusal, as this side has them.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LC_ALL", "C.UTF-8");
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(dir.path());
        const QByteArray destination = "tcp://127.0.0.1:" + QByteArray::number(port);
        program.start(QStringLiteral(VANTREL_PROGRAM), {"-r", "flows.pcap", "--export", "rows.csv", "--geo-socket",
                                                        QString::fromStdString(base + "/geod.sock"), "--ipfix",
                                                        QString::fromLatin1(destination)});
        QVERIFY(program.waitForFinished(60000));
        const QByteArray err = program.readAllStandardError();
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == 1, err.constData());

        QVERIFY2(err.contains("vantrel: IPFIX: flujos a " + destination + "\n"), err.constData());
        const QByteArray refused = "vantrel: IPFIX: " + destination + ": " + std::strerror(ECONNREFUSED) + "; nuevo intento en 1 s\n";
        QVERIFY2(err.count(refused) == 1, err.constData());
        QVERIFY2(err.count(": " + QByteArray(std::strerror(ECONNREFUSED))) == 1, err.constData());
        const QByteArray lost = "vantrel: ❌ IPFIX: 0 flujos en 0 mensajes a " + destination + "; "
            + QByteArray::number(capture.packets.size()) + " registros no llegaron al colector\n";
        QVERIFY2(err.contains(lost), err.constData());
        // The table is whole: the collector is not the run's output.
        QVERIFY2(err.contains("vantrel: Tabla exportada: rows.csv (" + QByteArray::number(capture.frames.size()) + " filas)\n"),
                 err.constData());
        QCOMPARE(read_file(base + "/rows.csv").count('\n'), capture.frames.size() + 1);
    }

    void ipfix_unknown_collector_is_refused_at_once_data()
    {
        QTest::addColumn<QString>("destination");
        QTest::newRow("UDP") << "nonexistent.invalid:4739";
        QTest::newRow("TCP") << "tcp://nonexistent.invalid:4739";
    }

    // A collector whose name is not known: said, naming the option, before anything starts (no
    // output file is made, nothing is read), with status 1.
    void ipfix_unknown_collector_is_refused_at_once()
    {
        QFETCH(QString, destination);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string base = QFile::encodeName(dir.path()).toStdString();
        QVERIFY(frames::write_capture(dir.filePath("ten.pcap"), DLT_EN10MB, packets(10)));
        QProcess program;
        program.setWorkingDirectory(dir.path());
        program.start(QStringLiteral(VANTREL_PROGRAM),
                      {"-r", "ten.pcap", "--export", "rows.csv", "-w", "saved.pcap", "--geo-socket", "none.sock", "--ipfix", destination});
        QVERIFY(program.waitForFinished(60000));
        const QByteArray err = program.readAllStandardError();
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == 1, err.constData());
        // One line: the option, its value, the name, the resolver's words.
        QVERIFY2(err.startsWith("vantrel: --ipfix " + destination.toUtf8() + ": nonexistent.invalid: "), err.constData());
        QVERIFY2(err.count('\n') == 1 && err.endsWith('\n'), err.constData());
        QCOMPARE(program.readAllStandardOutput(), QByteArray());
        QCOMPARE(names_in(base), QList<QByteArray>{"ten.pcap"});
    }
};

QTEST_APPLESS_MAIN(TestHeadless)
#include "test_headless.moc"
