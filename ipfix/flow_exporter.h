#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bounded_handover.h"
#include "destination.h"
#include "flow_table.h"
#include "observation.h"
#include "wakeup.h"

namespace vantrel::ipfix {

class RecordEncoder;
class Sender;

// The exporting process: the capture thread hands it what it saw of each packet, and a thread of
// its own meters flows (or takes every packet), encodes them with libfixbuf and sends them to
// the collector. The capture never waits for it on a live source: what it cannot take is counted.
class FlowExporter {
public:
    struct Settings {
        Destination destination;
        bool packets = false;  // one record per packet instead of per flow
        bool ipv6 = false;     // IPv6 packets come too: their templates are sent
        // The defaults suit what collectors do with flows: nfcapd writes a file every 5 minutes
        // and dashboards draw a point a minute, so a long flow is reported at least once a
        // minute; 15 s without a packet ends a flow, as routers do by default, which rarely
        // splits a conversation that merely pauses.
        std::chrono::seconds active{60};
        std::chrono::seconds idle{15};
        std::size_t flow_limit = kFlowLimit;
        std::uint32_t enterprise = 0;  // 0: the build's
        // Live sources expire flows on the clock as well, so that a quiet link still reports;
        // a file only on the times of its packets.
        bool live = true;
    };
    // Said on the exporting thread: the collector's connection, as it changes.
    using Say = std::function<void(const std::string&)>;

    static constexpr std::size_t kFlowLimit = 524'288;
    // What may wait between the capture and the exporting thread, and records ready to go that
    // the collector has not taken yet.
    static constexpr std::size_t kHandoverObservations = 65'536;
    static constexpr std::size_t kBacklogRecords = 262'144;
    // Over UDP the templates go again this often, for a collector that started after us.
    static constexpr std::chrono::seconds kTemplateRefresh{10};

    FlowExporter(Settings settings, Say say);
    ~FlowExporter();
    FlowExporter(const FlowExporter&) = delete;
    FlowExporter& operator=(const FlowExporter&) = delete;

    // Finds the collector and prepares the encoding; false, with the reason, when it cannot.
    bool open(std::string* error);
    // Who hears of the connection from now on; before start only.
    void set_say(Say say);
    // Starts the exporting thread. Called once, after open.
    void start();
    // On the capture thread. `wait`: a source that can wait (a file) waits for room; a live one
    // never does, and what finds no room is counted.
    void observe(const Observation& packet, bool wait);
    // The capture has ended: every flow is ended and sent, within `patience` for a collector
    // that is slow or down; then the thread ends. Safe to call more than once.
    void finish(std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

    struct Totals {
        std::uint64_t records = 0;        // flows (or packets) that reached the collector
        std::uint64_t messages = 0;
        std::uint64_t early = 0;          // flows ended early: the table was full
        std::uint64_t not_taken = 0;      // packets the capture could not hand over
        std::uint64_t lost = 0;           // records that never reached the collector
    };
    Totals totals() const;
    const Settings& settings() const { return settings_; }

    // "IPFIX: flujos a udp://192.0.2.1:4739".
    std::string start_text() const;
    // "IPFIX: 120 flujos en 7 mensajes a udp://192.0.2.1:4739", and what was lost, if anything.
    std::string end_text() const;
    // Some records never reached the collector (packets the capture could not hand over, as
    // the kernel's own drops, do not count here).
    bool incomplete() const;

private:
    void run();
    void meter(const std::vector<Observation>& batch);
    void keep(const FlowRecord& flow);
    void overflowed();
    void pump();
    void wait_for_work(std::chrono::milliseconds longest);
    std::uint64_t clock_ns() const;

    Settings settings_;
    Say say_;
    std::unique_ptr<RecordEncoder> encoder_;
    std::unique_ptr<Sender> sender_;
    std::unique_ptr<FlowTable> table_;
    BoundedHandover<Observation> handover_{kHandoverObservations};
    Wakeup wakeup_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::chrono::milliseconds patience_{3000};
    std::mutex finish_mutex_;
    bool finished_ = false;
    // The exporting thread's own.
    std::deque<FlowRecord> flows_ready_;
    std::deque<Observation> packets_ready_;
    std::vector<FlowRecord> ended_;
    std::uint64_t latest_ns_ = 0;  // the latest packet time seen
    std::chrono::steady_clock::time_point latest_seen_{};  // when it was seen here
    std::chrono::steady_clock::time_point templates_sent_{};
    bool said_overflow_ = false;
    // Read by any thread.
    std::atomic<std::uint64_t> not_taken_{0};
    std::atomic<std::uint64_t> records_{0};
    std::atomic<std::uint64_t> messages_{0};
    std::atomic<std::uint64_t> early_{0};
    std::atomic<std::uint64_t> lost_{0};         // dropped here, never encoded
    std::atomic<std::uint64_t> sender_lost_{0};  // encoded, never delivered
};

}  // namespace vantrel::ipfix
