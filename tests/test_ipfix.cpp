// The IPFIX exporting process, piece by piece on one thread: the flow table on scripted packets,
// the encoder's messages as libfixbuf's own collecting side reads them back, the sender over real
// loopback sockets (its retry pauses on a clock the test hands it), and the collector's address.
// The exporter's own thread is tested in test_ipfix_threads.cpp.

#include <QStringList>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "destination.h"
#include "flow_table.h"
#include "ipfix_collector.h"
#include "observation.h"
#include "record_encoder.h"
#include "sender.h"

using namespace std::chrono_literals;
using vantrel::ipfix::Destination;
using vantrel::ipfix::EndReason;
using vantrel::ipfix::FlowRecord;
using vantrel::ipfix::FlowTable;
using vantrel::ipfix::Observation;
using vantrel::ipfix::RecordEncoder;
using vantrel::ipfix::Sender;
using ipfix_test::Collector;
using ipfix_test::v4;
using ipfix_test::v6;

namespace {

// --- Flow table --------------------------------------------------------------------------------

constexpr std::uint64_t kBaseNs = 1'700'000'000ull * 1'000'000'000ull;

// The order of arguments follows the flow key: addresses, IP version, protocol, ports, then the
// ICMP value and the observation domain. ICMP type and code share 16 bits, type in the high byte:
// type 8 code 0 is 0x0800, type 3 code 3 is 0x0303. Time, TTL, octets and the rest stay at their
// defaults; scripted_packet() fills those it needs.
Observation key(std::array<std::uint8_t, 16> src, std::array<std::uint8_t, 16> dst, std::uint8_t version,
                std::uint8_t protocol, std::uint16_t src_port, std::uint16_t dst_port, std::uint16_t icmp = 0,
                std::uint32_t domain = 0)
{
    Observation packet;
    packet.src = src;
    packet.dst = dst;
    packet.version = version;
    packet.protocol = protocol;
    packet.src_port = src_port;
    packet.dst_port = dst_port;
    packet.icmp_type_code = icmp;
    packet.domain = domain;
    return packet;
}

// The name is both the first word of a script step and what flow_name() prints for a record that
// comes out, so the expected lines use the same words as the steps.
struct NamedFlow {
    const char* name;
    Observation key;
};

// The flows the scripts name. Each differs from "a" (or from its neighbour) in one part of the key.
const std::vector<NamedFlow>& named_flows()
{
    // Built once and handed out by reference. scripted_packet() calls named_flows() several times
    // and compares the iterators it gets, which is valid because they all belong to this one
    // vector.
    static const std::vector<NamedFlow> flows = {
        {"a", key(v4(10, 0, 0, 1), v4(10, 0, 0, 2), 4, 6, 40000, 80)},
        {"b", key(v4(10, 0, 0, 3), v4(10, 0, 0, 2), 4, 6, 40001, 443)},
        {"c", key(v4(10, 0, 0, 4), v4(8, 8, 8, 8), 4, 17, 53000, 53)},
        {"d", key(v4(10, 0, 0, 5), v4(8, 8, 4, 4), 4, 17, 53001, 53)},
        {"a_back", key(v4(10, 0, 0, 2), v4(10, 0, 0, 1), 4, 6, 80, 40000)},
        {"a_udp", key(v4(10, 0, 0, 1), v4(10, 0, 0, 2), 4, 17, 40000, 80)},
        {"a_v6", key(v4(10, 0, 0, 1), v4(10, 0, 0, 2), 6, 6, 40000, 80)},  // the same bytes, as IPv6
        {"a_dom7", key(v4(10, 0, 0, 1), v4(10, 0, 0, 2), 4, 6, 40000, 80, 0, 7)},
        {"echo", key(v4(10, 0, 0, 1), v4(10, 0, 0, 2), 4, 1, 0, 0, 0x0800)},
        {"reply", key(v4(10, 0, 0, 1), v4(10, 0, 0, 2), 4, 1, 0, 0, 0x0000)},
        {"unreach", key(v4(10, 0, 0, 1), v4(10, 0, 0, 2), 4, 1, 0, 0, 0x0303)},
        {"v6", key(v6("2001:db8::1"), v6("2001:db8::2"), 6, 6, 40000, 443)},
        {"echo6", key(v6("2001:db8::1"), v6("2001:db8::2"), 6, 58, 0, 0, 0x8000)},
        {"reply6", key(v6("2001:db8::1"), v6("2001:db8::2"), 6, 58, 0, 0, 0x8100)},
    };
    return flows;
}

// Finds the name by comparing all eight parts of the key. If the table dropped or changed one of
// them, the line would show another name or "(unknown key)" and the comparison with the expected
// records would fail.
QString flow_name(const FlowRecord& flow)
{
    for (const NamedFlow& named : named_flows()) {
        const Observation& k = named.key;
        if (k.src == flow.src && k.dst == flow.dst && k.version == flow.version && k.protocol == flow.protocol
            && k.src_port == flow.src_port && k.dst_port == flow.dst_port && k.icmp_type_code == flow.icmp_type_code
            && k.domain == flow.domain)
            return QString::fromLatin1(named.name);
    }
    return QStringLiteral("(unknown key)");
}

QString reason_name(EndReason reason)
{
    // There is no default case, so a compiler that checks switches over enums can point out a
    // reason that has no name here. A value outside the four falls through to its number, as in
    // "reason7".
    switch (reason) {
    case EndReason::idle_timeout: return QStringLiteral("idle");
    case EndReason::active_timeout: return QStringLiteral("active");
    case EndReason::forced_end: return QStringLiteral("end");
    case EndReason::lack_of_resources: return QStringLiteral("full");
    }
    return QStringLiteral("reason%1").arg(static_cast<int>(reason));
}

// "a 0-10000 2p 120o idle ttl64-64 flags0x0 ES as0 Linux/Android": times in ms from the base.
QString describe(const FlowRecord& flow)
{
    // Each arg() fills the lowest numbered marker still left, so the calls must stay in the order
    // of the markers. The times are whole milliseconds after kBaseNs; the subtraction is unsigned,
    // so a time before the base would come out as a huge number.
    return QStringLiteral("%1 %2-%3 %4p %5o %6 ttl%7-%8 flags0x%9 %10 as%11 %12")
        .arg(flow_name(flow))
        .arg((flow.start_ns - kBaseNs) / 1'000'000u)
        .arg((flow.end_ns - kBaseNs) / 1'000'000u)
        .arg(flow.packets)
        .arg(flow.octets)
        .arg(reason_name(flow.end_reason))
        .arg(static_cast<int>(flow.min_ttl))
        .arg(static_cast<int>(flow.max_ttl))
        .arg(static_cast<int>(flow.tcp_flags), 0, 16)
        .arg(QString::fromLatin1(flow.country_text().data(), static_cast<int>(flow.country_text().size())))
        .arg(flow.source_as)
        .arg(QString::fromLatin1(flow.os.data(), static_cast<int>(flow.os.size())));
}

// "a 1000 ttl=3 flags=0x12 len=1500 cc=?? as=15169": a packet of the named flow at 1000 ms.
std::optional<Observation> scripted_packet(const QStringList& words)
{
    const auto named = std::find_if(named_flows().begin(), named_flows().end(),
                                    [&](const NamedFlow& flow) { return words[0] == QLatin1String(flow.name); });
    // An unknown flow name or a step with no time gives nothing, which flow_table() turns into a
    // "bad step" failure.
    if (named == named_flows().end() || words.size() < 2)
        return std::nullopt;
    Observation packet = named->key;
    packet.time_ns = kBaseNs + words[1].toULongLong() * 1'000'000u;
    // These defaults are what most expected records show: 60 octets a packet, so "2p 120o", then
    // "ttl64-64", "ES" and "Linux/Android". Changing one here changes the expected lines of many
    // rows.
    packet.ttl = 64;
    packet.octets = 60;
    packet.os = "Linux/Android";
    ipfix_test::set_country(packet, "ES");
    // The first two words are the name and the time; the rest override defaults in the order
    // written. The value is all that follows the first '='. A word with an unknown prefix rejects
    // the whole step, so a typing error can't pass as a packet with default values.
    for (const QString& word : words.mid(2)) {
        const QString value = word.section(QLatin1Char('='), 1);
        if (word.startsWith(QLatin1String("ttl=")))
            packet.ttl = static_cast<std::uint8_t>(value.toUInt());
        else if (word.startsWith(QLatin1String("flags=")))
            packet.tcp_flags = static_cast<std::uint16_t>(value.toUInt(nullptr, 16));
        else if (word.startsWith(QLatin1String("len=")))
            packet.octets = value.toUInt();
        else if (word.startsWith(QLatin1String("cc=")))
            ipfix_test::set_country(packet, value.toStdString());
        else if (word.startsWith(QLatin1String("as=")))
            packet.source_as = value.toUInt();
        else
            return std::nullopt;
    }
    return packet;
}

// --- Encoder -----------------------------------------------------------------------------------

// What an encoder delivered: each message with the record count it said it holds.
struct Delivered {
    // The two lists grow together: records[i] is the count the encoder gave with messages[i].
    // check_stream() and the sender tests rely on that pairing.
    std::vector<std::vector<std::uint8_t>> messages;
    std::vector<std::size_t> records;

    RecordEncoder::Deliver sink()
    {
        // The bytes are copied because a span owns nothing and the tests read the messages long
        // after the call. The callback holds a pointer to this object, so a Delivered must stay
        // where it is and outlive the encoder that calls it, which is why the tests declare it
        // first.
        return [this](std::span<const std::uint8_t> message, std::size_t n) {
            messages.emplace_back(message.begin(), message.end());
            records.push_back(n);
        };
    }
};

// A flow that depends on i alone, so a test can call this again with the same i to know what
// record i must hold. The source port is i itself and tells records apart up to 65535. IP version,
// country and system repeat after 3, 4 and 5 flows, so their combinations repeat only after 60 and
// record lengths vary along a message.
FlowRecord sample_flow(int i)
{
    FlowRecord flow;
    flow.start_ns = kBaseNs + static_cast<std::uint64_t>(i) * 1'000'000u;
    flow.end_ns = flow.start_ns + 2'500'000'000u;
    flow.packets = 10 + static_cast<std::uint64_t>(i);
    flow.octets = 1000 + static_cast<std::uint64_t>(i);
    // Flows 0, 3, 6 and so on are IPv6, the others IPv4. Tests pick an index for its version:
    // sample_flow(0) where they need IPv6, sample_flow(1) or sample_flow(2) where they need IPv4.
    flow.version = i % 3 == 0 ? 6 : 4;
    flow.src = flow.version == 6 ? v6("2001:db8::10") : v4(192, 0, 2, 10);
    flow.dst = flow.version == 6 ? v6("2001:db8::20") : v4(198, 51, 100, 20);
    flow.src_port = static_cast<std::uint16_t>(i);
    flow.dst_port = 443;
    flow.protocol = 6;
    flow.tcp_flags = 0x1b;
    flow.min_ttl = 50;
    flow.max_ttl = 64;
    flow.source_as = 15169;
    const char* countries[] = {"ES", "LAN", "??", "FR"};
    const char* country = countries[i % 4];
    // The country is a byte array with a length beside it, copied without the terminating zero.
    // Both must be set together, or country_text() would give a text of the wrong length.
    flow.country_length = static_cast<std::uint8_t>(std::strlen(country));
    std::memcpy(flow.country.data(), country, flow.country_length);
    const char* systems[] = {"Linux/Android", "macOS/iOS", "Windows", "Net-Device", ""};
    flow.os = systems[i % 5];
    flow.end_reason = EndReason::idle_timeout;
    return flow;
}

// The packet counterpart of sample_flow(), with another rule for the version: even i is IPv6, odd
// i is IPv4. The TTL is i cut to 8 bits, so packet 256 has TTL 0 again, while the AS number keeps
// the whole of i. Packets are 1 microsecond apart.
Observation sample_packet(int i)
{
    Observation packet;
    packet.time_ns = kBaseNs + static_cast<std::uint64_t>(i) * 1'000u;
    packet.version = i % 2 == 0 ? 6 : 4;
    packet.src = packet.version == 6 ? v6("2001:db8::10") : v4(192, 0, 2, 10);
    packet.dst = packet.version == 6 ? v6("2001:db8::20") : v4(198, 51, 100, 20);
    packet.protocol = 17;
    packet.ttl = static_cast<std::uint8_t>(i);
    packet.source_as = static_cast<std::uint32_t>(i);
    ipfix_test::set_country(packet, i % 3 == 0 ? "LAN" : "ES");
    packet.os = i % 2 == 0 ? "Windows" : "";
    return packet;
}

// The index of the first event of `prefix` in the message, or -1.
int first_event(const Collector::Message& message, const char* prefix)
{
    // Events are strings told apart by how they start: the tests look for "T" for a template, "D"
    // for a data record and "E" for an empty set. A result of 0 means the message opens with such
    // an event.
    for (std::size_t i = 0; i < message.events.size(); ++i)
        if (message.events[i].starts_with(prefix))
            return static_cast<int>(i);
    return -1;
}

// All events of the decoded stream, message after message, "|" between messages.
std::string event_line(const Collector& collector)
{
    // A space goes before each event, the first included, as in " T T D D | D D". Searching the
    // line for " D" or " T" therefore finds the start of an event and not a letter inside one.
    std::string line;
    for (const Collector::Message& message : collector.messages) {
        if (!line.empty())
            line += " |";
        for (const std::string& event : message.events)
            line += " " + event;
    }
    return line;
}

// Every message read without complaint, each message's sequence number the count of the
// domain's records before it, and the record counts the encoder gave with each message right.
void check_stream(const Collector& collector, const Delivered& delivered)
{
    // A failed check here leaves this function alone: QtTest notes the failure and the calling
    // test goes on. Callers therefore check the number of records themselves before they index
    // into them.
    QCOMPARE(collector.messages.size(), delivered.messages.size());
    // Counts are kept by domain because the domains of one stream may alternate. With four records
    // in domain 0, four in domain 3 and then domain 0 again, the next message of domain 0 must say
    // 4, not 8.
    std::map<std::uint32_t, std::uint64_t> before;
    for (std::size_t i = 0; i < collector.messages.size(); ++i) {
        const Collector::Message& message = collector.messages[i];
        // The sequence number has 32 bits in the message header, so the 64-bit count is cut to its
        // low 32 bits before it is compared.
        QCOMPARE(message.sequence, static_cast<std::uint32_t>(before[message.domain]));
        QCOMPARE(message.records, delivered.records[i]);
        before[message.domain] += message.records;
    }
    // All warnings go into one text, so a failure shows the whole list and not just the first. A
    // message that decodes but makes libfixbuf complain fails the test as well.
    std::string warnings;
    for (const std::string& warning : ipfix_test::FixbufWarnings::instance().take())
        warnings += warning + "\n";
    QVERIFY2(warnings.empty(), warnings.c_str());
}

// --- Sender ------------------------------------------------------------------------------------

// Runs the sender as the exporting thread does (poll, then handle), until `done` holds; `also`
// runs each round (the collector's side). No retries unless the test asks for them (tick).
bool drive(Sender& sender, const std::function<bool()>& done, const std::function<void()>& also = {},
           std::chrono::milliseconds bound = 20s)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    // The condition is tested before anything else, so if it holds already the function returns
    // true without a poll. False means that the time ran out.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        // Descriptor and events are asked for again in each round, because handling an event can
        // close the socket or change what the sender waits for.
        pollfd watched{sender.fd(), sender.events(), 0};
        if (watched.fd >= 0) {
            // The wait is at most 5 ms, so the time limit and `also` get their turn even when the
            // socket stays quiet. Both ends of the connection live on this one thread: a longer
            // wait would hold up the reading that lets the sender go on.
            if (::poll(&watched, 1, 5) > 0)
                sender.handle(watched.revents);
        } else {
            ::poll(nullptr, 0, 2);
        }
        // This comes after the sender's step and before `done` is tested again, so bytes read here
        // count in the very next test of the condition.
        if (also)
            also();
    }
    return true;
}

// Gives an empty descriptor if no connection comes in time or accept fails; callers check it
// before use. The accepted socket is non-blocking, so a read that finds nothing returns at once
// and doesn't hold up the loop in drive(), which runs on the same thread.
vantrel::UniqueFd accept_within(int listener, std::chrono::milliseconds bound = 20s)
{
    pollfd watched{listener, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(bound.count())) <= 0)
        return {};
    return vantrel::UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

Destination loopback(Destination::Transport transport, std::uint16_t port)
{
    Destination where;
    where.transport = transport;
    where.host = "127.0.0.1";
    where.port = port;
    return where;
}

// Messages of `records` flow records each (the first one holds the templates), made by the encoder.
std::vector<std::vector<std::uint8_t>> encoded_messages(std::size_t count, std::vector<std::size_t>* records)
{
    // Declared before the encoder so that it is destroyed after it: the encoder's callback writes
    // into this object.
    Delivered out;
    RecordEncoder encoder({}, out.sink());
    // The number of flows isn't fixed: they are added until enough messages have been delivered.
    // The flush at i = 6, 13, 20 and so on closes a message after seven flows, well short of the
    // 1400-byte default, which gives many small messages.
    for (int i = 0; out.messages.size() < count; ++i) {
        encoder.add_flow(sample_flow(i));
        if (i % 7 == 6)
            encoder.flush();
    }
    // A step may deliver more than one message, so both lists are cut to the count asked for, and
    // together, to keep them paired.
    out.messages.resize(count);
    out.records.resize(count);
    if (records)
        *records = out.records;
    return out.messages;
}

}  // namespace

// Needed for these types to be columns of a test table: addColumn() and QFETCH carry values by
// their registered type. The macro has to stand at global scope and before the first use, hence
// its place outside the unnamed namespace.
Q_DECLARE_METATYPE(FlowRecord)
Q_DECLARE_METATYPE(Observation)

class IpfixTest final : public QObject {
    Q_OBJECT

private slots:
    // QtTest finds the tests among the private slots and pairs them by name: X_data() fills the
    // table and X() runs once for each of its rows. Renaming one without the other breaks the
    // pair. Slots with no _data partner run once.
    void flow_table_data();
    void flow_table();

    void flow_round_trip_data();
    void flow_round_trip();
    void packet_round_trip_data();
    void packet_round_trip();
    void templates_as_agreed_data();
    void templates_as_agreed();
    void messages_fit_and_follow_on_data();
    void messages_fit_and_follow_on();
    void templates_again_data();
    void templates_again();
    void one_domain_per_message();
    void nothing_to_flush_sends_nothing();

    void udp_messages_arrive_whole();
    void udp_collector_not_listening();
    void tcp_retries_with_growing_pauses();
    void tcp_stream_carries_every_message();
    void tcp_collector_that_never_reads();
    void tcp_collector_closes_mid_run();

    void destination_data();
    void destination();
};

// Each step: "<flow> <ms> [ttl=N] [flags=0xN] [len=N] [cc=XX] [as=N]" (a packet), "expire <ms>",
// or "all". Each record that comes out: "@<step> <description>" (see describe).
void IpfixTest::flow_table_data()
{
    // The two timeouts are in seconds while the times in the steps are in milliseconds, so "60"
    // and "a 60000" are the same length of time. "limit" is the most flows the table may hold,
    // "evicted" how many it pushed out for lack of room, and "left" how many remain after the last
    // step.
    QTest::addColumn<int>("active_s");
    QTest::addColumn<int>("idle_s");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<int>("evicted");
    QTest::addColumn<int>("left");

    // The last packet is at 10000 ms, so with 15 s of idle time the flow is due at 25000. At 24999
    // nothing may come out. Step numbers count from 0, so "@3" is the second expire.
    QTest::newRow("idle timeout: quiet for the idle time, not a moment less")
        << 60 << 15 << 100 << QStringList{"a 0", "a 10000", "expire 24999", "expire 25000"}
        << QStringList{"@3 a 0-10000 2p 120o idle ttl64-64 flags0x0 ES as0 Linux/Android"} << 0 << 0;
    // Flow a is due at 15000 and b, first seen at 10000, at 25000. One expire must take the first
    // and leave the second.
    QTest::newRow("only what has timed out ends")
        << 60 << 15 << 100 << QStringList{"a 0", "b 10000", "expire 15000", "expire 24999", "expire 25000"}
        << QStringList{"@2 a 0-0 1p 60o idle ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@4 b 10000-10000 1p 60o idle ttl64-64 flags0x0 ES as0 Linux/Android"}
        << 0 << 0;
    // Packets come at most 10 s apart, so the 15 s idle time is never reached and the 60 s active
    // time alone ends the parts. The first part runs from 0 to 59999 with 7 packets (420 octets)
    // and ends at 60000. The next starts with the packet at 60000, not at the moment of expiry,
    // and is due at 120000.
    QTest::newRow("active timeout: a long flow is reported in parts")
        << 60 << 15 << 100
        << QStringList{"a 0",      "a 10000",      "a 20000",  "a 30000",  "a 40000",  "a 50000", "a 59999",
                       "expire 59999", "expire 60000", "a 60000", "a 70000", "a 80000", "a 90000", "a 100000",
                       "a 110000", "expire 120000", "a 120000", "a 125000", "all"}
        << QStringList{"@8 a 0-59999 7p 420o active ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@15 a 60000-110000 6p 360o active ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@18 a 120000-125000 2p 120o end ttl64-64 flags0x0 ES as0 Linux/Android"}
        << 0 << 0;
    // add() has to check the age of the flow itself. The packet at 15000 finds a quiet for exactly
    // 15 s, ends it as idle and starts another, while b's packet at 14999 came 1 ms too early to
    // end it. In the last step b comes before a because it began at 14999, although it was seen
    // last.
    QTest::newRow("a packet after the idle time begins a new flow, with no expire between")
        << 60 << 15 << 100 << QStringList{"a 0", "b 14999", "a 15000", "b 20000", "all"}
        << QStringList{"@2 a 0-0 1p 60o idle ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@4 b 14999-20000 2p 120o end ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@4 a 15000-15000 1p 60o end ttl64-64 flags0x0 ES as0 Linux/Android"}
        << 0 << 0;
    // The same for the active time, here 20 s: the packet at 19999 is still in the first part (3
    // packets, 180 octets), and the one at exactly 20000 opens the next.
    QTest::newRow("a packet at the active timeout begins the next part, with no expire between")
        << 20 << 15 << 100 << QStringList{"a 0", "a 10000", "a 19999", "a 20000", "all"}
        << QStringList{"@3 a 0-19999 3p 180o active ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@4 a 20000-20000 1p 60o end ttl64-64 flags0x0 ES as0 Linux/Android"}
        << 0 << 0;
    // With room for two, the packet from c at 3000 finds a (last seen at 2000) and b (last seen at
    // 1000), so b goes, although a is the older flow. When b returns at 4000 the choice is between
    // a (2000) and c (3000), and a goes. That makes two evictions; the two flows ended by "all"
    // don't count as such.
    QTest::newRow("full table: the least recently seen flow goes early")
        << 60 << 15 << 2 << QStringList{"a 0", "b 1000", "a 2000", "c 3000", "b 4000", "all"}
        << QStringList{"@3 b 1000-1000 1p 60o full ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@4 a 0-2000 2p 120o full ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@5 c 3000-3000 1p 60o end ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@5 b 4000-4000 1p 60o end ttl64-64 flags0x0 ES as0 Linux/Android"}
        << 2 << 0;
    // The first packet has neither the least nor the greatest TTL, so both limits must move away
    // from where they started.
    QTest::newRow("TTL: the least and the greatest of the flow's packets")
        << 60 << 15 << 100 << QStringList{"a 0 ttl=64", "a 1 ttl=3", "a 2 ttl=255", "a 3 ttl=100", "all"}
        << QStringList{"@4 a 0-3 4p 240o end ttl3-255 flags0x0 ES as0 Linux/Android"} << 0 << 0;
    // 0x002 | 0x010 | 0x018 | 0x101 is 0x11b. The last packet sets bit 0x100, which a field of 8
    // bits would lose.
    QTest::newRow("TCP flags: ORed over the flow's packets")
        << 60 << 15 << 100
        << QStringList{"a 0 flags=0x002", "a 1 flags=0x010", "a 2 flags=0x018", "a 3 flags=0x101", "all"}
        << QStringList{"@4 a 0-3 4p 240o end ttl64-64 flags0x11b ES as0 Linux/Android"} << 0 << 0;
    // All these flows have both ports at 0, so within one IP version the ICMP value alone
    // separates them. The reply's value is 0x0000, the same as a field that was not filled in, and
    // it must still be a flow of its own.
    QTest::newRow("ICMP: type and code tell flows apart (echo reply is type 0 code 0)")
        << 60 << 15 << 100
        << QStringList{"echo 0", "reply 1", "unreach 2", "echo 3", "echo6 4", "reply6 5", "echo6 6", "all"}
        << QStringList{"@7 echo 0-3 2p 120o end ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@7 reply 1-1 1p 60o end ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@7 unreach 2-2 1p 60o end ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@7 echo6 4-6 2p 120o end ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@7 reply6 5-5 1p 60o end ttl64-64 flags0x0 ES as0 Linux/Android"}
        << 0 << 0;
    QTest::newRow("observation domains tell flows apart")
        << 60 << 15 << 100 << QStringList{"a 0", "a_dom7 1", "a 2", "all"}
        << QStringList{"@3 a 0-2 2p 120o end ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@3 a_dom7 1-1 1p 60o end ttl64-64 flags0x0 ES as0 Linux/Android"}
        << 0 << 0;
    // The packets the other way make a record of their own and are not added to a's: "a_back" has
    // the addresses and ports of "a" swapped.
    QTest::newRow("direction, protocol and IP version tell flows apart")
        << 60 << 15 << 100 << QStringList{"a 0", "a_back 1", "a_udp 2", "a_v6 3", "all"}
        << QStringList{"@4 a 0-0 1p 60o end ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@4 a_back 1-1 1p 60o end ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@4 a_udp 2-2 1p 60o end ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@4 a_v6 3-3 1p 60o end ttl64-64 flags0x0 ES as0 Linux/Android"}
        << 0 << 0;
    QTest::newRow("a country named after the flow began is taken; a named one stays")
        << 60 << 15 << 100
        << QStringList{"a 0 cc=??", "a 1 cc=ES", "a 2 cc=??", "b 3 cc=ES", "b 4 cc=FR", "c 5 cc=??", "c 6 cc=??",
                       "d 7 cc=??", "d 8 cc=LAN", "all"}
        << QStringList{"@9 a 0-2 3p 180o end ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@9 b 3-4 2p 120o end ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@9 c 5-6 2p 120o end ttl64-64 flags0x0 ?? as0 Linux/Android",
                       "@9 d 7-8 2p 120o end ttl64-64 flags0x0 LAN as0 Linux/Android"}
        << 0 << 0;
    // AS 0 means not known, so it gives way to 15169 in flow a. Flow b began with 3352 and keeps
    // it.
    QTest::newRow("an AS learnt later is taken; a known one stays")
        << 60 << 15 << 100 << QStringList{"a 0", "a 1 as=15169", "b 2 as=3352", "b 3 as=15169", "all"}
        << QStringList{"@4 a 0-1 2p 120o end ttl64-64 flags0x0 ES as15169 Linux/Android",
                       "@4 b 2-3 2p 120o end ttl64-64 flags0x0 ES as3352 Linux/Android"}
        << 0 << 0;
    // The second packet is 500 ms older than the first, so the start has to move back to 500 while
    // the end goes on to 2000. The octets are 1500 + 40 + 60 = 1600.
    QTest::newRow("counts add up; times are the earliest and the latest, whatever the order")
        << 60 << 15 << 100 << QStringList{"a 1000 len=1500", "a 500 len=40", "a 2000 len=60", "all"}
        << QStringList{"@3 a 500-2000 3p 1600o end ttl64-64 flags0x0 ES as0 Linux/Android"} << 0 << 0;
    // The order is that of the start times. Flow a was the last one seen, at 3000, and still comes
    // first because it began at 0. The expire at 3000 ends nothing, since no flow has been quiet
    // for 15 s.
    QTest::newRow("expire_all ends every flow, the oldest first, whatever was seen last")
        << 60 << 15 << 100 << QStringList{"a 0", "b 1000", "v6 2000", "a 3000", "expire 3000", "all"}
        << QStringList{"@5 a 0-3000 2p 120o end ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@5 b 1000-1000 1p 60o end ttl64-64 flags0x0 ES as0 Linux/Android",
                       "@5 v6 2000-2000 1p 60o end ttl64-64 flags0x0 ES as0 Linux/Android"}
        << 0 << 0;
    // Flow a is due at 15000 and b at 15001, so at 14999 both stay and no record comes out.
    QTest::newRow("flows left in the table until their time")
        << 60 << 15 << 100 << QStringList{"a 0", "b 1", "expire 14999"} << QStringList{} << 0 << 2;
}

void IpfixTest::flow_table()
{
    QFETCH(int, active_s);
    QFETCH(int, idle_s);
    QFETCH(int, limit);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, records);
    QFETCH(int, evicted);
    QFETCH(int, left);

    // The seconds are widened to 64 bits before the multiplication: 60 s is 60,000,000,000 ns, far
    // beyond 32 bits.
    FlowTable table(static_cast<std::uint64_t>(active_s) * 1'000'000'000u,
                    static_cast<std::uint64_t>(idle_s) * 1'000'000'000u, static_cast<std::size_t>(limit));
    QStringList out;
    // The calls on the table put the flows they end in here. It is emptied after each step, so a
    // record is printed once and with the number of the step that ended it.
    std::vector<FlowRecord> ended;
    for (int step = 0; step < steps.size(); ++step) {
        const QStringList words = steps[step].split(QLatin1Char(' '));
        if (words[0] == QLatin1String("expire")) {
            table.expire(kBaseNs + words[1].toULongLong() * 1'000'000u, ended);
        } else if (words[0] == QLatin1String("all")) {
            table.expire_all(ended);
        } else {
            const std::optional<Observation> packet = scripted_packet(words);
            QVERIFY2(packet, qPrintable(QStringLiteral("bad step: ") + steps[step]));
            table.add(*packet, ended);
        }
        for (const FlowRecord& flow : ended)
            out << QStringLiteral("@%1 ").arg(step) + describe(flow);
        ended.clear();
        // Checked after each step and not just at the end, because a table that went over its
        // limit for a moment could be back within it by the last step.
        QVERIFY(table.size() <= table.limit());
    }
    QCOMPARE(out, records);
    QCOMPARE(table.evicted(), static_cast<std::uint64_t>(evicted));
    QCOMPARE(table.size(), static_cast<std::size_t>(left));
}

void IpfixTest::flow_round_trip_data()
{
    QTest::addColumn<FlowRecord>("flow");

    FlowRecord tcp4 = sample_flow(1);
    // The start must read back as 123 ms past the base and the end as 60,999 ms; rounding to the
    // nearest would give 61,000 for the end.
    tcp4.start_ns = kBaseNs + 123'456'789;  // ms: truncated, never rounded up
    tcp4.end_ns = kBaseNs + 60'999'999'999;
    QTest::newRow("IPv4 TCP") << tcp4;

    FlowRecord udp6 = sample_flow(3);
    udp6.protocol = 17;
    udp6.tcp_flags = 0;
    udp6.src = v6("2001:db8:1:2:3:4:5:6");
    udp6.dst = v6("ff02::fb");
    udp6.end_reason = EndReason::active_timeout;
    QTest::newRow("IPv6 UDP") << udp6;

    // Index 2 gives an IPv4 flow. The ports are zeroed because ICMP has none; type 8 code 0 goes
    // in the ICMP field instead.
    FlowRecord echo = sample_flow(2);
    echo.protocol = 1;
    echo.src_port = echo.dst_port = 0;
    echo.icmp_type_code = 0x0800;
    echo.tcp_flags = 0;
    echo.end_reason = EndReason::forced_end;
    QTest::newRow("ICMP echo: type and code in icmpTypeCodeIPv4") << echo;

    // Index 0 gives an IPv6 flow, so this one has to use the IPv6 template and its own ICMP field.
    // Type 128 code 0 is 0x8000, which sets the highest of the 16 bits.
    FlowRecord echo6 = sample_flow(0);
    echo6.protocol = 58;
    echo6.src_port = echo6.dst_port = 0;
    echo6.icmp_type_code = 0x8000;
    echo6.tcp_flags = 0;
    QTest::newRow("ICMPv6 echo: type and code in icmpTypeCodeIPv6") << echo6;

    FlowRecord unknown = sample_flow(2);  // "??", no OS guess, AS not known
    unknown.source_as = 0;
    unknown.os = "";
    QTest::newRow("AS not known, country not named, no OS guess") << unknown;

    FlowRecord largest = sample_flow(1);
    // Both counts are beyond 32 bits and end in small odd amounts, so losing either the high or
    // the low part of the number shows.
    largest.packets = (1ull << 40) + 7;
    largest.octets = (1ull << 50) + 9;
    largest.source_as = 4'294'967'295u;
    largest.src_port = largest.dst_port = 65535;
    largest.tcp_flags = 0x1ff;
    largest.min_ttl = 0;
    largest.max_ttl = 255;
    largest.end_reason = EndReason::lack_of_resources;
    largest.src = v4(255, 255, 255, 254);
    // Four different octets, so bytes in the wrong order can't read back as the same address.
    largest.dst = v4(1, 2, 3, 4);
    largest.country_length = 3;
    std::memcpy(largest.country.data(), "LAN", 3);
    largest.os = "Net-Device";
    QTest::newRow("the largest values of each field") << largest;
}

void IpfixTest::flow_round_trip()
{
    QFETCH(FlowRecord, flow);
    Delivered out;
    RecordEncoder encoder({}, out.sink());
    encoder.add_flow(flow);
    // The record waits in the encoder until flush(), after which nothing is pending.
    QCOMPARE(encoder.pending_records(), std::size_t{1});
    encoder.flush();
    QCOMPARE(encoder.pending_records(), std::size_t{0});

    Collector collector;
    // The messages go in the order they were delivered, since a collector can't read a record
    // before it has seen its template.
    for (const auto& message : out.messages)
        QVERIFY2(collector.feed(message), collector.error.c_str());
    check_stream(collector, out);
    QCOMPARE(collector.records.size(), std::size_t{1});
    const ipfix_test::Record& got = collector.records[0];
    QVERIFY(got.flow);
    QCOMPARE(got.template_id, flow.version == 6 ? vantrel::ipfix::kFlowTemplate6 : vantrel::ipfix::kFlowTemplate4);
    // The record holds nanoseconds and the message milliseconds. The integer division gives the
    // truncated value the encoder must send.
    QCOMPARE(got.start_ms, flow.start_ns / 1'000'000u);
    QCOMPARE(got.end_ms, flow.end_ns / 1'000'000u);
    QCOMPARE(got.packets, flow.packets);
    QCOMPARE(got.octets, flow.octets);
    // The fields of the other IP version must read as zero. This catches a value written to the
    // wrong one, as when the ICMP type of an IPv6 flow goes out in the IPv4 field.
    if (flow.version == 6) {
        QCOMPARE(got.src6, flow.src);
        QCOMPARE(got.dst6, flow.dst);
        QCOMPARE(got.src4, 0u);
        QCOMPARE(got.icmp6, flow.icmp_type_code);
        QCOMPARE(got.icmp4, std::uint16_t{0});
    } else {
        QCOMPARE(got.src4, ipfix_test::v4_host(flow.src));
        QCOMPARE(got.dst4, ipfix_test::v4_host(flow.dst));
        QCOMPARE(got.src6, (std::array<std::uint8_t, 16>{}));
        QCOMPARE(got.icmp4, flow.icmp_type_code);
        QCOMPARE(got.icmp6, std::uint16_t{0});
    }
    QCOMPARE(got.source_as, flow.source_as);
    QCOMPARE(got.src_port, flow.src_port);
    QCOMPARE(got.dst_port, flow.dst_port);
    // Nothing in the flow record sets this value: the encoder is expected to send 1 with the flow.
    QCOMPARE(got.sampling, 1u);
    QCOMPARE(got.protocol, flow.protocol);
    QCOMPARE(got.tcp_flags, flow.tcp_flags);
    QCOMPARE(got.min_ttl, flow.min_ttl);
    QCOMPARE(got.max_ttl, flow.max_ttl);
    QCOMPARE(got.end_reason, static_cast<std::uint8_t>(flow.end_reason));
    QCOMPARE(got.country, std::string(flow.country_text()));
    QCOMPARE(got.os, std::string(flow.os));
}

void IpfixTest::packet_round_trip_data()
{
    QTest::addColumn<Observation>("packet");
    QTest::addColumn<quint64>("microseconds");  // what the collector must read back

    // Indexes 2 and 1 are used because sample_packet() makes even ones IPv6 and odd ones IPv4.
    // Only the time is then replaced.
    const auto at = [](std::uint64_t ns, std::uint8_t version) {
        Observation packet = sample_packet(version == 6 ? 2 : 1);
        packet.time_ns = ns;
        return packet;
    };
    constexpr std::uint64_t s = 1'700'000'000ull * 1'000'000'000ull;
    QTest::newRow("IPv4, on the second") << at(s, 4) << quint64{1'700'000'000'000'000};
    QTest::newRow("IPv4, the last microsecond of the second") << at(s + 999'999'000, 4)
                                                              << quint64{1'700'000'000'999'999};
    // 999,999,999 ns is 999,999 whole microseconds. Rounding up would carry the time into the next
    // second.
    QTest::newRow("IPv4, the last nanosecond of the second") << at(s + 999'999'999, 4)
                                                             << quint64{1'700'000'000'999'999};
    // The time travels as an NTP fraction, where one microsecond is about 4295 units of 1/2^32 s.
    // With the last 11 bits zero the steps are 2048 units, about 0.48 microseconds. If 1
    // microsecond were simply cut down it would be 4096 units, or 0.95 microseconds, and could
    // read back as 0, so this row tests the rounding at its tightest.
    QTest::newRow("IPv4, one microsecond in") << at(s + 1'000, 4) << quint64{1'700'000'000'000'001};
    QTest::newRow("IPv4, half a second") << at(s + 500'000'000, 4) << quint64{1'700'000'000'500'000};
    QTest::newRow("IPv6, an odd microsecond") << at(s + 123'457'999, 6) << quint64{1'700'000'000'123'457};
    QTest::newRow("IPv6, the last microsecond of the second") << at(s + 999'999'500, 6)
                                                              << quint64{1'700'000'000'999'999};
    // NTP seconds count from 1900, so this time is 4,108,988,800 there: still within 32 bits,
    // which run out in 2036.
    QTest::newRow("IPv4, in 2030")
        << at(1'900'000'000ull * 1'000'000'000ull + 654'321'000, 4) << quint64{1'900'000'000'654'321};
    Observation named = at(s + 42'000, 4);
    named.source_as = 4'294'967'295u;
    named.ttl = 255;
    named.protocol = 6;
    ipfix_test::set_country(named, "??");
    named.os = "macOS/iOS";
    QTest::newRow("IPv4, the largest AS and TTL") << named << quint64{1'700'000'000'000'042};
}

void IpfixTest::packet_round_trip()
{
    QFETCH(Observation, packet);
    QFETCH(quint64, microseconds);
    Delivered out;
    // An encoder is set up for one kind of record. With packets = true it announces the packet
    // templates, and add_packet() is the call to use.
    RecordEncoder encoder({.packets = true}, out.sink());
    encoder.add_packet(packet);
    encoder.flush();

    Collector collector;
    for (const auto& message : out.messages)
        QVERIFY2(collector.feed(message), collector.error.c_str());
    check_stream(collector, out);
    QCOMPARE(collector.records.size(), std::size_t{1});
    const ipfix_test::Record& got = collector.records[0];
    QVERIFY(!got.flow);
    QCOMPARE(got.template_id,
             packet.version == 6 ? vantrel::ipfix::kPacketTemplate6 : vantrel::ipfix::kPacketTemplate4);
    // The time is compared after converting it back to Unix microseconds, against a number written
    // out in the table rather than one worked out here by the same rule as the encoder.
    QCOMPARE(ipfix_test::ntp_to_unix_us(got.time_ntp), static_cast<std::uint64_t>(microseconds));
    // dateTimeMicroseconds: the fraction's last 11 bits are zero.
    QCOMPARE(got.time_ntp & 0x7ffu, std::uint64_t{0});
    if (packet.version == 6) {
        QCOMPARE(got.src6, packet.src);
        QCOMPARE(got.dst6, packet.dst);
        QCOMPARE(got.src4, 0u);
    } else {
        QCOMPARE(got.src4, ipfix_test::v4_host(packet.src));
        QCOMPARE(got.dst4, ipfix_test::v4_host(packet.dst));
        QCOMPARE(got.src6, (std::array<std::uint8_t, 16>{}));
    }
    QCOMPARE(got.source_as, packet.source_as);
    QCOMPARE(got.protocol, packet.protocol);
    QCOMPARE(got.ttl, packet.ttl);
    QCOMPARE(got.country, std::string(packet.country_text()));
    QCOMPARE(got.os, std::string(packet.os));
}

void IpfixTest::templates_as_agreed_data()
{
    QTest::addColumn<bool>("packets");
    QTest::addColumn<bool>("ipv6");  // the IPv6 template is sent too
    QTest::addColumn<int>("id");
    QTest::addColumn<QStringList>("elements");  // "<enterprise>/<id>/<length>"; 65535: variable

    const QString pen = QString::number(vantrel::ipfix::kEnterpriseNumber);
    // Elements of our own enterprise number need that number beside the id, while "0/" marks the
    // standard ones. These two are text of variable length, hence 65535, and both flow and packet
    // templates carry them.
    const QStringList ours{pen + "/1/65535", pen + "/2/65535"};
    const QStringList flow_common{"0/152/8", "0/153/8", "0/2/8", "0/1/8", "0/16/4", "0/7/2", "0/11/2",
                                  "0/305/4", "0/4/1",   "0/6/2",   "0/52/1", "0/53/1", "0/136/1"};
    // The fixed fields of an IPv4 flow add up to 60 bytes: 50 in common and 10 here for two
    // addresses and the ICMP value. For IPv6 the addresses take 16 bytes each, which makes 84.
    const QStringList flow4 = flow_common + QStringList{"0/8/4", "0/12/4", "0/32/2"} + ours;
    QTest::newRow("flows, IPv4") << false << true << 256 << flow4;
    QTest::newRow("flows, IPv4 only") << false << false << 256 << flow4;
    QTest::newRow("flows, IPv6") << false << true << 257 << flow_common + QStringList{"0/27/16", "0/28/16", "0/139/2"} + ours;
    // A packet record also carries its row's protocol label, which says "IP" where the sensor saw no
    // transport header.
    const QStringList packet_common{"0/324/8", "0/16/4", "0/4/1", "0/192/1", "0/7/2", "0/11/2", pen + "/3/65535"};
    const QStringList packet4 = packet_common + QStringList{"0/8/4", "0/12/4", "0/32/2"} + ours;
    QTest::newRow("packets, IPv4") << true << true << 258 << packet4;
    QTest::newRow("packets, IPv4 only") << true << false << 258 << packet4;
    QTest::newRow("packets, IPv6") << true << true << 259
                                   << packet_common + QStringList{"0/27/16", "0/28/16", "0/139/2"} + ours;
}

void IpfixTest::templates_as_agreed()
{
    QFETCH(bool, packets);
    QFETCH(bool, ipv6);
    QFETCH(int, id);
    QFETCH(QStringList, elements);
    Delivered out;
    RecordEncoder encoder({.packets = packets, .ipv6 = ipv6}, out.sink());
    // Index 1 is an IPv4 record in both helpers, so it can be encoded whether or not the IPv6
    // template is announced.
    if (packets)
        encoder.add_packet(sample_packet(1));
    else
        encoder.add_flow(sample_flow(1));
    encoder.flush();
    Collector collector;
    for (const auto& message : out.messages)
        QVERIFY2(collector.feed(message), collector.error.c_str());
    // Checked before the lookup below, because operator[] on a map adds an empty entry for a
    // missing id, which would also upset the count of templates.
    QVERIFY(collector.templates.contains(static_cast<std::uint16_t>(id)));
    QStringList got;
    for (const Collector::Element& element : collector.templates[static_cast<std::uint16_t>(id)])
        got << QStringLiteral("%1/%2/%3").arg(element.enterprise).arg(element.id).arg(element.length);
    // Both lists are sorted, as text, so the test fixes which elements a template has and their
    // lengths, but not their order.
    got.sort();
    elements.sort();
    QCOMPARE(got, elements);
    // Only the templates of the kind asked for.
    QCOMPARE(collector.templates.size(), std::size_t{ipv6 ? 2u : 1u});
    if (!ipv6) {
        // An IPv6 record where none was announced: refused, nothing written for it.
        const std::size_t messages = out.messages.size();
        // Index 0 is an IPv6 record in both helpers. The encoder must throw an EncoderError, and
        // the count of messages taken just before shows that nothing was delivered on the way.
        if (packets)
            QVERIFY_THROWS_EXCEPTION(vantrel::ipfix::EncoderError, encoder.add_packet(sample_packet(0)));
        else
            QVERIFY_THROWS_EXCEPTION(vantrel::ipfix::EncoderError, encoder.add_flow(sample_flow(0)));
        QCOMPARE(out.messages.size(), messages);
    }
}

void IpfixTest::messages_fit_and_follow_on_data()
{
    QTest::addColumn<bool>("packets");
    QTest::addColumn<int>("size");
    // Size 0 in the table means that the setting is left alone, so the row tests the encoder's own
    // default.
    QTest::newRow("flows, 1400 bytes (the default, UDP)") << false << 0;
    QTest::newRow("flows, 512 bytes") << false << 512;
    QTest::newRow("flows, 8192 bytes (TCP)") << false << 8192;
    QTest::newRow("packets, 1400 bytes") << true << 0;
    // A tight fit at the start: the two packet templates take 64 bytes each, so with the message
    // and set headers about half of the first 300 bytes is gone before any record.
    QTest::newRow("packets, 300 bytes") << true << 300;
}

// Many records: every message within the size, read back whole, in order, with its sequence
// number; the templates once, at the start, before any record.
void IpfixTest::messages_fit_and_follow_on()
{
    QFETCH(bool, packets);
    QFETCH(int, size);
    RecordEncoder::Settings settings;
    settings.packets = packets;
    if (size != 0)
        settings.message_size = static_cast<std::uint16_t>(size);
    // The default is written out here rather than read from the settings, so a change to it shows
    // up as a failure once messages grow past 1400 bytes.
    const std::size_t limit = size != 0 ? static_cast<std::size_t>(size) : 1400;
    Delivered out;
    RecordEncoder encoder(settings, out.sink());
    constexpr int kRecords = 2000;
    for (int i = 0; i < kRecords; ++i) {
        if (packets)
            encoder.add_packet(sample_packet(i));
        else
            encoder.add_flow(sample_flow(i));
    }
    encoder.flush();
    // Makes sure that the records really were split. Even at 8192 bytes, 2000 flows of at least 60
    // bytes are 120,000 bytes, or some 15 messages.
    QVERIFY(out.messages.size() > 3);
    for (const auto& message : out.messages)
        QVERIFY2(message.size() <= limit, qPrintable(QString::number(message.size())));

    Collector collector;
    for (const auto& message : out.messages)
        QVERIFY2(collector.feed(message), collector.error.c_str());
    check_stream(collector, out);
    QCOMPARE(collector.records.size(), std::size_t{kRecords});
    // Compares by position, so a lost, repeated or swapped record shows. For flows the port is the
    // index itself; for packets the TTL repeats after 256, and the count above covers a loss of
    // whole rounds.
    for (int i = 0; i < kRecords; ++i) {
        const ipfix_test::Record& got = collector.records[static_cast<std::size_t>(i)];
        if (packets)
            QCOMPARE(got.ttl, sample_packet(i).ttl);
        else
            QCOMPARE(got.src_port, sample_flow(i).src_port);
    }
    const int first_template = first_event(collector.messages.front(), "T");
    QVERIFY2(first_template == 0, event_line(collector).substr(0, 200).c_str());
    // A template switched as a message filled must not leave an empty set at its end.
    for (const auto& message : collector.messages)
        QVERIFY2(first_event(message, "E") < 0, event_line(collector).substr(0, 400).c_str());
    // The first " D" must come after the last " T" in the whole stream, so no template is sent
    // again once records have begun.
    const std::string line = event_line(collector);
    QVERIFY2(line.find(" D") > line.rfind(" T"), "templates only before the first record");
}

void IpfixTest::templates_again_data()
{
    QTest::addColumn<QString>("how");
    // The text in the column drives the test: it looks at the first word to choose the call and at
    // the last word to decide whether to flush before it.
    QTest::newRow("restart_session between messages") << "restart flushed";
    QTest::newRow("restart_session with a message under way") << "restart pending";
    QTest::newRow("add_templates between messages") << "templates flushed";
    QTest::newRow("add_templates with a message under way") << "templates pending";
}

// After restart_session (a new connection) or add_templates, the templates come again before the
// next record, and sequence numbers go on from where they were.
void IpfixTest::templates_again()
{
    QFETCH(QString, how);
    Delivered out;
    RecordEncoder encoder({}, out.sink());
    // Thirty flows have at least 2,040 bytes of fixed fields, more than a 1400-byte message holds.
    // So without the flush one message has already gone and another is part full when the
    // templates are asked for.
    for (int i = 0; i < 30; ++i)
        encoder.add_flow(sample_flow(i));
    if (how.endsWith(QLatin1String("flushed")))
        encoder.flush();
    const std::size_t messages_before = out.messages.size();
    if (how.startsWith(QLatin1String("restart")))
        encoder.restart_session();
    else
        encoder.add_templates();
    for (int i = 30; i < 40; ++i)
        encoder.add_flow(sample_flow(i));
    encoder.flush();

    Collector collector;
    for (const auto& message : out.messages)
        QVERIFY2(collector.feed(message), collector.error.c_str());
    check_stream(collector, out);
    QCOMPARE(collector.records.size(), std::size_t{40});
    // The events from the point the templates were asked for: the templates, then the records.
    std::vector<std::string> events;
    // The events are joined across messages because the new templates may follow the 30th record
    // in a later message, and where messages end differs between the rows.
    for (const Collector::Message& message : collector.messages)
        events.insert(events.end(), message.events.begin(), message.events.end());
    // Walks on until 30 records have passed, which leaves `at` just after the 30th. What follows
    // must be the answer to the request.
    std::size_t records_seen = 0, at = 0;
    for (; at < events.size() && records_seen < 30; ++at)
        records_seen += events[at].starts_with("D");
    const std::vector<std::string> after(events.begin() + static_cast<std::ptrdiff_t>(at), events.end());
    // Twelve is the two templates, IPv4 and IPv6, and the ten records added after the request. The
    // size is tested first, so that the two elements can be read.
    QVERIFY2(after.size() >= 12 && after[0].starts_with("T") && after[1].starts_with("T"),
             event_line(collector).c_str());
    QCOMPARE(std::count_if(after.begin(), after.end(), [](const std::string& e) { return e.starts_with("D"); }),
             std::ptrdiff_t{10});
    QVERIFY(std::none_of(after.begin() + 2, after.end(), [](const std::string& e) { return e.starts_with("T"); }));
    // A message after the request carries the sequence number of the 30 records before.
    QVERIFY(out.messages.size() > messages_before);
    // A sequence number counts the records before the message: if the last message holds all ten,
    // it must say 30. A count started afresh by restart_session() would give 0 there.
    QCOMPARE(collector.messages.back().sequence,
             static_cast<std::uint32_t>(40 - collector.messages.back().records));
}

// Records of another observation domain go in messages of their own, each domain with its own
// sequence numbers and its templates before its first record.
void IpfixTest::one_domain_per_message()
{
    Delivered out;
    RecordEncoder encoder({}, out.sink());
    for (int i = 0; i < 12; ++i) {
        FlowRecord flow = sample_flow(i);
        // Flows 0 to 3 are in domain 0, 4 to 7 in domain 3, and 8 to 11 in domain 0 again. The
        // return matters: check_stream() then expects domain 0 to go on from 4.
        flow.domain = i < 4 ? 0 : i < 8 ? 3 : 0;
        encoder.add_flow(flow);
    }
    encoder.flush();
    Collector collector;
    for (const auto& message : out.messages)
        QVERIFY2(collector.feed(message), collector.error.c_str());
    check_stream(collector, out);
    QCOMPARE(collector.records.size(), std::size_t{12});
    std::set<std::uint32_t> templates_seen;
    for (const Collector::Message& message : collector.messages) {
        // first_record and records mark the message's share of collector.records, so each record
        // can be held against the domain in the header of its own message.
        for (std::size_t r = message.first_record; r < message.first_record + message.records; ++r)
            QCOMPARE(collector.records[r].domain, message.domain);
        // The templates of this message are noted before its records are checked, because one
        // message may carry both.
        if (first_event(message, "T") >= 0)
            templates_seen.insert(message.domain);
        if (message.records > 0)
            QVERIFY2(templates_seen.contains(message.domain), event_line(collector).c_str());
    }
    // Changing domain must not reorder the records: they come out in the order they were added.
    for (int i = 0; i < 12; ++i)
        QCOMPARE(collector.records[static_cast<std::size_t>(i)].domain, i < 4 ? 0u : i < 8 ? 3u : 0u);
}

void IpfixTest::nothing_to_flush_sends_nothing()
{
    Delivered out;
    RecordEncoder encoder({}, out.sink());
    // The encoder has its templates to announce at this point, but they alone are no reason to
    // send a message.
    encoder.flush();
    QCOMPARE(out.messages.size(), std::size_t{0});
    encoder.add_flow(sample_flow(1));
    encoder.flush();
    // The count isn't fixed at one; what matters is that the two flushes below add nothing to it.
    const std::size_t after_one = out.messages.size();
    QVERIFY(after_one >= 1);
    encoder.flush();
    encoder.flush();
    QCOMPARE(out.messages.size(), after_one);
}

void IpfixTest::udp_messages_arrive_whole()
{
    ipfix_test::LoopbackSocket collector = ipfix_test::loopback_socket(SOCK_DGRAM);
    QVERIFY(collector.fd);
    std::vector<std::string> said;
    Sender sender(loopback(Destination::Transport::udp, collector.port),
                  [&](const std::string& text) { said.push_back(text); });
    std::string error;
    QVERIFY2(sender.open(&error), error.c_str());
    // UDP has no handshake to wait for, so the sender is ready as soon as open() returns and
    // drive() isn't needed.
    QVERIFY(sender.connected());
    QVERIFY(sender.can_take());
    QCOMPARE(sender.fd(), -1);  // nothing for poll to watch: datagrams go at once

    std::vector<std::size_t> records;
    const auto messages = encoded_messages(5, &records);
    std::size_t total = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        sender.give(messages[i], records[i]);
        total += records[i];
    }
    std::vector<std::vector<std::uint8_t>> got;
    // Datagrams are gathered over several reads until all have come, and the wait has a limit
    // inside wait_for().
    QVERIFY(ipfix_test::wait_for([&] {
        ipfix_test::read_datagrams(collector.fd.get(), got);
        return got.size() >= messages.size();
    }));
    // Equal lists mean one datagram for each message, with its bounds and its order kept.
    QCOMPARE(got, messages);
    QCOMPARE(sender.messages_sent(), std::uint64_t{5});
    QCOMPARE(sender.records_sent(), std::uint64_t{total});
    QCOMPARE(sender.records_lost(), std::uint64_t{0});
    // With a collector that listens there is nothing to report, not even on opening.
    QVERIFY(said.empty());
}

void IpfixTest::udp_collector_not_listening()
{
    std::uint16_t port = 0;
    {
        // The socket is opened to get a free port and closed at the end of this block, which
        // leaves a port that nobody listens on.
        ipfix_test::LoopbackSocket gone = ipfix_test::loopback_socket(SOCK_DGRAM);
        port = gone.port;
    }
    std::vector<std::string> said;
    Sender sender(loopback(Destination::Transport::udp, port), [&](const std::string& text) { said.push_back(text); });
    std::string error;
    QVERIFY2(sender.open(&error), error.c_str());
    std::vector<std::size_t> records;
    const auto messages = encoded_messages(40, &records);
    std::uint64_t given = 0;
    // The refusal comes back after a datagram went: a later one reports it.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        sender.give(messages[i], records[i]);
        given += records[i];
    }
    QVERIFY(sender.records_lost() > 0);
    // Each record given is counted once, as sent or as lost. The split isn't fixed, because a
    // datagram can leave without an error and be refused afterwards.
    QCOMPARE(sender.records_sent() + sender.records_lost(), given);
    QCOMPARE(said.size(), std::size_t{1});  // once, however many were refused
    QVERIFY2(said[0].find("el colector no escucha") != std::string::npos, said[0].c_str());
    QVERIFY2(said[0].starts_with("IPFIX: udp://127.0.0.1:" + std::to_string(port) + ": "), said[0].c_str());
}

// A collector down at the start: the pauses between attempts double, 1 s up to 30 s, on the
// clock handed to tick(); once it listens the connection is made, a new session, and the pause
// goes back to 1 s.
void IpfixTest::tcp_retries_with_growing_pauses()
{
    // Bound and not listening: connections to it are refused until it listens.
    ipfix_test::LoopbackSocket collector = ipfix_test::loopback_socket(SOCK_STREAM);
    QVERIFY(collector.fd);
    std::vector<std::string> said;
    Sender sender(loopback(Destination::Transport::tcp, collector.port),
                  [&](const std::string& text) { said.push_back(text); });
    std::string error;
    // Taken before open(), which makes the first attempt. The pause starts when that attempt
    // fails, somewhere between `before` and `after`, so the due time has to lie between those two
    // plus the pause.
    auto before = Sender::Clock::now();
    // A refused connection is no error for open(): it succeeds and the sender goes on trying. It
    // just isn't connected and can't take messages yet.
    QVERIFY2(sender.open(&error), error.c_str());
    QVERIFY(!sender.connected());
    QVERIFY(!sender.can_take());

    // Doubling from 16 would give 32, which the limit cuts to 30; the second 30 shows that it
    // stays there. The pauses add up to 91 s, but none is waited for, since tick() is handed the
    // due time as if it had come.
    for (const int pause : {1, 2, 4, 8, 16, 30, 30}) {
        // drive() doesn't call tick(), so it just carries the attempt to its refusal. The due time
        // appears once the attempt has failed.
        QVERIFY(drive(sender, [&] { return sender.due().has_value(); }));
        const auto after = Sender::Clock::now();
        const Sender::Clock::time_point due = *sender.due();
        QVERIFY2(due >= before + std::chrono::seconds(pause) && due <= after + std::chrono::seconds(pause),
                 qPrintable(QStringLiteral("pause %1 s").arg(pause)));
        // During a pause there is no socket for poll to watch.
        QCOMPARE(sender.fd(), -1);
        // Not before its time.
        sender.tick(due - 1ms);
        QCOMPARE(sender.due(), std::optional<Sender::Clock::time_point>(due));
        // Taken again just before the attempt that tick() starts. The next pause runs from the
        // real moment of the failure and not from the later time handed to tick(), which is why
        // real clock readings still bound it.
        before = Sender::Clock::now();
        sender.tick(due);
        QVERIFY(!sender.connected());
    }
    // The refusal is said once, with the first pause.
    QCOMPARE(said.size(), std::size_t{1});
    QVERIFY2(said[0].starts_with("IPFIX: tcp://127.0.0.1:" + std::to_string(collector.port) + ": ")
                 && said[0].ends_with("; nuevo intento en 1 s"),
             said[0].c_str());
    // A message given while down is lost, and counted.
    const std::vector<std::uint8_t> message = encoded_messages(2, nullptr)[1];
    // The 3 is just a number for the test: the sender counts what it is told and the message
    // itself is not read.
    sender.give(message, 3);
    QCOMPARE(sender.records_lost(), std::uint64_t{3});

    // From here the kernel takes connections on the same port. The attempt begun by the last
    // tick() was made before this, so the test first waits for its due time and then starts one
    // more.
    QCOMPARE(::listen(collector.fd.get(), 4), 0);
    QVERIFY(drive(sender, [&] { return sender.due().has_value(); }));
    sender.tick(*sender.due());
    QVERIFY(drive(sender, [&] { return sender.connected(); }));
    // Tells of a new connection once and then clears, so that whoever feeds the sender restarts
    // the encoder's session once for each connection.
    QVERIFY(sender.take_new_session());
    QVERIFY(!sender.take_new_session());
    QVERIFY(sender.can_take());
    QCOMPARE(said.back(), "IPFIX: conectado a tcp://127.0.0.1:" + std::to_string(collector.port));
    const vantrel::UniqueFd connection = accept_within(collector.fd.get());
    QVERIFY(connection);
}

void IpfixTest::tcp_stream_carries_every_message()
{
    ipfix_test::LoopbackSocket collector = ipfix_test::loopback_socket(SOCK_STREAM);
    QVERIFY(collector.fd);
    QCOMPARE(::listen(collector.fd.get(), 4), 0);
    Sender sender(loopback(Destination::Transport::tcp, collector.port), {});
    std::string error;
    QVERIFY2(sender.open(&error), error.c_str());
    QVERIFY(drive(sender, [&] { return sender.connected(); }));
    // The first connection counts as a new session too, not only those after a break.
    QVERIFY(sender.take_new_session());
    vantrel::UniqueFd connection = accept_within(collector.fd.get());
    QVERIFY(connection);

    // More than the socket buffers hold, so that writes are partial and wait for room.
    std::vector<std::size_t> records;
    const auto messages = encoded_messages(400, &records);
    std::vector<std::uint8_t> expected, stream;
    std::uint64_t total = 0;
    // Twenty rounds of 400 messages with seven flows each come to more than 3 MB. The same
    // messages are sent again in each round; that makes no sense as IPFIX, but this test compares
    // bytes alone.
    for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            // When the queue is full, the sender gets room only if the other end reads. Both ends
            // are on this thread, so the reading has to happen inside drive(); without it the wait
            // would run to its limit.
            if (!sender.can_take())
                QVERIFY(drive(sender, [&] { return sender.can_take(); },
                              [&] { ipfix_test::read_stream(connection.get(), stream); }));
            sender.give(messages[i], records[i]);
            expected.insert(expected.end(), messages[i].begin(), messages[i].end());
            total += records[i];
        }
    }
    // Both conditions are needed: an idle sender has handed everything to the kernel, but the last
    // bytes may not have been read at the other end yet.
    QVERIFY(drive(sender, [&] { return sender.idle() && stream.size() >= expected.size(); },
                  [&] { ipfix_test::read_stream(connection.get(), stream); }));
    // The sizes come first, so that a short or overlong stream shows as two numbers before the
    // contents are compared.
    QCOMPARE(stream.size(), expected.size());
    QVERIFY(stream == expected);
    QCOMPARE(sender.messages_sent(), std::uint64_t{20 * messages.size()});
    QCOMPARE(sender.records_sent(), total);
    QCOMPARE(sender.records_lost(), std::uint64_t{0});
}

// A collector that takes the connection and never reads: giving never blocks, the queue is
// bounded (can_take says when it is full), and abandon() counts what never went as lost.
void IpfixTest::tcp_collector_that_never_reads()
{
    ipfix_test::LoopbackSocket collector = ipfix_test::loopback_socket(SOCK_STREAM);
    // A small receive buffer fills sooner, so less has to be given before the sender's own queue
    // begins to grow. It is set before listen() because accepted connections take it over from the
    // listening socket.
    const int small = 4096;
    ::setsockopt(collector.fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    QCOMPARE(::listen(collector.fd.get(), 4), 0);
    Sender sender(loopback(Destination::Transport::tcp, collector.port), {});
    std::string error;
    QVERIFY2(sender.open(&error), error.c_str());
    QVERIFY(drive(sender, [&] { return sender.connected(); }));
    const vantrel::UniqueFd connection = accept_within(collector.fd.get());
    QVERIFY(connection);

    std::vector<std::size_t> records;
    const auto messages = encoded_messages(2, &records);
    const std::vector<std::uint8_t>& message = messages[1];
    std::uint64_t given = 0, gives = 0;
    // The limit on the number of gives is for a queue that never says it is full: the loop then
    // ends and the check below fails, instead of filling memory.
    while (sender.can_take() && gives < 200'000) {
        sender.give(message, records[1]);
        given += records[1];
        ++gives;
    }
    QVERIFY2(!sender.can_take(), "the queue never filled");
    // What waits is about the bound, not more: one message past it at most.
    const std::uint64_t waiting_messages = gives - sender.messages_sent();
    // The lower bound: when the queue says it is full, there must be less than about one message
    // of room left, so it doesn't refuse too early.
    QVERIFY(waiting_messages * message.size() >= Sender::kQueueBytes - message.size());
    QVERIFY(waiting_messages * message.size() <= Sender::kQueueBytes + 2 * message.size());
    QVERIFY(!sender.idle());
    // While messages wait, the sender must ask poll for POLLOUT, or nothing would wake it when the
    // socket has room again.
    QCOMPARE(sender.events() & POLLOUT, POLLOUT);
    sender.abandon();
    QVERIFY(sender.idle());
    // What was queued is now lost and what had gone stays sent, so the two add up to all that was
    // given.
    QCOMPARE(sender.records_lost(), given - sender.records_sent());
    QVERIFY(sender.records_lost() > 0);
}

// The collector closes the connection with messages still queued: they are counted lost, the
// next attempt comes after the first pause, and the new connection is a new session.
void IpfixTest::tcp_collector_closes_mid_run()
{
    ipfix_test::LoopbackSocket collector = ipfix_test::loopback_socket(SOCK_STREAM);
    const int small = 4096;
    ::setsockopt(collector.fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    QCOMPARE(::listen(collector.fd.get(), 4), 0);
    std::vector<std::string> said;
    Sender sender(loopback(Destination::Transport::tcp, collector.port),
                  [&](const std::string& text) { said.push_back(text); });
    std::string error;
    QVERIFY2(sender.open(&error), error.c_str());
    QVERIFY(drive(sender, [&] { return sender.connected(); }));
    QVERIFY(sender.take_new_session());
    vantrel::UniqueFd connection = accept_within(collector.fd.get());
    QVERIFY(connection);

    std::vector<std::size_t> records;
    const auto messages = encoded_messages(2, &records);
    std::uint64_t given = 0;
    // Fills the queue until the sender refuses more, so that there is something to lose when the
    // connection breaks.
    for (int gives = 0; sender.can_take() && gives < 200'000; ++gives) {
        sender.give(messages[1], records[1]);
        given += records[1];
    }
    QVERIFY(!sender.can_take());
    // Noted before the close. Messages already handed to the kernel stay counted as sent, although
    // the collector never read them; those still in the queue must turn into losses.
    const std::uint64_t sent = sender.records_sent();
    connection.reset();  // unread bytes: the peer gets a reset
    const auto before = Sender::Clock::now();
    QVERIFY(drive(sender, [&] { return !sender.connected(); }));
    const auto after = Sender::Clock::now();
    QCOMPARE(sender.records_sent(), sent);
    QCOMPARE(sender.records_lost(), given - sent);
    QVERIFY(sender.records_lost() > 0);
    QVERIFY(sender.idle());
    QVERIFY(sender.due().has_value());
    // The earlier connection succeeded, so the pause is the first one again, 1 s from the moment
    // the break was noticed.
    QVERIFY(*sender.due() >= before + 1s && *sender.due() <= after + 1s);
    QVERIFY2(!said.empty() && said.back().ends_with("; nuevo intento en 1 s"), said.empty() ? "" : said.back().c_str());

    // The listening socket is still open, so this attempt succeeds. Handing over the due time
    // saves the real wait of 1 s.
    sender.tick(*sender.due());
    QVERIFY(drive(sender, [&] { return sender.connected(); }));
    QVERIFY(sender.take_new_session());
    connection = accept_within(collector.fd.get());
    QVERIFY(connection);
    // The first message is the one with the templates, which a collector needs at the start of a
    // connection.
    sender.give(messages[0], records[0]);
    std::vector<std::uint8_t> stream;
    QVERIFY(drive(sender, [&] { return stream.size() >= messages[0].size(); },
                  [&] { ipfix_test::read_stream(connection.get(), stream); }));
    // The new stream must hold this message and nothing before it. The rest of a message cut off
    // by the break, if sent here, would leave the collector unable to find where messages start.
    QVERIFY(stream == messages[0]);
}

void IpfixTest::destination_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("parsed");  // Destination::text(), or "error: <part of the reason>"

    QTest::newRow("udp://") << "udp://127.0.0.1:4739" << "udp://127.0.0.1:4739";
    QTest::newRow("tcp://") << "tcp://192.0.2.1:4739" << "tcp://192.0.2.1:4739";
    QTest::newRow("no scheme: UDP") << "192.0.2.1:2055" << "udp://192.0.2.1:2055";
    QTest::newRow("a host name") << "tcp://collector.example.org:4739" << "tcp://collector.example.org:4739";
    QTest::newRow("IPv6 in brackets") << "[::1]:4739" << "udp://[::1]:4739";
    QTest::newRow("IPv6 over TCP") << "tcp://[2001:db8::1]:9995" << "tcp://[2001:db8::1]:9995";
    QTest::newRow("the highest port") << "udp://127.0.0.1:65535" << "udp://127.0.0.1:65535";
    QTest::newRow("missing port") << "udp://127.0.0.1" << "error: falta el puerto";
    QTest::newRow("missing port, no scheme") << "collector" << "error: falta el puerto";
    QTest::newRow("missing port, IPv6") << "[::1]" << "error: falta el puerto";
    QTest::newRow("empty port") << "127.0.0.1:" << "error: puerto no válido";
    // Port 0 is a number in range for 16 bits but no port to send to, so it is refused like 65536,
    // the first value that doesn't fit.
    QTest::newRow("port 0") << "127.0.0.1:0" << "error: puerto no válido: 0";
    QTest::newRow("port 65536") << "tcp://127.0.0.1:65536" << "error: puerto no válido: 65536";
    QTest::newRow("port not a number") << "127.0.0.1:47x9" << "error: puerto no válido";
    QTest::newRow("unknown scheme") << "sctp://127.0.0.1:4739" << "error: transporte desconocido: sctp";
    QTest::newRow("empty host") << "udp://:4739" << "error: falta el host";
    // For an empty text the missing host is reported, although the port is missing too. A bare
    // "collector" has a host, and there the port is named.
    QTest::newRow("empty text") << "" << "error: falta el host";
    // "::1:4739" can be read as an address on its own, with 4739 as its last group, so the
    // brackets are needed to say where the address ends.
    QTest::newRow("IPv6 without brackets") << "::1:4739" << "error: corchetes";
    QTest::newRow("IPv6 bracket not closed") << "[::1:4739" << "error: ']'";
    QTest::newRow("bad IPv6 address") << "[::g]:4739" << "error: IPv6 no válida";
}

void IpfixTest::destination()
{
    QFETCH(QString, text);
    QFETCH(QString, parsed);
    std::string error;
    const std::optional<Destination> got = vantrel::ipfix::parse_destination(text.toStdString(), &error);
    if (parsed.startsWith(QLatin1String("error: "))) {
        QVERIFY2(!got, got ? got->text().c_str() : "");
        // "error: " has 7 characters, and what follows has to appear somewhere in the message,
        // which may say more. The check that there is no line break keeps the reason fit for a
        // single line of output.
        QVERIFY2(error.find(parsed.mid(7).toStdString()) != std::string::npos, error.c_str());
        QVERIFY(error.find('\n') == std::string::npos);
        return;
    }
    // If a valid text is refused, the failure shows the parser's reason.
    QVERIFY2(got, error.c_str());
    QCOMPARE(QString::fromStdString(got->text()), parsed);
    QCOMPARE(got->transport == Destination::Transport::tcp, parsed.startsWith(QLatin1String("tcp://")));
    // What text() gives reads back the same.
    const std::optional<Destination> again = vantrel::ipfix::parse_destination(got->text(), &error);
    QVERIFY(again && again->host == got->host && again->port == got->port && again->transport == got->transport);
}

// Makes a main() with no graphical application, so the tests run without a display. The .moc file
// has to be included here because the class with Q_OBJECT is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(IpfixTest)
#include "test_ipfix.moc"
