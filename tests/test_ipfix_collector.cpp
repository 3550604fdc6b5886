// The IPFIX collector's core on one thread: valid messages (libfixbuf's own exporter, through
// RecordEncoder, and hand-made ones for the fields an exporter may or may not send) give their
// records with every value; hostile datagrams (lying lengths, withdrawals followed by data, huge
// templates, floods of forged exporters, templates and unknown elements) are dropped or counted,
// leave the state bounded, and the valid records that follow them from the same exporter and from
// another one all arrive.

#include <QElapsedTimer>
#include <QStringList>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "collector.h"
#include "flow_table.h"
#include "observation.h"
#include "record_encoder.h"

using vantrel::ipfix::Collected;
using vantrel::ipfix::Collector;
using vantrel::ipfix::Exporter;
using vantrel::ipfix::FlowRecord;
using vantrel::ipfix::Observation;
using vantrel::ipfix::RecordEncoder;

namespace {

// Start of the generated records' times, in nanoseconds. It is a whole number of seconds, so
// cutting a record's time to milliseconds or microseconds only shortens what the wave functions
// add to it.
constexpr std::uint64_t kBaseNs = 1'700'000'000ull * 1'000'000'000ull;
// Export time of the hand-made messages, 100 seconds after kBaseNs. It differs from the times the
// field tests put in records, so a row that fell back to it by mistake would show.
constexpr std::uint32_t kExportSeconds = 1'700'000'100u;
constexpr std::uint16_t kVar = 65535;  // a variable-length field

// Information elements (RFC 7012) the hand-made templates use.
enum : std::uint16_t {
    kOctetDelta = 1, kPacketDelta = 2, kProtocol = 4, kTcpFlags = 6, kSrcPort = 7, kSrc4 = 8, kDstPort = 11,
    kDst4 = 12, kSrc6 = 27, kDst6 = 28, kIcmp4 = 32, kMinTtl = 52, kSrcMac = 56, kOctetTotal = 85,
    kPacketTotal = 86, kIcmp6 = 139, kStartSeconds = 150, kStartMs = 152, kStartUs = 154, kIpTtl = 192,
    kObservedMs = 323, kObservedUs = 324
};

// An IPv4 address takes the first four of the sixteen bytes and leaves the other twelve zero, so
// that both families share one array type.
std::array<std::uint8_t, 16> v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    return {a, b, c, d};
}
// Takes a literal that inet_pton can parse; its result is not checked here.
std::array<std::uint8_t, 16> v6(const char* text)
{
    std::array<std::uint8_t, 16> address{};
    ::inet_pton(AF_INET6, text, address.data());
    return address;
}
// Exporters are told apart by the last address byte and the port, so two calls with the same
// arguments name the same session. The version keeps its default; exporters_heard sets it to 6 for
// its IPv6 exporter.
Exporter exporter(std::uint8_t last, std::uint16_t port)
{
    Exporter from;
    from.address = v4(192, 0, 2, last);
    from.port = port;
    return from;
}

// --- Hand-made messages ------------------------------------------------------------------------

class Bytes {
public:
    // The bytes as they go on the wire. The append methods return the object itself, so that
    // Bytes().u16(256).u16(12) builds 01 00 00 0c in reading order.
    std::vector<std::uint8_t> data;

    Bytes& u8(unsigned value)
    {
        data.push_back(static_cast<std::uint8_t>(value));
        return *this;
    }
    // High byte first, as on the network: 65000 gives fd e8. Bits above the sixteenth are dropped
    // by the cast in u8, so a larger value is cut without notice.
    Bytes& u16(unsigned value) { return u8(value >> 8).u8(value); }
    Bytes& u32(std::uint32_t value) { return u16(value >> 16).u16(value & 0xffffu); }
    Bytes& u64(std::uint64_t value) { return u32(static_cast<std::uint32_t>(value >> 32)).u32(value & 0xffffffffu); }
    // Copies the first `length` bytes, 4 for IPv4 and 16 for IPv6; more than 16 would read past
    // the array.
    Bytes& ip(const std::array<std::uint8_t, 16>& address, std::size_t length)
    {
        data.insert(data.end(), address.begin(), address.begin() + static_cast<std::ptrdiff_t>(length));
        return *this;
    }
    Bytes& ip4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return ip(v4(a, b, c, d), 4); }
    Bytes& ip6(const char* text) { return ip(v6(text), 16); }
    // Takes at most 254 characters, since a first byte of 255 announces the three-byte form.
    // "Windows" becomes 07 and its seven letters.
    Bytes& text(std::string_view value)  // a variable-length field, its length in one byte
    {
        u8(static_cast<unsigned>(value.size()));
        data.insert(data.end(), value.begin(), value.end());
        return *this;
    }
    // The long form is also legal for short text, so a reader has to accept it at any length:
    // "Net-Device" becomes ff 00 0a and its ten letters.
    Bytes& text3(std::string_view value)  // the same in the three-byte form
    {
        u8(255).u16(static_cast<unsigned>(value.size()));
        data.insert(data.end(), value.begin(), value.end());
        return *this;
    }
    Bytes& zeros(std::size_t count)
    {
        data.insert(data.end(), count, 0);
        return *this;
    }
    Bytes& add(const Bytes& more)
    {
        data.insert(data.end(), more.data.begin(), more.data.end());
        return *this;
    }
};

// One field specifier of a template. Enterprise 0 stands for a standard element, and
// template_record then writes no enterprise number.
struct Field {
    std::uint16_t id;
    std::uint16_t length;
    std::uint32_t enterprise = 0;
};

// By default the OS guess element as the collector looks for it. Cases change the length to make
// it unreadable, or the enterprise number to make it somebody else's.
Field os_field(std::uint16_t length = kVar, std::uint32_t enterprise = vantrel::ipfix::kEnterpriseNumber)
{
    return {vantrel::ipfix::kOsGuessElement, length, enterprise};
}

// A template record: its id, field count and specifiers.
Bytes template_record(std::uint16_t id, const std::vector<Field>& fields)
{
    Bytes record;
    // The count is taken from the list, so this function can't write a template that lies about
    // it; those cases write their bytes by hand. An empty list gives count 0, which is a
    // withdrawal.
    record.u16(id).u16(static_cast<unsigned>(fields.size()));
    for (const Field& field : fields) {
        // The top bit of the element id says that a four-byte enterprise number follows the
        // length. Element 2 of variable length thus starts 80 02 ff ff and takes eight bytes,
        // where a standard element takes four.
        if (field.enterprise != 0)
            record.u16(0x8000u | field.id).u16(field.length).u32(field.enterprise);
        else
            record.u16(field.id).u16(field.length);
    }
    return record;
}

class Message {
public:
    explicit Message(std::uint32_t domain = 0, std::uint32_t export_seconds = kExportSeconds,
                     std::uint32_t sequence = 0)
    {
        // The 16-byte header: version 10, length, export time, sequence number and domain. The
        // length is left 0 here and written by with_length, because the sets are not known yet.
        head_.u16(10).u16(0).u32(export_seconds).u32(sequence).u32(domain);
    }
    // A set of any id, its length right.
    Message& set(std::uint16_t id, const Bytes& body)
    {
        // A set's length counts its own four-byte header: one plain record of 10 bytes gives 14.
        // The field has 16 bits, so a body may hold at most 65531 bytes before the length is cut.
        body_.u16(id).u16(static_cast<unsigned>(body.data.size() + 4)).add(body);
        return *this;
    }
    Message& templates(std::uint16_t id, const std::vector<Field>& fields)
    {
        return set(2, template_record(id, fields));
    }
    // A withdrawal is a template record with a field count of 0 and nothing after it. Id 2, the id
    // of template sets themselves, withdraws all the templates at once.
    Message& withdraw(std::uint16_t id, std::uint16_t set_id = 2) { return set(set_id, Bytes().u16(id).u16(0)); }
    // Adds bytes with no set header of their own, which lets a case lie about a set while the
    // message's own length stays right.
    Message& raw(const Bytes& bytes)
    {
        body_.add(bytes);
        return *this;
    }
    std::vector<std::uint8_t> bytes() const { return with_length(16 + body_.data.size()); }
    // Writes the given length into bytes 2 and 3 of a copy, so the message can go on growing
    // afterwards. bytes() passes the true one, the 16 bytes of the header plus the body.
    std::vector<std::uint8_t> with_length(std::size_t length) const
    {
        std::vector<std::uint8_t> out = head_.data;
        out.insert(out.end(), body_.data.begin(), body_.data.end());
        out[2] = static_cast<std::uint8_t>(length >> 8);
        out[3] = static_cast<std::uint8_t>(length);
        return out;
    }

private:
    Bytes head_;
    Bytes body_;
};

// A template with an address, used by many of the hostile cases, and one of its records.
const std::vector<Field> kPlain = {{kSrc4, 4}, {kDst4, 4}, {kProtocol, 1}, {kIpTtl, 1}};
// The fields must follow kPlain in order and size: 4 + 4 + 1 + 1 = 10 bytes. `i` tells the records
// apart; protocol 17 and TTL 64 are the same for all.
Bytes plain_record(std::uint8_t i)
{
    return Bytes().ip4(10, 9, 0, i).ip4(10, 9, 1, i).u8(17).u8(64);
}

// --- Rows ----------------------------------------------------------------------------------------

QString address_text(const std::array<std::uint8_t, 16>& address, std::uint8_t version)
{
    // The version picks the family, and with AF_INET only the first four bytes of the address are
    // read.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(version == 6 ? AF_INET6 : AF_INET, address.data(), text, sizeof text);
    return QString::fromLatin1(text);
}

// Turns a row into text inside the sink, while the data it refers to is still there. Comparing
// these texts compares all the values at once, and a failed QCOMPARE prints both. The label is
// added only when there is one, so the rows written out by hand need not mention it.
QString describe(const Collected& row)
{
    // Each arg() call fills the lowest-numbered marker still left, so the calls must stay in the
    // order of the markers; the call with both addresses fills two.
    return QStringLiteral("v%1 %2 > %3 proto %4 ttl %5 ports %6>%7 icmp %8 flags %9 packets %10 octets %11 "
                          "time %12 domain %13 os '%14' %15")
        .arg(unsigned{row.version})
        .arg(address_text(row.src, row.version), address_text(row.dst, row.version))
        .arg(unsigned{row.protocol})
        .arg(row.ttl)
        .arg(row.src_port)
        .arg(row.dst_port)
        .arg(row.icmp_type_code)
        .arg(row.tcp_flags)
        .arg(row.packets)
        .arg(row.octets)
        .arg(row.time_ns)
        .arg(row.domain)
        .arg(QString::fromLatin1(row.os.data(), static_cast<int>(row.os.size())))
        .arg(row.flow ? QStringLiteral("flow") : QStringLiteral("packet"))
        + (row.label.empty() ? QString()
                             : QStringLiteral(" label '%1'").arg(QString::fromLatin1(row.label.data(),
                                                                                      static_cast<int>(row.label.size()))));
}

// The test's own statement of which OS names may reach a row; any other text, such as "BeOS",
// becomes empty. The view returned points into the caller's text, which must outlive it.
std::string_view os_label(std::string_view os)
{
    for (const std::string_view label : {"macOS/iOS", "Linux/Android", "Windows", "Net-Device"})
        if (os == label)
            return os;
    return {};
}

// A collector and the rows it gave.
struct Run {
    Collector collector;
    QStringList rows;
    // The clock handed to the collector, in nanoseconds. It moves only when a test sets it, so
    // what counts as recently heard does not depend on how fast the test runs.
    std::uint64_t now = 1'000'000'000u;

    explicit Run(Collector::Limits limits = {}) : collector(limits) {}

    // Returns the collector's verdict on the message. Its rows are appended by the sink during the
    // call, so they are complete when it returns.
    bool feed(const Exporter& from, const std::vector<std::uint8_t>& message)
    {
        // A copy the collector cannot keep: overwritten once feed returns.
        std::vector<std::uint8_t> datagram = message;
        const bool ok = collector.feed(from, datagram,
                                       [this](const Collected& row) { rows << describe(row); }, now);
        // If the collector still pointed into the datagram, for a template for instance, it would
        // now read 0xee there and a later message would give wrong rows.
        std::fill(datagram.begin(), datagram.end(), 0xee);
        return ok;
    }
    // The rows the message gave.
    QStringList rows_of(const Exporter& from, const std::vector<std::uint8_t>& message)
    {
        // Gives only what this message added, an empty list if it gave nothing. The verdict of
        // feed is dropped, so tests that need it call feed themselves.
        const qsizetype before = rows.size();
        feed(from, message);
        return rows.mid(before);
    }
};

// --- Valid traffic: libfixbuf's exporter, through RecordEncoder ------------------------------------

FlowRecord wave_flow(int i, std::uint32_t domain)
{
    // The whole record follows from `i`, so the encoder's input and the expected row can't drift
    // apart. Family, protocol and OS repeat every 3, 4 and 5 records; these have no common factor,
    // so any 60 records in a row hold every combination.
    FlowRecord flow;
    // The step is not a whole number of milliseconds, so the cut made by the export shows: record
    // 1 starts 1,234,567 ns after the base and must come back at 1,000,000 ns after it.
    flow.start_ns = kBaseNs + static_cast<std::uint64_t>(i) * 1'234'567u;
    flow.end_ns = flow.start_ns + 1'000'000'000u;
    flow.packets = 1 + static_cast<std::uint64_t>(i);
    flow.octets = 100 + 10 * static_cast<std::uint64_t>(i);
    flow.version = i % 3 == 2 ? 6 : 4;
    flow.domain = domain;
    const auto n = static_cast<std::uint8_t>(i);
    if (flow.version == 6) {
        flow.src = v6("2001:db8::1");
        flow.src[15] = n;
        flow.dst = v6("2001:db8:1::1");
        flow.dst[14] = n;
    } else {
        // The bits above the low byte go into the third one, so IPv4 sources stay distinct past
        // 255 records: record 300 comes from 10.1.1.44.
        flow.src = v4(10, 1, static_cast<std::uint8_t>(i >> 8), n);
        flow.dst = v4(172, 16, 0, n);
    }
    // Two remainders out of four fall to the default branch, so half of the flows are ICMP. Ports
    // and TCP flags keep their defaults there, and a value left over from another record would
    // show in the row.
    switch (i % 4) {
    case 0:
        flow.protocol = 6;
        flow.tcp_flags = 0x1b;
        // The cast lets the port wrap in long runs: record 25536 would be 65536 and gets port 0.
        // The expected row takes the stored value, so it wraps alike.
        flow.src_port = static_cast<std::uint16_t>(40000 + i);
        flow.dst_port = 443;
        break;
    case 1:
        flow.protocol = 17;
        flow.src_port = 53;
        flow.dst_port = static_cast<std::uint16_t>(50000 + i);
        break;
    default:
        flow.protocol = flow.version == 6 ? 58 : 1;
        // Type in the high byte, code in the low one: an echo request, type 128 for ICMPv6 and
        // type 8 for ICMP.
        flow.icmp_type_code = flow.version == 6 ? 0x8000 : 0x0800;
        break;
    }
    // Runs from 30 to 229 and so stays below max_ttl; a collector that took the maximum would give
    // 250 and fail.
    flow.min_ttl = static_cast<std::uint8_t>(30 + i % 200);
    flow.max_ttl = 250;
    const char* systems[] = {"Linux/Android", "macOS/iOS", "Windows", "Net-Device", ""};
    flow.os = systems[i % 5];
    return flow;
}

// States what the collector must give, worked out from the exporter's input and not from the
// collector's code. The flow's end and its maximum TTL have no place in a row.
Collected expected_flow(const FlowRecord& flow)
{
    Collected row;
    // Integer division drops what is below the millisecond; it does not round. A start 1,234,567
    // ns after a whole second becomes 1,000,000 ns after it.
    row.time_ns = flow.start_ns / 1'000'000u * 1'000'000u;
    row.src = flow.src;
    row.dst = flow.dst;
    row.version = flow.version;
    row.protocol = flow.protocol;
    row.ttl = flow.min_ttl;
    row.src_port = flow.src_port;
    row.dst_port = flow.dst_port;
    row.icmp_type_code = flow.icmp_type_code;
    row.tcp_flags = flow.tcp_flags;
    row.packets = flow.packets;
    row.octets = flow.octets;
    row.domain = flow.domain;
    row.os = os_label(flow.os);
    row.flow = true;
    return row;
}

// Like wave_flow, derives the whole packet from `i`. All IPv6 packets share their two addresses,
// so their time and TTL are what tells them apart.
Observation wave_packet(int i, std::uint32_t domain)
{
    Observation packet;
    // A step of 1001 microseconds changes the milliseconds and the microseconds alike, so a time
    // cut to milliseconds would be caught: packet 1 must come back at 1,001,000 ns after the base.
    packet.time_ns = kBaseNs + static_cast<std::uint64_t>(i) * 1'001'000u + 789u;  // the 789 ns are not sent
    packet.version = i % 2 == 0 ? 4 : 6;
    packet.domain = domain;
    const auto n = static_cast<std::uint8_t>(i);
    packet.src = packet.version == 6 ? v6("2001:db8:2::1") : v4(10, 2, 0, n);
    packet.dst = packet.version == 6 ? v6("2001:db8:3::1") : v4(10, 3, 0, n);
    packet.protocol = i % 3 == 0 ? 6 : 17;
    // Wraps at 256: packet 37 would be 259 and gets 3. As 7 and 256 have no common factor, 256
    // packets in a row take all the TTLs, among them 0, which must not be mistaken for a missing
    // one.
    packet.ttl = static_cast<std::uint8_t>(i * 7);
    packet.octets = 60;
    // The empty name is a packet without a guess. "BeOS" is a name the collector must not pass on,
    // so both are expected to come back empty.
    const char* systems[] = {"Windows", "Net-Device", "macOS/iOS", "Linux/Android", "", "BeOS"};
    packet.os = systems[i % 6];
    // The row's label: "IP" whatever the protocol (no transport header seen), the others only
    // with their own protocol number.
    const char* labels[] = {"IP", "", "TCP", "UDP", "ICMP", "UDP", "TCP"};
    // Labels repeat every 7 packets and protocols every 3, so a label meets both a right and a
    // wrong protocol: packet 2 is "TCP" with protocol 17 and loses it, packet 9 is "TCP" with
    // protocol 6 and keeps it.
    packet.label = labels[i % 7];
    return packet;
}

// The octets, ports and flags are left at their defaults although the packet has 60 octets: a
// packet record is expected to come back without them and to count as one packet.
Collected expected_packet(const Observation& packet)
{
    Collected row;
    row.time_ns = packet.time_ns / 1'000u * 1'000u;
    row.src = packet.src;
    row.dst = packet.dst;
    row.version = packet.version;
    row.protocol = packet.protocol;
    row.ttl = packet.ttl;
    row.packets = 1;
    row.domain = packet.domain;
    row.os = os_label(packet.os);
    // The protocols here are 6 and 17, so "ICMP" fits no packet and comes back empty, like the
    // empty label and those that contradict their protocol number.
    const bool fits = packet.label == "IP" || (packet.label == "TCP" && packet.protocol == 6)
        || (packet.label == "UDP" && packet.protocol == 17);
    row.label = fits ? packet.label : std::string_view();
    row.flow = false;
    return row;
}

// An exporter's stream of messages: the first holds the templates; later ones only records,
// unless the transport session starts again.
class Traffic {
public:
    // The encoder's callback holds `this`. A copied or moved object would leave it writing into
    // the old one, so neither is possible.
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;
    Traffic(bool packets, std::uint32_t domain) : packets_(packets), domain_(domain)
    {
        RecordEncoder::Settings settings;
        settings.packets = packets;
        // The encoder calls this with each finished message. The bytes are copied because the span
        // only lends them for the length of the call.
        encoder_ = std::make_unique<RecordEncoder>(settings, [this](std::span<const std::uint8_t> message, std::size_t) {
            messages_.emplace_back(message.begin(), message.end());
        });
    }
    // `count` more records, flushed every `per_message`: the messages and the rows they are.
    void make(int count, std::vector<std::vector<std::uint8_t>>& messages, QStringList& rows, int per_message = 7)
    {
        // Forgets the messages of the call before, but neither next_ nor the encoder's state: the
        // records go on where they stopped and the templates already sent are not repeated. `rows`
        // is appended to, while `messages` is replaced.
        messages_.clear();
        for (int k = 0; k < count; ++k, ++next_) {
            if (packets_) {
                const Observation packet = wave_packet(next_, domain_);
                encoder_->add_packet(packet);
                rows << describe(expected_packet(packet));
            } else {
                const FlowRecord flow = wave_flow(next_, domain_);
                encoder_->add_flow(flow);
                rows << describe(expected_flow(flow));
            }
            // With 7 per message, 20 records are flushed after the 7th and the 14th, and the last
            // 6 by the flush after the loop. If per_message is above `count`, only the encoder
            // decides where a message ends.
            if (k % per_message == per_message - 1)
                encoder_->flush();
        }
        encoder_->flush();
        messages = messages_;
    }
    void restart() { encoder_->restart_session(); }  // templates again before the next records

private:
    bool packets_;
    std::uint32_t domain_;
    // Number of the next record. It runs on across calls, so no record is made twice and a lost
    // one leaves a gap in the values.
    int next_ = 0;
    std::unique_ptr<RecordEncoder> encoder_;
    std::vector<std::vector<std::uint8_t>> messages_;
};

// Feeds an exporter's next records; every one of them must arrive, with its values.
#define ARRIVES(...)                          \
    do {                                      \
        check_arrives(__VA_ARGS__);           \
        if (QTest::currentTestFailed())       \
            return;                           \
    } while (false)

// A failed QVERIFY2 or QCOMPARE returns from this helper only. Tests therefore call it through
// ARRIVES, which asks whether the test has failed and leaves the test function as well.
void check_arrives(Run& run, const Exporter& from, Traffic& traffic, int count, const char* what)
{
    std::vector<std::vector<std::uint8_t>> messages;
    QStringList expected;
    traffic.make(count, messages, expected);
    const qsizetype before = run.rows.size();
    for (const auto& message : messages)
        QVERIFY2(run.feed(from, message), what);
    // Compares the lists whole, so a missing row, one too many or a change of order fails as
    // surely as a wrong value.
    QCOMPARE(run.rows.mid(before), expected);
}

// --- Hostile datagrams ------------------------------------------------------------------------

struct Datagram {
    Exporter from;
    std::vector<std::uint8_t> bytes;
};

// The cases fill this by position: malformed, unknown, refused, evicted. Malformed counts whole
// messages, unknown counts data sets without a usable template (not their records), refused counts
// templates and evicted counts sessions.
struct Expect {
    long long malformed = 0;  // counters' growth; -1: not checked
    long long unknown = 0;
    long long refused = 0;
    long long evicted = 0;
};

struct HostileCase {
    const char* name;
    // Empty braces in a case mean the collector's default limits; hostile() builds its collector
    // from them.
    Collector::Limits limits;
    // The datagrams; `victim` is the exporter whose traffic must survive them, `sample` one of
    // its record messages (its templates already known).
    std::function<std::vector<Datagram>(const Exporter& victim, const std::vector<std::uint8_t>& sample)> make;
    Expect expect;
    std::size_t rows = 0;       // the rows the hostile datagrams themselves may give, at most
    bool victim_kept = true;    // the victim's templates survive (else it must send them again)
};

// Takes the message by value, so the sample stays as it was for the datagrams made after it.
std::vector<std::uint8_t> with_length_field(std::vector<std::uint8_t> message, std::size_t length)
{
    message[2] = static_cast<std::uint8_t>(length >> 8);
    message[3] = static_cast<std::uint8_t>(length);
    return message;
}

// A data set for `id` of `count` plain records.
Bytes plain_records(std::size_t count)
{
    // Gives the set's body only, 10 bytes a record; Message::set puts the id and length before it.
    // The index wraps at 256, which does not matter where the data must go unread.
    Bytes body;
    for (std::size_t i = 0; i < count; ++i)
        body.add(plain_record(static_cast<std::uint8_t>(i)));
    return body;
}

// An exporter that is neither the victim nor the other one, so what it sends should touch a
// session of its own.
const Exporter kForger = exporter(66, 6666);

const std::vector<HostileCase>& hostile_cases()
{
    // Built once, at the first call. hostile_data stores an index into this list and hostile()
    // looks the case up again, so the order must stay the same for the whole run.
    static const std::vector<HostileCase> cases = [] {
        std::vector<HostileCase> all;
        // Wraps a single message as a case's datagrams. The cases capture it by value, because
        // they run long after the function that builds the list has returned.
        const auto one = [](const Exporter& from, std::vector<std::uint8_t> bytes) {
            return std::vector<Datagram>{{from, std::move(bytes)}};
        };
        // Ten bytes are less than the 16 of a message header, so there is not even an export time
        // to read.
        all.push_back({"truncated header", {},
                       [one](const Exporter& victim, const auto& sample) {
                           return one(victim, std::vector<std::uint8_t>(sample.begin(), sample.begin() + 10));
                       },
                       {1, 0, 0, 0}});
        // The header still gives the full length, so the cut shows by comparing it with the size
        // of the datagram.
        all.push_back({"truncated, length as sent", {},
                       [one](const Exporter& victim, const auto& sample) {
                           return one(victim, std::vector<std::uint8_t>(sample.begin(), sample.begin() + sample.size() / 2));
                       },
                       {1, 0, 0, 0}});
        // Now the header agrees with the datagram, so that comparison passes and the cut has to be
        // found in the sets themselves.
        all.push_back({"truncated, length made to fit", {},
                       [one](const Exporter& victim, const auto& sample) {
                           const std::size_t half = sample.size() / 2;
                           return one(victim, with_length_field({sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(half)}, half));
                       },
                       {1, 0, 0, 0}});
        all.push_back({"message length longer than the datagram", {},
                       [one](const Exporter& victim, const auto& sample) {
                           return one(victim, with_length_field(sample, sample.size() + 4));
                       },
                       {1, 0, 0, 0}});
        // Too short is refused like too long: a datagram has to hold exactly one message, with
        // nothing left over.
        all.push_back({"message length shorter than the datagram", {},
                       [one](const Exporter& victim, const auto& sample) {
                           return one(victim, with_length_field(sample, sample.size() - 4));
                       },
                       {1, 0, 0, 0}});
        all.push_back({"not version 10", {},
                       [one](const Exporter& victim, const auto& sample) {
                           auto bytes = sample;
                           bytes[1] = 9;
                           return one(victim, bytes);
                       },
                       {1, 0, 0, 0}});
        all.push_back({"set length past the message", {},
                       [one](const Exporter& victim, const auto& sample) {
                           auto bytes = sample;
                           // Bytes 16 and 17 are the first set's id, 18 and 19 its length. A high
                           // byte of 0xff makes the length at least 65280, far beyond the sample.
                           bytes[18] = 0xff;  // the first set's length
                           return one(victim, bytes);
                       },
                       {1, 0, 0, 0}});
        // A set's length includes its four-byte header, so less than 4 is impossible, and a reader
        // that added a 0 would stay on the same set for good. There are four datagrams, hence four
        // malformed messages.
        all.push_back({"set lengths 0 to 3", {},
                       [](const Exporter& victim, const auto&) {
                           std::vector<Datagram> out;
                           for (unsigned length = 0; length < 4; ++length)
                               out.push_back({victim, Message().raw(Bytes().u16(256).u16(length).zeros(8)).bytes()});
                           return out;
                       },
                       {4, 0, 0, 0}});
        // The set before the stray bytes is complete, yet no row is allowed: a message is judged
        // as a whole before its records are given out.
        all.push_back({"set length cut short of the next set header", {},
                       [one](const Exporter& victim, const auto&) {
                           // Two bytes after the last set: no room for a set header.
                           return one(victim, Message().set(256, plain_records(1)).raw(Bytes().u16(256)).bytes());
                       },
                       {1, 0, 0, 0}});
        // The last set claims 900 bytes and ends after its header. If the two withdrawals before
        // it were applied all the same, the records the victim sends afterwards without templates
        // would be lost, and hostile() would see that.
        all.push_back({"withdrawal inside a malformed message changes nothing", {},
                       [one](const Exporter& victim, const auto&) {
                           // The victim's templates (256 and 257) withdrawn, then a set that lies.
                           return one(victim, Message().withdraw(256).withdraw(257).raw(Bytes().u16(300).u16(900)).bytes());
                       },
                       {1, 0, 0, 0}});
        // The two rows come from the first message, whose data precedes the withdrawal. The three
        // unknown sets are the one after the withdrawal, the one in the next message and the
        // 60,000 bytes for a template that never existed. A set counts once, however many records
        // it could hold.
        all.push_back({"zero-field template, then data for it", {},
                       [](const Exporter&, const auto&) {
                           std::vector<Datagram> out;
                           // Defined, used, withdrawn, then used in the same message and the next.
                           out.push_back({kForger, Message().templates(400, kPlain).set(400, plain_records(2)).bytes()});
                           out.push_back({kForger, Message().withdraw(400).set(400, plain_records(3000)).bytes()});
                           out.push_back({kForger, Message().set(400, plain_records(3000)).bytes()});
                           // Never defined: a withdrawal and data at once.
                           out.push_back({kForger, Message().withdraw(401).set(401, Bytes().zeros(60000)).bytes()});
                           return out;
                       },
                       {0, 3, 0, 0}, 2});
        // One withdrawal with id 2 removes both templates, so the two data sets after it in the
        // same message are unknown.
        all.push_back({"withdraw all, then data", {},
                       [](const Exporter&, const auto&) {
                           std::vector<Datagram> out;
                           out.push_back({kForger, Message().templates(402, kPlain).templates(403, kPlain).bytes()});
                           out.push_back({kForger, Message().withdraw(2).set(402, plain_records(100)).set(403, plain_records(100)).bytes()});
                           return out;
                       },
                       {0, 2, 0, 0}});
        // Two addresses and 998 fields of one byte would make a record of 1006 bytes, so the data
        // could hold one. The template is refused without making the message malformed, and its
        // data then counts as unknown.
        all.push_back({"a 1000-field template, then data", {},
                       [](const Exporter&, const auto&) {
                           std::vector<Field> fields = {{kSrc4, 4}, {kDst4, 4}};
                           fields.resize(1000, Field{kProtocol, 1});
                           return std::vector<Datagram>{
                               {kForger, Message().templates(404, fields).set(404, Bytes().zeros(2000)).bytes()}};
                       },
                       {0, 1, 1, 0}});
        // Eleven sets of four records count as 11 and not 44. They come under the victim's
        // address, and its real templates must still work afterwards.
        all.push_back({"data for templates never sent", {},
                       [one](const Exporter& victim, const auto&) {
                           Message message;
                           for (std::uint16_t id = 500; id < 511; ++id)
                               message.set(id, plain_records(4));
                           return one(victim, message.bytes());
                       },
                       {0, 11, 0, 0}});
        // The three lying sets make three malformed messages. In the first of them a complete
        // record with "Windows" comes before the lie, and it must give no row either.
        all.push_back({"variable-length fields lying about their length", {},
                       [](const Exporter&, const auto&) {
                           const std::vector<Field> fields = {{kSrc4, 4}, {kDst4, 4}, os_field()};
                           const Bytes good = Bytes().ip4(10, 0, 0, 1).ip4(10, 0, 0, 2).text("Windows");
                           std::vector<Datagram> out;
                           out.push_back({kForger, Message().templates(405, fields).bytes()});
                           // 200 bytes said, 5 there.
                           out.push_back({kForger, Message().set(405, Bytes().add(good).ip4(1, 1, 1, 1).ip4(2, 2, 2, 2).u8(200).zeros(5)).bytes()});
                           // The three-byte form with one byte of its length.
                           out.push_back({kForger, Message().set(405, Bytes().ip4(1, 1, 1, 1).ip4(2, 2, 2, 2).u8(255).u8(1)).bytes()});
                           // The three-byte form saying more than the set holds.
                           out.push_back({kForger, Message().set(405, Bytes().ip4(1, 1, 1, 1).ip4(2, 2, 2, 2).u8(255).u16(1000).zeros(40)).bytes()});
                           return out;
                       },
                       {3, 0, 0, 0}});
        // Ids below 256 belong to the sets themselves (2 for templates, 3 for options templates),
        // so data under such an id could not be told from them.
        all.push_back({"template ids under 256", {},
                       [one](const Exporter&, const auto&) {
                           return one(kForger, Message().templates(100, kPlain).bytes());
                       },
                       {1, 0, 0, 0}});
        all.push_back({"template field past its set", {},
                       [one](const Exporter&, const auto&) {
                           // Says 3 fields, holds 2.
                           return one(kForger, Message().set(2, Bytes().u16(406).u16(3).u16(kSrc4).u16(4).u16(kDst4).u16(4)).bytes());
                       },
                       {1, 0, 0, 0}});
        // 0x8002 has the enterprise bit set, so four more bytes must follow the length, but the
        // set ends after two.
        all.push_back({"enterprise number cut off", {},
                       [one](const Exporter&, const auto&) {
                           return one(kForger, Message().set(2, Bytes().u16(407).u16(1).u16(0x8002).u16(kVar).u16(0)).bytes());
                       },
                       {1, 0, 0, 0}});
        // An options template gives the number of its scope fields after the field count, and
        // there must be at least one.
        all.push_back({"options template with scope 0", {},
                       [one](const Exporter&, const auto&) {
                           return one(kForger, Message().set(3, Bytes().u16(408).u16(1).u16(0).u16(kSrc4).u16(4)).bytes());
                       },
                       {1, 0, 0, 0}});
        // Template 409 has records of 0 bytes, which a reader could go on taking from the same
        // place for ever. The fields of 410 add up to 80,004 bytes, more than a message can hold.
        // Both are refused, and the data of both is unknown.
        all.push_back({"templates whose records are empty or too long", {},
                       [](const Exporter&, const auto&) {
                           std::vector<Datagram> out;
                           out.push_back({kForger, Message().templates(409, {{kSrcMac, 0}, {kSrcMac, 0}}).set(409, Bytes().zeros(40)).bytes()});
                           out.push_back({kForger, Message().templates(410, {{kSrc4, 4}, {kSrcMac, 40000}, {kSrcMac, 40000}}).set(410, Bytes().zeros(40)).bytes()});
                           return out;
                       },
                       {0, 2, 2, 0}});
        all.push_back({"fields read at a length they cannot have", {},
                       [](const Exporter&, const auto&) {
                           std::vector<Datagram> out;
                           // Beyond the two cases explained beside them: a protocol of two bytes,
                           // a TTL of none, a counter of nine bytes, which no 64-bit integer
                           // holds, and an IPv6 address of four. Each template is refused and its
                           // one data set is unknown, which gives 6 and 6.
                           const std::pair<std::uint16_t, std::vector<Field>> bad[] = {
                               {411, {{kSrc4, kVar}, {kDst4, 4}}},            // an address of variable length
                               {412, {{kSrc4, 4}, {kDst4, 4}, os_field(8)}},  // text of fixed length
                               {413, {{kSrc4, 4}, {kDst4, 4}, {kProtocol, 2}}},
                               {414, {{kSrc4, 4}, {kDst4, 4}, {kIpTtl, 0}}},
                               {415, {{kSrc4, 4}, {kDst4, 4}, {kPacketDelta, 9}}},
                               {416, {{kSrc6, 4}, {kDst6, 16}}},
                           };
                           for (const auto& [id, fields] : bad)
                               out.push_back({kForger, Message().templates(id, fields).set(id, Bytes().zeros(32)).bytes()});
                           return out;
                       },
                       {0, 6, 6, 0}});
        // Options data is read past: no rows, and nothing counted as unknown. For 418 the later
        // definition wins, so its data, which a plain template could have described in part, must
        // not become a row.
        all.push_back({"options templates and their data", {},
                       [one](const Exporter&, const auto&) {
                           // Scope: exporterIPv4Address; then the same id redefined as options over a data template.
                           const Bytes options = Bytes().u16(417).u16(2).u16(1).u16(130).u16(4).u16(kSrc4).u16(4);
                           return one(kForger, Message()
                                                   .templates(418, kPlain)
                                                   .set(3, options)
                                                   .set(417, Bytes().ip4(1, 2, 3, 4).ip4(5, 6, 7, 8))
                                                   .set(3, Bytes().u16(418).u16(2).u16(1).u16(130).u16(4).u16(kSrc4).u16(4))
                                                   .set(418, Bytes().ip4(1, 2, 3, 4).ip4(5, 6, 7, 8))
                                                   .bytes());
                       },
                       {0, 0, 0, 0}});
        // Sets of these ids are skipped by their length. They are neither malformed nor unknown,
        // and the empty set 4 shows that a bare header is a valid set.
        all.push_back({"sets of reserved ids", {},
                       [one](const Exporter&, const auto&) {
                           return one(kForger, Message().set(0, Bytes().zeros(4)).set(1, Bytes().zeros(8)).set(4, Bytes()).set(255, Bytes().zeros(12)).bytes());
                       },
                       {0, 0, 0, 0}});
        all.push_back({"random garbage", {},
                       [](const Exporter& victim, const auto& sample) {
                           // The fixed seed makes the same bytes on every run, so a failure can be
                           // repeated.
                           std::mt19937 random(20240611);
                           std::vector<Datagram> out;
                           for (int i = 0; i < 3000; ++i) {
                               // From 0 to 299 bytes, so empty datagrams and ones shorter than a
                               // header occur as well.
                               std::vector<std::uint8_t> bytes(random() % 300);
                               for (auto& byte : bytes)
                                   byte = static_cast<std::uint8_t>(random());
                               // Pure noise would nearly always fail at the version or the length.
                               // With those two right, the random bytes are read as sets.
                               if (i % 3 == 0 && bytes.size() >= 16) {  // a header that passes
                                   bytes[0] = 0;
                                   bytes[1] = 10;
                                   bytes[2] = static_cast<std::uint8_t>(bytes.size() >> 8);
                                   bytes[3] = static_cast<std::uint8_t>(bytes.size());
                               }
                               // Flips up to four single bits after the 16-byte header, so the
                               // header stays valid and the damage falls on set headers and record
                               // values.
                               if (i % 3 == 1) {  // a real message with bytes flipped
                                   bytes = sample;
                                   for (int flips = 0; flips < 4; ++flips)
                                       bytes[16 + random() % (bytes.size() - 16)] ^= static_cast<std::uint8_t>(1u << random() % 8);
                               }
                               out.push_back({i % 2 ? victim : kForger, bytes});
                           }
                           return out;
                       },
                       {-1, -1, -1, 0}, 3000 * 4});
        {
            Collector::Limits limits;
            limits.sessions = 16;
            // Each forged message is valid and gives its row, hence the 2000. What suffers is the
            // sessions not heard for longest: the victim's is evicted, so victim_kept is false and
            // hostile() expects its records to be lost until its templates come again.
            all.push_back({"templates from many forged exporters", limits,
                           [](const Exporter&, const auto&) {
                               std::vector<Datagram> out;
                               for (int i = 0; i < 2000; ++i) {
                                   // The addresses repeat after 100, but the ports do not repeat,
                                   // so all 2000 exporters are different.
                                   Exporter forged = exporter(static_cast<std::uint8_t>(100 + i % 100), static_cast<std::uint16_t>(1000 + i));
                                   out.push_back({forged, Message(static_cast<std::uint32_t>(i)).templates(420, kPlain).set(420, plain_records(1)).bytes()});
                               }
                               return out;
                           },
                           // The victim and the other exporter had sessions: 2 + 2000 made, 16 kept.
                           {0, 0, 0, 2002 - 16}, 2000, false});
        }
        all.push_back({"templates flooding one session", {},
                       [](const Exporter&, const auto&) {
                           std::vector<Datagram> out;
                           // The messages of this case share domain 9, since a template belongs to
                           // the domain it was sent in.
                           Message message(9);
                           // 400 templates in one message: 128 are kept, 1000 to 1127, and the
                           // other 272 are refused. In the next message 1000 therefore gives a
                           // row, while 1399 is the first unknown set.
                           for (std::uint16_t id = 1000; id < 1400; ++id)
                               message.templates(id, kPlain);
                           out.push_back({kForger, message.bytes()});
                           // Data for one kept, and for one refused: one message holds no more
                           // new templates than a session keeps.
                           out.push_back({kForger, Message(9).set(1000, plain_records(1)).set(1399, plain_records(1)).bytes()});
                           // A later message's new template is taken (an exporter that used more ids
                           // over its life goes on being heard): the one defined longest ago, and not
                           // defined again since, makes room.
                           out.push_back({kForger, Message(9)
                                                       .templates(1001, kPlain)
                                                       .templates(1500, kPlain)
                                                       .set(1001, plain_records(1))
                                                       .set(1500, plain_records(1))
                                                       .bytes()});
                           // Defining 1001 again made it recent, so 1000 was the oldest and made
                           // room for 1500: its data is the second unknown set, while 1002 still
                           // gives a row. With 1000 before, 1001 and 1500, that makes the four
                           // rows.
                           out.push_back({kForger, Message(9).set(1000, plain_records(1)).set(1002, plain_records(1)).bytes()});
                           return out;
                       },
                       {0, 2, 400 - 128, 0}, 4});
        all.push_back({"unknown elements by the thousand", {},
                       [](const Exporter&, const auto&) {
                           std::vector<Datagram> out;
                           std::uint32_t enterprise = 50000;
                           // 100 templates of 60 elements no model knows (6000), from 10 forged
                           // exporters; libfixbuf is not shown them, so every template is taken.
                           for (int e = 0; e < 10; ++e) {
                               Message message;
                               for (std::uint16_t t = 0; t < 10; ++t) {
                                   std::vector<Field> fields = kPlain;
                                   // The element ids 1 to 60 are also standard ones, such as 4 for
                                   // the protocol and 8 for an address. The enterprise number
                                   // makes them different elements, and it changes with each
                                   // template, so none is seen twice.
                                   for (int k = 0; k < 60; ++k)
                                       fields.push_back({static_cast<std::uint16_t>(1 + k), 1, enterprise});
                                   ++enterprise;
                                   message.templates(static_cast<std::uint16_t>(600 + t), fields);
                               }
                               out.push_back({exporter(200, static_cast<std::uint16_t>(2000 + e)), message.bytes()});
                           }
                           // Two addresses and 17 unknown one-byte fields, 25 bytes a record. The
                           // unknown fields must be stepped over by their length; this record and
                           // the plain one after it are the two rows.
                           std::vector<Field> fresh = {{kSrc4, 4}, {kDst4, 4}};
                           for (std::uint16_t k = 1; k <= 17; ++k)
                               fresh.push_back({k, 1, 999999});
                           out.push_back({kForger, Message().templates(700, fresh).set(700, Bytes().ip4(1, 1, 1, 1).ip4(2, 2, 2, 2).zeros(17)).bytes()});
                           out.push_back({kForger, Message().templates(701, kPlain).set(701, plain_records(1)).bytes()});
                           return out;
                       },
                       {0, 0, 0, 0}, 2});
        all.push_back({"unknown elements alike in libfixbuf's hash", {},
                       [](const Exporter&, const auto&) {
                           // Enterprise numbers that differ only above their low 16 bits, one
                           // element id: all the same to the model's hash function.
                           const auto colliding = [](int k) {
                               // The numbers run from 1 to 12,000 times 65536, which still fits 32
                               // bits. In a hash table they would all meet in one place, and each
                               // lookup would have to step past the others.
                               return Field{5, 1, 0x10000u * static_cast<std::uint32_t>(k + 1)};
                           };
                           std::vector<Datagram> out;
                           for (int round = 0; round < 3; ++round) {
                               Message message;
                               for (std::uint16_t t = 0; t < 40; ++t) {
                                   std::vector<Field> fields = kPlain;
                                   for (int k = 0; k < 100; ++k)
                                       fields.push_back(colliding((round * 40 + t) * 100 + k));
                                   message.templates(static_cast<std::uint16_t>(800 + t), fields);
                               }
                               out.push_back({kForger, message.bytes()});
                           }
                           // Must fit template 839, the last one defined in the last round: the 10
                           // plain bytes and 100 unknown fields of one byte.
                           Bytes record = plain_record(1);
                           record.zeros(100);
                           out.push_back({kForger, Message().set(839, record).bytes()});
                           return out;
                       },
                       {0, 0, 0, 0}, 1});
        all.push_back({"withdrawals, then everything withdrawn over and over", {},
                       [](const Exporter&, const auto&) {
                           // One set of 40,040 bytes: a template, 5000 withdrawals of ids never
                           // defined, 5000 times everything withdrawn, and a second template.
                           // Applied in order, 430 is gone (one unknown set) and 431, defined
                           // after the last withdrawal, gives the row.
                           Bytes records = template_record(430, kPlain);
                           for (std::uint16_t id = 1000; id < 6000; ++id)
                               records.u16(id).u16(0);
                           for (int i = 0; i < 5000; ++i)
                               records.u16(2).u16(0);
                           records.add(template_record(431, kPlain));
                           return std::vector<Datagram>{
                               {kForger, Message().set(2, records).set(430, plain_records(1)).set(431, plain_records(1)).bytes()}};
                       },
                       {0, 1, 0, 0}, 1});
        return all;
    }();
    return cases;
}

// The standard output and error of the process while it lives (what a terminal would show).
class CapturedOutput {
public:
    CapturedOutput()
    {
        // mkstemp writes the real name over the six X, so this must be an array that can be
        // changed. The file is unlinked at once and lives on through its descriptor until that is
        // closed.
        char name[] = "/tmp/vantrel-collector-output-XXXXXX";
        file_ = ::mkstemp(name);
        // The saved descriptors stay -1, so ok() is false and restore() leaves the output where it
        // is.
        if (file_ < 0)
            return;
        ::unlink(name);
        // Text still in the buffers was written before the capture. Without the flush it would
        // come out later, into the file.
        std::fflush(stdout);
        std::fflush(stderr);
        // The output is diverted at the descriptors and not at the streams, so that a library
        // writing to 1 or 2 directly is caught too. The originals are kept to be put back.
        saved_out_ = ::dup(1);
        saved_err_ = ::dup(2);
        ::dup2(file_, 1);
        ::dup2(file_, 2);
    }
    // Restoring again after take() does no harm, since the saved descriptors are -1 by then. A
    // test that leaves early gets its output back here.
    ~CapturedOutput() { restore(); if (file_ >= 0) ::close(file_); }
    bool ok() const { return file_ >= 0 && saved_out_ >= 0 && saved_err_ >= 0; }
    // Ends the capture; what was written meanwhile.
    std::string take()
    {
        // Comes before the reading, because its flush puts the last buffered text into the file.
        // The copies made by dup2 share the file position, which is now at the end, hence the seek
        // to the start.
        restore();
        std::string text;
        char chunk[4096];
        ::lseek(file_, 0, SEEK_SET);
        // Ends at the end of the file (0) and on an error (-1) alike.
        for (ssize_t got; (got = ::read(file_, chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<std::size_t>(got));
        return text;
    }

private:
    void restore()
    {
        // Has to run while 1 and 2 still lead to the file; after the dup2 calls the captured text
        // would go to the terminal.
        std::fflush(stdout);
        std::fflush(stderr);
        if (saved_out_ >= 0) {
            ::dup2(saved_out_, 1);
            ::close(saved_out_);
            // Marks the descriptor as put back, so a second call neither restores it nor closes a
            // number that something else may hold by then.
            saved_out_ = -1;
        }
        if (saved_err_ >= 0) {
            ::dup2(saved_err_, 2);
            ::close(saved_err_);
            saved_err_ = -1;
        }
    }
    int file_ = -1;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

}  // namespace

// Qt Test runs the private slots as tests, and calls a slot ending in _data first, to fill the
// table of the one it is named after. Each test makes its own collector, so no session or counter
// passes from one to the next.
class IpfixCollectorTest final : public QObject {
    Q_OBJECT

private slots:
    void records_from_our_exporter_data();
    void records_from_our_exporter();
    void fields_of_a_record_data();
    void fields_of_a_record();
    void hostile_data();
    void hostile();
    void withdrawals_in_order();
    void evicted_session_comes_back();
    void exporters_heard();
    void enterprise_number();
    void libfixbuf_kept_quiet();
    void unknown_elements_leave_no_trace();
    void cost_per_record();
};

void IpfixCollectorTest::records_from_our_exporter_data()
{
    QTest::addColumn<bool>("packets");
    QTest::addColumn<int>("per_message");
    QTest::newRow("flow records") << false << 7;
    // 1000 is more than the 300 records made, so the encoder itself ends a message when it is
    // full; 7 and 5 give many short ones.
    QTest::newRow("flow records, full messages") << false << 1000;
    QTest::newRow("packet records") << true << 5;
    QTest::newRow("packet records, full messages") << true << 1000;
}

// Flow and packet records of both families, as another Vantrel run exports them: every value
// comes back (time to the millisecond or microsecond, TTL, OS guess only when one of ours).
void IpfixCollectorTest::records_from_our_exporter()
{
    QFETCH(bool, packets);
    QFETCH(int, per_message);
    Run run;
    // A domain other than 0, so a row that lost its domain would differ.
    Traffic traffic(packets, 3);
    std::vector<std::vector<std::uint8_t>> messages;
    QStringList expected;
    traffic.make(300, messages, expected, per_message);
    // With at least two messages, one of them holds records without templates, so the collector
    // must have remembered them.
    QVERIFY(messages.size() >= 2);
    const Exporter from = exporter(1, 4739);
    for (const auto& message : messages)
        QVERIFY(run.feed(from, message));
    QCOMPARE(run.rows, expected);
    QCOMPARE(run.collector.counters().records, std::uint64_t{300});
    // Together with the rows this shows that nothing was accepted in silence: each message is
    // counted once, and no set or template was passed over.
    QCOMPARE(run.collector.counters().messages, messages.size());
    QCOMPARE(run.collector.counters().malformed, std::uint64_t{0});
    QCOMPARE(run.collector.counters().unknown, std::uint64_t{0});
    QCOMPARE(run.collector.counters().refused_templates, std::uint64_t{0});
}

void IpfixCollectorTest::fields_of_a_record_data()
{
    QTest::addColumn<QString>("fields");  // element:length[:enterprise] ...
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("expected");  // empty: no row

    // The QByteArray takes its own copy, as the Bytes it is made from is gone at the end of the
    // statement.
    const auto row = [](const Bytes& bytes) {
        return QByteArray(reinterpret_cast<const char*>(bytes.data.data()), static_cast<qsizetype>(bytes.data.size()));
    };
    // A row whose record has no time field takes the export time of its message, in nanoseconds.
    const QString export_time = QString::number(std::uint64_t{kExportSeconds} * 1'000'000'000u);
    const QString prefix = QStringLiteral("v4 10.0.0.1 > 10.0.0.2 ");
    const Bytes addresses = Bytes().ip4(10, 0, 0, 1).ip4(10, 0, 0, 2);
    const QString pen = QString::number(vantrel::ipfix::kEnterpriseNumber);
    // 2023-11-14 22:13:20.123456 UTC as NTP seconds and fraction (rounded up, as RFC 7011 has it).
    const std::uint64_t ntp = (std::uint64_t{1'700'000'000u} + 2'208'988'800u) << 32 | 530'239'483u;

    // ttl -1 means that no TTL was sent. Without counters, the row stands for one packet of 0
    // octets.
    QTest::newRow("no TTL")
        << QStringLiteral("8:4 12:4 4:1") << row(Bytes().add(addresses).u8(17))
        << prefix + "proto 17 ttl -1 ports 0>0 icmp 0 flags 0 packets 1 octets 0 time " + export_time + " domain 0 os '' flow";
    QTest::newRow("minimumTTL when no ipTTL")
        << QStringLiteral("8:4 12:4 52:1") << row(Bytes().add(addresses).u8(33))
        << prefix + "proto 0 ttl 33 ports 0>0 icmp 0 flags 0 packets 1 octets 0 time " + export_time + " domain 0 os '' flow";
    // The 0 of ipTTL is a value and wins over the 33, so presence has to be tested by the field
    // and not by its value.
    QTest::newRow("ipTTL over minimumTTL")
        << QStringLiteral("52:1 8:4 192:1 12:4") << row(Bytes().u8(33).ip4(10, 0, 0, 1).u8(0).ip4(10, 0, 0, 2))
        << prefix + "proto 0 ttl 0 ports 0>0 icmp 0 flags 0 packets 1 octets 0 time " + export_time + " domain 0 os '' flow";
    // The rows from here to flowStartSeconds fix the precedence 324, 323, 152, 154, 150, then the
    // export time. The fraction 0.123456 x 2^32 is 530,239,482.495; cut to ...482 it would read
    // back as 123455 microseconds, so it is rounded up. An observation time makes the row a
    // packet, a flow start does not.
    QTest::newRow("time: observationTimeMicroseconds first")
        << QStringLiteral("8:4 12:4 152:8 323:8 324:8") << row(Bytes().add(addresses).u64(1).u64(2).u64(ntp))
        << prefix + "proto 0 ttl -1 ports 0>0 icmp 0 flags 0 packets 1 octets 0 time 1700000000123456000 domain 0 os '' packet";
    QTest::newRow("time: observationTimeMilliseconds")
        << QStringLiteral("8:4 12:4 152:8 323:8") << row(Bytes().add(addresses).u64(1).u64(1'700'000'000'777u))
        << prefix + "proto 0 ttl -1 ports 0>0 icmp 0 flags 0 packets 1 octets 0 time 1700000000777000000 domain 0 os '' packet";
    // The milliseconds win although finer microseconds are in the record too.
    QTest::newRow("time: flowStartMilliseconds")
        << QStringLiteral("8:4 12:4 150:4 154:8 152:8") << row(Bytes().add(addresses).u32(5).u64(ntp).u64(1'700'000'000'555u))
        << prefix + "proto 0 ttl -1 ports 0>0 icmp 0 flags 0 packets 1 octets 0 time 1700000000555000000 domain 0 os '' flow";
    QTest::newRow("time: flowStartMicroseconds")
        << QStringLiteral("8:4 12:4 150:4 154:8") << row(Bytes().add(addresses).u32(5).u64(ntp))
        << prefix + "proto 0 ttl -1 ports 0>0 icmp 0 flags 0 packets 1 octets 0 time 1700000000123456000 domain 0 os '' flow";
    QTest::newRow("time: flowStartSeconds")
        << QStringLiteral("8:4 12:4 150:4") << row(Bytes().add(addresses).u32(1'600'000'000u))
        << prefix + "proto 0 ttl -1 ports 0>0 icmp 0 flags 0 packets 1 octets 0 time 1600000000000000000 domain 0 os '' flow";
    // The values differ from the defaults of 1 packet and 0 octets, so totals that were ignored
    // would show.
    QTest::newRow("counts: totals when no deltas")
        << QStringLiteral("8:4 12:4 86:8 85:8") << row(Bytes().add(addresses).u64(12).u64(3400))
        << prefix + "proto 0 ttl -1 ports 0>0 icmp 0 flags 0 packets 12 octets 3400 time " + export_time + " domain 0 os '' flow";
    // Deltas and totals alternate in the record, so the choice can't come from which is read first
    // or last.
    QTest::newRow("counts: deltas over totals")
        << QStringLiteral("8:4 12:4 86:8 2:8 85:8 1:8") << row(Bytes().add(addresses).u64(12).u64(5).u64(3400).u64(700))
        << prefix + "proto 0 ttl -1 ports 0>0 icmp 0 flags 0 packets 5 octets 700 time " + export_time + " domain 0 os '' flow";
    // Exporters may send an integer in fewer bytes than its type has: here counters of 4 and 2
    // bytes and a port of one byte. The flags 0x12 print as 18.
    QTest::newRow("reduced-length counters and ports")
        << QStringLiteral("8:4 12:4 2:4 1:2 7:1 11:2 6:1") << row(Bytes().add(addresses).u32(70000).u16(65000).u8(9).u16(8080).u8(0x12))
        << prefix + "proto 0 ttl -1 ports 9>8080 icmp 0 flags 18 packets 70000 octets 65000 time " + export_time + " domain 0 os '' flow";
    QTest::newRow("OS label kept")
        << "8:4 12:4 192:1 2:65535:" + pen << row(Bytes().add(addresses).u8(128).text("Windows"))
        << prefix + "proto 0 ttl 128 ports 0>0 icmp 0 flags 0 packets 1 octets 0 time " + export_time + " domain 0 os 'Windows' flow";
    // As long as "Windows", so only the text can tell them apart. The name is dropped, but the row
    // still arrives.
    QTest::newRow("OS text not one of ours")
        << "8:4 12:4 192:1 2:65535:" + pen << row(Bytes().add(addresses).u8(64).text("FreeBSD"))
        << prefix + "proto 0 ttl 64 ports 0>0 icmp 0 flags 0 packets 1 octets 0 time " + export_time + " domain 0 os '' flow";
    // The addresses come after a field of variable length, so their place depends on the record: 3
    // length bytes and 10 letters put them at offset 13.
    QTest::newRow("OS label in the three-byte form, first")
        << "2:65535:" + pen + " 8:4 12:4" << row(Bytes().text3("Net-Device").add(addresses))
        << prefix + "proto 0 ttl -1 ports 0>0 icmp 0 flags 0 packets 1 octets 0 time " + export_time + " domain 0 os 'Net-Device' flow";
    // The same element id under another enterprise number is another element. It is read past,
    // even though its text is one of the known names.
    QTest::newRow("OS element of another enterprise")
        << QStringLiteral("8:4 12:4 2:65535:9999") << row(Bytes().add(addresses).text("Windows"))
        << prefix + "proto 0 ttl -1 ports 0>0 icmp 0 flags 0 packets 1 octets 0 time " + export_time + " domain 0 os '' flow";
    // Here what comes after the variable field counts: a wrong step over it would spoil the
    // addresses and the protocol.
    QTest::newRow("country element read past")
        << "1:65535:" + pen + " 8:4 12:4 4:1" << row(Bytes().text("ES").add(addresses).u8(6))
        << prefix + "proto 6 ttl -1 ports 0>0 icmp 0 flags 0 packets 1 octets 0 time " + export_time + " domain 0 os '' flow";
    // Type and code in one number: type 3, code 3 is 3 x 256 + 3 = 771.
    QTest::newRow("ICMP")
        << QStringLiteral("8:4 12:4 4:1 32:2") << row(Bytes().add(addresses).u8(1).u16(0x0303))
        << prefix + "proto 1 ttl -1 ports 0>0 icmp 771 flags 0 packets 1 octets 0 time " + export_time + " domain 0 os '' flow";
    QTest::newRow("IPv6")
        << QStringLiteral("27:16 28:16 4:1 139:2 192:1") << row(Bytes().ip6("2001:db8::1").ip6("2001:db8::2").u8(58).u16(0x8100).u8(255))
        << "v6 2001:db8::1 > 2001:db8::2 proto 58 ttl 255 ports 0>0 icmp 33024 flags 0 packets 1 octets 0 time " + export_time + " domain 0 os '' flow";
    // Some exporters send the fields of both families and fill in one. The family whose addresses
    // are not all zero decides, in this row and the next.
    QTest::newRow("both families, IPv6 filled in")
        << QStringLiteral("8:4 12:4 27:16 28:16") << row(Bytes().zeros(8).ip6("2001:db8::1").ip6("2001:db8::2"))
        << "v6 2001:db8::1 > 2001:db8::2 proto 0 ttl -1 ports 0>0 icmp 0 flags 0 packets 1 octets 0 time " + export_time + " domain 0 os '' flow";
    QTest::newRow("both families, IPv4 filled in")
        << QStringLiteral("8:4 12:4 27:16 28:16") << row(Bytes().add(addresses).zeros(32))
        << prefix + "proto 0 ttl -1 ports 0>0 icmp 0 flags 0 packets 1 octets 0 time " + export_time + " domain 0 os '' flow";
    // One address is enough for a row; the missing source prints as 0.0.0.0.
    QTest::newRow("only a destination")
        << QStringLiteral("12:4 4:1") << row(Bytes().ip4(10, 0, 0, 2).u8(17))
        << "v4 0.0.0.0 > 10.0.0.2 proto 17 ttl -1 ports 0>0 icmp 0 flags 0 packets 1 octets 0 time " + export_time + " domain 0 os '' flow";
    QTest::newRow("no address: no row") << QStringLiteral("4:1 7:2 11:2") << row(Bytes().u8(6).u16(1).u16(2)) << QString();
    // The 8 bytes left over are fewer than the 9 of a record, so they are padding and not a
    // second, cut record.
    QTest::newRow("padding after the record")
        << QStringLiteral("8:4 12:4 4:1") << row(Bytes().add(addresses).u8(6).zeros(8))
        << prefix + "proto 6 ttl -1 ports 0>0 icmp 0 flags 0 packets 1 octets 0 time " + export_time + " domain 0 os '' flow";
}

// Hand-made templates: which fields an exporter sends decides the row (TTL absent is not TTL 0,
// the time's precedence, counts, the OS label, the family).
void IpfixCollectorTest::fields_of_a_record()
{
    QFETCH(QString, fields);
    QFETCH(QByteArray, record);
    QFETCH(QString, expected);
    std::vector<Field> made;
    for (const QString& field : fields.split(QLatin1Char(' '))) {
        const QStringList parts = field.split(QLatin1Char(':'));
        // Without a third part the enterprise number is 0, a standard element.
        made.push_back({static_cast<std::uint16_t>(parts[0].toUInt()), static_cast<std::uint16_t>(parts[1].toUInt()),
                        parts.size() > 2 ? parts[2].toUInt() : 0u});
    }
    Bytes body;
    body.data.assign(record.begin(), record.end());
    Run run;
    const QStringList rows = run.rows_of(exporter(1, 4739), Message().templates(300, made).set(300, body).bytes());
    QCOMPARE(rows, expected.isEmpty() ? QStringList() : QStringList{expected});
    // A record without an address is not counted either: for that case both sides are 0, though
    // the message itself is valid.
    QCOMPARE(run.collector.counters().records, std::uint64_t(rows.size()));
    QCOMPARE(run.collector.counters().refused_templates, std::uint64_t{0});
    QCOMPARE(run.collector.counters().malformed, std::uint64_t{0});
}

void IpfixCollectorTest::hostile_data()
{
    QTest::addColumn<int>("index");
    // The table carries only the index; hostile() fetches the case from the same list.
    for (std::size_t i = 0; i < hostile_cases().size(); ++i)
        QTest::newRow(hostile_cases()[i].name) << static_cast<int>(i);
}

// Each hostile input is dropped or counted as it should be, yields no more rows than its bytes
// can hold (feed returns: nothing loops on it), and the records that follow it, from the
// exporter it pretends to be and from another one, all arrive with their values.
void IpfixCollectorTest::hostile()
{
    QFETCH(int, index);
    const HostileCase& attack = hostile_cases()[static_cast<std::size_t>(index)];
    Run run(attack.limits);
    const Exporter victim = exporter(1, 4739);
    const Exporter other = exporter(2, 4739);
    // Both exporters use domain 0, like most of the hostile messages, so a mix-up between sessions
    // could not hide behind different domains.
    Traffic flows(false, 0);
    Traffic packets(true, 0);
    ARRIVES(run, victim, flows, 40, "the victim, before");
    ARRIVES(run, other, packets, 40, "another exporter, before");

    // One of the victim's record messages (its templates known), not fed.
    std::vector<std::vector<std::uint8_t>> sample;
    QStringList ignored;
    // These five records use up their numbers, and the expected rows made later go on after them.
    // Feeding the sample untouched would thus not stand in for any record expected below.
    flows.make(5, sample, ignored);
    // The cases cut the sample at fixed places and change bytes behind its header, so it must be
    // longer than that.
    QVERIFY(!sample.empty() && sample[0].size() > 40);

    const std::vector<Datagram> datagrams = attack.make(victim, sample[0]);
    // A copy, while `after` below is a reference to the live counters. A reference here would make
    // every difference 0.
    const Collector::Counters before = run.collector.counters();
    std::size_t bytes = 0;
    const qsizetype rows_before = run.rows.size();
    std::size_t accepted = 0;
    for (const Datagram& datagram : datagrams) {
        bytes += datagram.bytes.size();
        accepted += run.feed(datagram.from, datagram.bytes);
    }
    const auto rows = static_cast<std::size_t>(run.rows.size() - rows_before);
    QVERIFY2(rows <= attack.rows, qPrintable(QStringLiteral("%1 rows").arg(rows)));
    QVERIFY(rows <= bytes / 9);  // the shortest record with an address is 9 bytes (a set header aside)
    const Collector::Counters& after = run.collector.counters();
    QCOMPARE(after.messages - before.messages, accepted);
    // Each datagram is counted once, as a message or as malformed, and none disappears uncounted.
    QCOMPARE(after.messages - before.messages + after.malformed - before.malformed, datagrams.size());
    QCOMPARE(after.records - before.records, rows);
    // QFAIL leaves only this lambda, so each call is followed by a look at currentTestFailed. A
    // wanted value of -1 skips the comparison.
    const auto check = [](long long wanted, std::uint64_t got, const char* what) {
        if (wanted >= 0 && std::uint64_t(wanted) != got)
            QFAIL(qPrintable(QStringLiteral("%1: %2, not %3").arg(QLatin1String(what)).arg(got).arg(wanted)));
    };
    check(attack.expect.malformed, after.malformed - before.malformed, "malformed");
    if (QTest::currentTestFailed())
        return;
    check(attack.expect.unknown, after.unknown - before.unknown, "unknown");
    if (QTest::currentTestFailed())
        return;
    check(attack.expect.refused, after.refused_templates - before.refused_templates, "refused templates");
    if (QTest::currentTestFailed())
        return;
    check(attack.expect.evicted, after.evicted - before.evicted, "evicted");
    if (QTest::currentTestFailed())
        return;
    // run.now does not move in this test, so every session still held counts as heard and the
    // number shows how many there are.
    QVERIFY(run.collector.exporters(run.now, 1'000'000'000u) <= std::max<std::size_t>(attack.limits.sessions, 2));

    // The victim goes on with its templates as they were (records only)...
    if (attack.victim_kept) {
        ARRIVES(run, victim, flows, 40, "the victim, after");
    } else {
        std::vector<std::vector<std::uint8_t>> lost;
        QStringList dropped;
        flows.make(10, lost, dropped);
        // The victim's encoder can't know that its session is gone and sends records only. They
        // must give no rows and be counted as unknown, so that the loss can be seen.
        const std::uint64_t unknown = run.collector.counters().unknown;
        for (const auto& message : lost)
            QCOMPARE(run.rows_of(victim, message), QStringList());
        QVERIFY(run.collector.counters().unknown > unknown);
    }
    // ...and when it sends them again (as UDP exporters do now and then), so does everyone.
    flows.restart();
    packets.restart();
    ARRIVES(run, victim, flows, 40, "the victim, templates again");
    ARRIVES(run, other, packets, 40, "another exporter, templates again");
    // A new address and another domain: after the attack there must still be room for a session
    // not seen before.
    Traffic newcomer(false, 5);
    ARRIVES(run, exporter(3, 9995), newcomer, 40, "an exporter new after it");
}

// Within one message, templates and withdrawals apply in their order: the data before a
// withdrawal is read with the template, the data after it is not, and a redefinition after that
// is read with the new layout. A withdrawal never reaches libfixbuf (whose reading of the data
// that follows one does not end).
void IpfixCollectorTest::withdrawals_in_order()
{
    Run run;
    const Exporter from = exporter(1, 4739);
    const std::vector<Field> narrow = {{kSrc4, 4}, {kDst4, 4}, {kIpTtl, 1}};
    // The addresses are swapped and there is one more byte, so data read with the wrong one of the
    // two layouts gives other addresses and another TTL.
    const std::vector<Field> wide = {{kDst4, 4}, {kSrc4, 4}, {kProtocol, 1}, {kMinTtl, 1}};
    const QStringList rows = run.rows_of(from, Message()
                                                   .templates(300, narrow)
                                                   .set(300, Bytes().ip4(1, 1, 1, 1).ip4(2, 2, 2, 2).u8(10))
                                                   .withdraw(300)
                                                   .set(300, Bytes().ip4(3, 3, 3, 3).ip4(4, 4, 4, 4).u8(11))
                                                   .templates(300, wide)
                                                   .set(300, Bytes().ip4(6, 6, 6, 6).ip4(5, 5, 5, 5).u8(6).u8(12))
                                                   .bytes());
    const QString tail = QStringLiteral(" ports 0>0 icmp 0 flags 0 packets 1 octets 0 time %1 domain 0 os '' flow")
                             .arg(std::uint64_t{kExportSeconds} * 1'000'000'000u);
    QCOMPARE(rows, (QStringList{"v4 1.1.1.1 > 2.2.2.2 proto 0 ttl 10" + tail, "v4 5.5.5.5 > 6.6.6.6 proto 6 ttl 12" + tail}));
    QCOMPARE(run.collector.counters().unknown, std::uint64_t{1});

    // The new layout stays; withdrawn again (all at once), its data goes unread...
    QCOMPARE(run.rows_of(from, Message().set(300, Bytes().ip4(8, 8, 8, 8).ip4(7, 7, 7, 7).u8(17).u8(13)).bytes()),
             QStringList{"v4 7.7.7.7 > 8.8.8.8 proto 17 ttl 13" + tail});
    // The withdrawal and the data come in one message, then data alone in another: two more
    // unknown sets, which makes 3. The 50,000 zeros would be 5000 records if the template were
    // still in use.
    QCOMPARE(run.rows_of(from, Message().withdraw(2).set(300, Bytes().zeros(50000)).bytes()), QStringList());
    QCOMPARE(run.rows_of(from, Message().set(300, Bytes().zeros(50000)).bytes()), QStringList());
    QCOMPARE(run.collector.counters().unknown, std::uint64_t{3});
    // ...until it is defined again.
    QCOMPARE(run.rows_of(from, Message().templates(300, narrow).set(300, Bytes().ip4(1, 1, 1, 1).ip4(2, 2, 2, 2).u8(10)).bytes()),
             QStringList{"v4 1.1.1.1 > 2.2.2.2 proto 0 ttl 10" + tail});
    QCOMPARE(run.collector.counters().malformed, std::uint64_t{0});
}

// Beyond the session limit the least recently heard exporter is dropped; its records go unread
// until it sends its templates again, and then they all arrive.
void IpfixCollectorTest::evicted_session_comes_back()
{
    Collector::Limits limits;
    limits.sessions = 2;
    Run run(limits);
    const Exporter a = exporter(1, 1000), b = exporter(2, 1000), c = exporter(3, 1000);
    Traffic ta(false, 0), tb(true, 0), tc(false, 1);
    ARRIVES(run, a, ta, 20, "a");
    ARRIVES(run, b, tb, 20, "b");
    // Without this second turn `a` would be the one heard longest ago, and the arrival of `c`
    // would drop it instead of `b`.
    ARRIVES(run, a, ta, 20, "a again");  // a is now the most recent
    ARRIVES(run, c, tc, 20, "c");        // b goes
    QCOMPARE(run.collector.counters().evicted, std::uint64_t{1});
    ARRIVES(run, a, ta, 20, "a, kept");

    std::vector<std::vector<std::uint8_t>> messages;
    QStringList lost;
    tb.make(20, messages, lost);
    for (const auto& message : messages)
        QCOMPARE(run.rows_of(b, message), QStringList());
    // Each message has at least one data set, and none of them has a template any more.
    QVERIFY(run.collector.counters().unknown >= messages.size());
    tb.restart();
    ARRIVES(run, b, tb, 20, "b, its templates again");  // c goes
    QCOMPARE(run.collector.counters().evicted, std::uint64_t{2});
    ARRIVES(run, a, ta, 20, "a, still kept");
}

// Exporters are told apart by address and port (not by domain), and counted while heard.
void IpfixCollectorTest::exporters_heard()
{
    Run run;
    const std::uint64_t second = 1'000'000'000u;
    QCOMPARE(run.collector.exporters(run.now, 10 * second), std::size_t{0});
    run.now = 100 * second;
    // A message without any set is valid and is enough to be heard.
    run.feed(exporter(1, 1000), Message(0).bytes());
    run.feed(exporter(1, 1000), Message(1).bytes());  // another domain of the same exporter
    run.now = 105 * second;
    run.feed(exporter(1, 1001), Message(0).bytes());
    // Two bytes after the header are too few for a set header. If this message counted, the first
    // total below would be 4.
    run.feed(exporter(2, 1000), Message().raw(Bytes().u16(0)).bytes());  // malformed: not heard
    Exporter six;
    six.version = 6;
    six.address = v6("2001:db8::9");
    six.port = 1000;
    run.feed(six, Message(0).bytes());
    // Within 10 seconds of 105 are the exporter heard at 100 and the two heard at 105. At 112 the
    // first is 12 seconds old and drops out, at 116 the others are 11 seconds old.
    QCOMPARE(run.collector.exporters(105 * second, 10 * second), std::size_t{3});
    QCOMPARE(run.collector.exporters(112 * second, 10 * second), std::size_t{2});
    QCOMPARE(run.collector.exporters(116 * second, 10 * second), std::size_t{0});
}

// The OS guess is read under the enterprise number the collector is given.
void IpfixCollectorTest::enterprise_number()
{
    // Default limits, but another enterprise number than the one the collector takes if none is
    // given.
    Collector collector({}, 4242);
    QStringList rows;
    const auto sink = [&rows](const Collected& row) { rows << QString::fromLatin1(row.os.data(), static_cast<int>(row.os.size())); };
    const auto message = [](std::uint32_t enterprise) {
        return Message()
            .templates(300, {{kSrc4, 4}, {kDst4, 4}, os_field(kVar, enterprise)})
            .set(300, Bytes().ip4(1, 1, 1, 1).ip4(2, 2, 2, 2).text("macOS/iOS"))
            .bytes();
    };
    QVERIFY(collector.feed(exporter(1, 1), message(4242), sink, 1));
    QVERIFY(collector.feed(exporter(2, 1), message(vantrel::ipfix::kEnterpriseNumber), sink, 1));
    // Both messages give a row. In the second one the OS element has the usual number, which means
    // nothing to this collector, so its text is empty.
    QCOMPARE(rows, (QStringList{"macOS/iOS", ""}));
}

// What libfixbuf would say of what it reads (a field of a length its type does not have, a
// message out of sequence) does not reach the terminal.
void IpfixCollectorTest::libfixbuf_kept_quiet()
{
    Run run;
    // Declared outside the block so that the checks run after the output is restored; otherwise
    // the report of a failure would itself go into the file.
    std::string said;
    {
        CapturedOutput output;
        if (!output.ok())
            QSKIP("no temporary file to take the output in");
        const Exporter from = exporter(1, 4739);
        // sourceMacAddress is 6 bytes long, not 5.
        run.feed(from, Message(0, kExportSeconds, 0)
                           .templates(300, {{kSrc4, 4}, {kDst4, 4}, {kSrcMac, 5}})
                           .set(300, Bytes().ip4(1, 1, 1, 1).ip4(2, 2, 2, 2).zeros(5))
                           .bytes());
        // The first message had sequence 0; these jump ahead, back, to the highest value and past
        // its wrap, so none is the number expected.
        for (std::uint32_t sequence : {77u, 5u, 0xffffffffu, 12u})
            run.feed(from, Message(0, kExportSeconds, sequence).set(300, Bytes().ip4(1, 1, 1, 1).ip4(2, 2, 2, 2).zeros(5)).bytes());
        said = output.take();
    }
    // Quiet does not mean dropped: the odd field length and the jumps cost no record.
    QCOMPARE(run.rows.size(), qsizetype{5});
    QVERIFY2(said.empty(), said.c_str());
}

// Templates naming elements libfixbuf's information model does not know, by the hundred
// thousand: the model keeps none of them (libfixbuf adds each unknown element it reads to the
// model for good, so it is never shown one), and records of such templates still arrive.
void IpfixCollectorTest::unknown_elements_leave_no_trace()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the memory in use is not measured under AddressSanitizer (it keeps freed memory)");
#endif
    Run run;
    std::uint32_t enterprise = 100000;
    // 10 exporters redefine 10 templates each, of 100 elements never seen before.
    const auto flood = [&run, &enterprise] {
        for (int e = 0; e < 10; ++e) {
            Message message;
            for (std::uint16_t t = 0; t < 10; ++t) {
                std::vector<Field> fields = kPlain;
                // Each field takes a new enterprise number, so a call of flood brings 10 x 10 x
                // 100 = 10,000 elements not seen before. The exporters and template ids repeat, so
                // the number of sessions and templates does not grow.
                for (int k = 0; k < 100; ++k)
                    fields.push_back({static_cast<std::uint16_t>(1 + k), 1, enterprise++});
                message.templates(static_cast<std::uint16_t>(600 + t), fields);
            }
            // Fits template 609, the last of the message: 10 plain bytes and 100 unknown ones. It
            // gives one row per message, 10 per flood and 210 over the 21 floods.
            message.set(609, Bytes().add(plain_record(1)).zeros(100));
            run.feed(exporter(200, static_cast<std::uint16_t>(2000 + e)), message.bytes());
        }
    };
    flood();  // the sessions, their buffers and templates made
    // The bytes malloc has handed out and not had back. Taken after the first flood, so what is
    // made once is not counted as growth.
    const std::size_t before = mallinfo2().uordblks;
    for (int round = 0; round < 20; ++round)
        flood();  // 200,000 elements more
    const std::size_t after = mallinfo2().uordblks;
    QCOMPARE(run.rows.size(), qsizetype{210});
    QCOMPARE(run.collector.counters().refused_templates, std::uint64_t{0});
    // 2 MiB over 200,000 elements is about 10 bytes each, too little to keep even one small entry
    // per element, but enough for the 200 rows of text added meanwhile.
    QVERIFY2(after < before + 2 * 1024 * 1024,
             qPrintable(QStringLiteral("%1 KiB more in use").arg((qint64(after) - qint64(before)) / 1024)));
}

// For information only (no limit is asserted): what checking and decoding cost per record.
void IpfixCollectorTest::cost_per_record()
{
    for (const bool packets : {false, true}) {
        Traffic traffic(packets, 0);
        std::vector<std::vector<std::uint8_t>> messages;
        QStringList expected;
        // More per message than there are records, so the encoder fills its messages to the end,
        // and the cost of a message is spread over as many records as it can hold.
        traffic.make(100'000, messages, expected, 1'000'000);
        Collector collector;
        std::uint64_t rows = 0;
        // Made once, before the timer starts, and it only counts; turning rows into text would
        // cost time that is not the collector's.
        const std::function<void(const Collected&)> sink = [&rows](const Collected&) { ++rows; };
        QElapsedTimer timer;
        timer.start();
        for (const auto& message : messages)
            collector.feed(exporter(1, 4739), message, sink, 1);
        const qint64 elapsed = timer.nsecsElapsed();
        // Makes sure the time belongs to 100,000 decoded records and not to messages that were
        // dropped early.
        QCOMPARE(rows, std::uint64_t{100'000});
        qInfo("%s records: %.0f ns each (%zu messages)", packets ? "packet" : "flow", double(elapsed) / 100'000.0,
              messages.size());
    }
}

// Runs without a Qt application object, so a test that needs an event loop can't be added here as
// it is.
QTEST_APPLESS_MAIN(IpfixCollectorTest)
#include "test_ipfix_collector.moc"
