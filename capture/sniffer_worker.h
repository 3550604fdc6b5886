#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QHash>
#include <QString>
#include <QStringList>
#include <QThread>

#include "bounded_handover.h"
#include "build_settings.h"
#include "capture_source.h"
#include "ip_text.h"
#include "native_text.h"
#include "packet_record.h"

class QJsonValue;

// The capture's C libraries stay behind this class: the window that includes it sees neither.
struct pcap_pkthdr;
struct pcap;
typedef struct pcap pcap_t;
namespace vantrel {
class CaptureFilter;
class GeoClient;
class LookupBackoff;
class PcapWriter;
class StreamSource;
class PcapStream;
struct IpInfo;
namespace ipfix {
class Collector;
class FlowExporter;
class Listener;
struct Collected;
struct ListenAddress;
}
}  // namespace vantrel


// The capture thread: turns every IPv4 packet seen on the capture device (and every IPv6 one when
// asked to) into a PacketRecord.
class SourceTexts;

class SnifferWorker : public QThread {
    Q_OBJECT

public:
    // Whom to ask for countries, and which program captures live. The defaults are what the
    // program uses; tests point them at a local service or another build of the capture helper.
    struct Options {
        QString geo_base_url = QString::fromUtf8(vantrel::settings::geo_base_url);
        // The service's Unix socket; empty: connect to the base address itself.
        QString geo_socket = QString::fromUtf8(vantrel::settings::geo_socket);
        // The program that opens a live capture for us and hands its packets over as a stream:
        // an absolute path, never looked up in PATH.
        QString capture_helper = QString::fromUtf8(vantrel::settings::capture_helper);
        bool ipv6 = false;  // IPv6 packets become records too, beside IPv4 ones
        // Records a live capture may keep waiting beyond the hand-over; past them it waits for
        // room, and the kernel drops (and counts) what the helper cannot pass on meanwhile.
        // 0: no bound (the window guards its memory itself and pauses the capture).
        std::size_t overflow_limit = 0;
        // Set: every packet that passes the filter also goes to this exporting process (IPFIX),
        // whether the view is paused or not. Started when the capture starts, and given every
        // flow when it ends.
        std::shared_ptr<vantrel::ipfix::FlowExporter> ipfix{};
    };

    // Where packets come from, and where to save them (capture_source.h).
    using Source = CaptureSource;

    // The source as the analyst named it ("archivo x.pcap", "ssh root@sensor:eth0", ...), with
    // its filter ("archivo x.pcap · filtro: udp"); empty for the default capture device without one.
    static QString describe_source(const Source& source);

    SnifferWorker();
    explicit SnifferWorker(Options options);
    SnifferWorker(Options options, Source source);
    ~SnifferWorker() override;

    // Records the hand-over holds at most. A live capture never waits for the window: what the
    // hand-over cannot take yet waits, in order, in an overflow that grows with the burst (the
    // window pauses the capture before memory runs out) up to Options::overflow_limit. Any other
    // source waits for room.
    static constexpr std::size_t kHandoverRecords = 16384;

    // Ends the capture loop from any thread; used by the entry point at exit.
    void stop_capture();

    // Records wait between the threads in a bounded hand-over. The thread the worker belongs to
    // (the GUI thread) takes them with deliver_records, which emits packet_captured for each, in
    // order of capture; records_waiting says when the hand-over has turned non-empty.
    std::size_t records_pending() const { return handover_.size(); }
    std::size_t deliver_records(std::size_t max);

    // `header` as the streams give it: its time stamp in nanoseconds (tv_usec holds nanoseconds).
    void process_pkt(const pcap_pkthdr* header, const unsigned char* bytes);
    // The country of `ip`: cached, "LAN", or asked of the service (once per address, as long as
    // it answers); the autonomous system that answer names goes to cache_as.
    QString get_geo(const QString& ip);

    // Link type of the frames handed to process_pkt; set by run() from the open stream.
    void set_link_type(int link_type) { link_type_ = link_type; }

    const vantrel::GeoClient& geo_client() const { return *geo_; }
    const vantrel::LookupBackoff& lookup_backoff() const { return *backoff_; }

    std::atomic<bool> is_paused{false};
    QHash<QString, QString> cache_geo;
    // The autonomous system of each address the service named one for ("AS15169 Google LLC"),
    // read from the same answer as its country; an address without one is not kept here.
    QHash<QString, QString> cache_as;

    // The service's "as" member as a cell may show it: "AS" and its number, optionally a space
    // and a name; anything else from outside (no text, control characters, too long) is empty.
    static QString checked_as(const QJsonValue& value);
    static constexpr qsizetype kMaxAsText = 200;

signals:
    void packet_captured(const PacketRecord& record);
    // Emitted on the capture thread, once each time records start waiting for delivery.
    void records_waiting();
    // The total of packets the kernel dropped because the capture thread fell behind.
    void capture_drops(quint64 dropped);
    // A live capture could not start (no device, no rights, a filter that is none or that the
    // device refuses): the text says why, for the analyst. Other sources say so with capture_ended.
    void capture_failed(const QString& message);
    // A live capture that had started has stopped (the device went away), or a named source
    // (file, standard input, SSH, PCAP-over-IP) has ended or could not start: the text says how,
    // for the analyst. Records read before the end are still delivered.
    void capture_ended(const QString& message);
    // A source is open and its packets are awaited (a quiet link, a sensor or a remote host may
    // stay silent): the text says where, for the status line until the first rows.
    void capture_waiting(const QString& message);
    // Where the packets are saved (-w), or why they are not (any more), or not all of them.
    void capture_saving(const QString& message);
    // Something the analyst should know while the capture goes on, said once, when first met: a
    // link layer whose packets give no rows, a filter that is none for one of the link types of
    // the stream (whose packets are then dropped). While nothing is connected to this signal, the
    // same words follow the end words of capture_ended instead, so that they are never lost.
    void capture_notice(const QString& message);
    // Where the IPFIX records go, what became of the collector's connection, and at the end how
    // many records and messages were sent (beginning with ❌ when some never reached it).
    void export_status(const QString& message);
    // An IPFIX collector source: how many exporters sent records lately, as it changes.
    void exporters_changed(int count);

protected:
    void run() override;

private:
    // The capture itself, from opening the source to its end.
    void capture();
    // An IPFIX collector instead: datagrams from the exporters until the capture is stopped.
    void collect();
    // One record a collector received: a row, and what the exporting process is given of it.
    void take_collected(const vantrel::ipfix::Collected& record);
    // The texts of a row's addresses and its source's country and autonomous system, through the caches.
    void locate(bool ipv6, std::uint32_t src4, std::uint32_t dst4, const Ipv6Bytes& src6, const Ipv6Bytes& dst6,
                QString& src, QString& dst, QString& geo, QString& as);
    // What the exporting process is given of a packet.
    void observe(const vantrel::IpInfo& ip, std::uint64_t time_ns, const QString& geo, const QString& as,
                 std::string_view os);
    // Hands a record to the window: through the hand-over, or behind the overflow when there is one.
    void queue_record(PacketRecord&& record);
    // Emits records_waiting, or owes it until the end of a collector's batch.
    void wake_window();
    // Hands a record over as soon as there is room, waking the window when it found none waiting.
    void hand_over(PacketRecord&& record);
    // Moves what the overflow holds into the hand-over, oldest first, while there is room.
    void move_overflow();
    // `interface_name`: where the packets come from, as a pcapng file names its interface.
    void open_writer(pcap_t* format, const std::string& interface_name);
    void flush_writer();
    void close_writer();
    QString saving_stopped_text() const;
    // What a pcap file could not take (packets of other link types than its own); empty: nothing.
    QString unsaved_text() const;
    // Checks the filter before anything starts; false (and the reason said) when it is no filter.
    bool filter_usable();
    void say_failure(const QString& text);
    void notice(const QString& text);

    // What is known of each link type met in the stream (by libpcap's number): its filter,
    // compiled as the link type turns up (a pcapng stream may carry several), and its packets
    // that a pcap file could not take.
    struct LinkState {
        std::unique_ptr<vantrel::CaptureFilter> filter;  // null: nothing is filtered here
        bool filter_refused = false;  // the expression is no filter for this link type: its packets are dropped
        std::uint64_t unsaved = 0;
    };
    // Each interface of the stream (a pcap stream has one): its link type and what it gave.
    struct SourceInterface {
        LinkState* link = nullptr;  // null until its first packet
        int link_type = -1;
        std::uint64_t received = 0;
        std::uint64_t accepted = 0;
        std::optional<std::uint64_t> first_packet, last_packet;  // time stamps, in nanoseconds
        std::optional<std::uint32_t> saved_as;  // its interface in a pcapng file being written
        bool not_saved = false;                 // it could not be described there
    };
    SourceInterface& source_interface(std::size_t index);
    LinkState& link_state(int link_type, int file_link_type);
    void save(std::size_t index, SourceInterface& from, const pcap_pkthdr* header, const unsigned char* bytes);

    static void on_packet(unsigned char* self, const pcap_pkthdr* header, const unsigned char* bytes);

    // Recently seen addresses in dotted form, with their country once it can no longer change
    // (a cached answer or a local prefix): most traffic comes from few hosts, and formatting the
    // text and hashing it for every packet would cost more than the rest of its handling.
    struct CachedAddress {
        std::uint32_t address = 0;
        QString text;
        QString geo;
        QString as;  // beside geo, final with it
        bool geo_final = false;
    };
    CachedAddress& address_slot(std::uint32_t address);
    // Enough for the sources of a busy link or of many exporters' flows: a miss formats the text
    // and looks the country up again.
    static constexpr int kAddressSlotBits = 13;
    std::array<CachedAddress, std::size_t{1} << kAddressSlotBits> address_texts_;
    Ipv6TextCache ipv6_texts_;

    vantrel::BoundedHandover<PacketRecord> handover_{kHandoverRecords};
    std::deque<PacketRecord> overflow_;
    std::vector<PacketRecord> delivery_;

    Options options_;
    Source named_;
    std::unique_ptr<SourceTexts> texts_;  // what the status line says of this source
    int link_type_;
    std::unique_ptr<vantrel::PcapStream> stream_;
    std::unique_ptr<vantrel::GeoClient> geo_;
    // Failed lookups are not repeated by every packet: a slow service must not stall the capture.
    std::unique_ptr<vantrel::LookupBackoff> backoff_;
    std::unique_ptr<vantrel::StreamSource> source_;  // where the packets come from; null if its name was refused
    std::string source_error_;                       // why the source's name was refused
    std::unique_ptr<vantrel::PcapWriter> writer_;
    // A stream read here (file, standard input, PCAP-over-IP) is filtered as it is read.
    bool filtering_here_ = false;
    std::map<int, LinkState> links_;
    // For the statistics a pcapng file ends with (packets that came from each interface, those
    // that passed the filter here), and for the packets' interfaces and link types.
    std::vector<SourceInterface> interfaces_;
    // What the kernel dropped of a live capture.
    std::uint64_t kernel_drops_ = 0;
    // An IPFIX collector source: its socket (made with the worker, so that it can be stopped from
    // any thread), the decoding of what comes, and the filter applied to each record.
    std::unique_ptr<vantrel::ipfix::Listener> listener_;
    std::unique_ptr<vantrel::ipfix::Collector> collector_;
    std::unique_ptr<vantrel::CaptureFilter> record_filter_;
    std::unique_ptr<vantrel::ipfix::ListenAddress> listen_address_;
    int exporters_said_ = 0;
    bool defer_wake_ = false;  // a collector's batch of datagrams is being handed over
    bool wake_owed_ = false;
    // Notices said while nobody listened to capture_notice: they follow the end words.
    QStringList unheard_notices_;
};
