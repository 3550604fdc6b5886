#include "sniffer_worker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string_view>
#include <utility>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QMetaMethod>

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include "capture_filter.h"
#include "dissector.h"
#include "geo_client.h"
#include "lookup_backoff.h"
#include "collector.h"
#include "flow_exporter.h"
#include "listener.h"
#include "os_guess.h"
#include "pcap_stream.h"
#include "pcap_writer.h"
#include "source_texts.h"
#include "stream_source.h"

namespace {

QString dotted(std::uint32_t address)
{
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xffu,
                                (address >> 16) & 0xffu, (address >> 8) & 0xffu, address & 0xffu);
    return QString::fromLatin1(text, n);
}

QString protocol_label(vantrel::Transport transport)
{
    switch (transport) {
    case vantrel::Transport::tcp: return QStringLiteral("TCP");
    case vantrel::Transport::udp: return QStringLiteral("UDP");
    case vantrel::Transport::icmp: return QStringLiteral("ICMP");
    case vantrel::Transport::none: break;
    }
    return QStringLiteral("IP");
}

// What the exporting process is told of a row beside its headers: its country, the source's
// autonomous system, and the OS guess.
void label(vantrel::ipfix::Observation& seen, const QString& geo, const QString& as, std::string_view os)
{
    const qsizetype country = std::min<qsizetype>(geo.size(), static_cast<qsizetype>(seen.country.size()));
    for (qsizetype i = 0; i < country; ++i)
        seen.country[static_cast<std::size_t>(i)] = static_cast<char>(geo[i].toLatin1());
    seen.country_length = static_cast<std::uint8_t>(country);
    // "AS15169 Google LLC": the number only, read without a copy of the text.
    std::array<char, 16> number{};
    const qsizetype digits = std::min<qsizetype>(as.size(), static_cast<qsizetype>(number.size()));
    for (qsizetype i = 0; i < digits; ++i)
        number[static_cast<std::size_t>(i)] = as[i].toLatin1();
    const std::string_view head(number.data(), static_cast<std::size_t>(digits));
    seen.source_as = vantrel::ipfix::as_number(head.substr(0, head.find(' ')));
    seen.os = os;
}


// The protocol's label from its IP protocol number, as text with static storage.
std::string_view protocol_text(std::uint8_t protocol)
{
    switch (protocol) {
    case 6: return "TCP";
    case 17: return "UDP";
    case 1:
    case 58: return "ICMP";
    default: break;
    }
    return "IP";
}

// The table's shared text of a label.
QString protocol_label(std::string_view label)
{
    return label == "TCP" ? protocol_label(vantrel::Transport::tcp)
        : label == "UDP"  ? protocol_label(vantrel::Transport::udp)
        : label == "ICMP" ? protocol_label(vantrel::Transport::icmp)
                          : protocol_label(vantrel::Transport::none);
}

// Raw IP, as capture files state it: what a collected record is given to the filter as.
constexpr int kLinkTypeRaw = 101;

// The headers a collected record describes, written out as the packet a filter expects: its
// addresses, protocol, TTL, ports or ICMP type and code, and TCP flags. What a record does not
// say (a payload, options) is not there, and an expression that looks for it does not match.
std::size_t synthesize(const vantrel::ipfix::Collected& record, std::array<std::uint8_t, 64>& packet)
{
    packet.fill(0);
    const std::size_t ip_length = record.version == 6 ? 40 : 20;
    std::uint8_t* transport = packet.data() + ip_length;
    std::size_t transport_length = 0;
    const auto put16 = [](std::uint8_t* at, std::uint16_t value) {
        at[0] = static_cast<std::uint8_t>(value >> 8);
        at[1] = static_cast<std::uint8_t>(value);
    };
    switch (record.protocol) {
    case 6:
        put16(transport, record.src_port);
        put16(transport + 2, record.dst_port);
        transport[12] = static_cast<std::uint8_t>(0x50 | ((record.tcp_flags >> 8) & 1));  // 20 bytes; NS
        transport[13] = static_cast<std::uint8_t>(record.tcp_flags);
        transport_length = 20;
        break;
    case 1:
    case 58:
        put16(transport, record.icmp_type_code);
        transport_length = 8;
        break;
    default:
        // UDP, and the others with ports in the same place (SCTP, DCCP, UDP-Lite).
        put16(transport, record.src_port);
        put16(transport + 2, record.dst_port);
        if (record.protocol == 17)
            put16(transport + 4, 8);
        transport_length = 8;
        break;
    }
    const std::uint8_t ttl = record.ttl < 0 ? 0 : static_cast<std::uint8_t>(record.ttl);
    if (record.version == 6) {
        packet[0] = 0x60;
        put16(packet.data() + 4, static_cast<std::uint16_t>(transport_length));
        packet[6] = record.protocol;
        packet[7] = ttl;
        std::copy(record.src.begin(), record.src.end(), packet.begin() + 8);
        std::copy(record.dst.begin(), record.dst.end(), packet.begin() + 24);
    } else {
        packet[0] = 0x45;
        put16(packet.data() + 2, static_cast<std::uint16_t>(ip_length + transport_length));
        packet[8] = ttl;
        packet[9] = record.protocol;
        std::copy_n(record.src.begin(), 4, packet.begin() + 12);
        std::copy_n(record.dst.begin(), 4, packet.begin() + 16);
    }
    return ip_length + transport_length;
}

// The OS guess an exporter sent (the collector passes on only one of the four labels); the
// record's TTL otherwise.
std::string_view collected_os(const vantrel::ipfix::Collected& record)
{
    return record.os.empty() ? os_guess_text(record.ttl, 0) : record.os;
}

QString os_label(std::string_view os)
{
    static const QString labels[] = {QStringLiteral("macOS/iOS"), QStringLiteral("Linux/Android"),
                                     QStringLiteral("Windows"), QStringLiteral("Net-Device")};
    for (const QString& label : labels) {
        if (label == QLatin1String(os.data(), static_cast<qsizetype>(os.size())))
            return label;
    }
    return QStringLiteral("??");
}

// "192.0.2.1:4739", "[2001:db8::1]:4739".
std::string exporter_text(const vantrel::ipfix::Exporter& from)
{
    char address[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(from.version == 6 ? AF_INET6 : AF_INET, from.address.data(), address, sizeof address);
    char text[INET6_ADDRSTRLEN + 8];
    const int n = std::snprintf(text, sizeof text, from.version == 6 ? "[%s]:%u" : "%s:%u", address, unsigned{from.port});
    return std::string(text, static_cast<std::size_t>(std::max(n, 0)));
}

std::uint32_t ipv4_of(const std::array<std::uint8_t, 16>& address)
{
    return std::uint32_t{address[0]} << 24 | std::uint32_t{address[1]} << 16 | std::uint32_t{address[2]} << 8
        | address[3];
}

std::uint64_t steady_ns()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The same label as text with static storage, for what is exported beside the rows.
std::string_view protocol_text(vantrel::Transport transport)
{
    switch (transport) {
    case vantrel::Transport::tcp: return "TCP";
    case vantrel::Transport::udp: return "UDP";
    case vantrel::Transport::icmp: return "ICMP";
    case vantrel::Transport::none: break;
    }
    return "IP";
}

// A failed lookup that took this long held up the capture as a time-out does.
constexpr std::chrono::milliseconds kSlowLookup{vantrel::GeoClient::kTimeoutMs / 2};

}  // namespace

SnifferWorker::SnifferWorker() : SnifferWorker(Options{}) {}

SnifferWorker::SnifferWorker(Options options) : SnifferWorker(std::move(options), Source{}) {}

SnifferWorker::SnifferWorker(Options options, Source source)
    : QThread(nullptr),
      options_(std::move(options)),
      named_(std::move(source)),
      texts_(std::make_unique<SourceTexts>(named_, options_.capture_helper)),
      link_type_(DLT_EN10MB),
      stream_(std::make_unique<vantrel::PcapStream>()),
      geo_(std::make_unique<vantrel::GeoClient>(options_.geo_base_url.toStdString(),
                                                native_bytes(options_.geo_socket))),
      backoff_(std::make_unique<vantrel::LookupBackoff>()),
      writer_(std::make_unique<vantrel::PcapWriter>())
{
    // Made here, on the thread that may stop it; opened by run().
    const std::string location = native_bytes(named_.location);
    switch (named_.kind) {
    case Source::Kind::live:
        source_ = vantrel::StreamSource::live(options_.capture_helper.toStdString(), location, native_bytes(named_.filter));
        break;
    case Source::Kind::file: source_ = vantrel::StreamSource::file(location); break;
    case Source::Kind::ssh: {
        if (const std::optional<vantrel::SshTarget> target = vantrel::parse_ssh_target(location, &source_error_)) {
            vantrel::SshSettings settings;
            for (const QString& option : named_.ssh_options)
                settings.extra_options.push_back(option.toStdString());
            if (!named_.ssh_program.isEmpty())
                settings.program = native_bytes(named_.ssh_program);
            source_ = vantrel::StreamSource::ssh(*target, std::move(settings), native_bytes(named_.filter));
        }
        break;
    }
    case Source::Kind::pcap_over_ip: {
        if (const std::optional<vantrel::HostPort> address =
                vantrel::parse_host_port(location, vantrel::kPcapOverIpPort, &source_error_))
            source_ = vantrel::StreamSource::pcap_over_ip(*address);
        break;
    }
    case Source::Kind::ipfix:
        if (std::optional<vantrel::ipfix::ListenAddress> where = vantrel::ipfix::parse_listen_address(location, &source_error_))
            listen_address_ = std::make_unique<vantrel::ipfix::ListenAddress>(std::move(*where));
        listener_ = std::make_unique<vantrel::ipfix::Listener>();
        break;
    }

    if (source_) {
        source_->set_drops_callback([this](std::uint64_t dropped) {
            kernel_drops_ = dropped;
            emit capture_drops(dropped);
        });
    }

    // A lookup in flight must not hold up the end of the program.
    geo_->set_cancel_check(
        [](void* stream) { return static_cast<vantrel::PcapStream*>(stream)->stop_requested(); }, stream_.get());
}

SnifferWorker::~SnifferWorker()
{
    stop_capture();
    wait();
}

void SnifferWorker::stop_capture()
{
    handover_.close();  // a capture thread waiting for room must not hold up the end
    stream_->stop();
    if (source_)
        source_->stop();  // an ssh start or a connection that is still under way
    if (listener_)
        listener_->stop();
}

QString SnifferWorker::describe_source(const Source& source)
{
    return SourceTexts::describe(source);
}

// The command line checks the filter before the window opens; a caller that did not learns here,
// before anything starts, that it is none.
bool SnifferWorker::filter_usable()
{
    if (named_.filter.isEmpty())
        return true;
    const std::optional<std::string> why = vantrel::CaptureFilter::check(native_bytes(named_.filter));
    if (!why)
        return true;
    say_failure(texts_->bad_filter(*why));
    return false;
}

// A live capture that cannot start says so at once; any other source's end words follow its last rows.
void SnifferWorker::say_failure(const QString& text)
{
    if (named_.kind == Source::Kind::live)
        emit capture_failed(text);
    else
        emit capture_ended(text);
}

std::size_t SnifferWorker::deliver_records(std::size_t max)
{
    // A fresh vector if a slot of packet_captured ever delivers again from inside this call.
    std::vector<PacketRecord> batch = std::exchange(delivery_, {});
    handover_.take(batch, max);
    for (const PacketRecord& record : batch)
        emit packet_captured(record);
    const std::size_t delivered = batch.size();
    batch.clear();
    delivery_ = std::move(batch);
    return delivered;
}

// Every source takes the same road: it opens to a pcap stream (with words beside it), the stream
// is read to its end, and the source is finished. Only what the source is differs.
void SnifferWorker::run()
{
    vantrel::ipfix::FlowExporter* exporter = options_.ipfix.get();
    if (exporter) {
        exporter->set_say([this](const std::string& text) { emit export_status(QString::fromStdString(text)); });
        exporter->start();
        emit export_status(QString::fromStdString(exporter->start_text()));
    }
    capture();
    if (exporter) {
        // Every flow still open ends with the capture, and goes.
        exporter->finish();
        emit export_status(QString::fromStdString(exporter->end_text()));
    }
}

void SnifferWorker::capture()
{
    if (!filter_usable())
        return;
    if (named_.kind == Source::Kind::ipfix) {
        collect();
        return;
    }
    if (!source_) {
        say_failure(texts_->refused(source_error_));
        return;
    }
    if (!source_->open()) {
        source_->finish();
        if (!stream_->stop_requested() && !source_->stop_requested())
            say_failure(texts_->open_failed(*source_));
        return;
    }
    // A live capture never waits for the window: the kernel would drop what the helper cannot
    // pass on. Any other source waits for room instead (a file waits, and a pipe or a connection
    // holds the sender back), so nothing is lost by waiting.
    const bool live = named_.kind == Source::Kind::live;
    if (source_->side_fd() >= 0)
        stream_->watch(source_->side_fd(), [this] { return source_->read_side(); });
    // The file on disk follows the stream, and what the window could not take yet moves on,
    // each time the reader waits for more.
    stream_->set_wait_hook([this] {
        flush_writer();
        move_overflow();
        constexpr int kOverflowRetryMs = 2;
        return overflow_.empty() ? -1 : kOverflowRetryMs;
    });
    // A live capture listens once the helper's stream has begun (the device is open); any other
    // source as soon as it is open, while a sensor or a remote tcpdump may still be silent.
    if (!live)
        emit capture_waiting(texts_->listening(*source_));

    using Open = vantrel::PcapStream::Open;
    using End = vantrel::PcapStream::End;
    const Open opened = stream_->open(source_->take_stream(), source_->describe());
    if (opened != Open::ok) {
        // Bytes that are no capture (a remote start-up file writing to standard output): the
        // source is not waited for, and what it said so far goes beside the stream's error.
        const bool spoke = stream_->received_any();
        const std::string far_side = source_->finish(spoke);
        if (opened == Open::failed && !stream_->stop_requested())
            say_failure(texts_->not_a_capture(*source_, stream_->error(), far_side, spoke));
        return;
    }
    link_type_ = stream_->link_type();
    if (live)
        emit capture_waiting(texts_->listening(*source_));
    // The helper and the remote tcpdump have filtered already; any other stream is filtered as it
    // is read, for each link type it turns out to carry. A stream of one link type only (pcap)
    // for which the expression is no filter ends here; a pcapng stream's other interfaces may
    // still have packets that pass.
    filtering_here_ = !source_->filters_itself() && !named_.filter.isEmpty();
    const vantrel::PcapStream::Interface& first = stream_->interface(0);
    if (filtering_here_ && !stream_->pcapng()) {
        vantrel::CaptureFilter probe;
        if (!probe.compile(native_bytes(named_.filter), first.file_link_type)) {
            source_->finish(true);
            say_failure(texts_->bad_filter_for_link(link_type_, probe.error()));
            return;
        }
    }
    // The stream's own link type is met now: a word at once if it gives no rows.
    source_interface(0);
    open_writer(stream_->handle(), first.name.empty() ? source_->describe() : first.name);
    const End end = stream_->loop(&SnifferWorker::on_packet, reinterpret_cast<u_char*>(this));
    // Finished before the file is closed: the helper's last words carry the kernel's final drops.
    const std::string far_side = source_->finish();
    close_writer();
    if (end == End::stopped || stream_->stop_requested()) {
        overflow_.clear();
        return;
    }
    // The capture is over, not the program: what it captured still reaches the table, and its
    // end words stay in the status line after the last of it is drawn.
    while (!overflow_.empty()) {
        hand_over(std::move(overflow_.front()));
        overflow_.pop_front();
    }
    QString words = texts_->ended(*source_, end == End::error, stream_->error(), far_side)
        + SourceTexts::passed_over_notes(stream_->passed_over());
    for (const QString& unheard : unheard_notices_)
        words += QStringLiteral("; ") + unheard.left(1).toLower() + unheard.mid(1);
    emit capture_ended(words);
}

// The exporters send whenever they have records: the socket is read until the capture is
// stopped, and each record becomes a row as a packet would.
void SnifferWorker::collect()
{
    if (!listen_address_) {
        say_failure(texts_->refused(source_error_));
        return;
    }
    if (!named_.filter.isEmpty()) {
        record_filter_ = std::make_unique<vantrel::CaptureFilter>();
        if (!record_filter_->compile(native_bytes(named_.filter), kLinkTypeRaw)) {
            say_failure(texts_->collector_filter_refused(record_filter_->error()));
            return;
        }
    }
    const std::string where = listen_address_->text();
    std::string why;
    if (!listener_->open(*listen_address_, &why)) {
        say_failure(texts_->collector_failed(where, why));
        return;
    }
    collector_ = std::make_unique<vantrel::ipfix::Collector>();
    emit capture_waiting(texts_->collector_listening(where));
    if (listener_->receive_buffer() < 2 * vantrel::ipfix::Listener::kReceiveBuffer)
        notice(SourceTexts::collector_small_buffer(listener_->receive_buffer()));

    // How long an exporter that stopped sending still counts, and how often the count is taken.
    constexpr std::uint64_t kExporterWindowNs = 60'000'000'000u;
    constexpr std::uint64_t kCountEveryNs = 1'000'000'000u;
    std::uint64_t counted_at = 0;
    const std::function<void(const vantrel::ipfix::Collected&)> sink = [this](const vantrel::ipfix::Collected& record) {
        take_collected(record);
    };
    std::uint64_t now = steady_ns();
    bool said_malformed = false;
    const auto each = [&](const vantrel::ipfix::Exporter& from, std::span<const std::uint8_t> bytes) {
        if (!collector_->feed(from, bytes, sink, now) && !said_malformed) {
            // Once: who sends what is no IPFIX, or is broken. Each such message is dropped whole.
            said_malformed = true;
            notice(SourceTexts::collector_malformed(exporter_text(from)));
        }
    };
    for (;;) {
        // Records the window could not take yet go first; meanwhile the socket's buffer holds
        // what comes.
        move_overflow();
        const int wait_ms = overflow_.empty() ? 500 : 2;
        defer_wake_ = true;
        const vantrel::ipfix::Listener::Receive got = listener_->receive(each, wait_ms);
        defer_wake_ = false;
        if (std::exchange(wake_owed_, false))
            emit records_waiting();
        if (got == vantrel::ipfix::Listener::Receive::stopped)
            break;
        if (got == vantrel::ipfix::Listener::Receive::failed) {
            while (!overflow_.empty()) {
                hand_over(std::move(overflow_.front()));
                overflow_.pop_front();
            }
            emit capture_ended(texts_->collector_failed(where, listener_->error()));
            return;
        }
        now = steady_ns();
        if (listener_->kernel_drops() != kernel_drops_) {
            kernel_drops_ = listener_->kernel_drops();
            emit capture_drops(kernel_drops_);
        }
        if (now - counted_at >= kCountEveryNs) {
            counted_at = now;
            const int exporters = static_cast<int>(collector_->exporters(now, kExporterWindowNs));
            if (exporters != exporters_said_) {
                exporters_said_ = exporters;
                emit exporters_changed(exporters);
            }
        }
    }
    overflow_.clear();
    // What the kernel dropped after the last datagram that came is known from the socket alone.
    listener_->read_final_drops();
    if (listener_->kernel_drops() != kernel_drops_) {
        kernel_drops_ = listener_->kernel_drops();
        emit capture_drops(kernel_drops_);
    }
    const vantrel::ipfix::Collector::Counters& counted = collector_->counters();
    notice(SourceTexts::collector_totals(where, counted.records, counted.malformed, counted.unknown, kernel_drops_));
}

void SnifferWorker::take_collected(const vantrel::ipfix::Collected& record)
{
    if (record.version == 6 && !options_.ipv6)
        return;
    const bool paused = is_paused.load(std::memory_order_relaxed);
    if (paused && !options_.ipfix)
        return;
    try {
        if (record_filter_) {
            std::array<std::uint8_t, 64> packet;
            pcap_pkthdr header{};
            header.caplen = header.len = static_cast<bpf_u_int32>(synthesize(record, packet));
            if (!record_filter_->matches(&header, packet.data()))
                return;
        }
        const bool ipv6 = record.version == 6;
        QString src, dst, geo, as;
        locate(ipv6, ipv4_of(record.src), ipv4_of(record.dst), record.src, record.dst, src, dst, geo, as);
        // Without a TTL there is nothing to guess from.
        const std::string_view os = record.ttl < 0 ? std::string_view("??") : collected_os(record);
        // A sensor's own label says when it saw no transport header; the number says the rest.
        const std::string_view shown = record.label.empty() ? protocol_text(record.protocol) : record.label;
        if (options_.ipfix) {
            vantrel::ipfix::Observation seen;
            seen.time_ns = record.time_ns;
            seen.version = record.version;
            seen.src = record.src;
            seen.dst = record.dst;
            seen.domain = record.domain;
            seen.octets = static_cast<std::uint32_t>(std::min<std::uint64_t>(record.octets, UINT32_MAX));
            seen.packets = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(record.packets, 1, UINT32_MAX));
            seen.protocol = record.protocol;
            seen.ttl = record.ttl < 0 ? 0 : static_cast<std::uint8_t>(record.ttl);
            seen.src_port = record.src_port;
            seen.dst_port = record.dst_port;
            seen.icmp_type_code = record.icmp_type_code;
            seen.tcp_flags = record.tcp_flags;
            seen.label = shown;
            label(seen, geo, as, os == "??" ? std::string_view() : os);
            options_.ipfix->observe(seen, false);
            if (paused)
                return;
        }
        const qint64 time_us = static_cast<qint64>(record.time_ns / 1000);
        queue_record(PacketRecord{std::move(src), std::move(dst), protocol_label(shown),
                                  record.ttl < 0 ? PacketRecord::kNoTtl : record.ttl, os_label(os), std::move(geo),
                                  time_us, std::move(as)});
    } catch (...) {
        // A record we cannot handle is dropped; the collector goes on.
    }
}

// Said at once to whoever listens; kept for the end words while nobody does.
void SnifferWorker::notice(const QString& text)
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&SnifferWorker::capture_notice);
    if (isSignalConnected(signal))
        emit capture_notice(text);
    else
        unheard_notices_ << text;
}

SnifferWorker::SourceInterface& SnifferWorker::source_interface(std::size_t index)
{
    if (index >= interfaces_.size())
        interfaces_.resize(index + 1);
    SourceInterface& from = interfaces_[index];
    if (!from.link) {
        const vantrel::PcapStream::Interface& described = stream_->interface(index);
        from.link_type = described.link_type;
        from.link = &link_state(described.link_type, described.file_link_type);
    }
    return from;
}

// A link type met for the first time: whether its packets give rows, and the filter for it.
SnifferWorker::LinkState& SnifferWorker::link_state(int link_type, int file_link_type)
{
    const auto known = links_.find(link_type);
    if (known != links_.end())
        return known->second;
    LinkState& state = links_[link_type];
    const QString unread = SourceTexts::unread_link(link_type);
    if (!unread.isEmpty())
        notice(unread);
    if (filtering_here_) {
        state.filter = std::make_unique<vantrel::CaptureFilter>();
        if (!state.filter->compile(native_bytes(named_.filter), file_link_type)) {
            state.filter_refused = true;
            notice(texts_->filter_unfit(link_type, state.filter->error()));
        }
    }
    return state;
}

void SnifferWorker::open_writer(pcap_t* format, const std::string& interface_name)
{
    if (named_.write_path.isEmpty() || !format)
        return;
    const QString path = named_.write_path;
    vantrel::PcapWriter::Interface interface{interface_name, native_bytes(named_.filter)};
    interface.link_type = stream_->interface(0).file_link_type;
    interface.snapshot = stream_->interface(0).snapshot;
    switch (writer_->open(native_bytes(path), format, stream_->nanosecond_source(), stream_->declared_snapshot(),
                          interface)) {
    case vantrel::PcapWriter::Open::ok:
        emit capture_saving(QStringLiteral("Guardando en %1").arg(path));
        break;
    case vantrel::PcapWriter::Open::exists:
        emit capture_saving(QStringLiteral("❌ No se guarda: %1 ya existe y no se sustituye").arg(path));
        break;
    case vantrel::PcapWriter::Open::failed:
        emit capture_saving(QStringLiteral("❌ No se puede guardar en %1: %2")
                                .arg(path, QString::fromStdString(writer_->error())));
        break;
    }
}

// The file stopped growing: what it holds, or that it was removed for holding nothing.
QString SnifferWorker::saving_stopped_text() const
{
    const QString why = QString::fromStdString(writer_->error());
    if (writer_->removed())
        return QStringLiteral("❌ No se pudo guardar en %1: %2 (el archivo, sin ningún paquete, se ha borrado)")
            .arg(named_.write_path, why);
    return QStringLiteral("❌ Se dejó de guardar en %1 tras %2 paquetes: %3")
        .arg(named_.write_path, QString::number(writer_->records_on_disk()), why);
}

void SnifferWorker::flush_writer()
{
    if (writer_->is_open() && !writer_->flush())
        emit capture_saving(saving_stopped_text());
}

// Packets of another link type than a pcap file's own: how many, of which, and where they fit.
QString SnifferWorker::unsaved_text() const
{
    QStringList counts;
    for (const auto& [link_type, state] : links_) {
        if (state.unsaved > 0)
            counts << QStringLiteral("%1 paquetes de tipo de enlace %2")
                          .arg(QString::number(state.unsaved), SourceTexts::link_name(link_type));
    }
    if (counts.isEmpty())
        return {};
    return QStringLiteral("; no se guardaron %1: un archivo pcap admite un solo tipo de enlace (guarde en .pcapng para "
                          "conservarlos)")
        .arg(counts.join(QStringLiteral(", ")));
}

void SnifferWorker::close_writer()
{
    if (!writer_->is_open())
        return;
    // Each interface's statistics: a saved capture's own times, or the run's for a live one.
    const bool saved_before = named_.kind == Source::Kind::file;
    for (std::size_t index = 0; index < interfaces_.size(); ++index) {
        const SourceInterface& from = interfaces_[index];
        if (!from.saved_as && index != 0)
            continue;
        vantrel::PcapWriter::Statistics statistics;
        statistics.received = from.received;
        if (named_.kind == Source::Kind::live && index == 0)
            statistics.dropped = kernel_drops_;
        if (filtering_here_)
            statistics.accepted = from.accepted;
        if (saved_before) {
            statistics.first_packet = from.first_packet;
            statistics.last_packet = from.last_packet;
        }
        writer_->set_statistics(from.saved_as.value_or(0), statistics);
    }
    const QString unsaved = unsaved_text();
    if (writer_->close()) {
        const QString saved = QStringLiteral("Guardado en %1: %2 paquetes")
                                  .arg(named_.write_path, QString::number(writer_->records_on_disk()));
        // Not everything that came is in the file: that saving failed.
        emit capture_saving(unsaved.isEmpty() ? saved : QStringLiteral("❌ ") + saved + unsaved);
    } else {
        emit capture_saving(saving_stopped_text() + unsaved);
    }
}

// A packet that passed goes to the file: to its interface's in pcapng (described when its first
// packet comes), and to a pcap file only when it is of the file's link type.
void SnifferWorker::save(std::size_t index, SourceInterface& from, const pcap_pkthdr* header,
                         const unsigned char* bytes)
{
    if (writer_->is_pcapng()) {
        if (!from.saved_as && !from.not_saved) {
            if (index == 0) {
                from.saved_as = 0;  // described when the file was opened
            } else {
                const vantrel::PcapStream::Interface& described = stream_->interface(index);
                vantrel::PcapWriter::Interface interface{described.name.empty() ? source_->describe() : described.name,
                                                         native_bytes(named_.filter)};
                interface.link_type = described.file_link_type;
                interface.snapshot = described.snapshot;
                from.saved_as = writer_->add_interface(interface);
                from.not_saved = !from.saved_as;
            }
        }
        if (!from.saved_as)
            return;
        writer_->write(header, bytes, *from.saved_as);
    } else if (from.link_type == writer_->link_type()) {
        writer_->write(header, bytes);
    } else {
        if (from.link->unsaved++ == 0)
            emit capture_saving(QStringLiteral("❌ Guardando en %1 sin los paquetes de tipo de enlace %2: un archivo pcap "
                                               "admite un solo tipo de enlace (guarde en .pcapng para conservarlos)")
                                    .arg(named_.write_path, SourceTexts::link_name(from.link_type)));
        return;
    }
    if (writer_->flush_due())
        flush_writer();
}

void SnifferWorker::queue_record(PacketRecord&& record)
{
    using Push = vantrel::BoundedHandover<PacketRecord>::Push;
    // Neither a live capture nor a collector can hold its sender back: they never wait.
    if (named_.kind != Source::Kind::live && named_.kind != Source::Kind::ipfix) {
        hand_over(std::move(record));
        return;
    }
    if (!overflow_.empty())
        move_overflow();
    if (overflow_.empty()) {
        const Push pushed = handover_.try_push(std::move(record));
        if (pushed == Push::queued_wake)
            wake_window();
        if (pushed != Push::full)
            return;
    }
    overflow_.push_back(std::move(record));
    // Past the bound the oldest waits for room: the capture then falls behind, and the kernel
    // drops what comes meanwhile, counted, rather than memory growing without end.
    if (options_.overflow_limit > 0 && overflow_.size() > options_.overflow_limit) {
        hand_over(std::move(overflow_.front()));
        overflow_.pop_front();
    }
}

// The window learns that records wait; while a collector hands over the records of a batch of
// datagrams, only once the batch is in: woken by the first of them, the window would take that
// one alone and sleep again, and on a busy core the two threads would take turns per record.
void SnifferWorker::wake_window()
{
    if (defer_wake_)
        wake_owed_ = true;
    else
        emit records_waiting();
}

// Waits for room in the hand-over; the first record after the window found it empty wakes it.
void SnifferWorker::hand_over(PacketRecord&& record)
{
    if (handover_.push(std::move(record)) == vantrel::BoundedHandover<PacketRecord>::Push::queued_wake)
        wake_window();
}

void SnifferWorker::move_overflow()
{
    using Push = vantrel::BoundedHandover<PacketRecord>::Push;
    while (!overflow_.empty()) {
        const Push pushed = handover_.try_push(std::move(overflow_.front()));
        if (pushed == Push::full)
            return;
        if (pushed == Push::queued_wake)
            wake_window();
        overflow_.pop_front();
    }
}

void SnifferWorker::on_packet(unsigned char* self, const pcap_pkthdr* header, const unsigned char* bytes)
{
    auto* worker = reinterpret_cast<SnifferWorker*>(self);
    // Once stopped, the rest of the round the reader is in goes nowhere: the program is ending.
    if (worker->stream_->stop_requested())
        return;
    const std::size_t index = worker->stream_->packet_interface();
    SourceInterface& from = worker->source_interface(index);
    ++from.received;
    // The header's fraction holds nanoseconds; a time before 1970 wraps as the file written does.
    const std::uint64_t when = static_cast<std::uint64_t>(header->ts.tv_sec) * 1'000'000'000u
        + static_cast<std::uint64_t>(header->ts.tv_usec);
    if (!from.first_packet)
        from.first_packet = when;
    from.last_packet = when;
    const LinkState& link = *from.link;
    // A pcap record longer than the file's snapshot length is read whole here, but tcpdump's
    // libpcap cuts it to that length before the filter sees it: the filter is given what it would
    // have been given, so that it passes what tcpdump passes.
    pcap_pkthdr filtered = *header;
    const int snapshot = worker->stream_->declared_snapshot();
    if (snapshot > 0 && filtered.caplen > static_cast<bpf_u_int32>(snapshot))
        filtered.caplen = static_cast<bpf_u_int32>(snapshot);
    if (link.filter_refused || (link.filter && !link.filter->matches(&filtered, bytes)))
        return;
    ++from.accepted;
    // Saved as received, whatever the packet holds and whether the view is paused or not.
    if (worker->writer_->is_open())
        worker->save(index, from, header, bytes);
    worker->link_type_ = from.link_type;
    worker->process_pkt(header, bytes);
}

void SnifferWorker::observe(const vantrel::IpInfo& ip, std::uint64_t time_ns, const QString& geo, const QString& as,
                            std::string_view os)
{
    vantrel::ipfix::Observation seen;
    seen.time_ns = time_ns;
    seen.version = ip.version;
    if (ip.version == 6) {
        seen.src = ip.src6;
        seen.dst = ip.dst6;
    } else {
        for (int i = 0; i < 4; ++i) {
            seen.src[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ip.src >> (24 - 8 * i));
            seen.dst[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ip.dst >> (24 - 8 * i));
        }
    }
    seen.octets = ip.ip_length;
    seen.protocol = ip.protocol;
    seen.ttl = ip.ttl;
    seen.src_port = ip.src_port;
    seen.dst_port = ip.dst_port;
    seen.icmp_type_code = ip.icmp_type_code;
    seen.tcp_flags = ip.tcp_flags;
    seen.label = protocol_text(ip.transport);
    label(seen, geo, as, os);
    options_.ipfix->observe(seen, named_.kind != Source::Kind::live && named_.kind != Source::Kind::ipfix);
}

void SnifferWorker::process_pkt(const pcap_pkthdr* header, const unsigned char* bytes)
{
    // A paused view takes no rows; the exporting process, when there is one, still sees everything.
    const bool paused = is_paused.load(std::memory_order_relaxed);
    if (paused && !options_.ipfix)
        return;
    try {
        const vantrel::DissectResult packet =
            vantrel::dissect_frame(link_type_, {bytes, header->caplen}, options_.ipv6);
        if (packet.outcome != vantrel::Dissect::ok)
            return;
        const vantrel::IpInfo& ip = packet.ip;
        const int window = ip.transport == vantrel::Transport::tcp ? ip.tcp_window : 0;
        const bool ipv6 = ip.version == 6;

        QString src, dst, geo, as;
        locate(ipv6, ip.src, ip.dst, ip.src6, ip.dst6, src, dst, geo, as);
        const QString os = detectar_os(ip.ttl, window);
        // Every stream is read with nanosecond time stamps: tv_usec holds nanoseconds here.
        const qint64 time_us = qint64{header->ts.tv_sec} * 1'000'000 + header->ts.tv_usec / 1000;
        if (options_.ipfix) {
            const std::uint64_t time_ns = static_cast<std::uint64_t>(header->ts.tv_sec) * 1'000'000'000u
                + static_cast<std::uint64_t>(header->ts.tv_usec);
            observe(ip, time_ns, geo, as, os_guess_text(ip.ttl, window));
            if (paused)
                return;
        }
        queue_record(PacketRecord{std::move(src), std::move(dst), protocol_label(ip.transport), ip.ttl, os,
                                  std::move(geo), time_us, std::move(as)});
    } catch (...) {
        // A packet we cannot handle is dropped; the capture goes on.
    }
}

void SnifferWorker::locate(bool ipv6, std::uint32_t src4, std::uint32_t dst4, const Ipv6Bytes& src6,
                           const Ipv6Bytes& dst6, QString& src, QString& dst, QString& geo, QString& as)
{
    bool geo_final = false;
    if (ipv6) {
        src = ipv6_texts_.text(src6);
        dst = ipv6_texts_.text(dst6);
    } else {
        const CachedAddress& source = address_slot(src4);
        src = source.text;
        geo = source.geo;
        as = source.as;
        geo_final = source.geo_final;
        dst = address_slot(dst4).text;  // may take the source's slot: read that first
    }
    // The country comes last, for a packet that got through everything else; the autonomous
    // system came with it, in the same answer.
    if (!geo_final) {
        geo = get_geo(src);
        as = cache_as.value(src);
        if (!ipv6 && (has_local_prefix(src) || cache_geo.contains(src))) {
            CachedAddress& slot = address_slot(src4);
            slot.geo = geo;
            slot.as = as;
            slot.geo_final = true;
        }
    }
}

SnifferWorker::CachedAddress& SnifferWorker::address_slot(std::uint32_t address)
{
    CachedAddress& slot = address_texts_[(address * 2654435761u) >> (32 - kAddressSlotBits)];
    if (slot.text.isEmpty() || slot.address != address) {
        slot.address = address;
        slot.text = dotted(address);
        slot.geo.clear();
        slot.as.clear();
        slot.geo_final = false;
    }
    return slot;
}

QString SnifferWorker::get_geo(const QString& ip)
{
    if (const auto cached = cache_geo.constFind(ip); cached != cache_geo.constEnd())
        return *cached;
    if (has_local_prefix(ip))
        return QStringLiteral("LAN");

    // A failure is not stored: the source is asked again, but only once its wait is over, and
    // nobody is asked while the service counts as unavailable.
    using Clock = vantrel::LookupBackoff::Clock;
    using Outcome = vantrel::GeoClient::Outcome;
    try {
        const std::string address = ip.toStdString();
        const Clock::time_point asked = Clock::now();
        if (!backoff_->may_ask(address, asked))
            return QStringLiteral("??");
        const std::optional<std::string> body = geo_->fetch(address);
        if (!body) {
            const Outcome outcome = geo_->last_outcome();
            if (outcome != Outcome::held_back && outcome != Outcome::cancelled) {
                const Clock::time_point now = Clock::now();
                backoff_->failed(address, outcome == Outcome::timed_out || now - asked >= kSlowLookup, now);
            }
            return QStringLiteral("??");
        }
        QJsonParseError parse_error{};
        const QJsonDocument document = QJsonDocument::fromJson(
            QByteArray(body->data(), static_cast<qsizetype>(body->size())), &parse_error);
        if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
            backoff_->failed(address, false, Clock::now());
            return QStringLiteral("??");
        }
        backoff_->answered(address);
        const QJsonValue code = document.object().value(QLatin1String("countryCode"));
        // Two capital letters or nothing (a service that knows the address but no country): the
        // cell shows no other text from outside. A missing member or one that is no text is "??".
        QString geo = code.toString();
        const bool letters =
            geo.size() == 2 && std::all_of(geo.cbegin(), geo.cend(), [](QChar c) { return c >= u'A' && c <= u'Z'; });
        if (!code.isString() || !(letters || geo.isEmpty()))
            geo = QStringLiteral("??");
        // Read from the same answer, whatever its country; a service that names none (an older
        // one, or a public one without the member) leaves it unknown.
        if (QString as = checked_as(document.object().value(QLatin1String("as"))); !as.isEmpty())
            cache_as.insert(ip, std::move(as));
        cache_geo.insert(ip, geo);
        return geo;
    } catch (...) {
        return QStringLiteral("??");
    }
}

QString SnifferWorker::checked_as(const QJsonValue& value)
{
    if (!value.isString())
        return {};
    const QString text = value.toString();
    const qsizetype size = text.size();
    if (size < 3 || size > kMaxAsText || !text.startsWith(QLatin1String("AS")))
        return {};
    qsizetype at = 2;
    while (at < size && text.at(at) >= u'0' && text.at(at) <= u'9')
        ++at;
    // A 32-bit number: ten digits at most.
    const qsizetype digits = at - 2;
    if (digits == 0 || digits > 10 || text.mid(2, digits).toULongLong() > 0xffffffffu)
        return {};
    if (at < size && (text.at(at) != u' ' || at + 1 == size))
        return {};
    // The name is shown and written as it is: nothing in it may break a line, hide or reorder
    // text (bidirectional controls), or stand alone as half of a pair.
    for (qsizetype i = at; i < size; ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
            const char32_t code = QChar::surrogateToUcs4(c, text.at(i + 1));
            ++i;
            if (QChar::category(code) == QChar::Other_Format || QChar::category(code) == QChar::Other_Control)
                return {};
            continue;
        }
        switch (c.category()) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return {};
        default: break;
        }
    }
    return text;
}
