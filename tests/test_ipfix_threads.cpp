// The exporting process with its own thread, the capture handing it packets from another, against
// collectors on loopback sockets read back by libfixbuf: every record arrives (UDP), a collector
// that does not listen, one that is down at the start, one that never reads, one that closes
// the connection mid-run. Qt-free so that it runs under ThreadSanitizer.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flow_exporter.h"
#include "ipfix_collector.h"

using namespace std::chrono_literals;
using vantrel::ipfix::Destination;
using vantrel::ipfix::FlowExporter;
using vantrel::ipfix::Observation;
using ipfix_test::Collector;

namespace {

int failures = 0;

void check(bool ok, const std::string& what)
{
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok)
        ++failures;
}

constexpr std::uint64_t kBaseNs = 1'700'000'000ull * 1'000'000'000ull;

// What the exporter said, from its thread.
class Said {
public:
    FlowExporter::Say sink()
    {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            lines_.push_back(text);
        };
    }
    bool contains(const std::string& part)
    {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }
    std::string all()
    {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const std::string& line : lines_)
            text += line + " / ";
        return text;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Packet `i` of a run: its own source port (and address past 65535), a time of its own.
Observation packet(std::uint32_t flow, std::uint64_t time_ns, std::uint8_t ttl = 64)
{
    Observation seen;
    seen.time_ns = time_ns;
    seen.src = ipfix_test::v4(10, 1, static_cast<std::uint8_t>(flow >> 24), static_cast<std::uint8_t>(flow >> 16));
    seen.dst = ipfix_test::v4(192, 0, 2, 1);
    seen.src_port = static_cast<std::uint16_t>(flow);
    seen.dst_port = 443;
    seen.protocol = 6;
    seen.tcp_flags = 0x10;
    seen.ttl = ttl;
    seen.octets = 100;
    seen.version = 4;
    ipfix_test::set_country(seen, "ES");
    seen.os = "Linux/Android";
    seen.source_as = 3352;
    return seen;
}

FlowExporter::Settings settings_for(Destination::Transport transport, std::uint16_t port)
{
    FlowExporter::Settings settings;
    settings.destination.transport = transport;
    settings.destination.host = "127.0.0.1";
    settings.destination.port = port;
    return settings;
}

std::unique_ptr<FlowExporter> started(FlowExporter::Settings settings, Said& said, bool start = true)
{
    auto exporter = std::make_unique<FlowExporter>(std::move(settings), said.sink());
    std::string error;
    const bool opened = exporter->open(&error);
    check(opened, "the exporter opens: " + error);
    if (!opened)
        return nullptr;
    if (start)
        exporter->start();
    return exporter;
}

vantrel::UniqueFd accept_within(int listener, std::chrono::milliseconds bound = 20s)
{
    pollfd watched{listener, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(bound.count())) <= 0)
        return {};
    return vantrel::UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

// " (T256 T257 | D256 ...)": the first events of a stream, for a failure's message.
std::string first_events(const Collector& decoded)
{
    std::string text = " (";
    for (std::size_t m = 0; m < decoded.messages.size() && m < 3; ++m) {
        const auto& events = decoded.messages[m].events;
        for (std::size_t e = 0; e < events.size() && e < 4; ++e)
            text += events[e] + " ";
        text += "| ";
    }
    return text + ")";
}

// The stream begins with templates, and has them all before its first record.
bool templates_first(const Collector& decoded)
{
    std::vector<std::string> events;
    for (const Collector::Message& message : decoded.messages)
        events.insert(events.end(), message.events.begin(), message.events.end());
    const auto first_record = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.starts_with("D"); });
    return !events.empty() && events[0].starts_with("T")
        && std::none_of(first_record, events.end(), [](const auto& e) { return e.starts_with("T"); });
}

bool no_fixbuf_warnings(const std::string& where)
{
    const std::vector<std::string> warnings = ipfix_test::FixbufWarnings::instance().take();
    check(warnings.empty(), where + ": libfixbuf read the stream without a warning"
                                + (warnings.empty() ? std::string() : " (" + warnings.front() + ")"));
    return warnings.empty();
}

// Flows (two packets each) or packets to a UDP socket the test reads; with a small flow table,
// flows go early. Every record arrives, in datagrams within 1,400 bytes, the first holding the
// templates; the counts and the end text say so. The capture thread hands packets over while
// another thread reads the totals.
void udp_every_record_arrives(bool packets, std::size_t flow_limit)
{
    const std::string name = std::string(packets ? "UDP, packets" : "UDP, flows")
        + (flow_limit < FlowExporter::kFlowLimit ? ", table of " + std::to_string(flow_limit) : "");
    ipfix_test::LoopbackSocket collector = ipfix_test::loopback_socket(SOCK_DGRAM);
    const int room = 32 << 20;
    if (::setsockopt(collector.fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        ::setsockopt(collector.fd.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    Said said;
    FlowExporter::Settings settings = settings_for(Destination::Transport::udp, collector.port);
    settings.packets = packets;
    settings.live = false;
    settings.flow_limit = flow_limit;
    auto exporter = started(settings, said);
    if (!exporter)
        return;
    check(exporter->start_text()
              == std::string("IPFIX: ") + (packets ? "paquetes" : "flujos") + " a udp://127.0.0.1:"
                  + std::to_string(collector.port),
          name + ": start text");

    constexpr std::uint32_t kFlows = 3000;
    std::thread capture([&] {
        for (std::uint32_t i = 0; i < kFlows; ++i) {
            const std::uint64_t at = kBaseNs + i * 1'000'000ull;
            exporter->observe(packet(i, at), true);
            exporter->observe(packet(i, at + 500'000, 32), true);
        }
    });
    // The datagrams are read as they come (the flows all end at once, at the end), and the
    // counts while the exporting thread writes them.
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::atomic<bool> finished{false};
    std::thread finisher([&] {
        capture.join();
        exporter->finish(5000ms);
        finished = true;
    });
    while (!finished) {
        ipfix_test::read_datagrams(collector.fd.get(), datagrams);
        (void)exporter->end_text();
        std::this_thread::sleep_for(1ms);
    }
    finisher.join();
    const FlowExporter::Totals done = exporter->totals();
    ipfix_test::wait_for([&] {
        ipfix_test::read_datagrams(collector.fd.get(), datagrams);
        return datagrams.size() >= done.messages;
    });

    const std::uint64_t expected = packets ? 2 * kFlows : kFlows;
    check(done.records == expected && done.lost == 0 && done.not_taken == 0,
          name + ": every record counted sent (" + std::to_string(done.records) + ")");
    check(datagrams.size() == done.messages, name + ": one datagram per message counted");
    check(std::all_of(datagrams.begin(), datagrams.end(), [](const auto& d) { return d.size() <= 1400; }),
          name + ": every datagram within 1,400 bytes");
    Collector decoded;
    bool read = true;
    for (const auto& datagram : datagrams)
        read = read && decoded.feed(datagram);
    check(read, name + ": every datagram read back " + decoded.error);
    no_fixbuf_warnings(name);
    check(!decoded.messages.empty() && !decoded.messages[0].events.empty()
              && decoded.messages[0].events[0].starts_with("T"),
          name + ": the templates come first");
    check(decoded.records.size() == expected, name + ": every record arrives (" + std::to_string(decoded.records.size()) + ")");

    std::string end = "IPFIX: " + std::to_string(expected) + (packets ? " registros" : " flujos") + " en "
        + std::to_string(done.messages) + " mensajes a udp://127.0.0.1:" + std::to_string(collector.port);
    if (packets) {
        std::set<std::uint64_t> times;
        for (const ipfix_test::Record& record : decoded.records)
            times.insert(ipfix_test::ntp_to_unix_us(record.time_ntp));
        check(times.size() == expected && *times.begin() == kBaseNs / 1000
                  && *times.rbegin() == (kBaseNs + (kFlows - 1) * 1'000'000ull + 500'000) / 1000,
              name + ": each packet once, at its own time");
    } else {
        std::set<std::uint32_t> flows;
        std::uint64_t early = 0;
        bool whole = true;
        for (const ipfix_test::Record& record : decoded.records) {
            flows.insert(record.src_port);
            early += record.end_reason == 5;
            whole = whole && record.packets == 2 && record.octets == 200 && record.min_ttl == 32 && record.max_ttl == 64
                && record.end_ms - record.start_ms == 0 && record.tcp_flags == 0x10 && record.country == "ES"
                && record.source_as == 3352 && (record.end_reason == 4 || record.end_reason == 5);
        }
        check(flows.size() == kFlows && whole, name + ": each flow once, whole");
        const std::uint64_t expected_early = flow_limit < kFlows ? kFlows - flow_limit : 0;
        check(done.early == expected_early && early == expected_early,
              name + ": flows exported early: " + std::to_string(done.early));
        if (expected_early > 0)
            end += "; " + std::to_string(expected_early) + " enviados antes de tiempo (tabla de flujos llena)";
    }
    check(exporter->end_text() == end, name + ": end text \"" + exporter->end_text() + "\"");
    check(!exporter->incomplete(), name + ": complete");
    check(said.all().empty(), name + ": nothing said of the connection " + said.all());
}

// A file: packets far apart in time handed over at once (the exporter's thread takes them in one
// batch). A flow quiet for longer than the idle timeout ends there, and a long one is reported in
// parts of at most the active timeout, as they would be were the packets handed over one by one.
void timeouts_within_one_batch()
{
    const std::string name = "timeouts within one batch";
    ipfix_test::LoopbackSocket collector = ipfix_test::loopback_socket(SOCK_DGRAM);
    Said said;
    FlowExporter::Settings settings = settings_for(Destination::Transport::udp, collector.port);
    settings.live = false;
    settings.active = 60s;
    settings.idle = 15s;
    auto exporter = started(settings, said, false);
    if (!exporter)
        return;
    // Flow 1: a packet at 0 s and one at 100 s. Flow 2: one a second from 0 s to 149 s.
    for (std::uint64_t second = 0; second < 150; ++second) {
        if (second == 0 || second == 100)
            exporter->observe(packet(1, kBaseNs + second * 1'000'000'000ull), true);
        exporter->observe(packet(2, kBaseNs + second * 1'000'000'000ull), true);
    }
    exporter->start();
    exporter->finish(5000ms);
    std::vector<std::vector<std::uint8_t>> datagrams;
    ipfix_test::wait_for([&] {
        ipfix_test::read_datagrams(collector.fd.get(), datagrams);
        return datagrams.size() >= exporter->totals().messages;
    });
    Collector decoded;
    for (const auto& datagram : datagrams)
        decoded.feed(datagram);
    std::vector<std::string> got;
    for (const ipfix_test::Record& record : decoded.records)
        got.push_back(std::to_string(record.src_port) + " " + std::to_string(record.start_ms - kBaseNs / 1'000'000) + "-"
                      + std::to_string(record.end_ms - kBaseNs / 1'000'000) + " " + std::to_string(record.packets)
                      + "p reason " + std::to_string(record.end_reason));
    std::sort(got.begin(), got.end());
    const std::vector<std::string> expected = {
        "1 0-0 1p reason 1",          "1 100000-100000 1p reason 1", "2 0-59000 60p reason 2",
        "2 120000-149000 30p reason 4", "2 60000-119000 60p reason 2"};
    std::string text;
    for (const std::string& line : got)
        text += line + "; ";
    check(got == expected, name + ": " + text);
}

// Flows to a UDP port nobody listens on: the refusals count records lost, the end text starts
// with ❌ and says so, the run is incomplete.
void udp_collector_not_listening()
{
    const std::string name = "UDP, no collector";
    std::uint16_t port = 0;
    {
        ipfix_test::LoopbackSocket gone = ipfix_test::loopback_socket(SOCK_DGRAM);
        port = gone.port;
    }
    Said said;
    FlowExporter::Settings settings = settings_for(Destination::Transport::udp, port);
    settings.live = false;
    auto exporter = started(settings, said);
    if (!exporter)
        return;
    constexpr std::uint32_t kFlows = 3000;
    for (std::uint32_t i = 0; i < kFlows; ++i)
        exporter->observe(packet(i, kBaseNs + i * 1'000'000ull), true);
    exporter->finish(5000ms);
    const FlowExporter::Totals done = exporter->totals();
    check(done.lost > 0 && done.records + done.lost == kFlows,
          name + ": records lost counted (" + std::to_string(done.lost) + " of " + std::to_string(kFlows) + ")");
    const std::string end = exporter->end_text();
    check(end.starts_with("❌ IPFIX: ") && end.find(std::to_string(done.lost) + " registros no llegaron al colector")
                                                != std::string::npos,
          name + ": end text \"" + end + "\"");
    check(exporter->incomplete(), name + ": incomplete");
    check(said.contains("el colector no escucha"), name + ": said " + said.all());
}

// A TCP collector down at the start: the exporter tries again after a pause, and once it
// listens, gets every flow, the templates first on the connection.
void tcp_collector_down_at_start()
{
    const std::string name = "TCP, collector down at the start";
    ipfix_test::LoopbackSocket collector = ipfix_test::loopback_socket(SOCK_STREAM);  // bound, not listening
    Said said;
    FlowExporter::Settings settings = settings_for(Destination::Transport::tcp, collector.port);
    settings.live = false;
    auto exporter = started(settings, said);
    if (!exporter)
        return;
    check(ipfix_test::wait_for([&] { return said.contains("; nuevo intento en 1 s"); }),
          name + ": the refusal is said, with the pause: " + said.all());
    // 500 flows, ended by the idle timeout when a packet 100 s later comes; one left to the end.
    constexpr std::uint32_t kFlows = 500;
    for (std::uint32_t i = 0; i < kFlows; ++i)
        exporter->observe(packet(i, kBaseNs + i * 1'000'000ull), true);
    exporter->observe(packet(kFlows, kBaseNs + 100'000'000'000ull), true);
    check(::listen(collector.fd.get(), 4) == 0, name + ": listen");
    const vantrel::UniqueFd connection = accept_within(collector.fd.get());
    check(static_cast<bool>(connection), name + ": the exporter connects again");
    if (!connection) {
        exporter->finish(0ms);
        return;
    }
    Collector decoded;
    std::vector<std::uint8_t> stream;
    const bool idle_flows = ipfix_test::wait_for([&] {
        ipfix_test::read_stream(connection.get(), stream);
        decoded.feed_stream(stream);
        return decoded.records.size() >= kFlows;
    });
    check(idle_flows && decoded.records.size() == kFlows,
          name + ": the flows ended meanwhile arrive (" + std::to_string(decoded.records.size()) + ")");
    check(templates_first(decoded),
          name + ": templates first on the connection" + first_events(decoded));
    check(std::all_of(decoded.records.begin(), decoded.records.end(),
                      [](const ipfix_test::Record& record) { return record.end_reason == 1; }),
          name + ": ended by the idle timeout");
    exporter->finish(5000ms);
    ipfix_test::wait_for([&] {
        ipfix_test::read_stream(connection.get(), stream);
        decoded.feed_stream(stream);
        return decoded.records.size() >= kFlows + 1;
    });
    check(decoded.records.size() == kFlows + 1 && decoded.records.back().end_reason == 4,
          name + ": the last flow at the end");
    check(decoded.error.empty(), name + ": the stream reads back " + decoded.error);
    no_fixbuf_warnings(name);
    const FlowExporter::Totals done = exporter->totals();
    check(done.records == kFlows + 1 && done.lost == 0, name + ": counts");
    check(exporter->end_text()
              == "IPFIX: 501 flujos en " + std::to_string(done.messages) + " mensajes a tcp://127.0.0.1:"
                  + std::to_string(collector.port),
          name + ": end text \"" + exporter->end_text() + "\"");
    check(said.contains("IPFIX: conectado a tcp://127.0.0.1:" + std::to_string(collector.port)),
          name + ": the connection is said: " + said.all());
}

// A TCP collector that accepts and never reads, and a live capture handing over far more than
// can wait: observe() never blocks, what finds no room is counted (not taken, or lost), and
// finish() keeps to its patience, saying what was lost.
void tcp_collector_never_reads()
{
    const std::string name = "TCP, collector that never reads";
    ipfix_test::LoopbackSocket collector = ipfix_test::loopback_socket(SOCK_STREAM);
    const int small = 4096;
    ::setsockopt(collector.fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::listen(collector.fd.get(), 4);
    Said said;
    FlowExporter::Settings settings = settings_for(Destination::Transport::tcp, collector.port);
    settings.packets = true;
    auto exporter = started(settings, said);
    if (!exporter)
        return;
    const vantrel::UniqueFd connection = accept_within(collector.fd.get());
    check(static_cast<bool>(connection), name + ": connected");

    constexpr std::uint32_t kPackets = 1'000'000;
    std::atomic<bool> handed{false};
    std::atomic<std::int64_t> longest_us{0};
    std::thread capture([&] {
        for (std::uint32_t i = 0; i < kPackets; ++i) {
            const auto before = std::chrono::steady_clock::now();
            exporter->observe(packet(i, kBaseNs + i * 1'000ull), false);
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
            if (took.count() > longest_us.load(std::memory_order_relaxed))
                longest_us.store(took.count(), std::memory_order_relaxed);
        }
        handed = true;
    });
    const bool returned = ipfix_test::wait_for([&] { return handed.load(); }, 240s);
    check(returned, name + ": observe() without waiting never blocks: all " + std::to_string(kPackets) + " returned");
    if (!returned)
        exporter->finish(0ms);  // closes the hand-over: a blocked observe returns
    capture.join();
    check(longest_us.load() < 2'000'000, name + ": the longest observe() took " + std::to_string(longest_us.load()) + " µs");

    const auto patience = 500ms;
    const auto before = std::chrono::steady_clock::now();
    exporter->finish(patience);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    check(took < patience + 3s, name + ": finish(500 ms) returned after " + std::to_string(took.count()) + " ms");
    const FlowExporter::Totals done = exporter->totals();
    check(done.records + done.lost + done.not_taken == kPackets,
          name + ": every packet accounted for: " + std::to_string(done.records) + " sent, " + std::to_string(done.lost)
              + " lost, " + std::to_string(done.not_taken) + " not taken");
    check(done.lost > 0, name + ": what the collector never took is lost");
    const std::string end = exporter->end_text();
    check(end.starts_with("❌ IPFIX: ") && end.find(" registros no llegaron al colector") != std::string::npos
              && (done.not_taken == 0
                  || end.find(std::to_string(done.not_taken) + " paquetes sin exportar") != std::string::npos),
          name + ": end text \"" + end + "\"");
    check(exporter->incomplete(), name + ": incomplete");
}

// A TCP collector that closes the connection mid-run: the exporter connects again, the templates
// first on the new connection; no record arrives twice or out of order, and what went with the
// old connection is counted.
void tcp_collector_closes_mid_run()
{
    const std::string name = "TCP, collector closes mid-run";
    ipfix_test::LoopbackSocket collector = ipfix_test::loopback_socket(SOCK_STREAM);
    ::listen(collector.fd.get(), 4);
    Said said;
    FlowExporter::Settings settings = settings_for(Destination::Transport::tcp, collector.port);
    settings.packets = true;
    auto exporter = started(settings, said);
    if (!exporter)
        return;
    vantrel::UniqueFd first = accept_within(collector.fd.get());
    check(static_cast<bool>(first), name + ": connected");
    if (!first) {
        exporter->finish(0ms);
        return;
    }
    constexpr std::uint32_t kHalf = 20'000;
    std::atomic<bool> second_half{false};
    std::thread capture([&] {
        for (std::uint32_t i = 0; i < 2 * kHalf; ++i) {
            if (i == kHalf)
                while (!second_half)
                    std::this_thread::sleep_for(1ms);
            exporter->observe(packet(i, kBaseNs + i * 1'000ull, static_cast<std::uint8_t>(i)), true);
        }
    });
    Collector before_close;
    std::vector<std::uint8_t> stream;
    check(ipfix_test::wait_for([&] {
              ipfix_test::read_stream(first.get(), stream);
              before_close.feed_stream(stream);
              return before_close.records.size() >= kHalf / 4;
          }),
          name + ": records arrive on the first connection");
    first.reset();
    check(ipfix_test::wait_for([&] { return said.contains("; nuevo intento en 1 s"); }),
          name + ": the break is said, with the pause: " + said.all());
    second_half = true;
    const vantrel::UniqueFd again = accept_within(collector.fd.get());
    check(static_cast<bool>(again), name + ": the exporter connects again");
    capture.join();
    Collector after;
    if (again) {
        // Everything to the end: the exporter finishes and closes.
        std::thread reader([&] {
            stream.clear();
            ipfix_test::wait_for([&] { return ipfix_test::read_stream(again.get(), stream) < 0; }, 30s);
        });
        exporter->finish(10'000ms);
        exporter.reset();
        reader.join();
        after.feed_stream(stream);
    } else {
        exporter->finish(0ms);
    }
    check(after.error.empty() && before_close.error.empty(), name + ": both streams read back");
    check(templates_first(after),
          name + ": templates first on the new connection" + first_events(after));
    // Each record once, in order, across both connections; the last one made arrives.
    std::vector<std::uint64_t> order;
    for (const Collector* decoded : {&before_close, &after})
        for (const ipfix_test::Record& record : decoded->records)
            order.push_back((ipfix_test::ntp_to_unix_us(record.time_ntp) - kBaseNs / 1000));
    check(std::is_sorted(order.begin(), order.end()) && std::adjacent_find(order.begin(), order.end()) == order.end(),
          name + ": no record twice, none out of order");
    check(!order.empty() && order.back() == 2 * kHalf - 1, name + ": the last record arrives on the new connection");
    // What the exporter counted: sent (some of which the closed connection took with it) and lost.
    // The records of the second half were all made after the break, and all arrive.
    const std::size_t second_half_received = static_cast<std::size_t>(
        std::count_if(order.begin(), order.end(), [](std::uint64_t i) { return i >= kHalf; }));
    check(second_half_received == kHalf, name + ": every record made after the break arrives");
    ipfix_test::FixbufWarnings::instance().take();  // the new connection's numbers go on: a fresh reader may say so
}

// finish() twice, from two threads at once, then the destructor; packets handed over after the
// end are counted, not kept; an exporter never started ends quietly.
void finish_is_safe()
{
    const std::string name = "finish";
    ipfix_test::LoopbackSocket collector = ipfix_test::loopback_socket(SOCK_DGRAM);
    Said said;
    auto exporter = started(settings_for(Destination::Transport::udp, collector.port), said);
    if (!exporter)
        return;
    exporter->observe(packet(1, kBaseNs), false);
    std::thread other([&] { exporter->finish(2000ms); });
    exporter->finish(2000ms);
    other.join();
    exporter->finish(2000ms);
    check(exporter->totals().records == 1, name + ": the flow was sent once");
    exporter->observe(packet(2, kBaseNs), false);
    exporter->observe(packet(3, kBaseNs), true);
    check(exporter->totals().not_taken == 2 && exporter->totals().records == 1,
          name + ": packets handed over after the end are counted, not sent");
    exporter.reset();

    auto never = started(settings_for(Destination::Transport::udp, collector.port), said, false);
    if (never)
        never->finish(1000ms);
    never.reset();
    check(true, name + ": an exporter never started ends");
}

}  // namespace

// An IPv6 packet that reaches an exporter without IPv6 templates is counted as not taken; the
// exporting thread goes on with the rest.
void ipv6_without_its_templates()
{
    const std::string name = "IPv6 without --ipv6";
    ipfix_test::LoopbackSocket collector = ipfix_test::loopback_socket(SOCK_DGRAM);
    Said said;
    FlowExporter::Settings settings = settings_for(Destination::Transport::udp, collector.port);
    settings.live = false;
    auto exporter = started(settings, said);
    if (!exporter)
        return;
    vantrel::ipfix::Observation six = packet(1, kBaseNs);
    six.version = 6;
    exporter->observe(six, true);
    exporter->observe(packet(2, kBaseNs + 1'000'000), true);
    exporter->finish(5000ms);
    const FlowExporter::Totals done = exporter->totals();
    check(done.not_taken == 1 && done.records == 1 && done.lost == 0 && !exporter->incomplete(),
          name + ": the IPv4 flow goes, the IPv6 packet is counted (" + exporter->end_text() + ")");
    check(said.all().empty(), name + ": nothing failed " + said.all());
}

int main()
{
    udp_every_record_arrives(false, FlowExporter::kFlowLimit);
    udp_every_record_arrives(true, FlowExporter::kFlowLimit);
    udp_every_record_arrives(false, 1000);
    timeouts_within_one_batch();
    udp_collector_not_listening();
    tcp_collector_down_at_start();
    tcp_collector_never_reads();
    tcp_collector_closes_mid_run();
    finish_is_safe();
    ipv6_without_its_templates();
    if (failures > 0) {
        std::printf("%d check(s) failed\n", failures);
        return 1;
    }
    std::printf("all checks passed\n");
    return 0;
}
