// The local geolocation service, run as a real process on a free port or on a Unix socket: its
// answers to good and bad requests, what slow, greedy and smuggling clients can do to it, the
// database layouts it reads and its reload, the autonomous systems it names from the AS data kept
// in the repository or from an administrator's file, and the capture worker taking its countries
// from it.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/prctl.h>

#include "frames.h"
#include "geo_client.h"
#include "port_process.h"
#include "sniffer_worker.h"

namespace {

using GeodProcess = PortProcess;

// The message of a refusal that the HTTP library answers itself, before the service sees the request.
constexpr const char* kLibrary = "(refused by the HTTP library)";

// What exchange() hands back. status stays 0 until a status line beginning with HTTP/1. is read;
// head is kept without the blank line that ends it, and body holds no more bytes than the head's
// Content-Length announced.
struct Reply {
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// Sends raw bytes on a connection of their own and reads one answer, up to the length its head
// announces; status 0 when none came within two seconds.
Reply exchange(quint16 port, const QByteArray& request)
{
    // A fresh socket for each call, so an answer or a closed connection left by one row cannot
    // reach the next one.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(2000))
        return {};
    socket.write(request);
    socket.waitForBytesWritten(2000);

    // Two phases share this loop. While head_end is negative it reads on whatever the size; once
    // the head is in, it reads until the announced body is complete. With the blank line found at
    // offset 120 and a Content-Length of 50, it stops at 174 bytes: 120 for the head, 4 for the
    // separator, 50 for the body.
    QByteArray received;
    qsizetype head_end = -1;
    qsizetype length = -1;
    while (head_end < 0 || received.size() < head_end + 4 + length) {
        // Fails on a time-out and also when the peer closes. What has arrived so far is kept, so a
        // head whose body was cut short is still reported with its status.
        if (!socket.waitForReadyRead(2000))
            break;
        received += socket.readAll();
        // The search covers all bytes received so far, not just the newest, so a separator split
        // over two reads is still found. The first test keeps the head from being parsed a second
        // time.
        if (head_end < 0 && (head_end = received.indexOf("\r\n\r\n")) >= 0) {
            // An answer without Content-Length counts as having an empty body, which ends the loop
            // as soon as the head is complete.
            length = 0;
            for (const QByteArray& line : received.left(head_end).split('\n')) {
                // Header names are case-insensitive, hence the lower-casing. The name with its
                // colon is 15 bytes long, and trimmed() removes the blank after it and the
                // carriage return that splitting at the line feed leaves behind.
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
        }
    }
    // The connection ended or fell silent before a whole head came. The default Reply has status
    // 0, which the contract rows for input that is not HTTP expect.
    if (head_end < 0)
        return {};
    Reply reply;
    reply.head = received.left(head_end);
    reply.body = received.mid(head_end + 4, length);
    const QList<QByteArray> status_line = reply.head.left(reply.head.indexOf("\r\n")).split(' ');
    // "HTTP/1.1 200 OK" splits into three parts and gives 200. Anything that does not begin like
    // an HTTP/1 status line gives 0, so a stray number in other text is not taken for a status.
    reply.status = status_line.size() >= 2 && status_line.at(0).startsWith("HTTP/1.") ? status_line.at(1).toInt() : 0;
    return reply;
}

// The service on a free port of 127.0.0.1, answering from `database` (the snapshot by default).
bool start_tcp(PortProcess& service, const QString& database = QStringLiteral(VANTREL_GEODB_FILE),
               const QString& port = QStringLiteral("0"))
{
    // Port 0 lets the kernel pick a free port, so test runs side by side do not collide. The
    // callers then ask the process object for the port it got.
    return service.start(QStringLiteral(VANTREL_GEOD),
                         {QStringLiteral("--port"), port, QStringLiteral("--database"), database});
}

// The target goes in as it is, unescaped, so rows can send blanks, percent codes or 9000 bytes.
// Connection: close matters to until_closed(), which reads to the end of the connection and would
// otherwise sit out its time-out.
QByteArray get(const QByteArray& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Builds a request from parts without checking that they agree. Each line in extra_head has to
// bring its own CRLF, and a body gets no Content-Length unless extra_head states one; that is how
// rows announce two lengths or a wrong one. A Host or Connection line in extra_head comes on top
// of those already written here.
QByteArray request(const QByteArray& method, const QByteArray& target, const QByteArray& extra_head = {},
                   const QByteArray& body = {})
{
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_head + "\r\n" + body;
}


// The service on a Unix socket of a fresh directory, started as `vantrel-geod --socket`.
class SocketService {
public:
    SocketService() = default;
    SocketService(const SocketService&) = delete;
    SocketService& operator=(const SocketService&) = delete;
    // A failing QVERIFY returns from the test function at once, so the destructor is what stops
    // the child on those paths.
    ~SocketService() { stop(); }

    // Starts the process and blocks until it has printed its first line. False when it cannot be
    // started, ends early, stays silent for ten seconds, or prints something other than its socket
    // path.
    bool start(const QString& directory, const QString& database = QStringLiteral(VANTREL_GEODB_FILE),
               const QStringList& more_arguments = {})
    {
        // The name in the directory is fixed, so two objects started with the same directory
        // compete for the same path. The tests about taken, stale and replaced sockets rely on
        // this.
        path_ = directory + QStringLiteral("/geod.sock");
        // Runs in the child between fork and exec. The kernel then sends the service SIGTERM when
        // its parent dies, so a test program that crashes, and never runs its destructors, leaves
        // no service behind.
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process_.start(QStringLiteral(VANTREL_GEOD),
                       QStringList{QStringLiteral("--socket"), path_, QStringLiteral("--database"), database}
                           + more_arguments);
        if (!process_.waitForStarted(10000))
            return false;
        // waitForReadyRead() may return with part of a line, so the loop goes on until a whole
        // line is there. It fails when the process exits, which turns a refused start into false
        // rather than a hang.
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(10000))
                return false;
        }
        // Tests connect straight after start() without trying again, so this line is their sign
        // that the socket accepts connections. Comparing it with the path also shows that the
        // service listens where it was told to.
        return process_.readLine().trimmed() == path_.toUtf8();
    }

    // Does nothing on a process that has ended, so a test may stop or kill the service itself and
    // the destructor can still call this. SIGTERM comes first to let the service clean up; SIGKILL
    // follows after five seconds.
    void stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    // The service's own messages so far (its journal when systemd runs it).
    QByteArray read_errors()
    {
        // Reading drains the process's buffer, so the text is gathered in errors_. Polling callers
        // can then find a message that arrived in pieces or during an earlier call, and each call
        // returns everything since the start.
        errors_ += process_.readAllStandardError();
        return errors_;
    }

    QProcess& process() { return process_; }
    const QString& path() const { return path_; }

private:
    QProcess process_;
    QString path_;
    QByteArray errors_;
};

// Returns a connected blocking descriptor that the caller must close, or -1 when nobody accepts at
// the path.
int connect_unix(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the path copied in below is followed by a terminator.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = path.toLocal8Bit();
    // Copies at most one byte less than sun_path holds, 107 on Linux, which leaves the final zero
    // in place. A test directory has to be short enough for its socket path to fit.
    std::copy_n(bytes.constData(), std::min<qsizetype>(bytes.size(), sizeof address.sun_path - 1), address.sun_path);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    // Reached when connect() failed, with a descriptor to release, or when socket() itself failed
    // and there is none.
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Everything the service sends on one connection until it closes it (or `seconds` pass with
// nothing more), after `request` was written whole or as far as the service took it.
QByteArray until_closed(int fd, const QByteArray& request, int seconds = 5)
{
    // The limits apply to each send and receive call, not to the whole exchange: a peer that keeps
    // sending a little can hold the call longer than `seconds`. The descriptor stays open; closing
    // it is the caller's part.
    timeval timeout{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // send() may take only part of a large request, so the loop resumes at the first byte not yet
    // taken. MSG_NOSIGNAL turns a peer that has closed into an error return; without it SIGPIPE
    // would end the test program.
    for (qsizetype sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.constData() + sent, static_cast<std::size_t>(request.size() - sent), MSG_NOSIGNAL);
        // Stops sending but does not return: a service that refuses a request halfway may have
        // answered already, and that answer is what the caller wants to see.
        if (n <= 0)
            break;
        sent += n;
    }
    QByteArray received;
    char buffer[4096];
    // Ends on 0, the orderly close, and on -1, a time-out or a reset. The caller gets the bytes
    // received up to then in each case and cannot tell these endings apart.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        received.append(buffer, n);
    return received;
}

// A country database in MaxMind DB format (https://maxmind.github.io/MaxMind-DB/), written here:
// the layouts of the databases administrators keep, each with a few networks.
namespace mmdb {

using Bytes = std::string;

// Encodes the control bytes in front of each value: the type in the upper three bits of the first
// byte, the size in the lower five. A map of two members gives 7 << 5 | 2, which is 0xe2. Types
// above 7 do not fit in three bits; they put 0 there and type - 7 in a byte of its own.
Bytes control(int type, std::size_t size)
{
    Bytes out;
    const bool extended = type > 7;
    const int first_type = extended ? 0 : type;
    // Sizes up to 28 fit in the first byte. 29 announces one more byte holding size - 29, so 200
    // is written as 29 and then 171; 30 announces two bytes holding size - 285, high byte first,
    // so 500 becomes 0 and 215. The largest size these forms can hold is 65,820.
    if (size < 29) {
        out += static_cast<char>(first_type << 5 | static_cast<int>(size));
    } else if (size < 29 + 256) {
        out += static_cast<char>(first_type << 5 | 29);
        out += static_cast<char>(size - 29);
    } else {
        out += static_cast<char>(first_type << 5 | 30);
        out += static_cast<char>((size - 285) >> 8);
        out += static_cast<char>((size - 285) & 0xff);
    }
    // The byte for an extended type belongs directly after the first one and before any size
    // bytes, hence the insertion at index 1 at the end. An array of one item, type 11, becomes
    // 0x01 0x04.
    if (extended)
        out.insert(1, 1, static_cast<char>(type - 7));
    return out;
}

// The size counts bytes, not characters, and the bytes are not checked, so a test can store text
// with control characters in a record.
Bytes text(const std::string& value) { return control(2, value.size()) + value; }

// Big-endian with no leading zero bytes: 15169 is 0x3b41 and takes two bytes, and 0 takes none,
// leaving just the control byte with size 0. The same function serves the 16, 32 and 64 bit types,
// which differ only in their type number.
Bytes unsigned_number(int type, std::uint64_t value)
{
    Bytes digits;
    for (; value > 0; value >>= 8)
        digits.insert(digits.begin(), static_cast<char>(value & 0xff));
    return control(type, digits.size()) + digits;
}

// The size in the control byte counts pairs, not bytes. Values must come already encoded, which is
// what lets maps nest; members are written in the order given.
Bytes map(const std::vector<std::pair<std::string, Bytes>>& members)
{
    Bytes out = control(7, members.size());
    for (const auto& [key, value] : members)
        out += text(key) + value;
    return out;
}

// As in map(), the size is the number of items and each item is already encoded.
Bytes array(const std::vector<Bytes>& items)
{
    Bytes out = control(11, items.size());
    for (const Bytes& item : items)
        out += item;
    return out;
}

// One network and the record it leads to. `address` is a number with the first octet in its top
// byte, as ip() makes it, and is ignored when address6 is set; such networks pass 0 for it.
struct Network {
    std::uint32_t address;
    int prefix;
    Bytes record;  // encoded data
    // An IPv6 network instead (in an IPv6 tree only): `prefix` then counts its 128 bits.
    std::optional<std::array<std::uint8_t, 16>> address6 = std::nullopt;
};

// inet_pton writes in network order, so byte 0 holds the first bits of the address; database()
// walks them in that order. The text has to be a well-formed IPv6 address, since the result is not
// looked at.
std::array<std::uint8_t, 16> ipv6(const char* text)
{
    std::array<std::uint8_t, 16> address{};
    inet_pton(AF_INET6, text, address.data());
    return address;
}

// An IPv4 tree, or an IPv6 one holding the IPv4 networks under ::/96 as MaxMind's databases do.
Bytes database(int ip_version, const std::vector<Network>& networks, const std::string& type)
{
    // While the tree is built, each side of a node holds one of three things: kEmpty, the index of
    // a child node, or an offset into `data` marked with kDataFlag. They become file values only
    // at the end, because those depend on the final number of nodes.
    constexpr std::uint32_t kEmpty = 0xffffffffu;
    constexpr std::uint32_t kDataFlag = 0x80000000u;
    // Node 0 is the root and exists even when there are no networks, so a lookup has a place to
    // start.
    std::vector<std::array<std::uint32_t, 2>> nodes{{kEmpty, kEmpty}};
    Bytes data;
    // In an IPv6 tree an IPv4 network sits below 96 zero bits, so a /24 ends 120 levels down; in
    // an IPv4 tree it ends at 24.
    const int depth_before = ip_version == 6 ? 96 : 0;
    for (const Network& network : networks) {
        // Taken before the record is appended, so it is where this record begins, counted from the
        // start of the data section.
        const std::uint32_t offset = static_cast<std::uint32_t>(data.size());
        data += network.record;
        std::size_t node = 0;
        // The depth of the leaf. It has to be at least 1: a network of zero bits would run through
        // no step of the loop and leave no trace in the tree.
        const int bits = network.address6 ? network.prefix : depth_before + network.prefix;
        for (int bit = 0; bit < bits; ++bit) {
            // Picks the left or right side from the address's bit at this depth, highest bit
            // first. For an IPv4 network in an IPv6 tree, bits 0 to 95 give 0, and bit 96 shifts
            // the address by 31 and so reads the top bit of its first octet.
            const int side = network.address6 ? ((*network.address6)[static_cast<std::size_t>(bit / 8)] >> (7 - bit % 8)) & 1
                           : bit < depth_before ? 0
                                                : (network.address >> (31 - (bit - depth_before))) & 1;
            // The last bit of the prefix gets the record itself. It overwrites what stood there,
            // so the networks passed in must not contain one another: a later, longer prefix would
            // meet this leaf on its way down and take it for a node index.
            if (bit == bits - 1) {
                nodes[node][static_cast<std::size_t>(side)] = kDataFlag | offset;
                break;
            }
            // Networks sharing leading bits reuse the nodes already there. The index of the new
            // node is stored before push_back(), when size() is still that index, and nodes are
            // reached by index throughout because push_back() may move the vector's memory.
            if (nodes[node][static_cast<std::size_t>(side)] == kEmpty) {
                nodes[node][static_cast<std::size_t>(side)] = static_cast<std::uint32_t>(nodes.size());
                nodes.push_back({kEmpty, kEmpty});
            }
            node = nodes[node][static_cast<std::size_t>(side)];
        }
    }
    // Known only now that all networks are in, and needed by every record that is not a child
    // node.
    const auto node_count = static_cast<std::uint32_t>(nodes.size());
    Bytes out;
    for (const auto& node : nodes) {
        for (const std::uint32_t record : node) {
            // A reader tells the three kinds apart by comparing with the node count: below it is a
            // node, equal to it means no data, above it points into the data section. With 120
            // nodes, a record at offset 0 is written as 120 + 16 + 0 = 136.
            const std::uint32_t value = record == kEmpty       ? node_count
                                      : (record & kDataFlag) ? node_count + 16 + (record & ~kDataFlag)
                                                             : record;
            // Three bytes, high byte first, for the record_size of 24 stated in the metadata. A
            // node is therefore 6 bytes long, and the largest value has to stay below 2 to the
            // 24th.
            out += static_cast<char>(value >> 16 & 0xff);
            out += static_cast<char>(value >> 8 & 0xff);
            out += static_cast<char>(value & 0xff);
        }
    }
    // The format's separator of 16 zero bytes between tree and data. The 16 added to data pointers
    // above counts it, so the two must change together.
    out += Bytes(16, '\0');
    out += data;
    // Readers look for this marker near the end of the file to find the metadata map that follows
    // it.
    out += "\xab\xcd\xefMaxMind.com";
    // ip_version, node_count and record_size are what a reader uses to walk the tree, so they have
    // to agree with the bytes written above. The type numbers are the format's: 5 for 16 bit, 6
    // for 32 bit and 9 for 64 bit unsigned numbers.
    out += map({{"binary_format_major_version", unsigned_number(5, 2)},
                {"binary_format_minor_version", unsigned_number(5, 0)},
                {"build_epoch", unsigned_number(9, 1700000000)},
                {"database_type", text(type)},
                {"description", map({{"en", text("Vantrel test database")}})},
                {"ip_version", unsigned_number(5, static_cast<std::uint64_t>(ip_version))},
                {"languages", array({text("en")})},
                {"node_count", unsigned_number(6, node_count)},
                {"record_size", unsigned_number(5, 24)}});
    return out;
}

// Truncates and rewrites the file in place, keeping its inode. Tests that need an atomic change
// write to another name and rename it.
bool write(const QString& path, const Bytes& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
}

// The first octet goes into the top byte: ip(81, 2, 69, 0) is 0x51024500. database() takes the
// bits from the top down.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return a << 24 | b << 16 | c << 8 | d;
}

// MaxMind's GeoLite2-Country, and DB-IP's country databases, which follow its layout.
Bytes geolite2_record(const std::string& country, const std::string& registered)
{
    // The continent member is always present, so a record made with two empty strings still exists
    // and merely names no country.
    std::vector<std::pair<std::string, Bytes>> members{
        {"continent", map({{"code", text("EU")}})}};
    if (!country.empty())
        members.push_back({"country", map({{"geoname_id", unsigned_number(6, 2921044)}, {"iso_code", text(country)},
                                           {"names", map({{"en", text("Somewhere")}})}})});
    // Left out when empty. A record with both members shows which one the service prefers, and one
    // with only this member shows that it falls back on it.
    if (!registered.empty())
        members.push_back({"registered_country", map({{"iso_code", text(registered)}})});
    return map(members);
}

}  // namespace mmdb

// Under the address sanitizer freed memory stays resident in its quarantine, so the service's
// peak says nothing about what it keeps; the plain build measures it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro of its own; the test above asks through __has_feature,
// as Clang does.
#define VANTREL_TEST_ADDRESS_SANITIZER 1
#endif

// An administrator's AS file: ranges in CSV as the package has them, gzip-compressed or not.
quint32 crc32(const QByteArray& data)
{
    // The CRC-32 that gzip uses: the register starts with all bits set, works from the lowest bit
    // up, and is inverted at the end. Empty input therefore gives 0.
    quint32 crc = 0xffffffffu;
    for (const char c : data) {
        // The cast keeps bytes above 0x7f from being sign-extended, which would disturb the upper
        // 24 bits of the register wherever char is signed.
        crc ^= static_cast<quint8>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
    }
    return ~crc;
}

// Lowest byte first, as the gzip trailer wants it: 0x01020304 is appended as 04 03 02 01.
void append_le32(QByteArray& out, quint32 value)
{
    for (int byte = 0; byte < 4; ++byte)
        out += static_cast<char>(value >> (8 * byte) & 0xff);
}

// One gzip member (RFC 1952) holding `data` in stored deflate blocks: what zlib reads, written
// without it.
QByteArray gzip(const QByteArray& data)
{
    // The length is passed explicitly because the header contains zero bytes; without it the
    // string would end at the first of them.
    QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    qsizetype at = 0;
    // A do loop, so that empty data still produces one block, the final one with length 0, which a
    // deflate stream cannot do without.
    do {
        // A stored block carries its length in 16 bits. 70,000 bytes thus become two blocks, one
        // of 65,535 and a last one of 4,465.
        const auto length = static_cast<quint16>(std::min<qsizetype>(data.size() - at, 0xffff));
        // Stored blocks repeat their length with all bits inverted, and a reader rejects the block
        // when the two do not match.
        const auto complement = static_cast<quint16>(~length);
        out += static_cast<char>(at + length == data.size() ? 1 : 0);  // last block, stored
        out += static_cast<char>(length & 0xff);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(complement & 0xff);
        out += static_cast<char>(complement >> 8);
        out += data.mid(at, length);
        at += length;
    } while (at < data.size());
    // The trailer is 8 bytes: the checksum of the uncompressed data, then its size. The tests of
    // damaged files count on this layout when they cut 6 bytes off or change the byte 8 from the
    // end.
    append_le32(out, crc32(data));
    append_le32(out, static_cast<quint32>(data.size()));
    return out;
}

// True only if all bytes were taken. It truncates in place, so tests that replace a file under a
// running service write a fresh name first and rename it.
bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The highest resident memory the process has had so far, in KiB, or -1 when it cannot be read.
// The process must still be running, since its /proc entry goes away with it.
long peak_rss_kib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // A line such as "VmHWM:   5120 kB" loses its 6 byte name and the blanks, and the first of
        // the remaining words, 5120, is the figure.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Passes the worker one UDP packet from `source`, 17 being UDP's protocol number, as if it had
// just been captured. Only the source varies between calls, which is enough for tests about
// countries.
void handle(SnifferWorker& worker, const char* source)
{
    const QByteArray frame = frames::ethernet(frames::ipv4_packet(source, "10.0.0.1", 17, 64, frames::udp_header()));
    pcap_pkthdr header{};
    // Equal lengths say that the frame was captured whole; a smaller caplen would mean a cut one.
    // The header must be filled before the call, as the worker is given no other size.
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    worker.process_pkt(&header, reinterpret_cast<const u_char*>(frame.constData()));
}

}  // namespace

// Qt Test runs initTestCase() first and then the slots in the order declared, calling a test once
// per row where a matching _data slot exists. Tests that only ask questions share service_. Those
// that signal or kill the service, change its files or need another database start one of their
// own, so a change there cannot alter another test's answers.
class GeoServiceTest final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void contract_data();
    void contract();
    void worker_takes_countries_from_the_service();
    void dual_stack_capture_gets_countries();
    void stop_signal_ends_the_service_data();
    void stop_signal_ends_the_service();
    void missing_database_is_reported();
    void second_service_on_the_port_is_refused();
    void socket_of_an_answering_service_is_not_taken();
    void socket_passed_by_systemd_is_used();
    void refused_request_closes_its_connection_data();
    void refused_request_closes_its_connection();
    void request_must_be_complete_in_time();
    void slow_and_greedy_clients_leave_lookups_fast();
    void database_layouts_data();
    void database_layouts();
    void reload_swaps_the_database_without_dropping_a_request();
    void autonomous_systems_data();
    void autonomous_systems();
    void own_as_database_data();
    void own_as_database();
    void malformed_as_lines_are_skipped_and_said_data();
    void malformed_as_lines_are_skipped_and_said();
    void unusable_as_database_is_refused_data();
    void unusable_as_database_is_refused();
    void reload_reads_the_as_data_again();
    void packaged_service_is_told_where_the_as_data_is();
    void database_changed_on_disk_data();
    void database_changed_on_disk();
    void users_a_namespace_hides_are_said();
    void only_its_own_socket_is_removed_data();
    void only_its_own_socket_is_removed();

private:
    // The shared service on a port, answering from the snapshot. Tests using it have to leave it
    // running; several end by checking that they did.
    GeodProcess service_;
};

void GeoServiceTest::initTestCase()
{
    // When this fails, Qt Test does not run the other tests, so a missing binary or database shows
    // as one failure instead of dozens.
    QVERIFY2(start_tcp(service_), "vantrel-geod did not start");
}

void GeoServiceTest::contract_data()
{
    // Each row gives the raw request, the expected status, and either a country or the message of
    // a refusal. contract() goes by the country being empty to decide which of the two answers to
    // expect.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    // Empty: the answer must have no countryCode at all.
    QTest::addColumn<QString>("country");
    // Compared only when country is empty, except for kLibrary, which makes contract() look at
    // nothing beyond the status.
    QTest::addColumn<QString>("message");

    // Countries checked in the database snapshot of geo/data (see its SOURCE).
    QTest::newRow("US") << get("/json/8.8.8.8") << 200 << "US" << "";
    QTest::newRow("NL") << get("/json/193.0.6.139") << 200 << "NL" << "";
    QTest::newRow("AU") << get("/json/202.12.29.205") << 200 << "AU" << "";
    QTest::newRow("BR") << get("/json/200.160.2.3") << 200 << "BR" << "";
    QTest::newRow("JP") << get("/json/133.11.0.1") << 200 << "JP" << "";
    QTest::newRow("CH") << get("/json/130.59.31.248") << 200 << "CH" << "";
    QTest::newRow("172 outside the private block") << get("/json/172.217.1.1") << 200 << "US" << "";
    QTest::newRow("next to shared address space") << get("/json/100.128.0.1") << 200 << "US" << "";
    QTest::newRow("query string ignored") << get("/json/8.8.8.8?fields=countryCode") << 200 << "US" << "";
    // %38 is the digit 8, so the path is decoded before the address is read.
    QTest::newRow("percent-encoded digit") << get("/json/%38.8.8.8") << 200 << "US" << "";
    // HTTP/1.0 has no obligatory Host header while HTTP/1.1 requires one, so the same request
    // passes here and is refused in the next row.
    QTest::newRow("HTTP/1.0 without Host") << QByteArray("GET /json/8.8.8.8 HTTP/1.0\r\n\r\n") << 200 << "US" << "";
    QTest::newRow("HTTP/1.1 without Host") << QByteArray("GET /json/8.8.8.8 HTTP/1.1\r\n\r\n") << 400 << ""
                                           << "bad request";
    // request() already writes a Host line; the extra one makes two, which HTTP/1.1 forbids even
    // if they agree.
    QTest::newRow("two Host headers") << request("GET", "/json/8.8.8.8", "Host: b\r\n") << 400 << "" << "bad request";
    // The expected message is the one for a bad address, not "bad request": the blank ends up in
    // the target, and the address check is what turns it down.
    QTest::newRow("blank in the request target") << get("/json/x y") << 400 << "" << "invalid query";
    // A well-formed address without a country is a successful request: status 200, with the
    // failure stated in the JSON body.
    QTest::newRow("public, no country known") << get("/json/41.88.240.141") << 200 << ""
                                              << "no country known for this address";

    const char* const private_range = "private range";
    QTest::newRow("10/8") << get("/json/10.0.0.1") << 200 << "" << private_range;
    QTest::newRow("172.16/12 first") << get("/json/172.16.0.0") << 200 << "" << private_range;
    QTest::newRow("172.16/12 last") << get("/json/172.31.255.255") << 200 << "" << private_range;
    QTest::newRow("192.168/16") << get("/json/192.168.1.1") << 200 << "" << private_range;

    const char* const reserved_range = "reserved range";
    QTest::newRow("this network") << get("/json/0.0.0.0") << 200 << "" << reserved_range;
    QTest::newRow("loopback") << get("/json/127.0.0.1") << 200 << "" << reserved_range;
    QTest::newRow("shared address space") << get("/json/100.64.0.1") << 200 << "" << reserved_range;
    QTest::newRow("shared address space last") << get("/json/100.127.255.255") << 200 << "" << reserved_range;
    QTest::newRow("link-local") << get("/json/169.254.1.1") << 200 << "" << reserved_range;
    QTest::newRow("documentation 1") << get("/json/192.0.2.1") << 200 << "" << reserved_range;
    QTest::newRow("documentation 2") << get("/json/198.51.100.1") << 200 << "" << reserved_range;
    QTest::newRow("documentation 3") << get("/json/203.0.113.1") << 200 << "" << reserved_range;
    QTest::newRow("benchmarking") << get("/json/198.19.255.255") << 200 << "" << reserved_range;
    QTest::newRow("multicast") << get("/json/224.0.0.1") << 200 << "" << reserved_range;
    QTest::newRow("former class E") << get("/json/240.0.0.1") << 200 << "" << reserved_range;
    QTest::newRow("broadcast") << get("/json/255.255.255.255") << 200 << "" << reserved_range;

    const char* const invalid = "invalid query";
    // Spellings that lenient parsers accept or misread: leading zeros, which some take as octal,
    // octets above 255, too few or too many parts, signs, hexadecimal, and the whole address as
    // one number, 134744072 being 8.8.8.8. The percent codes add blanks, a NUL and a line feed at
    // the ends, which must not be trimmed or end the text early.
    const QList<QByteArray> not_dotted{
        "08.8.8.8", "8.8.8.08", "0.0.0.00", "256.1.1.1", "1.1.1.256", "1.1.1.999", "1234.1.1.1",
        "8.8.8", "8.8.8.8.8", "", "8.8.8.8.", ".8.8.8.8", "8..8.8", "8.8.8.8a", "%208.8.8.8", "8.8.8.8%20",
        "8.8.8.8%00", "8.8.8.8%0A", "+8.8.8.8", "-1.2.3.4", "0x8.8.8.8", "134744072", "%5B::1%5D", "example.com",
        "8.8.8.8/extra", "%FF%FE"};
    for (const QByteArray& address : not_dotted)
        QTest::addRow("not dotted: \"%s\"", address.constData()) << get("/json/" + address) << 400 << "" << invalid;

    // IPv6, from the IPv6 file of the same snapshot; an IPv4-mapped address as its IPv4 address.
    QTest::newRow("IPv6 US") << get("/json/2001:4860:4860::8888") << 200 << "US" << "";
    QTest::newRow("IPv6 DE, ends in ::") << get("/json/2a02:2e0:3fe:1001:302::") << 200 << "DE" << "";
    QTest::newRow("IPv6 NL") << get("/json/2001:67c:2e8::1") << 200 << "NL" << "";
    QTest::newRow("IPv4-mapped public") << get("/json/::ffff:8.8.8.8") << 200 << "US" << "";
    QTest::newRow("IPv6, no country known") << get("/json/2c0f:fb50:4003::1") << 200 << ""
                                            << "no country known for this address";
    QTest::newRow("unique local") << get("/json/fd00::1") << 200 << "" << private_range;
    QTest::newRow("unique local fc00::") << get("/json/fc00::") << 200 << "" << private_range;
    QTest::newRow("IPv4-mapped private") << get("/json/::ffff:10.0.0.1") << 200 << "" << private_range;
    for (const char* address : {"::1", "::", "fe80::1", "ff02::1", "2001:db8::1", "2001::1", "3fff::1", "fec0::1",
                                "64:ff9b::808:808", "::ffff:127.0.0.1", "::8.8.8.8"})
        QTest::addRow("IPv6 reserved: %s", address) << get(QByteArray("/json/") + address) << 200 << "" << reserved_range;
    // One address, one spelling: RFC 5952 text only.
    const QList<QByteArray> not_rfc5952{
        "2001:DB8::1", "2001:0db8::1", "2001:db8:0:0:0:0:0:1", "2001:db8::0:1", "::FFFF:8.8.8.8", "::ffff:0808:0808",
        "::ffff:8.8.8.08", "fe80::1%25eth0", ":::", "1:2:3:4:5:6:7:8:9", "2001:db8::1/64", "2001:4860:4860::8888:",
        ":2001:4860:4860::8888", "2001:4860:4860:0:0:0:0:8888:1", "%3A%3A1%00"};
    // Most of these denote a valid address that has another canonical spelling: upper-case digits,
    // leading zeros, zero groups not or wrongly shortened, a mapped address in hexadecimal. The
    // others are no address at all, such as those with nine groups, a stray colon, a prefix length
    // or a zone.
    for (const QByteArray& address : not_rfc5952)
        QTest::addRow("not RFC 5952: \"%s\"", address.constData()) << get("/json/" + address) << 400 << "" << invalid;

    // Only paths below /json/ are served, and the comparison is case-sensitive.
    QTest::newRow("root") << get("/") << 404 << "" << "not found";
    QTest::newRow("no address part") << get("/json") << 404 << "" << "not found";
    QTest::newRow("upper-case path") << get("/JSON/8.8.8.8") << 404 << "" << "not found";
    QTest::newRow("other path") << get("/counts") << 404 << "" << "not found";

    QTest::newRow("POST") << request("POST", "/json/8.8.8.8", "Content-Length: 0\r\n") << 405 << ""
                          << "method not allowed";
    // A body on a refused method: the answer still speaks of the method, not of the body.
    QTest::newRow("PUT") << request("PUT", "/json/8.8.8.8", "Content-Length: 2\r\n", "{}") << 405 << ""
                         << "method not allowed";
    QTest::newRow("DELETE") << request("DELETE", "/json/8.8.8.8") << 405 << "" << "method not allowed";
    QTest::newRow("OPTIONS") << request("OPTIONS", "/json/8.8.8.8") << 405 << "" << "method not allowed";
    // Methods the HTTP library does not know at all end at its request-line check.
    QTest::newRow("TRACE") << request("TRACE", "/json/8.8.8.8") << 400 << "" << "bad request";
    QTest::newRow("unknown method") << request("BREW", "/json/8.8.8.8") << 400 << "" << "bad request";

    // Requests the HTTP library cannot read as a request at all are refused by the library itself,
    // without a JSON body (status 0: the connection is closed without an answer).
    QTest::newRow("not HTTP") << QByteArray("hello\r\n\r\n") << 0 << "" << kLibrary;
    static const char tls_hello_start[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n";
    // The size is given because the bytes include zeros, and the 1 subtracted is the terminator
    // that sizeof counts along.
    QTest::newRow("binary") << QByteArray(tls_hello_start, sizeof tls_hello_start - 1) << 0 << "" << kLibrary;
    QTest::newRow("no version") << QByteArray("GET /json/8.8.8.8\r\n\r\n") << 400 << "" << kLibrary;
    QTest::newRow("unknown version") << QByteArray("GET /json/8.8.8.8 HTTP/9.9\r\n\r\n") << 505 << "" << kLibrary;
    // A lone line feed may end a line (RFC 9112, section 2.2).
    QTest::newRow("bare line feeds") << QByteArray("GET /json/8.8.8.8 HTTP/1.1\nHost: a\n\n") << 200 << "US" << "";
    // An overlong target gets a status of its own, 414, while the overlong header line in the next
    // row ends as 400.
    QTest::newRow("request target of 9000 bytes") << get("/json/" + QByteArray(9000, '1')) << 414 << ""
                                                  << "request target too long";
    QTest::newRow("header line of 9000 bytes") << request("GET", "/json/8.8.8.8", "X-Pad: " + QByteArray(9000, 'a') + "\r\n")
                                               << 400 << "" << "bad request";
    QTest::newRow("GET with a body") << request("GET", "/json/8.8.8.8", "Content-Length: 5\r\n", "hello") << 400 << ""
                                     << "a GET request carries no body";
    // The body has no announced length here, just one chunk of 5 bytes and the closing chunk of 0,
    // so looking at Content-Length alone would miss it.
    QTest::newRow("GET with a chunked body")
        << request("GET", "/json/8.8.8.8", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n") << 400 << ""
        << "a GET request carries no body";
    // Size is judged before the rule that GET has no body: 5 bytes give 400, 100,000 give 413. A
    // POST of that size below gets 413 as well, not 405.
    QTest::newRow("GET with a 100 kB body")
        << request("GET", "/json/8.8.8.8", "Content-Length: 100000\r\n", QByteArray(100000, 'x')) << 413 << ""
        << "request too large";
    // Debian 12's libmicrohttpd answers these from its own error page: a 4xx whose body repeats
    // the head. The connection closes; the service goes on.
    QTest::newRow("negative body length")
        << request("GET", "/json/8.8.8.8", "Content-Length: -1\r\n") << 400 << "" << kLibrary;
    QTest::newRow("body length past 64 bits")
        << request("GET", "/json/8.8.8.8", "Content-Length: 99999999999999999999999\r\n") << 413 << "" << kLibrary;
    QTest::newRow("POST with a 100 kB body")
        << request("POST", "/json/8.8.8.8", "Content-Length: 100000\r\n", QByteArray(100000, 'x')) << 413 << ""
        << "request too large";
}

void GeoServiceTest::contract()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QString, country);
    QFETCH(QString, message);

    // Each row goes over a connection of its own to the shared service, so a row that upsets the
    // service shows in the checks of its state and in the rows after it.
    const Reply reply = exchange(service_.port(), request);
    QCOMPARE(reply.status, status);
    // The library's refusals have no body in the service's format, so only the status and the
    // survival of the process are checked.
    if (message == QLatin1String(kLibrary)) {
        QCOMPARE(service_.process().state(), QProcess::Running);
        return;
    }
    // The leading line break anchors the name to the start of a header line, and lower-casing
    // makes the comparison independent of how the server spells it.
    QVERIFY2(reply.head.toLower().contains("\r\ncontent-type: application/json"), reply.head.constData());
    QVERIFY2(!reply.body.startsWith("HTTP/"), reply.body.constData());  // one status line, one head

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &error);
    QVERIFY2(error.error == QJsonParseError::NoError && document.isObject(), reply.body.constData());
    const QJsonObject answer = document.object();
    // countryCode must be missing altogether, not just empty; a client that tests for the member's
    // presence would otherwise take the failure for a success.
    if (country.isEmpty()) {
        QVERIFY2(!answer.contains(QLatin1String("countryCode")), reply.body.constData());
        QCOMPARE(answer.value(QLatin1String("status")).toString(), QStringLiteral("fail"));
        QCOMPARE(answer.value(QLatin1String("message")).toString(), message);
    } else {
        QCOMPARE(answer.value(QLatin1String("countryCode")).toString(), country);
        QCOMPARE(answer.value(QLatin1String("status")).toString(), QStringLiteral("success"));
    }
    // Refused requests need not carry this member, so it is demanded only where the address was
    // well-formed.
    if (status == 200)
        QVERIFY(answer.value(QLatin1String("query")).isString());
    QCOMPARE(service_.process().state(), QProcess::Running);
}

// The program's worker against the real service on its socket: countries in the records, each
// public source asked once, local sources never.
void GeoServiceTest::worker_takes_countries_from_the_service()
{
    // Declared before the service, so it is destroyed after it: the service is stopped while its
    // socket's directory still exists.
    QTemporaryDir dir;
    SocketService service;
    QVERIFY2(service.start(dir.path()), "vantrel-geod did not start on a socket");
    SnifferWorker worker({QStringLiteral("http://localhost"), service.path()});
    QList<PacketRecord> records;
    connect(&worker, &SnifferWorker::packet_captured, this, [&records](const PacketRecord& r) { records << r; });

    const QList<QPair<const char*, const char*>> packets{
        {"8.8.8.8", "US"},     {"193.0.6.139", "NL"},   {"8.8.8.8", "US"},         {"10.1.2.3", "LAN"},
        {"100.64.0.1", "??"},  {"193.0.6.139", "NL"},   {"202.12.29.205", "AU"},   {"10.1.2.3", "LAN"},
        {"100.64.0.1", "??"},  {"41.88.240.141", "??"}, {"41.88.240.141", "??"},   {"8.8.8.8", "US"},
    };
    for (const auto& packet : packets)
        handle(worker, packet.first);
    // Captured packets are held by the worker until they are handed over here; the signal fills
    // `records` during this call, so the list is complete when it returns.
    QCOMPARE(worker.deliver_records(SnifferWorker::kHandoverRecords), static_cast<std::size_t>(packets.size()));

    QCOMPARE(records.size(), packets.size());
    for (qsizetype i = 0; i < packets.size(); ++i) {
        // Compares source and country at each position, which also shows that the records come out
        // in the order the packets went in.
        QCOMPARE(records.at(i).src, QString::fromLatin1(packets.at(i).first));
        QCOMPARE(records.at(i).geo, QString::fromLatin1(packets.at(i).second));
    }
    // Five public sources; the reserved and the unknown one are settled as "??" like the rest.
    QCOMPARE(worker.geo_client().requests_sent(), std::size_t{5});
    QCOMPARE(worker.cache_geo.size(), 5);
}

// `vantrel --ipv6 -r dual-stack.pcap`: every IPv4 and IPv6 packet of a real dual-stack capture
// becomes a record, with the country of its source from the real service, its hop limit and its
// system guess; without the option the IPv4 records alone, unchanged.
void GeoServiceTest::dual_stack_capture_gets_countries()
{
    QTemporaryDir dir;
    SocketService service;
    QVERIFY2(service.start(dir.path()), "vantrel-geod did not start on a socket");
    // Each run builds its own worker, so the second starts with an empty country cache and nothing
    // carries over from the first.
    const auto read = [&](bool ipv6) {
        SnifferWorker::Options options{QStringLiteral("http://localhost"), service.path()};
        options.ipv6 = ipv6;
        SnifferWorker worker(options);
        QList<PacketRecord> records;
        connect(&worker, &SnifferWorker::packet_captured, this, [&records](const PacketRecord& r) { records << r; });
        char error[PCAP_ERRBUF_SIZE] = {};
        // The smart pointer closes the capture on each way out of the lambda. The deleter is not
        // called for a null pointer, so a failed open needs no special care.
        const std::unique_ptr<pcap_t, decltype(&pcap_close)> capture(
            pcap_open_offline(VANTREL_CAPTURES_DIR "/dual-stack.pcap", error), &pcap_close);
        // An empty list makes the count check below fail, so a missing capture file is reported
        // there instead of crashing the test.
        if (!capture)
            return records;
        // Must come before the first frame: the link type tells where the network header begins in
        // it.
        worker.set_link_type(pcap_datalink(capture.get()));
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        // 1 means a packet; the end of the file and errors give other values and end the loop.
        // `data` points into libpcap's buffer and is valid only until the next call, so each frame
        // is processed at once.
        while (pcap_next_ex(capture.get(), &header, &data) == 1)
            worker.process_pkt(header, data);
        worker.deliver_records(SnifferWorker::kHandoverRecords);
        return records;
    };
    const QList<PacketRecord> both = read(true);
    const QList<PacketRecord> ipv4_only = read(false);

    // 43 frames: 29 IPv6, 12 IPv4 and two ARP.
    QCOMPARE(both.size(), 41);
    const QMap<QString, QString> countries{{"8.8.8.8", "US"},
                                           {"193.99.144.80", "DE"},
                                           {"2001:4860:4860::8888", "US"},
                                           {"2a02:2e0:3fe:1001:302::", "DE"}};
    // Filled with the IPv4 records of the run with IPv6, to be compared with the run without it.
    QList<PacketRecord> ipv4_rows;
    int ipv6 = 0;
    for (const PacketRecord& r : both) {
        const QByteArray where = (r.src + QStringLiteral(" > ") + r.dst).toUtf8();
        // Link-local sources are local and get "LAN" without being in the table of countries.
        if (r.src.startsWith(QLatin1String("fe80:"))) {
            QVERIFY2(r.geo == QLatin1String("LAN"), where.constData());
        } else {
            // Checked first because value() gives an empty string for an unknown key, and an
            // unexpected source without a country would then pass the next line.
            QVERIFY2(countries.contains(r.src), where.constData());
            QVERIFY2(r.geo == countries.value(r.src), where.constData());
        }
        // The far end sends with 128; neighbour discovery with 255, listener reports with 1.
        const bool far_end = r.src == QLatin1String("193.99.144.80") || r.src.startsWith(QLatin1String("2a02:"));
        // 255 is tested first, since neighbour discovery uses it whoever sends it. Next come the
        // two remote servers with 128; what is left is the capturing side, with 64 for ordinary
        // traffic and 1 for listener reports. A macOS/iOS guess is accepted for TCP alone.
        if (r.ttl == 255)
            QVERIFY2(r.os == QLatin1String("Net-Device") && r.proto == QLatin1String("ICMP"), where.constData());
        else if (far_end)
            QVERIFY2(r.ttl == 128 && r.os == QLatin1String("Windows"), where.constData());
        else
            QVERIFY2((r.ttl == 64 || r.ttl == 1)
                         && (r.os == QLatin1String("Linux/Android")
                             || (r.os == QLatin1String("macOS/iOS") && r.proto == QLatin1String("TCP"))),
                     where.constData());
        // A colon occurs in textual IPv6 addresses and never in dotted IPv4 ones, so it is enough
        // to tell the families apart.
        if (r.src.contains(u':'))
            ++ipv6;
        else
            ipv4_rows << r;
    }
    QCOMPARE(ipv6, 29);
    // Compares whole records in order: the option may add IPv6 records but must not change or move
    // an IPv4 one.
    QCOMPARE(ipv4_only, ipv4_rows);
    // The checks in the loop would also hold for a capture without such packets. This and the next
    // check make sure that IPv6 TCP and a later fragment, which has no transport header to name,
    // are really among the records.
    QVERIFY(std::any_of(both.cbegin(), both.cend(), [](const PacketRecord& r) {
        return r.src.contains(u':') && r.proto == QLatin1String("TCP");
    }));
    QVERIFY(std::any_of(both.cbegin(), both.cend(), [](const PacketRecord& r) {
        return r.src.contains(u':') && r.proto == QLatin1String("IP");  // a later fragment
    }));
}

void GeoServiceTest::stop_signal_ends_the_service_data()
{
    QTest::addColumn<int>("signal_number");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

// `make run` stops the service it started with a signal; an idle client connection must not keep
// it running.
void GeoServiceTest::stop_signal_ends_the_service()
{
    QFETCH(int, signal_number);

    // A service of its own, because the signal ends it and the shared one is still needed.
    GeodProcess service;
    QVERIFY(start_tcp(service));
    QTcpSocket idle;
    idle.connectToHost(QHostAddress::LocalHost, service.port());
    QVERIFY(idle.waitForConnected(2000));
    // With keep-alive the connection stays open after the answer. Waiting for that answer makes
    // sure the service holds an idle client by the time the signal is sent.
    idle.write(get("/json/8.8.8.8").replace("Connection: close", "Connection: keep-alive"));
    QVERIFY(idle.waitForReadyRead(2000));

    QVERIFY(::kill(static_cast<pid_t>(service.process().processId()), signal_number) == 0);
    QVERIFY2(service.process().waitForFinished(5000), "the service outlived its stop signal");
    // NormalExit with code 0 shows that the service handled the signal and left by itself; dying
    // from the signal's default action would be reported as a crash.
    QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.process().exitCode(), 0);
}

void GeoServiceTest::missing_database_is_reported()
{
    QProcess service;
    // A relative name in a directory without such a file. Port 0 rules out a busy port as the
    // reason for the failure.
    service.start(QStringLiteral(VANTREL_GEOD), {QStringLiteral("--database"), QStringLiteral("no-such-database.mmdb"),
                                                 QStringLiteral("--port"), QStringLiteral("0")});
    QVERIFY(service.waitForFinished(10000));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 1);
    QVERIFY(service.readAllStandardOutput().isEmpty());  // no port: nobody may think it is listening
    const QByteArray error = service.readAllStandardError();
    // The message has to name the file as well, so that an administrator can see which path was
    // tried.
    QVERIFY2(error.contains("cannot open the country database") && error.contains("no-such-database.mmdb"),
             error.constData());
}

// Two services sharing a port would each take part of the connections; the second must fail.
void GeoServiceTest::second_service_on_the_port_is_refused()
{
    QProcess second;
    second.start(QStringLiteral(VANTREL_GEOD), {QStringLiteral("--port"), QString::number(service_.port()),
                                                QStringLiteral("--database"), QStringLiteral(VANTREL_GEODB_FILE)});
    // QVERIFY leaves the function on failure, and a second service that did start would then go on
    // running; the guard ends it in either case.
    const auto stop_second = qScopeGuard([&second] {
        second.kill();
        second.waitForFinished(5000);
    });
    QVERIFY2(second.waitForFinished(10000), "a second service started on the same port");
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(second.readAllStandardError().contains("cannot listen"));
    // The attempt must not have disturbed the service that holds the port.
    QCOMPARE(exchange(service_.port(), get("/json/8.8.8.8")).status, 200);
}


// A second service must not take the socket of one that answers; a socket file nobody answers on
// (a service that was killed) is replaced.
void GeoServiceTest::socket_of_an_answering_service_is_not_taken()
{
    QTemporaryDir dir;
    SocketService first;
    QVERIFY(first.start(dir.path()));
    QProcess second;
    // No start() here: that waits for a line on standard output, while this process is expected to
    // end with an error.
    second.start(QStringLiteral(VANTREL_GEOD), {QStringLiteral("--socket"), first.path()});
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitCode(), 1);
    QVERIFY2(second.readAllStandardError().contains("in use by a service that answers"), "no reason given");

    // The first service still has to be reachable by its path, which would not be so had the
    // second removed or replaced the socket file before giving up.
    const int fd = connect_unix(first.path());
    QVERIFY(fd >= 0);
    const QByteArray answer = until_closed(fd, get("/json/8.8.8.8"));
    ::close(fd);
    QVERIFY2(answer.contains("\"countryCode\":\"US\""), answer.constData());

    // SIGKILL cannot be handled, so the service gets no chance to remove its socket file, and the
    // path is left with nobody behind it.
    first.process().kill();
    QVERIFY(first.process().waitForFinished(5000));
    QVERIFY(QFile::exists(first.path()));  // left behind by the killed service
    // The same directory and hence the same path as the first, now a stale socket file that has to
    // be replaced.
    SocketService third;
    QVERIFY2(third.start(dir.path()), "a stale socket file kept the service from starting");
    struct stat info {};
    QCOMPARE(::stat(qPrintable(third.path()), &info), 0);
    // Any local user may ask; who can reach the socket is the directory's business.
    QCOMPARE(info.st_mode & 0777, 0666u);
}


// Started by systemd's socket activation (systemd-socket-activate does what the socket unit does):
// the service answers on the socket it is passed and makes none of its own.
void GeoServiceTest::socket_passed_by_systemd_is_used()
{
    const QString activate = QStandardPaths::findExecutable(QStringLiteral("systemd-socket-activate"));
    if (activate.isEmpty())
        QSKIP("systemd-socket-activate is not installed");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("passed.sock"));
    QProcess service;
    // The messages of systemd-socket-activate and of the service it becomes arrive as one stream,
    // so the search at the end need not know which channel a message used.
    service.setProcessChannelMode(QProcess::MergedChannels);
    service.start(activate, {QStringLiteral("--listen=") + path, QStringLiteral(VANTREL_GEOD), QStringLiteral("--database"),
                             QStringLiteral(VANTREL_GEODB_FILE)});
    const auto stop = qScopeGuard([&service] {
        service.terminate();
        if (!service.waitForFinished(5000)) {
            service.kill();
            service.waitForFinished(5000);
        }
    });
    QVERIFY(service.waitForStarted(10000));
    // connect_unix() tries just once, so the test first waits until the socket file is there.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path), 10000);

    const int fd = connect_unix(path);  // the first connection starts the service
    QVERIFY(fd >= 0);
    const QByteArray answer = until_closed(fd, get("/json/8.8.8.8"));
    ::close(fd);
    QVERIFY2(answer.contains("\"countryCode\":\"US\""), answer.constData());
    QByteArray said;
    // readAll() empties the buffer, so the text is gathered in `said`; the message is found even
    // if it arrives in two pieces between polls.
    QTRY_VERIFY_WITH_TIMEOUT((said += service.readAll()).contains("on systemd socket"), 10000);
}

void GeoServiceTest::refused_request_closes_its_connection_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    // Each carries a second request that must never be answered.
    const QByteArray hidden = get("/json/8.8.8.8");
    // The body is itself a complete request whose answer would contain "US". A server that refused
    // the first request but read on along the connection would answer it.
    QTest::newRow("GET with a body") << request("GET", "/json/1.1.1.1", "Connection: keep-alive\r\nContent-Length: "
                                                    + QByteArray::number(hidden.size()) + "\r\n", hidden) << 400;
    // Two lengths that contradict each other. A reader that takes the 0 sees the body as a new
    // request, one that takes the other sees a body. Both orders are tried, since a parser may go
    // by the first or by the last.
    QTest::newRow("two lengths, 0 then the body's")
        << request("GET", "/json/1.1.1.1", "Content-Length: 0\r\nContent-Length: " + QByteArray::number(hidden.size())
                                               + "\r\n", hidden) << 400;
    QTest::newRow("two lengths, the body's then 0")
        << request("GET", "/json/1.1.1.1", "Content-Length: " + QByteArray::number(hidden.size())
                                               + "\r\nContent-Length: 0\r\n", hidden) << 400;
    // The chunk's size is written in hexadecimal, as chunked coding requires, hence the base 16.
    QTest::newRow("chunked body") << request("GET", "/json/1.1.1.1", "Transfer-Encoding: chunked\r\n",
                                             QByteArray::number(hidden.size(), 16) + "\r\n" + hidden + "\r\n0\r\n\r\n")
                                  << 400;
    QTest::newRow("POST with a body") << request("POST", "/json/1.1.1.1", "Content-Length: "
                                                     + QByteArray::number(hidden.size()) + "\r\n", hidden) << 405;
    // Here the second request is no body at all but simply follows the first, as pipelining
    // allows. It must go unanswered because the first was refused.
    QTest::newRow("bad address, then a request") << request("GET", "/json/1.1.1", "Connection: keep-alive\r\n") + hidden
                                                 << 400;
}

// A refused request ends its connection: bytes sent after it, as a body or not, are never read as
// a request of their own.
void GeoServiceTest::refused_request_closes_its_connection()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, service_.port());
    QVERIFY(socket.waitForConnected(2000));
    // Removes the line from both the outer and the hidden request. With it left in, the service
    // would close because the client asked, and the test would show nothing about refusals.
    socket.write(request.replace("Connection: close\r\n", ""));
    // The comma expression waits up to 50 ms for data, which lets the socket notice events, and
    // then yields false so that polling goes on. The loop ends only when the service has closed
    // the connection.
    QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState || (socket.waitForReadyRead(50), false),
                             10000);
    const QByteArray received = socket.readAll();
    // Everything sent before the close is examined: the expected status must come first, a second
    // status line would be an answer to the hidden request, and "US" would be that answer's
    // country.
    QVERIFY2(received.startsWith("HTTP/1.1 " + QByteArray::number(status) + " "), received.constData());
    QCOMPARE(received.count("HTTP/1."), 1);
    QVERIFY2(!received.contains("\"US\""), received.constData());
}

// A client that sends its request a byte at a time, each byte well within the idle time, is cut
// off once the whole request has taken too long.
void GeoServiceTest::request_must_be_complete_in_time()
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, service_.port());
    QVERIFY(socket.waitForConnected(2000));
    QElapsedTimer connected;
    connected.start();
    // The head is left unfinished: the last header has no line end, so each byte sent later just
    // lengthens its value and the request never becomes complete.
    socket.write("GET /json/8.8.8.8 HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");
    // Sends one byte, then waits up to 200 ms for a disconnect. A limit on idle time alone would
    // start afresh with each byte; only one on the whole request can end this.
    const auto cut_off = [&socket] {
        if (socket.state() == QAbstractSocket::UnconnectedState)
            return true;
        socket.write("a");
        socket.flush();
        socket.waitForDisconnected(200);
        return socket.state() == QAbstractSocket::UnconnectedState;
    };
    QTRY_VERIFY_WITH_TIMEOUT(cut_off(), 20000);
    // The service allows two seconds; a generous bound for a busy machine.
    QVERIFY2(connected.elapsed() < 8000, qPrintable(QStringLiteral("cut off after %1 ms").arg(connected.elapsed())));
    // A 200 would mean that the service had answered a request that was never finished.
    QVERIFY(!socket.readAll().contains("HTTP/1.1 200"));
}

// 500 clients of another user trickling requests and one client sending 300,000 headers take
// neither the service's time nor its memory: a well-behaved client's lookups still answer at once.
void GeoServiceTest::slow_and_greedy_clients_leave_lookups_fast()
{
    // Changing to another user needs root. The slow clients must belong to a different user than
    // the test's own lookups, as the service limits connections per user.
    if (::geteuid() != 0)
        QSKIP("needs root to run the slow clients as another user (nobody)");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        QSKIP("setpriv (util-linux) is not installed");

    QTemporaryDir dir;
    // QTemporaryDir makes a directory only its owner can enter.
    QVERIFY(::chmod(qPrintable(dir.path()), 0755) == 0);  // nobody must reach the socket
    SocketService service;
    QVERIFY(service.start(dir.path()));
    // nobody may not reach the checkout (a folder of root's, or a private clone): a copy here.
    const QString script = dir.filePath(QStringLiteral("slow_clients.py"));
    QVERIFY(QFile::copy(QStringLiteral(VANTREL_TESTS_DIR "/slow_clients.py"), script));
    QVERIFY(QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                              | QFileDevice::ReadOther));

    // Errors of the script go straight to the test's output, while its standard output stays
    // readable here for the line that says it is ready.
    QProcess slow;
    slow.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // 65534 is the customary number of nobody. Clearing the supplementary groups matters because
    // the process would otherwise keep those of root.
    slow.start(setpriv, {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                         QStringLiteral(VANTREL_PYTHON), script,
                         service.path(), QStringLiteral("500"), QStringLiteral("0.5")});
    // Closing the script's standard input asks it to end; it is killed only if it has not ended
    // ten seconds later.
    const auto stop_slow = qScopeGuard([&slow] {
        slow.closeWriteChannel();
        if (!slow.waitForFinished(10000)) {
            slow.kill();
            slow.waitForFinished(5000);
        }
    });
    QVERIFY(slow.waitForStarted(10000));
    // The lookups must not begin before the slow clients are connected, or they would measure an
    // idle service.
    QVERIFY2(slow.waitForReadyRead(30000) && slow.readLine().startsWith("ready"), "the slow clients did not start");

    // Set after greedy_answer is written and read before it is looked at, so the flag also orders
    // the two threads' access to that plain QByteArray.
    std::atomic<bool> greedy_done{false};
    QByteArray greedy_answer;
    std::thread greedy([&] {
        QByteArray huge = "GET /json/8.8.8.8 HTTP/1.1\r\nHost: localhost\r\n";
        // The longest line, "X-Header-299999: v" with its CRLF, is 20 bytes, so 300,000 of them
        // fit in the 6,000,000 reserved and the string is hardly ever copied while it grows.
        huge.reserve(300000 * 20);
        for (int i = 0; i < 300000; ++i)
            huge += "X-Header-" + QByteArray::number(i) + ": v\r\n";
        huge += "\r\n";
        const int fd = connect_unix(service.path());
        if (fd >= 0) {
            // The service is expected to stop reading long before all is sent. until_closed() then
            // ends its sending and still collects the refusal.
            greedy_answer = until_closed(fd, huge, 10);
            ::close(fd);
        }
        greedy_done = true;
    });
    // A std::thread destroyed while joinable ends the program. The guard is declared last of
    // these, so it joins before greedy_answer and the service, which the thread uses, are
    // destroyed, even when a check fails.
    const auto join_greedy = qScopeGuard([&greedy] { greedy.join(); });

    // Every lookup is answered while the slow and greedy clients hold on: none fails or waits out
    // the client's time-out (how fast they are is the benchmark's figure).
    vantrel::GeoClient client("http://localhost", service.path().toStdString());
    // Repeats one address through one client and stops at the first failure, stating which lookup
    // failed and the client's outcome code.
    for (int i = 0; i < 300; ++i) {
        const std::optional<std::string> body = client.fetch("8.8.8.8");
        QVERIFY2(body && body->find("\"countryCode\":\"US\"") != std::string::npos,
                 qPrintable(QStringLiteral("lookup %1 failed (outcome %2)").arg(i).arg(static_cast<int>(client.last_outcome()))));
    }

    QTRY_VERIFY_WITH_TIMEOUT(greedy_done.load(), 30000);
    // 431 and 413 both say that the request was too large; either is accepted. An empty answer,
    // from a failed connection for instance, is not.
    QVERIFY2(greedy_answer.startsWith("HTTP/1.1 431") || greedy_answer.startsWith("HTTP/1.1 413"),
             greedy_answer.left(200).constData());
    const long peak = peak_rss_kib(service.process().processId());
#ifdef VANTREL_TEST_ADDRESS_SANITIZER
    qInfo("service peak RSS %ld KiB, not compared: the address sanitizer keeps freed memory", peak);
#else
    // The limit is 32 MiB. Testing for more than 0 as well catches the -1 of a figure that could
    // not be read, which would otherwise pass as small.
    QVERIFY2(peak > 0 && peak < 32 * 1024, qPrintable(QStringLiteral("service peak RSS %1 KiB").arg(peak)));
#endif
    QCOMPARE(service.process().state(), QProcess::Running);
}

void GeoServiceTest::database_layouts_data()
{
    using namespace mmdb;
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QString>("country");  // empty: no country

    const auto one = [](int ip_version, Bytes record) {
        return QByteArray::fromStdString(database(ip_version, {{ip(81, 2, 69, 0), 24, std::move(record)}}, "Test-Country"));
    };
    // Both members are present and differ, so the answer shows that the country is preferred to
    // the registered country.
    QTest::newRow("GeoLite2-Country") << one(6, geolite2_record("FR", "DE")) << QByteArray("81.2.69.142") << "FR";
    QTest::newRow("GeoLite2-Country, registered country only")
        << one(6, geolite2_record("", "DE")) << QByteArray("81.2.69.142") << "DE";
    QTest::newRow("DB-IP country (IPv4 tree)") << one(4, geolite2_record("IT", "")) << QByteArray("81.2.69.1") << "IT";
    // Here "country" is a plain string with the code, where GeoLite2 has a map under the same
    // name.
    QTest::newRow("IPinfo country") << one(6, map({{"country", text("SE")}, {"country_name", text("Sweden")},
                                                   {"continent", text("EU")}}))
                                    << QByteArray("81.2.69.200") << "SE";
    // The same member now holds the country's full name and the code stands in country_code, so
    // the service has to tell a name from a code.
    QTest::newRow("IPinfo Lite") << one(6, map({{"country", text("Norway")}, {"country_code", text("NO")},
                                                {"asn", text("AS1")}}))
                                 << QByteArray("81.2.69.200") << "NO";
    QTest::newRow("ip-location-db") << one(4, map({{"country_code", text("ES")}})) << QByteArray("81.2.69.7") << "ES";
    QTest::newRow("outside every network") << one(6, geolite2_record("FR", "")) << QByteArray("81.2.70.1") << "";
    QTest::newRow("no code in the record") << one(6, map({{"city", text("Lyon")}})) << QByteArray("81.2.69.9") << "";
    // The right member with a value that is not a two-letter code: it must be dropped rather than
    // passed on.
    QTest::newRow("code that is not a country") << one(4, map({{"country_code", text("France")}}))
                                                << QByteArray("81.2.69.9") << "";

    // The administrator's own database answers both families; the IPv6 file of the snapshot
    // answers only what it does not place.
    const QByteArray both = QByteArray::fromStdString(database(
        6, {{ip(81, 2, 69, 0), 24, geolite2_record("FR", "")}, {0, 32, geolite2_record("SE", ""), ipv6("2001:4860::")}},
        "GeoLite2-Country"));
    // The file places 2001:4860::/32 in Sweden, whereas the snapshot gives the US. That makes it
    // visible in the next row which of the two answered.
    QTest::newRow("own IPv6 tree, IPv4 address") << both << QByteArray("81.2.69.1") << "FR";
    QTest::newRow("own IPv6 tree, IPv6 address") << both << QByteArray("2001:4860:4860::8888") << "SE";
    // In neither network of the file, so the country comes from the snapshot's IPv6 data.
    QTest::newRow("own IPv6 tree, IPv6 address it lacks") << both << QByteArray("2a02:2e0:3fe:1001:302::") << "DE";
    QTest::newRow("own IPv4 tree, IPv6 address") << one(4, map({{"country_code", text("ES")}}))
                                                 << QByteArray("2001:67c:2e8::1") << "NL";
}

// The administrator's own database, in the layout of each country database in use.
void GeoServiceTest::database_layouts()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, address);
    QFETCH(QString, country);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("country.mmdb"));
    QVERIFY(mmdb::write(path, file.toStdString()));
    PortProcess service;
    // The port service is started anew for each row, since the database is fixed by its command
    // line.
    QVERIFY2(start_tcp(service, path), "the service did not start with the database");

    const Reply reply = exchange(service.port(), get("/json/" + address));
    QCOMPARE(reply.status, 200);
    const QJsonObject answer = QJsonDocument::fromJson(reply.body).object();
    // Not knowing a country is an ordinary answer with status 200, and the message tells it apart
    // from private and reserved addresses.
    if (country.isEmpty()) {
        QVERIFY2(!answer.contains(QLatin1String("countryCode")), reply.body.constData());
        QCOMPARE(answer.value(QLatin1String("message")).toString(), QStringLiteral("no country known for this address"));
    } else {
        QCOMPARE(answer.value(QLatin1String("countryCode")).toString(), country);
    }
}

// SIGHUP reads the database file again, as geoipupdate leaves it, while requests go on: none is
// dropped, the new countries follow, and a bad file leaves the one loaded before answering.
void GeoServiceTest::reload_swaps_the_database_without_dropping_a_request()
{
    using namespace mmdb;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("GeoLite2-Country.mmdb"));
    const auto database_with = [](const char* code) {
        return database(6, {{ip(81, 2, 69, 0), 24, geolite2_record(code, "")}}, "GeoLite2-Country");
    };
    // Replaced by renaming, as geoipupdate does: the file in use stays whole.
    const auto replace = [&](const Bytes& bytes) {
        // The new content is completed under another name first. rename() then swaps it in one
        // step, so whoever opens the path finds either the old file or the new one, never a part.
        const QString fresh = path + QStringLiteral(".new");
        return write(fresh, bytes) && ::rename(qPrintable(fresh), qPrintable(path)) == 0;
    };
    QVERIFY(replace(database_with("FR")));
    SocketService service;
    QVERIFY(service.start(dir.path(), path));

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    // Not atomic: the asking thread alone touches it while it runs, and the test reads it after
    // the join.
    std::map<std::string, int> seen;
    std::thread asker([&] {
        vantrel::GeoClient client("http://localhost", service.path().toStdString());
        while (!stop) {
            const std::optional<std::string> body = client.fetch("81.2.69.1");
            // The searched text is 15 characters long, so the two characters 15 after its start
            // are the country code.
            const auto code = body ? body->find("\"countryCode\":\"") : std::string::npos;
            if (code == std::string::npos) {
                ++failed;
                continue;
            }
            ++seen[body->substr(code + 15, 2)];
            ++answered;
        }
    });
    // For the ways out through a failing check: the thread must be told to stop and be joined
    // before the objects it uses are destroyed. The regular path dismisses the guard and joins by
    // hand.
    auto join_asker = qScopeGuard([&] {
        stop = true;
        asker.join();
    });
    const auto hangup = [&] { return ::kill(static_cast<pid_t>(service.process().processId()), SIGHUP) == 0; };

    // Makes sure that lookups are under way, and FR has been seen, before the database changes.
    QTRY_VERIFY(answered > 50);
    QVERIFY(replace(database_with("SE")));
    QVERIFY(hangup());
    QTRY_VERIFY_WITH_TIMEOUT(service.read_errors().contains("reloaded the country database"), 10000);
    // The count is taken after the service reported the reload, so the 50 answers waited for next
    // are requests made with the new data in place.
    const int before_bad = answered;
    QTRY_VERIFY(answered > before_bad + 50);

    // The bad file takes the path in the same atomic way, so only its content can be the reason
    // for the refusal.
    QVERIFY(replace("this is not a country database"));
    QVERIFY(hangup());
    QTRY_VERIFY_WITH_TIMEOUT(service.read_errors().contains("cannot reload the country database"), 10000);
    const int after_bad = answered;
    QTRY_VERIFY(answered > after_bad + 50);

    // The order matters: the thread must see the flag or the join would not return, and the guard
    // must be dismissed since a thread can be joined only once. From here on `failed` and `seen`
    // no longer change.
    stop = true;
    join_asker.dismiss();
    asker.join();
    QCOMPARE(failed.load(), 0);
    QVERIFY(seen["FR"] > 0);
    QVERIFY(seen["SE"] > 0);
    // Exactly two codes: no answer during either reload carried anything but FR or SE.
    QCOMPARE(seen.size(), std::size_t{2});
    // After the bad file, answers still come from the good one.
    const Reply last = [&] {
        const int fd = connect_unix(service.path());
        Reply reply;
        // Only `body` is filled, with head and body together; the check below searches it for the
        // country and needs no status.
        reply.body = until_closed(fd, get("/json/81.2.69.1"));
        ::close(fd);
        return reply;
    }();
    QVERIFY2(last.body.contains("\"countryCode\":\"SE\""), last.body.constData());
    QCOMPARE(service.process().state(), QProcess::Running);
}

void GeoServiceTest::autonomous_systems_data()
{
    QTest::addColumn<QByteArray>("address");
    // "(none)": an answer without country and without "as"; empty: a country, and no AS known.
    QTest::addColumn<QString>("as");

    // Systems checked in the AS data kept in geo/data (see its SOURCE), both families, in the
    // same answer as the country.
    QTest::newRow("IPv4, Google") << QByteArray("8.8.8.8") << "AS15169 Google LLC";
    QTest::newRow("IPv4, a name with a comma") << QByteArray("1.1.1.1") << "AS13335 Cloudflare, Inc.";
    // In the answer the quotes must be escaped. The comparison is made after parsing, so it holds
    // only if the escaping was right.
    QTest::newRow("IPv4, a name with quotes") << QByteArray("2.26.200.1") << "AS201907 LLC \"SPUTNIK\"";
    QTest::newRow("IPv4, RIPE NCC") << QByteArray("193.0.6.139")
                                    << "AS3333 Reseaux IP Europeens Network Coordination Centre (RIPE NCC)";
    QTest::newRow("IPv6, Google") << QByteArray("2001:4860:4860::8888") << "AS15169 Google LLC";
    QTest::newRow("IPv6, RIPE NCC") << QByteArray("2001:67c:2e8::1")
                                    << "AS3333 Reseaux IP Europeens Network Coordination Centre (RIPE NCC)";
    QTest::newRow("IPv4-mapped") << QByteArray("::ffff:1.1.1.1") << "AS13335 Cloudflare, Inc.";
    QTest::newRow("country known, no AS") << QByteArray("145.65.128.0") << "";
    // Answers without a country stay as they were: no "as" either.
    QTest::newRow("private") << QByteArray("10.0.0.1") << "(none)";
    QTest::newRow("IPv6 unique local") << QByteArray("fd00::1") << "(none)";
    QTest::newRow("reserved") << QByteArray("127.0.0.1") << "(none)";
    QTest::newRow("no country known") << QByteArray("41.88.240.141") << "(none)";
}

void GeoServiceTest::autonomous_systems()
{
    QFETCH(QByteArray, address);
    QFETCH(QString, as);

    const Reply reply = exchange(service_.port(), get("/json/" + address));
    QCOMPARE(reply.status, 200);
    QJsonParseError error{};
    const QJsonObject answer = QJsonDocument::fromJson(reply.body, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, reply.body.constData());
    // Without a country the answer is a failure, and neither member may be present. An empty "as"
    // belongs to successful answers.
    if (as == QLatin1String("(none)")) {
        QVERIFY2(!answer.contains(QLatin1String("as")) && !answer.contains(QLatin1String("countryCode")),
                 reply.body.constData());
        QCOMPARE(answer.value(QLatin1String("status")).toString(), QStringLiteral("fail"));
        return;
    }
    QCOMPARE(answer.value(QLatin1String("status")).toString(), QStringLiteral("success"));
    QVERIFY2(answer.value(QLatin1String("countryCode")).isString(), reply.body.constData());
    // toString() turns a missing member into an empty string, which is also what a row without a
    // known system expects. Asking for a string first keeps the two apart.
    QVERIFY2(answer.value(QLatin1String("as")).isString(), reply.body.constData());
    QCOMPARE(answer.value(QLatin1String("as")).toString(), as);
    // The members in the public service's order.
    QVERIFY2(reply.body.indexOf("\"countryCode\"") < reply.body.indexOf("\"as\"")
                 && reply.body.indexOf("\"as\"") < reply.body.indexOf("\"query\""),
             reply.body.constData());
}

void GeoServiceTest::own_as_database_data()
{
    using namespace mmdb;
    QTest::addColumn<QByteArray>("file");  // null: --database-asn '' (none)
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QString>("as");  // empty: a country, and no AS known

    // The AS numbers from 64496 to 64511 are set aside for documentation, so such a name in an
    // answer can only come from the file under test.
    const QByteArray transit = "8.8.8.0,8.8.8.255,64500,Example Transit\n";
    const QByteArray six = "2001:4860::,2001:4860:ffff:ffff:ffff:ffff:ffff:ffff,64501,Example Six\n";
    // Puts the name's bytes into the line as they are; rows that need CSV quoting bring the quotes
    // themselves.
    const auto named = [](const QByteArray& name) { return "8.8.8.0,8.8.8.255,64500," + name + "\n"; };
    const QString replacement(QChar(0xfffd));

    QTest::newRow("IPv4 range") << transit + six << QByteArray("8.8.8.8") << "AS64500 Example Transit";
    QTest::newRow("IPv6 range") << transit + six << QByteArray("2001:4860:4860::8888") << "AS64501 Example Six";
    QTest::newRow("IPv4-mapped address") << transit << QByteArray("::ffff:8.8.8.8") << "AS64500 Example Transit";
    QTest::newRow("IPv4 address outside every range") << transit + six << QByteArray("1.1.1.1") << "";
    QTest::newRow("IPv6 address outside every range") << transit + six << QByteArray("2001:67c:2e8::1") << "";
    QTest::newRow("IPv6 address, IPv4 ranges only") << transit << QByteArray("2001:4860:4860::8888") << "";
    QTest::newRow("line ends CRLF") << QByteArray("8.8.8.0,8.8.8.255,64500,Example Transit\r\n")
                                    << QByteArray("8.8.8.8") << "AS64500 Example Transit";
    // Without a name the answer is the number alone, with no blank after it; a name of blanks
    // comes to the same.
    QTest::newRow("no name") << named("") << QByteArray("8.8.8.8") << "AS64500";
    QTest::newRow("name of blanks") << named("   ") << QByteArray("8.8.8.8") << "AS64500";
    QTest::newRow("quoted name: comma, quotes, backslash")
        << named(R"("Example, ""Quoted"" \ Ltd")") << QByteArray("8.8.8.8") << R"(AS64500 Example, "Quoted" \ Ltd)";
    // The tab and the run of two control characters with two blanks each shrink to one space. The
    // escape character goes too, so the terminal colour code is left as the harmless text "[31m".
    QTest::newRow("control characters: one space")
        << named("\"Tab\there\x01\x7f  and\x1b[31m red\"") << QByteArray("8.8.8.8") << "AS64500 Tab here and [31m red";
    QTest::newRow("C1 controls, line and paragraph separators: one space")
        << named("Line\xc2\x85One\xe2\x80\xa8Two\xe2\x80\xa9Three") << QByteArray("8.8.8.8")
        << "AS64500 Line One Two Three";
    // These characters are removed without leaving a space, so "Good" and "Name" join up.
    QTest::newRow("bidirectional and invisible format characters dropped")
        << named("Good\xe2\x80\xae\xe2\x80\x8bName\xc2\xad\xef\xbb\xbf") << QByteArray("8.8.8.8") << "AS64500 GoodName";
    QTest::newRow("blanks around and between words")
        << named("  Spaced   Out  ") << QByteArray("8.8.8.8") << "AS64500 Spaced Out";
    QTest::newRow("UTF-8 name") << named("TELEF\xc3\x94NICA BRASIL S.A") << QByteArray("8.8.8.8")
                                << QString::fromUtf8("AS64500 TELEF\xc3\x94NICA BRASIL S.A");
    // A lone lead byte, an overlong form, a lone continuation byte, a UTF-16 surrogate.
    QTest::newRow("bytes that are not UTF-8")
        << named("Caf\xe9 \xc0\xaf\xed\xa0\x80!") << QByteArray("8.8.8.8")
        << QStringLiteral("AS64500 Caf") + replacement + QStringLiteral(" ") + replacement.repeated(5) + QStringLiteral("!");
    // 200 letters of two bytes each make 400 bytes; at most 180 are kept, which is 90 letters.
    QTest::newRow("overlong name: 180 bytes, whole characters")
        << named(QByteArray("\xc3\xa9").repeated(200)) << QByteArray("8.8.8.8")
        << QStringLiteral("AS64500 ") + QString(QChar(0xe9)).repeated(90);
    // 179 bytes and a letter of two make 181. Cutting at 180 would split the letter, so it is
    // dropped whole and 179 bytes remain.
    QTest::newRow("overlong name: no half character")
        << named(QByteArray(179, 'a') + "\xc3\xa9") << QByteArray("8.8.8.8")
        << QStringLiteral("AS64500 ") + QString(179, QLatin1Char('a'));
    // AS 0 marks addresses that are not routed. The IPv6 range is in the file because one with AS
    // 0 lines alone is refused at start.
    QTest::newRow("AS 0: no AS") << "8.8.8.0,8.8.8.255,0,Not routed\n" + six << QByteArray("8.8.8.8") << "";
    QTest::newRow("ranges in any order")
        << QByteArray("9.0.0.0,9.255.255.255,64509,Later\n8.0.0.0,8.255.255.255,64508,Earlier\n") << QByteArray("8.8.8.8")
        << "AS64508 Earlier";
    const QByteArray overlapping = "8.8.8.0,8.8.9.255,64511,Second\n8.8.0.0,8.8.8.255,64510,First\n";
    QTest::newRow("overlap: the range starting first keeps the shared addresses")
        << overlapping << QByteArray("8.8.8.8") << "AS64510 First";
    QTest::newRow("overlap: the other keeps the rest") << overlapping << QByteArray("8.8.9.1") << "AS64511 Second";
    // With equal starts the order in the file decides, and the earlier, wider range keeps the
    // address.
    QTest::newRow("overlap: a range inside another, same start, later in the file")
        << QByteArray("8.8.0.0,8.8.255.255,64510,Wide\n8.8.0.0,8.8.8.255,64511,Narrow\n") << QByteArray("8.8.8.8")
        << "AS64510 Wide";
    // Number 64500 appears with one name, then another, then the first again. Each range has to
    // keep its own name, so storing names by AS number alone would fail here.
    const QByteArray renamed =
        named("First Name") + "8.8.4.0,8.8.4.255,64500,Second Name\n1.1.1.0,1.1.1.255,64500,First Name\n";
    QTest::newRow("one number, two names: the first") << renamed << QByteArray("8.8.8.8") << "AS64500 First Name";
    QTest::newRow("one number, two names: the second") << renamed << QByteArray("8.8.4.4") << "AS64500 Second Name";
    QTest::newRow("one number, two names: the first again") << renamed << QByteArray("1.1.1.1") << "AS64500 First Name";
    QTest::newRow("gzip") << gzip(transit + six) << QByteArray("2001:4860:4860::8888") << "AS64501 Example Six";
    // The gzip format lets members follow one another and count as one stream; a reader that stops
    // after the first would miss the IPv6 range.
    QTest::newRow("gzip, two members one after the other")
        << gzip(transit) + gzip(six) << QByteArray("2001:4860:4860::8888") << "AS64501 Example Six";

    // MaxMind's GeoLite2-ASN layout (DB-IP's ASN Lite is the same).
    const auto asn_record = [](std::uint64_t number, const std::string& organization) {
        // An empty organization leaves the member out entirely, as a record without a name would.
        std::vector<std::pair<std::string, Bytes>> members{{"autonomous_system_number", unsigned_number(6, number)}};
        if (!organization.empty())
            members.push_back({"autonomous_system_organization", text(organization)});
        return map(members);
    };
    const QByteArray geolite2 = QByteArray::fromStdString(
        database(6, {{ip(8, 8, 8, 0), 24, asn_record(15169, "Google LLC")},
                     {0, 32, asn_record(64496, "Example Six"), ipv6("2001:4860::")}},
                 "GeoLite2-ASN"));
    QTest::newRow("MaxMind DB, IPv4") << geolite2 << QByteArray("8.8.8.8") << "AS15169 Google LLC";
    QTest::newRow("MaxMind DB, IPv6") << geolite2 << QByteArray("2001:4860:4860::8888") << "AS64496 Example Six";
    QTest::newRow("MaxMind DB, outside every network") << geolite2 << QByteArray("1.1.1.1") << "";
    QTest::newRow("MaxMind DB, no organization")
        << QByteArray::fromStdString(database(6, {{ip(8, 8, 8, 0), 24, asn_record(64496, "")}}, "GeoLite2-ASN"))
        << QByteArray("8.8.8.8") << "AS64496";
    // Names from this format pass through the same cleaning as those from CSV: the line feed
    // becomes a space, the bidirectional override vanishes and the quote stays.
    QTest::newRow("MaxMind DB, organization cleaned")
        << QByteArray::fromStdString(
               database(6, {{ip(8, 8, 8, 0), 24, asn_record(64496, "Evil\nOrg\xe2\x80\xae\"")}}, "GeoLite2-ASN"))
        << QByteArray("8.8.8.8") << "AS64496 Evil Org\"";
    QTest::newRow("MaxMind DB, IPv4 tree, IPv6 address")
        << QByteArray::fromStdString(database(4, {{ip(8, 8, 8, 0), 24, asn_record(15169, "Google LLC")}}, "GeoLite2-ASN"))
        << QByteArray("2001:4860:4860::8888") << "";
    // The null array makes own_as_database() pass an empty path, which switches the AS data off.
    // The answer then still has "as", as an empty string.
    QTest::newRow("none") << QByteArray() << QByteArray("8.8.8.8") << "";
}

// The administrator's own AS file, in the package's CSV or in MaxMind DB format, is treated as
// untrusted: names reach the answer cleaned and escaped, and the answer stays valid JSON.
void GeoServiceTest::own_as_database()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, address);
    QFETCH(QString, as);

    QTemporaryDir dir;
    const QString path = file.isNull() ? QString() : dir.filePath(QStringLiteral("asn-data"));
    if (!file.isNull())
        QVERIFY(write_file(path, file));
    PortProcess service;
    // No --database is given, so the service falls back on its default country data; the AS file
    // is the only thing that varies.
    QVERIFY2(service.start(QStringLiteral(VANTREL_GEOD), {QStringLiteral("--port"), QStringLiteral("0"),
                                                          QStringLiteral("--database-asn"), path}),
             "the service did not start with the AS file");

    const Reply reply = exchange(service.port(), get("/json/" + address));
    QCOMPARE(reply.status, 200);
    // Looks at the raw bytes before parsing: a control character in the answer would mean that a
    // name got through uncleaned. The cast keeps UTF-8 bytes, negative in a signed char, from
    // counting as below 0x20.
    for (const char c : reply.body)
        QVERIFY2(static_cast<unsigned char>(c) >= 0x20, reply.body.toHex().constData());
    QJsonParseError error{};
    const QJsonObject answer = QJsonDocument::fromJson(reply.body, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, reply.body.constData());
    QCOMPARE(answer.value(QLatin1String("status")).toString(), QStringLiteral("success"));
    QVERIFY2(answer.value(QLatin1String("as")).isString(), reply.body.constData());
    QCOMPARE(answer.value(QLatin1String("as")).toString(), as);
    QCOMPARE(service.process().state(), QProcess::Running);
}

void GeoServiceTest::malformed_as_lines_are_skipped_and_said_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("reason");

    // The reasons are compared as the start of the text after the line number, so what follows
    // them in the message is left open.
    const QByteArray fields = "not four comma-separated fields";
    const QByteArray number = "the AS number is not a number from 0 to 4294967295";
    const QByteArray address = "the first or last address is not an IPv4 or IPv6 address of the same family";
    QTest::newRow("three fields") << QByteArray("1.1.1.0,1.1.1.255,64502\n") << fields;
    QTest::newRow("five fields") << QByteArray("1.1.1.0,1.1.1.255,64502,Five,fields\n") << fields;
    QTest::newRow("quote left open") << QByteArray("1.1.1.0,1.1.1.255,64502,\"Open\n") << fields;
    QTest::newRow("quote inside a field") << QByteArray("1.1.1.0,1.1.1.255,64502,Half\"quoted\n") << fields;
    // Both its number and its addresses are wrong; the reason expected shows that the number is
    // checked before the addresses.
    QTest::newRow("a header line") << QByteArray("start,end,asn,name\n") << number;
    QTest::newRow("AS in front of the number") << QByteArray("1.1.1.0,1.1.1.255,AS13335,Cloudflare\n") << number;
    // 4294967296 is 2 to the 32nd, one more than the largest AS number. A parser that wrapped
    // around would read it as 0.
    QTest::newRow("number past 32 bits") << QByteArray("1.1.1.0,1.1.1.255,4294967296,Too big\n") << number;
    QTest::newRow("negative number") << QByteArray("1.1.1.0,1.1.1.255,-1,Negative\n") << number;
    QTest::newRow("number with a leading zero") << QByteArray("1.1.1.0,1.1.1.255,013335,Zero\n") << number;
    QTest::newRow("not an address") << QByteArray("one,1.1.1.255,64502,Name\n") << address;
    QTest::newRow("octet with a leading zero") << QByteArray("1.1.1.00,1.1.1.255,64502,Name\n") << address;
    QTest::newRow("families mixed") << QByteArray("1.1.1.0,2001:4860::,64502,Mixed\n") << address;
    QTest::newRow("address with a NUL") << QByteArray("1.1.1.0") + '\0' + "x,1.1.1.255,64502,Name\n" << address;
    QTest::newRow("last before first") << QByteArray("1.1.1.255,1.1.1.0,64502,Backwards\n")
                                       << QByteArray("the last address comes before the first");
    QTest::newRow("line of 5000 bytes") << "1.1.1.0,1.1.1.255,64502," + QByteArray(5000, 'x') + "\n"
                                        << QByteArray("longer than 4096 bytes");
    // The line is otherwise well-formed. Without its line break it may be the rest of a file that
    // was cut off, with a shortened name, so it is not used.
    QTest::newRow("last line without line break") << QByteArray("1.1.1.0,1.1.1.255,64502,Cut")
                                                  << QByteArray("the last line has no line break");
}

// A line that is not a range is skipped, counted and said; the other lines answer. The skipped
// line would have placed 1.1.1.1.
void GeoServiceTest::malformed_as_lines_are_skipped_and_said()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, reason);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("asn.csv"));
    QVERIFY(write_file(path, "8.8.8.0,8.8.8.255,64500,Good\n\n" + line));
    SocketService service;
    QVERIFY(service.start(dir.path(), QStringLiteral(VANTREL_GEODB_FILE), {QStringLiteral("--database-asn"), path}));
    // Read once, without polling: start() returned after the socket path was printed, and the
    // report on loading the file is expected before that.
    const QByteArray said = service.read_errors();
    QVERIFY2(said.contains("skipped 1 malformed line(s) (line 3: " + reason), said.constData());
    QVERIFY2(said.contains("1 IPv4 and 0 IPv6 ranges"), said.constData());

    // Yields the "as" member of one answer over a fresh connection; the body begins 4 bytes after
    // the start of the blank line.
    const auto as_over = [&](const QByteArray& address) {
        const int fd = connect_unix(service.path());
        const QByteArray answer = until_closed(fd, get("/json/" + address));
        ::close(fd);
        return QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object().value(QLatin1String("as"));
    };
    QCOMPARE(as_over("8.8.8.8").toString(), QStringLiteral("AS64500 Good"));
    // The skipped line covered this address, so nothing may be known about it.
    QCOMPARE(as_over("1.1.1.1").toString(), QString());
}

void GeoServiceTest::unusable_as_database_is_refused_data()
{
    QTest::addColumn<QByteArray>("file");
    // Empty: `file`, written in a fresh folder; "(folder)": that folder; "(missing)": a name in it
    // that nothing has; otherwise an existing file.
    QTest::addColumn<QString>("where");
    QTest::addColumn<QByteArray>("reason");

    const QByteArray no_range = "no line of the form first address,last address,AS number,name";
    const QByteArray good = "8.8.8.0,8.8.8.255,64500,Example Transit\n";
    QTest::newRow("empty file") << QByteArray("") << "" << no_range;
    // When no range is left, the reason also quotes the first malformed line, which points an
    // administrator to what is wrong with the file.
    QTest::newRow("only malformed lines") << QByteArray("start,end,asn,name\nnot a range\n") << ""
                                          << no_range + " (line 1: the AS number is not a number";
    QTest::newRow("a country CSV") << QByteArray("8.8.8.0,8.8.8.255,US\n") << ""
                                   << no_range + " (line 1: not four comma-separated fields";
    // The line is well-formed, yet AS 0 yields no range, so the file counts as having none.
    QTest::newRow("only AS 0") << QByteArray("8.8.8.0,8.8.8.255,0,Not routed\n") << "" << no_range;
    QByteArray cut = gzip(good);
    // The trailer is 8 bytes long. Cutting 6 leaves the data whole but only half of the checksum,
    // so the damage can be noticed only by reading to the end.
    cut.chop(6);
    QTest::newRow("gzip cut short") << cut << "" << QByteArray("unexpected end of file");
    QByteArray wrong_check = gzip(good);
    // The byte 8 from the end is the lowest of the stored checksum; changing it leaves the data
    // readable but the check wrong.
    wrong_check[wrong_check.size() - 8] = static_cast<char>(wrong_check[wrong_check.size() - 8] ^ 0x55);
    QTest::newRow("gzip with a wrong checksum") << wrong_check << "" << QByteArray("incorrect data check");
    // A sound database of the wrong kind: it opens, but its records lack the member that carries
    // the AS number.
    QTest::newRow("a country database (MaxMind DB)") << QByteArray() << QStringLiteral(VANTREL_GEODB_FILE)
                                                      << QByteArray("a MaxMind DB without autonomous_system_number");
    QTest::newRow("no such file") << QByteArray() << "(missing)" << QByteArray("No such file or directory");
    QTest::newRow("a folder") << QByteArray() << "(folder)" << QByteArray("not a regular file");
}

// An AS file that cannot serve is refused at start, with the reason; the service does not listen.
void GeoServiceTest::unusable_as_database_is_refused()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, where);
    QFETCH(QByteArray, reason);

    QTemporaryDir dir;
    // An existing file named by the row is used as it stands; the branches below replace the path
    // for the other cases.
    QString path = where;
    if (where.isEmpty()) {
        path = dir.filePath(QStringLiteral("asn-data"));
        QVERIFY(write_file(path, file));
    } else if (where == QLatin1String("(folder)")) {
        path = dir.path();
    } else if (where == QLatin1String("(missing)")) {
        path = dir.filePath(QStringLiteral("missing.csv"));
    }
    QProcess service;
    service.start(QStringLiteral(VANTREL_GEOD),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--database-asn"), path});
    // The service must end by itself. One that accepted the file would keep running, and the wait
    // would fail.
    QVERIFY(service.waitForFinished(30000));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 1);
    QVERIFY(service.readAllStandardOutput().isEmpty());  // no port: nobody may think it is listening
    const QByteArray error = service.readAllStandardError();
    QVERIFY2(error.contains("cannot open the AS database " + path.toUtf8()) && error.contains(reason),
             error.constData());
}

// SIGHUP reads the AS file again: a new one answers, a bad one leaves the one before answering.
void GeoServiceTest::reload_reads_the_as_data_again()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("asn.csv"));
    // As in the country database's reload test, the file is replaced by a rename, so the service
    // never meets a half-written one.
    const auto replace = [&](const QByteArray& bytes) {
        const QString fresh = path + QStringLiteral(".new");
        return write_file(fresh, bytes) && ::rename(qPrintable(fresh), qPrintable(path)) == 0;
    };
    QVERIFY(replace("8.8.8.0,8.8.8.255,64500,Before\n"));
    SocketService service;
    QVERIFY(service.start(dir.path(), QStringLiteral(VANTREL_GEODB_FILE), {QStringLiteral("--database-asn"), path}));
    const auto as_over = [&] {
        const int fd = connect_unix(service.path());
        const QByteArray answer = until_closed(fd, get("/json/8.8.8.8"));
        ::close(fd);
        return QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object().value(QLatin1String("as")).toString();
    };
    const auto hangup = [&] { return ::kill(static_cast<pid_t>(service.process().processId()), SIGHUP) == 0; };
    QCOMPARE(as_over(), QStringLiteral("AS64500 Before"));

    // The new file is compressed while its name still ends in .csv, so the service has to go by
    // the content.
    QVERIFY(replace(gzip("8.8.8.0,8.8.8.255,64501,After\n")));
    QVERIFY(hangup());
    QTRY_VERIFY_WITH_TIMEOUT(service.read_errors().contains("reloaded the AS database " + path.toUtf8()), 10000);
    QCOMPARE(as_over(), QStringLiteral("AS64501 After"));

    QVERIFY(replace("not a range\n"));
    QVERIFY(hangup());
    QTRY_VERIFY_WITH_TIMEOUT(service.read_errors().contains("cannot reload the AS database " + path.toUtf8()), 10000);
    // read_errors() returns everything said so far, so this looks at the same messages again and
    // needs no further wait.
    QVERIFY(service.read_errors().contains("still answering from the one loaded before"));
    QCOMPARE(as_over(), QStringLiteral("AS64501 After"));
    QCOMPARE(service.process().state(), QProcess::Running);
}

// The package builds the service with the installed AS data as its default, and the unit passes
// the file an administrator may name in /etc/default/vantrel-geod, that same file unless they do.
void GeoServiceTest::packaged_service_is_told_where_the_as_data_is()
{
    // The paths start from the tests' directory in the source tree, so this compares the packaging
    // files themselves and runs no service.
    QFile rules(QStringLiteral(VANTREL_TESTS_DIR "/../debian/rules"));
    QFile unit(QStringLiteral(VANTREL_TESTS_DIR "/../debian/vantrel.vantrel-geod.service"));
    QVERIFY(rules.open(QIODevice::ReadOnly) && unit.open(QIODevice::ReadOnly));
    const QByteArray rules_text = rules.readAll();
    const QByteArray unit_text = unit.readAll();
    const QByteArray option = "-DVANTREL_GEOD_DATABASE_ASN=";
    const qsizetype at = rules_text.indexOf(option);
    QVERIFY2(at >= 0, "debian/rules does not set VANTREL_GEOD_DATABASE_ASN");
    // The value runs from the end of the option's name to the next blank.
    const QByteArray installed = rules_text.mid(at + option.size()).split(' ').value(0).trimmed();
    QVERIFY2(installed.startsWith("/usr/share/vantrel/"), installed.constData());
    // The line break at the end makes this an exact match; a longer path beginning the same way
    // would not pass.
    QVERIFY2(unit_text.contains("Environment=VANTREL_GEOD_DATABASE_ASN=" + installed + "\n"), unit_text.constData());
    QVERIFY2(unit_text.contains("--database-asn ${VANTREL_GEOD_DATABASE_ASN}"), unit_text.constData());
}

namespace {

// The country the service at `path` gives `address`, "none" when it knows none, empty when nothing
// answered.
QByteArray country_over(const QString& path, const QByteArray& address)
{
    // Three outcomes are kept apart: a code, "none" for a service that answers without a country,
    // and an empty array when no connection or no complete head came. A dead service thus cannot
    // pass for one that merely lacks the address.
    const int fd = connect_unix(path);
    if (fd < 0)
        return {};
    const QByteArray answer = until_closed(fd, get("/json/" + address));
    ::close(fd);
    const qsizetype body = answer.indexOf("\r\n\r\n");
    if (body < 0)
        return {};
    const QJsonObject object = QJsonDocument::fromJson(answer.mid(body + 4)).object();
    return object.contains(QLatin1String("countryCode")) ? object.value(QLatin1String("countryCode")).toString().toLatin1()
                                                         : QByteArray("none");
}

}  // namespace

void GeoServiceTest::database_changed_on_disk_data()
{
    // `change` names how the file is altered; `after_reload` is the country expected once SIGHUP
    // was sent. FR means that the reload was refused, SE that it was accepted.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("after_reload");
    // cp truncates the file in use, then writes: the service may see it empty, half or whole.
    QTest::newRow("truncated in place") << "truncate" << QByteArray("FR");
    QTest::newRow("random bytes written in place") << "bytes" << QByteArray("FR");
    QTest::newRow("bad file renamed over it") << "rename" << QByteArray("FR");
    QTest::newRow("good file copied in place") << "copy" << QByteArray("SE");
}

// The database in use is the service's own copy: nothing written to the file reaches it, and a
// reload takes a new file only when it is whole.
void GeoServiceTest::database_changed_on_disk()
{
    QFETCH(QString, change);
    QFETCH(QByteArray, after_reload);
    using namespace mmdb;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("country.mmdb"));
    // The file knows a single /24, so other IPv4 addresses have no country as long as this
    // database is the one in use.
    const auto database_with = [](const char* code) {
        return database(6, {{ip(81, 2, 69, 0), 24, geolite2_record(code, "")}}, "GeoLite2-Country");
    };
    const Bytes first = database_with("FR");
    QVERIFY(write(path, first));
    SocketService service;
    QVERIFY(service.start(dir.path(), path));
    QCOMPARE(country_over(service.path(), "81.2.69.1"), QByteArray("FR"));

    if (change == QLatin1String("truncate")) {
        // Empties the file under the same inode, the state that cp leaves for a moment. A service
        // reading through a memory map would fault on the next lookup.
        QVERIFY(write(path, {}));
    } else if (change == QLatin1String("bytes")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));  // no truncation: the same inode, the same size
        // As long as the original and made by a fixed formula, so each run writes the same bytes
        // and a failure can be repeated.
        QByteArray noise(static_cast<qsizetype>(first.size()), '\0');
        for (qsizetype i = 0; i < noise.size(); ++i)
            noise[i] = static_cast<char>((i * 7919 + 13) & 0xff);
        QCOMPARE(file.write(noise), noise.size());
        file.close();
    } else if (change == QLatin1String("rename")) {
        const QString fresh = path + QStringLiteral(".new");
        // Half of a valid database: it begins correctly, but the metadata at its end is gone.
        QVERIFY(write(fresh, first.substr(0, first.size() / 2)));
        QVERIFY(::rename(qPrintable(fresh), qPrintable(path)) == 0);
    } else {
        QVERIFY(write(path, database_with("SE")));
    }
    // No signal has been sent yet, so the old answer is expected after each kind of change, the
    // good copy included.
    QCOMPARE(country_over(service.path(), "81.2.69.1"), QByteArray("FR"));

    QVERIFY(::kill(static_cast<pid_t>(service.process().processId()), SIGHUP) == 0);
    // The expected country also decides which message to wait for. Waiting for it matters, since
    // SIGHUP is handled some time after kill() returns.
    const QByteArray said = after_reload == "FR" ? "cannot reload the country database" : "reloaded the country database";
    QTRY_VERIFY_WITH_TIMEOUT(service.read_errors().contains(said), 10000);
    QCOMPARE(country_over(service.path(), "81.2.69.1"), after_reload);
    // The database's only network does not cover 8.8.8.8. A country here would mean that the
    // service had turned to its default data after the reload.
    QCOMPARE(country_over(service.path(), "8.8.8.8"), QByteArray("none"));
    QCOMPARE(service.process().state(), QProcess::Running);
}

// In a user namespace that maps only its own user (systemd's PrivateUsers=), every other user's
// connection comes from the overflow user: the per-user limit could not tell them apart. The
// packaged unit does not ask for one, and the service says so when it runs in one.
void GeoServiceTest::users_a_namespace_hides_are_said()
{
    QFile unit(QStringLiteral(VANTREL_TESTS_DIR "/../debian/vantrel.vantrel-geod.service"));
    QVERIFY(unit.open(QIODevice::ReadOnly));
    // The packaging file is checked first, because it needs neither a namespace nor a running
    // service.
    for (const QByteArray& line : unit.readAll().split('\n'))
        QVERIFY2(!line.trimmed().startsWith("PrivateUsers="), line.constData());

    // Starts the program, waits for its first output as the sign that it is up, ends it and
    // returns its errors. If it did not come up, the text returned begins with its exit code, so
    // the caller's check fails with a useful message.
    const auto warning_of = [](const QString& program, const QStringList& arguments) {
        QProcess service;
        service.start(program, arguments);
        if (!service.waitForStarted(10000) || !service.waitForReadyRead(10000)) {
            service.waitForFinished(5000);
            return QByteArray("(did not start: exit ") + QByteArray::number(service.exitCode()) + ") "
                + service.readAllStandardError();
        }
        // Waits for the end before reading, so that the error output is complete.
        service.terminate();
        service.waitForFinished(5000);
        return service.readAllStandardError();
    };
    const QStringList plain = {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--database"),
                               QStringLiteral(VANTREL_GEODB_FILE)};
    // Outside a namespace of its own the service must not give the warning; the second half of the
    // test would mean little otherwise.
    QVERIFY(!warning_of(QStringLiteral(VANTREL_GEOD), plain).contains("does not map every user"));

    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        QSKIP("unshare (util-linux) is not installed");
    // A trial with a harmless command. Where the system forbids user namespaces the test is
    // skipped, so the limits of the machine do not count as a failure of the service.
    QProcess probe;
    probe.start(unshare, {QStringLiteral("--user"), QStringLiteral("--map-root-user"), QStringLiteral("true")});
    if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
        QSKIP("user namespaces are not available here");
    // --map-root-user maps the calling user alone, which leaves the others unmapped, the situation
    // the warning is about.
    const QByteArray said = warning_of(unshare, QStringList{QStringLiteral("--user"), QStringLiteral("--map-root-user"),
                                                            QStringLiteral(VANTREL_GEOD)} + plain);
    QVERIFY2(said.contains("does not map every user"), said.constData());
}

void GeoServiceTest::only_its_own_socket_is_removed_data()
{
    QTest::addColumn<bool>("another_service");
    QTest::newRow("a file put at the path") << false;
    QTest::newRow("another service's socket") << true;
}

// At its end the service removes the socket it made, not what has taken its place since.
void GeoServiceTest::only_its_own_socket_is_removed()
{
    QFETCH(bool, another_service);
    QTemporaryDir dir;
    SocketService first;
    QVERIFY(first.start(dir.path()));
    // Frees the path while the first service keeps running and listening on its socket, which now
    // has no name. Whatever appears at the path next is not the first service's.
    QVERIFY(::unlink(qPrintable(first.path())) == 0);
    // Declared outside the branch so that it lives until the last check, which needs it to answer.
    SocketService second;
    if (another_service) {
        QVERIFY(second.start(dir.path()));
    } else {
        QFile file(first.path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("kept");
    }
    // An explicit stop, so that the clean-up at the service's end happens before the checks and
    // not in the destructor after them.
    first.stop();
    QCOMPARE(first.process().exitCode(), 0);
    QVERIFY(QFile::exists(first.path()));
    // An existing file is not enough in this case: the second service must still be reachable
    // through it.
    if (another_service)
        QCOMPARE(country_over(second.path(), "8.8.8.8"), QByteArray("US"));
}

// Supplies main(), which runs the slots of the class. The include after it brings in the generated
// meta-object code, needed here because the Q_OBJECT class is defined in a source file and not in
// a header.
QTEST_MAIN(GeoServiceTest)
#include "test_geod.moc"
