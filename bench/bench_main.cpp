// Speed and memory figures, each next to a reference measured in the same run.
// Usage: vantrel_bench [record|lookup|geo|window|read|read10m|export|rows|rows100|ipv6|summary|ipfix|ipfix-read|
//                       ipfix-collect|ipfix-listen|hung|slow]
//        | --soak N   (run with QT_QPA_PLATFORM=offscreen)
// "ipfix-read" runs the program built beside this one, or the build VANTREL_BENCH_PROGRAM names;
// so does "ipfix-listen", which needs 2 CPUs (and nfcapd and nfdump for its reference); its rates
// (records/s, rising until records go missing) can be set in VANTREL_BENCH_LISTEN_RATES=R1,R2,...
// "hung" and "slow" need root (network namespaces, another user); without it they say so.


#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <random>
#include <QBrush>
#include <QHeaderView>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTableWidget>
#include <QElapsedTimer>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <pcap/pcap.h>
#include <curl/curl.h>
#include <unistd.h>

#include "collector.h"
#include "destination.h"
#include "dissector.h"
#include "flow_exporter.h"
#include "flow_table.h"
#include "geo_client.h"
#include "headless.h"
#include "http_get.h"
#include "netns.h"
#include "port_process.h"
#include "resident_memory.h"
#include "sniffer_worker.h"
#include "table_export.h"
#include "traffic_model.h"
#include "rate_plot.h"
#include "record_encoder.h"
#include "summary_window.h"
#include "traffic_summary.h"
#include "unique_fd.h"
#include "vantrel_analyzer.h"
#include "worker_sources.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not follow changes of the system's time, so an adjustment in the middle of
// a run cannot bend a figure.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}


// Rows in the window's table, hidden ones included.
int rows_in(const VantrelAnalyzer& w)
{
    // The table's count is narrowed to int, which holds for the sizes fed here: the largest run
    // asks for 100 million rows.
    return static_cast<int>(w.traffic->row_count());
}

// CPU time of the calling thread, in seconds.
double thread_cpu_seconds()
{
    // Time spent blocked or used by other threads does not enter, so a difference means something
    // only between two readings taken on the same thread.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The widths pad and do not cut: a longer text pushes the columns after it to the right. They
// match the heading that main prints first.
void row(const char* what, const std::string& value, const std::string& reference)
{
    std::printf("| %-58s | %18s | %-40s |\n", what, value.c_str(), reference.c_str());
}

// `format` must hold exactly one conversion for a double. The result is cut at 63 characters, so
// longer texts are joined from several calls, as most references in the table are.
std::string fmt(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Realistic mixed traffic: Ethernet with TCP (various windows), UDP, ICMP, ARP and IPv6 frames.
QString write_mixed_capture(const QTemporaryDir& dir, int packets)
{
    // Writes the same file name on every call, so a second call on the same folder replaces the
    // capture of the first. Callers read it before another one is written.
    const QString path = dir.filePath(QStringLiteral("mixed.pcap"));
    // A handle without a device behind it: it only supplies the link type and the snapshot length
    // that go into the file's header.
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.toLocal8Bit().constData());
    u_char frame[128];
    for (int i = 0; i < packets; ++i) {
        std::memset(frame, 0, sizeof frame);
        // Packets go round in tens: 0 to 4 are TCP with TTL 64, 5 to 7 UDP and 8 ICMP with TTL
        // 128, and 9 is marked as ARP by its Ethernet type. Callers expect a row from the other
        // nine, so 2,000,000 packets should give 1,800,000.
        const int kind = i % 10;
        int length = 14 + 20;
        frame[12] = 0x08;
        frame[13] = kind == 9 ? 0x06 : 0x00;  // one in ten is ARP
        u_char* ip = frame + 14;
        ip[0] = 0x45;
        ip[8] = static_cast<u_char>(kind < 5 ? 64 : 128);
        ip[9] = kind < 5 ? 6 : kind < 8 ? 17 : 1;
        // Sources from a small set of public addresses: the country is always cached.
        ip[12] = 93;
        ip[13] = 184;
        ip[14] = 216;
        ip[15] = static_cast<u_char>(i % 16);
        ip[16] = 10;
        ip[19] = 1;
        // Total length is 40 for TCP and 28 for UDP and ICMP; both fit the low byte, so the high
        // one stays zero.
        const int transport = ip[9] == 6 ? 20 : 8;
        length += transport;
        ip[2] = 0;
        ip[3] = static_cast<u_char>(20 + transport);
        if (ip[9] == 6) {
            // Bytes 14 and 15 of the TCP header are the window: 0xfaf0 is 64240.
            ip[20 + 14] = 0xfa;
            ip[20 + 15] = 0xf0;
        }
        // Captured and original length are equal, so no frame counts as truncated. The time stamps
        // stay zero, as nothing measured on this file depends on them.
        pcap_pkthdr header{};
        header.caplen = header.len = static_cast<bpf_u_int32>(length);
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame);
    }
    // The dump is buffered: it has to be closed before the path is handed to a reader, or the end
    // of the file would be absent.
    pcap_dump_close(dumper);
    pcap_close(dead);
    return path;
}

void bench_record_path(const QTemporaryDir& dir)
{
    // Three rates come out of one file: libpcap alone, the worker's handler with both ends on this
    // thread, and the worker's own thread with this one taking the records.
    constexpr int kPackets = 2'000'000;
    const QString path = write_mixed_capture(dir, kPackets);

    // Reference: libpcap reading the same file with a handler that does nothing. Both run on
    // this thread, five times, alternately, and the best of each is kept: the machine is shared
    // and noisy. The worker's handler is the one its capture thread hands to pcap_loop.
    const auto read_all = [&path](pcap_handler handler, u_char* user) {
        // Opens the file anew on each call and times pcap_loop alone, without opening or closing.
        // The count of -1 makes the loop run to the end of the file, so the rate is over all
        // kPackets, ARP frames included.
        char errbuf[PCAP_ERRBUF_SIZE];
        pcap_t* handle = pcap_open_offline(path.toLocal8Bit().constData(), errbuf);
        const auto start = Clock::now();
        pcap_loop(handle, -1, handler, user);
        const double rate = kPackets / seconds_since(start);
        pcap_close(handle);
        return rate;
    };
    // pcap_loop takes a plain function pointer, so its lambda cannot capture anything; the worker
    // and the running count travel through the `user` pointer instead.
    struct Handled {
        SnifferWorker* worker;
        long packets = 0;
    };
    // Highest rates over the five rounds. Noise from other jobs can only slow a round down, so the
    // fastest one is the closest to the code's own cost.
    double empty = 0;
    double one_thread = 0;
    double two_threads = 0;
    // Both counters start again in each round, so the check at the end looks at the last round
    // alone.
    long records = 0;
    long piped = 0;
    for (int round = 0; round < 5; ++round) {
        empty = std::max(empty, read_all([](u_char*, const pcap_pkthdr*, const u_char*) {}, nullptr));

        const auto make_worker = [&path] {
            // The cache is filled with all sixteen sources of the capture before anything is read,
            // so no packet has to ask the address given as the service.
            auto worker = std::make_unique<SnifferWorker>(SnifferWorker::Options{QStringLiteral("http://127.0.0.1:9"), {}},
                                                          file_source(path));
            for (int i = 0; i < 16; ++i)
                worker->cache_geo.insert(QStringLiteral("93.184.216.%1").arg(i), QStringLiteral("US"));
            return worker;
        };

        // Both ends on this thread: the packet handler the capture thread runs, and every few
        // thousand packets the window's taking of the records (one signal each).
        auto worker = make_worker();
        records = 0;
        // The worker is also the connection's context, so the connection ends with it when the
        // next arrangement replaces the worker.
        QObject::connect(worker.get(), &SnifferWorker::packet_captured, worker.get(),
                         [&records](const PacketRecord&) { ++records; });
        // Lives on this stack frame and is used by the handler through a raw pointer; read_all
        // returns before it goes out of scope.
        Handled handled{worker.get()};
        one_thread = std::max(one_thread, read_all(
                                              [](u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
                                                  auto* state = reinterpret_cast<Handled*>(user);
                                                  state->worker->process_pkt(h, bytes);
                                                  // Nobody else empties the hand-over in this
                                                  // arrangement, so the handler itself must do it now
                                                  // and then. A batch of 4096 packets yields at most
                                                  // that many records.
                                                  if (++state->packets % 4096 == 0)
                                                      state->worker->deliver_records(SnifferWorker::kHandoverRecords);
                                              },
                                              reinterpret_cast<u_char*>(&handled)));
        // Takes what the last incomplete batch left: 2,000,000 packets are 488 batches of 4096 and
        // 1,152 more. Without it the count below would fall short.
        worker->deliver_records(SnifferWorker::kHandoverRecords);

        // The real arrangement: the worker's capture thread reads the file, this thread takes.
        worker = make_worker();
        piped = 0;
        QObject::connect(worker.get(), &SnifferWorker::packet_captured, worker.get(),
                         [&piped](const PacketRecord&) { ++piped; });
        // Unlike the single-thread rate, this one includes starting the thread and opening the
        // file.
        const auto start = Clock::now();
        worker->start();
        // Both halves are needed, in this order: the thread can end with records still waiting,
        // and once it has ended nothing new can arrive, so an empty hand-over is then final.
        while (!worker->isFinished() || worker->records_pending() > 0) {
            // Gives the core away only when there was nothing to take. A sleep here would add its
            // own length to the measured time.
            if (worker->deliver_records(4096) == 0)
                std::this_thread::yield();
        }
        two_threads = std::max(two_threads, kPackets / seconds_since(start));
    }
    // The ratio is the share of libpcap's bare reading speed that is left once every packet is
    // also dissected, recorded and handed over.
    row("1. dissect + record + hand-over (cached source), packets/s", fmt("%.0f", one_thread),
        fmt("empty pcap_loop: %.0f/s", empty) + fmt(" (ratio %.2f)", one_thread / empty));
    row("1. the same across the two threads, packets/s", fmt("%.0f", two_threads), "");
    // 1,800,000 records in both arrangements. A mismatch is printed and the figures stand, so the
    // lines starting with two exclamation marks have to be read with the table.
    if (records != kPackets * 9 / 10 || piped != kPackets * 9 / 10)
        std::printf("!! expected %d records, got %ld and %ld\n", kPackets * 9 / 10, records, piped);
}

// The window's own intake: a capture file read by its worker, every record through the
// hand-over and into the table in rounds, as in the running program.
void bench_window_intake(const QTemporaryDir& dir)
{
    // Wall time covers both threads, while the CPU figure beside it is this thread's alone. Their
    // difference shows whether the window or the reading side holds the other back.
    constexpr int kPackets = 500'000;
    const QString path = write_mixed_capture(dir, kPackets);
    VantrelAnalyzer w({QStringLiteral("http://127.0.0.1:9"), {}}, file_source(path));
    for (int i = 0; i < 16; ++i)
        w.worker->cache_geo.insert(QStringLiteral("93.184.216.%1").arg(i), QStringLiteral("US"));
    w.show();
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    // 450,000 rows, as the ARP frames give none. The loop also ends after 120 seconds, so that a
    // capture that stalls does not hang the benchmark.
    const int expected = kPackets * 9 / 10;
    // Sleeps in the event loop instead of spinning, which keeps waiting out of the CPU figure.
    while (rows_in(w) < expected && seconds_since(start) < 120)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // At least 1, so that a run in which no row arrived still divides by something; the row count
    // is printed beside the figure and shows it.
    const double rows = std::max(1, rows_in(w));
    row("2. capture file to table, both threads, wall us/row", fmt("%.2f", seconds_since(start) * 1e6 / rows),
        fmt("GUI-thread CPU %.2f us/row", (thread_cpu_seconds() - cpu_start) * 1e6 / rows) + fmt(", %.0f rows", rows));
}

PacketRecord sample(int i)
{
    // The address spells the low 24 bits of i: sample(65793) comes from 10.1.1.1. Addresses start
    // again after 16,777,216 records. Each third record, from 0 on, is UDP.
    return {QStringLiteral("10.%1.%2.%3").arg((i >> 16) & 0xff).arg((i >> 8) & 0xff).arg(i & 0xff),
            QStringLiteral("192.0.2.7"), i % 3 ? QStringLiteral("TCP") : QStringLiteral("UDP"), 64,
            QStringLiteral("Linux/Android"), QStringLiteral("LAN")};
}

// An Ethernet frame carrying the record sample(i) would come from.
QByteArray sample_frame(int i)
{
    // Ethernet, IP and 20 transport bytes for either protocol, 54 in all. Addresses, TTL and the
    // choice of protocol must stay in step with sample() above.
    QByteArray frame(14 + 20 + 20, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(frame.data());
    bytes[12] = 0x08;
    unsigned char* ip = bytes + 14;
    ip[0] = 0x45;
    // Total length 40: the IP header and 20 bytes after it, for UDP as well as for TCP.
    ip[3] = 40;
    ip[8] = 64;
    ip[9] = i % 3 ? 6 : 17;
    ip[12] = 10;
    ip[13] = static_cast<unsigned char>((i >> 16) & 0xff);
    ip[14] = static_cast<unsigned char>((i >> 8) & 0xff);
    ip[15] = static_cast<unsigned char>(i & 0xff);
    ip[16] = 192;
    ip[18] = 2;
    ip[19] = 7;
    return frame;
}

// GUI-thread CPU per record on the program's own road: packets handled into the worker's
// hand-over in bursts, taken by the window in rounds on its frame clock.
double per_row_us(VantrelAnalyzer& w, int first, int count, int burst = 4000)
{
    // Well inside the hand-over by default: this thread also plays the capture thread.
    const double start = thread_cpu_seconds();
    // `done` advances in the inner loop. Each burst is followed by a full drain, so the hand-over
    // starts empty every time and a burst larger than it has room for must not be asked for.
    for (int done = 0; done < count;) {
        for (int i = 0; i < burst && done < count; ++i, ++done) {
            const QByteArray frame = sample_frame(first + done);
            pcap_pkthdr header{};
            header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
            w.worker->process_pkt(&header, reinterpret_cast<const u_char*>(frame.constData()));
        }
        // Waiting for the window's next round costs no CPU, so the pacing of the rounds lengthens
        // the run but not the figure.
        while (w.worker->records_pending() > 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    // Work that the last round left in the event queue still belongs to these records, so it is
    // done before the clock is read.
    QCoreApplication::processEvents();
    // The figure is everything this thread did for a record: building the frame, handling it as
    // the capture thread would, and the window's intake.
    return (thread_cpu_seconds() - start) * 1e6 / count;
}

void fill(VantrelAnalyzer& w, int rows, int burst = 4000)
{
    // `rows` is the size to reach, not the number to add: fill(w, 100000) on a table of 20,000
    // feeds 80,000, numbered on from 20,000. The cost that per_row_us returns is not used.
    per_row_us(w, rows_in(w), rows - rows_in(w), burst);
}

double bare_append_us(int count)
{
    // The lowest cost a table of widget items can have here: text only, no colour, no scrolling,
    // and the event loop run once after the last row. Six columns, as in the plain way below.
    QTableWidget table(0, 6);
    table.resize(900, 700);
    table.show();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int r = table.rowCount();
        table.insertRow(r);
        for (int c = 0; c < 6; ++c)
            table.setItem(r, c, new QTableWidgetItem(QStringLiteral("10.0.0.1")));
    }
    // Layout and painting wait in the event loop until now, and are counted in.
    QCoreApplication::processEvents();
    return seconds_since(start) * 1e6 / count;
}

// Insert, six items with a stored brush and alignment, scroll, status: the plain way, a table
// of widget items.
double literal_append_us(int count)
{
    // Differs from the bare table in that each row is also styled, scrolled to and announced, one
    // by one. That work comes with every row, so far fewer rows are needed for a steady figure.
    QTableWidget table(0, 6);
    QStatusBar status;
    table.resize(900, 700);
    table.show();
    QCoreApplication::processEvents();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int r = table.rowCount();
        table.insertRow(r);
        for (int c = 0; c < 6; ++c) {
            // The table takes ownership of an item given to setItem, so none is deleted here.
            auto* item = new QTableWidgetItem(QStringLiteral("10.0.0.1"));
            item->setForeground(QBrush(Qt::green));
            item->setTextAlignment(Qt::AlignCenter);
            table.setItem(r, c, item);
        }
        table.scrollToBottom();
        status.showMessage(QStringLiteral("Sesión Activa | Tráfico capturado: %1").arg(r + 1));
    }
    return seconds_since(start) * 1e6 / count;
}

// Resident bytes per row of that plain table, from `count` rows.
double literal_bytes_per_row(int count)
{
    // The table is not shown, so the growth is that of its items and not of painting.
    const long before = resident_kib();
    {
        QTableWidget table(0, 6);
        for (int r = 0; r < count; ++r) {
            table.insertRow(r);
            for (int c = 0; c < 6; ++c) {
                auto* item = new QTableWidgetItem(QStringLiteral("10.0.0.%1").arg(r % 250));
                item->setForeground(QBrush(Qt::green));
                item->setTextAlignment(Qt::AlignCenter);
                table.setItem(r, c, item);
            }
        }
        // Read while the table is still alive: the value is computed before the destructor runs.
        // KiB are turned into bytes before dividing.
        return (resident_kib() - before) * 1024.0 / count;
    }
}


// Declared ahead because its body rests on filter_seconds, which comes further down.
double filter_ms(VantrelAnalyzer& w, const QString& text);

// The steps below build on each other's rows: each figure names the size the table has by then, so
// moving or removing one changes what the later ones measure.
void bench_window(const QTemporaryDir& dir)
{
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 256);
    // Opening and closing the dump leaves a file with a header and no packet, which the window's
    // worker reads to its end at once.
    pcap_dump_close(pcap_dump_open(dead, dir.filePath(QStringLiteral("empty.pcap")).toLocal8Bit().constData()));
    pcap_close(dead);

    // The references are taken before the window exists, with 20,000 and 2,000 rows; both are per
    // row, so the different counts do not matter.
    const double bare = bare_append_us(20000);
    const double literal = literal_append_us(2000);

    VantrelAnalyzer w({QStringLiteral("http://127.0.0.1:9"), {}}, file_source(dir.filePath(QStringLiteral("empty.pcap"))));
    // Once the worker's thread has ended, this thread is the only one that calls process_pkt, as
    // per_row_us needs.
    w.worker->wait();
    w.show();
    QCoreApplication::processEvents();

    const std::string reference = fmt("bare append %.1f us", bare) + fmt("; plain way %.0f us", literal);
    // Feeds samples 0 to 19,999 and leaves 20,000 rows behind.
    row("2. window intake at 0 rows, GUI-thread CPU us/row", fmt("%.1f", per_row_us(w, 0, 20000)), reference);

    const long rss_before = resident_kib();
    // The divisor is the rows added between the two readings, 80,000, and not the whole table,
    // whose first 20,000 came earlier.
    const int rows_before = rows_in(w);
    fill(w, 100000);
    const long rss_after = resident_kib();
    const double bytes_per_row = (rss_after - rss_before) * 1024.0 / (rows_in(w) - rows_before);
    // Takes the table from 100,000 to 120,000 rows, the size named in the filter figure that
    // follows.
    row("2. window intake at 100k rows, GUI-thread CPU us/row", fmt("%.1f", per_row_us(w, 100000, 20000)), reference);

    // Most rows hidden: the filter matches one row in a thousand.
    row("4. filter keystroke, 120k rows, hide most, ms", fmt("%.0f", filter_ms(w, QStringLiteral("10.0.1."))), "");
    // The filter from the line before is still set, so these 5,000 rows are taken in while it
    // applies.
    row("3. window intake, most of 120k rows hidden, CPU us/row", fmt("%.1f", per_row_us(w, 120000, 5000)), "");
    // An empty text clears the filter, now over 125,000 rows.
    row("4. filter keystroke, 125k rows, show all, ms", fmt("%.0f", filter_ms(w, QString())), "");

    // From here the same measurements are repeated at a larger size: filled to 500,000, then
    // 20,000 measured, then the filter over 520,000.
    fill(w, 500000);
    row("2. window intake at 500k rows, GUI-thread CPU us/row", fmt("%.1f", per_row_us(w, 500000, 20000)), reference);
    row("4. filter keystroke, 520k rows, hide most, ms", fmt("%.0f", filter_ms(w, QStringLiteral("10.0.1."))), "");
    row("4. filter keystroke, 520k rows, show all, ms", fmt("%.0f", filter_ms(w, QString())), "");
    row("5. memory per row at 100k rows, bytes (resident growth)", fmt("%.0f", bytes_per_row), "");
}

void bench_cached_lookup()
{
    SnifferWorker worker({QStringLiteral("http://127.0.0.1:9"), {}});
    for (int i = 0; i < 1000; ++i)
        worker.cache_geo.insert(QStringLiteral("93.184.%1.%2").arg(i / 256).arg(i % 256), QStringLiteral("US"));
    const QString ip = QStringLiteral("93.184.2.7");
    constexpr int kLookups = 5'000'000;
    // The lengths are summed so that the lookups have a visible result and cannot be dropped; "US"
    // five million times gives 10,000,000.
    long found = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kLookups; ++i)
        found += worker.get_geo(ip).size();
    const double ns = seconds_since(start) * 1e9 / kLookups;
    row("6. cached country lookup, ns", fmt("%.0f", ns), found == 2L * kLookups ? "" : "!! wrong result");
}


// Public-looking addresses, each different: none is cached, none has a local prefix.
std::vector<std::uint32_t> distinct_public_addresses(int count)
{
    std::vector<std::uint32_t> addresses;
    // A fixed start gives the same list on every run, and a shorter list is the beginning of a
    // longer one. The xorshift steps go through every non-zero 32-bit value before one repeats, so
    // the addresses differ without a check.
    std::uint32_t state = 2463534242u;
    while (static_cast<int>(addresses.size()) < count) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const unsigned first = state >> 24;
        // Whole first octets are skipped, 172 and 192 too, although only part of each is private:
        // that keeps the test to one byte. 224 and above are multicast and reserved.
        if (first == 0 || first == 10 || first == 127 || first == 172 || first == 192 || first >= 224)
            continue;
        addresses.push_back(state);
    }
    return addresses;
}

std::string dotted_text(std::uint32_t a)
{
    // The address is in host order, its first octet on top: 0x08080404 gives 8.8.4.4.
    return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xff) + '.' + std::to_string((a >> 8) & 0xff) +
           '.' + std::to_string(a & 0xff);
}

// `failed` counts the lookups without a body, and `timed_out` is the part of them that ran out of
// time, so the two are not to be added.
struct Latency {
    double median_us = 0;
    double p99_us = 0;
    int failed = 0;
    int timed_out = 0;
};

// Lookups one after another through the program's client, after a warm-up that opens the connection.
Latency lookup_latency(const std::string& base_url, const std::vector<std::uint32_t>& addresses,
                       const std::string& unix_socket = {})
{
    vantrel::GeoClient client(base_url, unix_socket);
    // The first 50 addresses are used up here and stay out of the figures. The list must be longer
    // than that, as the median below is taken from what remains.
    for (int i = 0; i < 50; ++i)
        client.fetch(dotted_text(addresses[static_cast<std::size_t>(i)]));
    std::vector<double> times;
    Latency result;
    for (std::size_t i = 50; i < addresses.size(); ++i) {
        const auto start = Clock::now();
        // A lookup that fails keeps its time among the others, so a service that lets requests run
        // out shows in the 99th percentile and not just in the counts.
        const auto body = client.fetch(dotted_text(addresses[i]));
        times.push_back(seconds_since(start) * 1e6);
        result.failed += body ? 0 : 1;
        // The client's last outcome is asked only after a lookup without a body, the one case in
        // which it is of interest.
        result.timed_out += !body && client.last_outcome() == vantrel::GeoClient::Outcome::timed_out ? 1 : 0;
    }
    std::sort(times.begin(), times.end());
    // With 5,000 times these are the entries 2500 and 4950 of the sorted list.
    result.median_us = times[times.size() / 2];
    result.p99_us = times[times.size() * 99 / 100];
    return result;
}

// Every packet from a source not seen before: each one waits for its lookup.
double uncached_packets_per_second(const QTemporaryDir& dir, const std::string& base_url,
                                   const std::vector<std::uint32_t>& sources)
{
    const QString path = dir.filePath(QStringLiteral("uncached.pcap"));
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.toLocal8Bit().constData());
    // One UDP datagram with no data: 20 bytes of IP and 8 of UDP. Only the source changes from
    // packet to packet, so the frame is filled once outside the loop.
    u_char frame[14 + 28] = {};
    frame[12] = 0x08;
    u_char* ip = frame + 14;
    ip[0] = 0x45;
    ip[3] = 28;
    ip[8] = 64;
    ip[9] = 17;
    ip[16] = 10;
    ip[19] = 1;
    for (const std::uint32_t source : sources) {
        // Writes the address with its highest byte first, as it goes on the wire.
        for (int byte = 0; byte < 4; ++byte)
            ip[12 + byte] = static_cast<u_char>(source >> (24 - 8 * byte));
        pcap_pkthdr header{};
        header.caplen = header.len = sizeof frame;
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame);
    }
    pcap_dump_close(dumper);
    pcap_close(dead);

    SnifferWorker worker({QString::fromStdString(base_url), {}}, file_source(path));
    const auto start = Clock::now();
    worker.start();
    // As in the record path: the hand-over is empty for good only after the thread has ended.
    while (!worker.isFinished() || worker.records_pending() > 0) {
        // Here the lookups take the time, not the taking of records, so a short sleep is used
        // instead of spinning. It lengthens a run by about 200 microseconds at most.
        if (worker.deliver_records(4096) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double rate = static_cast<double>(sources.size()) / seconds_since(start);
    // Each source appears once, so one request per packet is expected. Fewer would mean that some
    // came from a cache, and the rate would not be that of lookups.
    if (worker.geo_client().requests_sent() != sources.size())
        std::printf("!! %zu lookups for %zu sources\n", worker.geo_client().requests_sent(), sources.size());
    return rate;
}

void bench_geo(const QTemporaryDir& dir)
{
    // Both services run for the whole group and end with these objects. The first answers from the
    // local database; the second is a script that plays the public service.
    PortProcess local;
    PortProcess stand_in;
    // Port 0 lets the system choose a free one, so that a service already running does not get in
    // the way; base_url tells where it ended up.
    if (!local.start(QStringLiteral(VANTREL_GEOD_BENCH), {QStringLiteral("--port"), QStringLiteral("0"),
                                                          QStringLiteral("--database"), QStringLiteral(VANTREL_GEODB_FILE)})
        || !stand_in.start(QStringLiteral(VANTREL_PYTHON), {QStringLiteral(VANTREL_GEO_STAND_IN)})) {
        std::printf("!! the geolocation services did not start\n");
        return;
    }
    // 50 for the warm-up and 5,000 that are measured. Both services get the same addresses in the
    // same order.
    const std::vector<std::uint32_t> addresses = distinct_public_addresses(5050);
    const Latency after = lookup_latency(local.base_url().toStdString(), addresses);
    const Latency before = lookup_latency(stand_in.base_url().toStdString(), addresses);
    row("7. lookup through GeoClient, vantrel-geod, median us", fmt("%.0f", after.median_us),
        fmt("public-service stand-in: %.0f us", before.median_us));
    row("7. lookup through GeoClient, vantrel-geod, p99 us", fmt("%.0f", after.p99_us),
        fmt("public-service stand-in: %.0f us", before.p99_us));
    // The latencies above count failed lookups as well, so any failure is said beside them.
    if (after.failed + before.failed > 0)
        std::printf("!! failed lookups: %d local, %d stand-in\n", after.failed, before.failed);

    // A shorter list from the same generator: its addresses are the first 3,000 of those above.
    // Each worker is new and has none of them in its own cache.
    const std::vector<std::uint32_t> sources = distinct_public_addresses(3000);
    const double local_rate = uncached_packets_per_second(dir, local.base_url().toStdString(), sources);
    const double stand_in_rate = uncached_packets_per_second(dir, stand_in.base_url().toStdString(), sources);
    row("8. record path, every source new, vantrel-geod, packets/s", fmt("%.0f", local_rate),
        fmt("public-service stand-in: %.0f/s", stand_in_rate));
}


// Live traffic through the real worker capturing on a veth: 50,000 frames/s from 2,000 public
// sources for 5 s, its lookups going to the stand-in of the public service, healthy or hung.
struct BurstResult {
    // -1 stands for "not measured": a run that stops early leaves it in place, and the frames lost
    // are then given as -1 too.
    long long sent = -1;
    long long records = 0;
    long long kernel_drops = 0;
    // Read once the worker has ended, so it also covers the time after the service answers again.
    std::size_t lookups = 0;
    double first_country_s = -1;  // after the service answers again
    double all_countries_s = -1;
};

// Also the size of the list of known sources in live_burst, whose index is computed from the
// address; the sender must use that many sources and no more.
constexpr int kBurstSources = 2000;

std::unique_ptr<QProcess> start_sender(const NetnsPair& net, const char* rate, const char* seconds, int sources)
{
    // The child runs in the peer's network namespace and holds its frames back after "ready" until
    // it reads "go", so that a caller can prepare without the start-up in its timing.
    auto sender = std::make_unique<QProcess>();
    sender->start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), net.peer_namespace(),
                                         QStringLiteral(VANTREL_BENCH_SENDER), net.peer_interface(), QLatin1String(rate),
                                         QLatin1String(seconds), QString::number(sources)});
    // Null when the sender says nothing for ten seconds or something else first. The process
    // object goes with the pointer, and a QProcess that is destroyed kills its child.
    if (!sender->waitForReadyRead(10000) || !sender->readLine().startsWith("ready"))
        return nullptr;
    return sender;
}

// Runs through warm-up, optional hang, burst and drain, and after a hang also the return of the
// service. Each stage drains the worker on this thread while the sender works.
BurstResult live_burst(const NetnsPair& net, const QString& base_url, bool hung)
{
    BurstResult result;
    SnifferWorker worker({base_url, {}}, live_source(net.capture_interface()));
    // The direct connection runs the lambda on whichever thread emits the signal, not on this one,
    // hence the atomic.
    std::atomic<long long> drops{0};
    QObject::connect(&worker, &SnifferWorker::capture_drops, &worker,
                     [&drops](quint64 total) { drops = static_cast<long long>(total); }, Qt::DirectConnection);
    long long records = 0;
    long long others = 0;
    // One mark per source, so that a source counts once however many of its records carry a
    // country.
    std::vector<char> known(kBurstSources, 0);
    int known_count = 0;
    // While this holds its default value the service has not been told to answer again, and the
    // return times stay unset.
    Clock::time_point answering{};
    QObject::connect(&worker, &SnifferWorker::packet_captured, &worker, [&](const PacketRecord& record) {
        // Warm-up frames and stray traffic on the interface are counted apart, so that they
        // neither pass for frames of the burst nor hide a loss.
        if (!record.src.startsWith(QLatin1String("45.0."))) {
            ++others;
            return;
        }
        ++records;
        // The record counts as received even though its country is not known yet; only the list of
        // known sources is left alone.
        if (record.geo == QLatin1String("??"))
            return;
        const QStringList octets = record.src.split(QLatin1Char('.'));
        const int index = octets.value(2).toInt() * 256 + octets.value(3).toInt() - 1;
        // An address outside the range is dropped before it is used as an index, and a source seen
        // with its country before changes nothing.
        if (index < 0 || index >= kBurstSources || known[static_cast<std::size_t>(index)])
            return;
        known[static_cast<std::size_t>(index)] = 1;
        ++known_count;
        // Countries learned before the service answered again are in known_count already, so the
        // second time runs until the rest have come.
        if (answering != Clock::time_point{} && result.first_country_s < 0)
            result.first_country_s = seconds_since(answering);
        if (answering != Clock::time_point{} && known_count == kBurstSources)
            result.all_countries_s = seconds_since(answering);
    });
    const auto drain = [&worker] { worker.deliver_records(SnifferWorker::kHandoverRecords); };
    // Until nothing more has come for a while: the worker has caught up.
    const auto drain_until_quiet = [&] {
        // The clock starts again at each new record of either kind; 1.5 seconds without one end
        // the wait. The warm-up moves only `others`, so both counters are watched.
        for (auto last = Clock::now(); seconds_since(last) < 1.5;) {
            const long long before = records + others;
            drain();
            if (records + others != before)
                last = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };

    worker.start();
    // The capture is live once a frame of a warm-up trickle (four other sources) comes through.
    auto warm = start_sender(net, "200", "2", 4);
    if (!warm)
        return result;
    warm->write("go\n");
    // One record of the warm-up proves that the capture is open. Starting the burst before that
    // would count frames as lost that nobody was listening for.
    for (const auto start = Clock::now(); others == 0 && seconds_since(start) < 10;) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    warm->waitForFinished(10000);
    // Clears what the warm-up left, so that the burst begins with an empty hand-over.
    drain_until_quiet();

    const std::string base = base_url.toStdString();
    if (hung && !http_get(base + "/hang"))
        return result;
    auto burst = start_sender(net, "50000", "5", kBurstSources);
    if (!burst)
        return result;
    burst->write("go\n");
    // waitForFinished(2) serves as the pause between two rounds of taking, about two milliseconds,
    // and notices the sender's end as well.
    while (burst->state() != QProcess::NotRunning) {
        drain();
        burst->waitForFinished(2);
    }
    const QByteArray summary = burst->readAll();
    // The number runs from after the equals sign to the next space. Five seconds at 50,000
    // frames/s should give about 250,000; without the word, -1 stays.
    if (const qsizetype at = summary.indexOf("sent="); at >= 0)
        result.sent = summary.mid(at + 5).split(' ').value(0).toLongLong();
    drain_until_quiet();
    // Taken before the trickle starts, so that its frames, which come from the same sources, do
    // not make up for lost ones of the burst.
    result.records = records;
    result.kernel_drops = drops;
    result.lookups = 0;

    if (hung) {
        // The service answers again; a trickle from the same sources shows when countries return.
        auto trickle = start_sender(net, "4000", "20", kBurstSources);
        // The trickle's sender is started and ready before the service is told to answer, so its
        // start-up is not part of the time until countries return.
        if (!trickle || !http_get(base + "/answer"))
            return result;
        answering = Clock::now();
        trickle->write("go\n");
        // Ends as soon as the last country is known rather than after the full 20 seconds. At
        // 4,000 frames/s each source comes by twice a second on average.
        while (trickle->state() != QProcess::NotRunning && known_count < kBurstSources) {
            drain();
            trickle->waitForFinished(2);
        }
        trickle->kill();
        trickle->waitForFinished(5000);
    }
    worker.stop_capture();
    worker.wait();
    // Asked after the thread has ended, when no further request can be on its way.
    result.lookups = worker.geo_client().requests_sent();
    return result;
}

void bench_hung(const QTemporaryDir&)
{
    // Checked here rather than in main, so that a run of all groups by an ordinary user goes
    // through and just says that this one is left out.
    if (::geteuid() != 0) {
        std::printf("!! hung: needs root (network namespaces, live capture)\n");
        return;
    }
    NetnsPair net;
    if (!net.ok()) {
        std::printf("!! hung: %s\n", qPrintable(net.error()));
        return;
    }
    PortProcess stand_in;
    if (!stand_in.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), net.capture_namespace(),
                                               QStringLiteral(VANTREL_PYTHON), QStringLiteral(VANTREL_GEO_STAND_IN)})
        || !net.enter_capture_side()) {
        std::printf("!! hung: the stand-in did not start\n");
        return;
    }
    const BurstResult healthy = live_burst(net, stand_in.base_url(), false);
    const BurstResult hung = live_burst(net, stand_in.base_url(), true);
    // Keeps "not measured" apart from "nothing lost": without a count of the frames sent the
    // answer is -1.
    const auto lost = [](const BurstResult& r) { return r.sent < 0 ? -1 : r.sent - r.records; };
    row("9. 50k frames/s, 2000 sources, 5 s: frames sent", std::to_string(hung.sent),
        "healthy stand-in: " + std::to_string(healthy.sent));
    row("9. same, frames lost, stand-in hung", std::to_string(lost(hung)),
        "healthy stand-in: " + std::to_string(lost(healthy)));
    row("9. same, kernel drops, stand-in hung", std::to_string(hung.kernel_drops),
        "healthy stand-in: " + std::to_string(healthy.kernel_drops));
    row("9. same, lookups sent, burst and return, stand-in hung", std::to_string(hung.lookups),
        "healthy stand-in: " + std::to_string(healthy.lookups));
    row("9. service answers again: first country after, s", fmt("%.2f", hung.first_country_s),
        "trickle of 4000/s from the same sources");
    row("9. service answers again: all 2000 countries after, s", fmt("%.2f", hung.all_countries_s), "");
}

long peak_rss_kib_of(qint64 pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The line reads like "VmHWM:     5120 kB"; stol starts at the first digit and stops at
        // the space, giving 5120.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(line.find_first_of("0123456789")));
    }
    // The entry is gone once the process has ended, so the caller has to ask while it still runs.
    return -1;
}

// A well-behaved client's lookups through GeoClient and the real service's Unix socket, alone
// and while 500 slow clients of another user and one 300,000-header request are in progress.
void bench_slow()
{
    if (::geteuid() != 0) {
        std::printf("!! slow: needs root to run the slow clients as another user\n");
        return;
    }
    // A folder the other user can reach.
    QTemporaryDir folder;
    ::chmod(qPrintable(folder.path()), 0755);
    const QString socket = folder.filePath(QStringLiteral("geod.sock"));
    QProcess service;
    // Declared after the process it stops, so it runs before that object is destroyed, on the
    // early returns as well as at the end.
    const auto stop_service = qScopeGuard([&service] {
        service.terminate();
        service.waitForFinished(5000);
    });
    service.start(QStringLiteral(VANTREL_GEOD_BENCH), {QStringLiteral("--socket"), socket, QStringLiteral("--database"),
                                                       QStringLiteral(VANTREL_GEODB_FILE)});
    if (!service.waitForReadyRead(10000)) {
        std::printf("!! slow: the service did not start\n");
        return;
    }
    // The same addresses in the same order both times, on one service that keeps running: what
    // differs between the two measurements is the company it has.
    const std::vector<std::uint32_t> addresses = distinct_public_addresses(5050);
    const Latency alone = lookup_latency("http://localhost", addresses, socket.toStdString());

    QProcess slow;
    // The clients run with the ids 65534, so that the service sees them as a different user from
    // the one asking for lookups. Changing ids is what needs root.
    slow.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                           QStringLiteral("--clear-groups"), QStringLiteral(VANTREL_PYTHON),
                                           QStringLiteral(VANTREL_SLOW_CLIENTS), socket, QStringLiteral("500"),
                                           QStringLiteral("0.5")});
    if (!slow.waitForReadyRead(30000)) {
        std::printf("!! slow: the slow clients did not start\n");
        return;
    }
    // Sends one request of close to 60 MB: 300,000 header lines of just under 200 bytes each. It
    // has a thread of its own because the lookups are measured meanwhile.
    std::thread greedy([&socket] {
        std::string huge = "GET /json/8.8.8.8 HTTP/1.1\r\nHost: localhost\r\n";
        for (int i = 0; i < 300000; ++i)
            huge += "X-Header-" + std::to_string(i) + ": " + std::string(180, 'v') + "\r\n";
        huge += "\r\n";
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", qPrintable(socket));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            for (std::size_t sent = 0; sent < huge.size();) {
                // A service that refuses the request closes the connection. MSG_NOSIGNAL turns
                // that into an error that ends the loop, where the default signal would end the
                // whole benchmark.
                const ssize_t n = ::send(fd, huge.data() + sent, huge.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                // send may take only a part, so the next call goes on from there.
                sent += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the slow clients hold what they can
    // The first 50 lookups serve as warm-up here too, with the other clients already connected.
    const Latency attacked = lookup_latency("http://localhost", addresses, socket.toStdString());
    greedy.join();
    // End of input is the sign to finish that the slow clients get; their summary is the last line
    // they print.
    slow.closeWriteChannel();
    slow.waitForFinished(10000);
    const QByteArray slow_summary = slow.readAll().trimmed().split('\n').last();
    // Read before the guard stops the service, as its entry in /proc goes with it. The value is
    // the peak since the service started, both measurements included.
    const long peak = peak_rss_kib_of(service.processId());

    row("10. lookup via socket, 500 slow clients + 300k headers, p99 us", fmt("%.0f", attacked.p99_us),
        fmt("no other clients: %.0f us", alone.p99_us));
    row("10. same, median us", fmt("%.0f", attacked.median_us), fmt("no other clients: %.0f us", alone.median_us));
    // 5,000 is what remains of the 5,050 addresses after the warm-up.
    row("10. same, failed lookups (of 5000)", std::to_string(attacked.failed),
        std::to_string(attacked.timed_out) + " timed out; no other clients: " + std::to_string(alone.failed));
    row("10. service peak resident memory, KiB", std::to_string(peak), slow_summary.constData());
}

// CPU ticks of a process's main thread (its GUI thread), from /proc.
long main_thread_ticks(qint64 pid)
{
    // A process's first thread has the process's own number as its id, hence the number twice.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The name stands in parentheses and may itself hold spaces or parentheses, so counting starts
    // after the last closing one.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skips the parenthesis and the space after it. The first field read is then number 3 of the
    // line, which is why the loop starts at 3 and finds user time at 14 and system time at 15.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

// Wireshark's GUI opening a capture under Xvfb: it shows no count we can read, so it is done
// when its GUI thread, after working, stays idle (under 5 % of a core for a second); the time is
// taken at the start of that second. Negative when Wireshark or Xvfb is missing or never settles.
double wireshark_gui_seconds(const QString& path)
{
    if (QStandardPaths::findExecutable(QStringLiteral("wireshark")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        return -1;
    QTemporaryDir home;
    // A number between 200 and 249 taken from the process id, clear of the low numbers that real
    // displays use.
    const QString display = QStringLiteral(":%1").arg(200 + QCoreApplication::applicationPid() % 50);
    QProcess xvfb;
    xvfb.start(QStringLiteral("Xvfb"), {display, "-screen", "0", "1400x900x24", "-nolisten", "tcp"});
    if (!xvfb.waitForStarted(5000))
        return -1;
    const std::string socket = "/tmp/.X11-unix/X" + display.mid(1).toStdString();
    // Waits up to five seconds for the server's socket. access is what finds it, as a socket
    // cannot be opened like a file.
    for (int i = 0; i < 100 && !std::ifstream(socket).good() && access(socket.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QProcess wireshark;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    // The desktop may run Wayland; naming the X platform makes the program open on the display
    // started above.
    env.insert("QT_QPA_PLATFORM", "xcb");
    // A home of its own, removed afterwards, so that the user's settings neither change the
    // measurement nor are changed by it.
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
    wireshark.setProcessEnvironment(env);
    wireshark.setStandardOutputFile(QProcess::nullDevice());
    wireshark.setStandardErrorFile(QProcess::nullDevice());
    const auto start = Clock::now();
    wireshark.start(QStringLiteral("wireshark"), {"-r", path});
    double seconds = -1;
    if (wireshark.waitForStarted(10000)) {
        constexpr double kStable = 1.0, kIdleShare = 0.05;
        const long hz = sysconf(_SC_CLK_TCK);
        std::vector<std::pair<double, long>> samples;
        // Samples the thread's CPU time every 100 ms until it settles, the program ends or ten
        // minutes are over.
        while (seconds_since(start) < 600 && wireshark.state() == QProcess::Running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const double now = seconds_since(start);
            const long ticks = main_thread_ticks(wireshark.processId());
            samples.emplace_back(now, ticks);
            if (ticks < hz)  // not yet a second of work: still starting
                continue;
            // Looks for the newest sample that is at least a second old: the first one inside the
            // last second, then one step back. At 5.0 s with samples each 0.1 s that is the one
            // just before 4.0 s.
            auto first = std::find_if(samples.begin(), samples.end(), [&](const auto& s) { return s.first >= now - kStable; });
            // At the very beginning of the list there is no older sample to step back to, so the
            // last second is not covered yet.
            if (first == samples.begin() || first == samples.end())
                continue;
            --first;
            // With 100 ticks a second and a span of 1.1 seconds, at most 5 ticks count as idle.
            // The figure is the start of that span, so the second spent confirming it is not
            // charged.
            if (double(ticks - first->second) / double(hz) <= kIdleShare * (now - first->first)) {
                seconds = first->first;
                break;
            }
        }
    }
    // Reached whether or not the program settled, so that neither it nor its display stays behind.
    wireshark.kill();
    wireshark.waitForFinished(10000);
    xvfb.kill();
    xvfb.waitForFinished(5000);
    return seconds;
}

// A window shown on screen whose worker read an empty capture: only what the benchmark feeds it.
std::unique_ptr<VantrelAnalyzer> quiet_window(const QTemporaryDir& dir)
{
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 256);
    pcap_dump_close(pcap_dump_open(dead, dir.filePath(QStringLiteral("empty.pcap")).toLocal8Bit().constData()));
    pcap_close(dead);
    auto w = std::make_unique<VantrelAnalyzer>(
        SnifferWorker::Options{QStringLiteral("http://127.0.0.1:9"), {}}, file_source(dir.filePath(QStringLiteral("empty.pcap"))));
    // The empty capture ends at once, and from here no thread but the caller's touches the worker.
    // The benchmarks that feed packets by hand depend on that.
    w->worker->wait();
    w->show();
    QCoreApplication::processEvents();
    return w;
}

// Filters the window's table with `text` and waits for the filter's end, the event loop running
// as with the analyst typing; returns seconds, and the longest the loop went unserved meanwhile.
double filter_seconds(VantrelAnalyzer& w, const QString& text, double* longest_gap_ms)
{
    QElapsedTimer gap;
    double longest = 0;
    QTimer ticker;
    // An interval of zero fires once per pass of the event loop, so the time between two ticks is
    // the time the loop was not free for a key press or a repaint.
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        // The timer has no earlier tick to compare with the first time, so that one only starts
        // it.
        if (gap.isValid())
            longest = std::max(longest, gap.nsecsElapsed() / 1e6);
        gap.start();
    });
    ticker.start();
    const auto start = Clock::now();
    // Setting the text goes the way of a key press: the search bar's own signal starts the filter.
    w.search_bar->setText(text);
    // Polls without sleeping, so that the end is noticed at once and the ticks above come as
    // densely as the filter allows.
    while (w.traffic->filtering())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    // For a table of at most 65,536 rows the whole time is reported as unserved as well, as such a
    // filter may run within a single pass, between two ticks.
    const double seconds = seconds_since(start);
    // The slot itself runs inside one pass of the loop.
    *longest_gap_ms = std::max(longest, w.traffic->row_count() <= 65536 ? seconds * 1e3 : 0.0);
    return seconds;
}

// The same, in milliseconds, for the rows of the window benchmark.
double filter_ms(VantrelAnalyzer& w, const QString& text)
{
    // The longest gap is required by the call and not wanted here.
    double longest_gap_ms = 0;
    return filter_seconds(w, text, &longest_gap_ms) * 1e3;
}

// The table of a long capture: resident memory per row as it grows to 1 M, 10 M and (with
// "rows100") 100 M rows, fed through the worker's hand-over in rounds as in the running program;
// and the filter over 10 M rows.
void bench_rows(const QTemporaryDir& dir, bool hundred_million)
{
    const std::unique_ptr<VantrelAnalyzer> window = quiet_window(dir);
    VantrelAnalyzer& w = *window;
    // An empty folder name means that the rows are not in a file; the reason is printed with it,
    // since resident memory per row reads differently in the two cases.
    const QString folder = w.traffic->store().folder();
    std::printf("rows kept in: %s\n", folder.isEmpty() ? qPrintable(QStringLiteral("anonymous memory (") +
                                                                    w.traffic->store().fallback_reason() + ')')
                                                       : qPrintable(folder));
    // Taken with the window already shown, so the figures hold the growth through rows and not the
    // window itself.
    const long rss_start = resident_kib();
    const auto start = Clock::now();
    const std::string reference = "issue: 833 B/row (widget items)";
    // One table grows through all sizes, so each step feeds the difference only: the second adds
    // nine million.
    for (int rows : {1'000'000, 10'000'000, 100'000'000}) {
        if (rows > 10'000'000 && !hundred_million)
            break;
        if (rows <= 10'000'000) {
            // Bursts nearly as large as the hand-over (a saved capture waits for room in it).
            fill(w, rows, 16000);
        } else {
            // Past ten million, records go straight into the table's rows, a round at a time:
            // the same rows and view, without the capture road's frame pacing, so that a hundred
            // million take minutes rather than most of an hour.
            for (int i = rows_in(w); i < rows;) {
                // `i` advances in the inner loop. 16,384 rows are appended before the view hears
                // of them, which is what spares most of the per-row cost.
                for (const int end = std::min(rows, i + 16384); i < end; ++i)
                    w.traffic->append(sample(i));
                w.traffic->show_new_rows();
                w.table->scrollToBottom();
                QCoreApplication::processEvents();
            }
        }
        // Growth since the empty table over all its rows. The feeding time printed beside it also
        // runs on from the empty table.
        const double per_row = (resident_kib() - rss_start) * 1024.0 / rows;
        row(fmt("7. resident memory per row at %.0f M rows, bytes", rows / 1e6).c_str(),
            fmt("%.1f", per_row) + fmt(" (%.0f MiB)", (resident_kib() - rss_start) / 1024.0),
            reference + fmt("; fed in %.0f s", seconds_since(start)));
        std::fflush(stdout);
        if (rows == 10'000'000) {
            double gap_none = 0, gap_all = 0, gap_empty = 0;
            // No field of the samples holds "zzz", so every row is looked at and none kept. Each
            // filter starts from the state the one before left.
            const double none = filter_seconds(w, QStringLiteral("zzz"), &gap_none);
            // Every address has a dot, so every row matches: the largest result the filter can
            // have to build.
            const double all = filter_seconds(w, QStringLiteral("."), &gap_all);
            const double some = filter_seconds(w, QStringLiteral("10.1.2"), &gap_empty);
            double gap_clear = 0;
            const double clear = filter_seconds(w, QString(), &gap_clear);
            row("8. filter over 10 M rows, matching none, s", fmt("%.3f", none),
                fmt("target 1 s; loop unserved at most %.0f ms", gap_none));
            row("8. filter over 10 M rows, matching all, s", fmt("%.3f", all),
                fmt("target 1 s; loop unserved at most %.0f ms", gap_all));
            row("8. filter over 10 M rows, an address prefix, s", fmt("%.3f", some),
                fmt("%.0f rows shown", w.traffic->rowCount()) + fmt("; at most %.0f ms unserved", gap_empty));
            row("8. filter cleared over 10 M rows, s", fmt("%.3f", clear), fmt("at most %.0f ms unserved", gap_clear));
            std::fflush(stdout);
        }
    }
    // Last, in this process: the freed heap would hide growth measured after it.
    row("7. reference: a table of widget items, 100 k rows, bytes/row", fmt("%.0f", literal_bytes_per_row(100000)), "");
}

// 10 M TCP packets from 5,000 public sources to a few servers, each flow's sequence numbers
// advancing by its payload, as a real capture has them.
QString write_public_capture(const QTemporaryDir& dir, int packets, int sources)
{
    const QString path = dir.filePath(QStringLiteral("public.pcap"));
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.toLocal8Bit().constData());
    const std::vector<std::uint32_t> addresses = distinct_public_addresses(sources);
    // The next sequence number of each flow, kept from packet to packet for as long as the file is
    // written.
    std::vector<std::uint32_t> sequence(static_cast<std::size_t>(sources));
    // Gives each flow a starting number of its own that is the same on every run.
    for (int i = 0; i < sources; ++i)
        sequence[static_cast<std::size_t>(i)] = addresses[static_cast<std::size_t>(i)] * 2654435761u;
    // Only the headers are stored, 54 bytes a packet, though the lengths speak of a payload. With
    // the 16 bytes pcap puts before each packet, ten million take about 700 MB.
    u_char frame[14 + 20 + 20] = {};
    frame[12] = 0x08;
    u_char* ip = frame + 14;
    u_char* tcp = ip + 20;
    ip[0] = 0x45;
    ip[9] = 6;
    // Five 32-bit words of TCP header without options, and the flags PSH and ACK.
    tcp[12] = 0x50;
    tcp[13] = 0x18;
    std::uint32_t state = 88172645u;
    for (int i = 0; i < packets; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Flows are picked at random instead of in turn, so that packets of one source lie
        // scattered through the file. The generator starts from a fixed value, and the file is the
        // same each time.
        const std::size_t flow = state % static_cast<std::uint32_t>(sources);
        const std::uint32_t src = addresses[flow];
        // The top byte of the state makes the payload 100 to 355 bytes, so the IP total is 140 to
        // 395 and needs both length bytes.
        const int payload = 100 + static_cast<int>(state >> 24);
        const int total = 40 + payload;
        ip[2] = static_cast<u_char>(total >> 8);
        ip[3] = static_cast<u_char>(total);
        // Chosen by flow and not by packet: a source keeps the same TTL throughout, and so do its
        // window and its server below.
        ip[8] = static_cast<u_char>(flow % 3 == 0 ? 128 : 64);
        for (int b = 0; b < 4; ++b) {
            ip[12 + b] = static_cast<u_char>(src >> (24 - 8 * b));
            tcp[4 + b] = static_cast<u_char>(sequence[flow] >> (24 - 8 * b));
        }
        ip[16] = 10;
        ip[19] = static_cast<u_char>(1 + flow % 8);
        // Ports run from 40000 on, one per flow; 5,000 sources end at 44,999. More than 25,536
        // sources would run past the largest port.
        tcp[0] = static_cast<u_char>((40000 + flow) >> 8);
        tcp[1] = static_cast<u_char>(40000 + flow);
        tcp[3] = 443 & 0xff;
        tcp[2] = 443 >> 8;
        // The window is 0xfaf0, 64240, for odd flows and 0x20f0, 8432, for even ones.
        tcp[14] = flow % 2 ? 0xfa : 0x20;
        tcp[15] = 0xf0;
        // The flow's next packet begins where this payload ends. The number wraps around at 32
        // bits, as TCP's does.
        sequence[flow] += static_cast<std::uint32_t>(payload);
        pcap_pkthdr header{};
        // 100,000 packets make a second, 10 microseconds apart: packet 250,003 is stamped 2
        // seconds and 500,030 microseconds after the first.
        header.ts.tv_sec = 1'765'000'000 + i / 100'000;
        header.ts.tv_usec = i % 100'000 * 10;
        header.caplen = sizeof frame;
        // Longer than the captured length, as in a capture taken with a short snapshot length.
        header.len = static_cast<bpf_u_int32>(14 + total);
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame);
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    return path;
}

// Countries from the local service started for the run.
SnifferWorker::Options local_service(const PortProcess& geod)
{
    SnifferWorker::Options options;
    options.geo_base_url = geod.base_url();
    // Leaves the base address as the only way named to the service started for this run.
    options.geo_socket.clear();
    return options;
}

// -r of a capture into the real window, countries from a local service; seconds, or -1.
double read_into_window(const QString& path, int rows)
{
    // Started before the clock, so that the service's own start-up is not charged to the window.
    PortProcess geod;
    if (!geod.start(QStringLiteral(VANTREL_GEOD_BENCH), {QStringLiteral("--port"), QStringLiteral("0"),
                                                         QStringLiteral("--database"), QStringLiteral(VANTREL_GEODB_FILE)}))
        return -1;
    // The time includes building and showing the window: it is what an analyst waits for after the
    // command.
    const auto start = Clock::now();
    VantrelAnalyzer w(local_service(geod), file_source(path));
    w.show();
    // The rows may all be there before the thread has ended, and the thread may end before the
    // window has taken them, so both are awaited.
    while (rows_in(w) < rows || !w.worker->isFinished()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (seconds_since(start) > 900)
            return -1;
    }
    const double seconds = seconds_since(start);
    // The loop also ends with more rows than expected; that is a failure like too few, and gives
    // -1.
    return rows_in(w) == rows ? seconds : -1;
}

void bench_read_public(const QTemporaryDir& dir)
{
    constexpr int kPackets = 10'000'000;
    // Every packet is IPv4, so as many rows as packets are expected, unlike with the mixed
    // capture.
    const QString path = write_public_capture(dir, kPackets, 5000);
    const double seconds = read_into_window(path, kPackets);
    row("-r 10 M packets from 5,000 public sources into the table", seconds < 0 ? "failed" : fmt("%.2f s", seconds),
        seconds <= 0 ? "" : fmt("%.0f rows/s", kPackets / seconds) + " (target 1 M; issue: 156 k)");
    // About 700 MB: removed at once rather than when the temporary folder goes, since later groups
    // write files of similar size there.
    QFile::remove(path);
}

// -r of a 1,000,000-packet capture: the real window reads it from its file, the way the command
// line opens it, until the table holds every row; beside tshark printing the same fields and
// Wireshark's GUI opening the same file, in this run.
void bench_read_file(const QTemporaryDir& dir)
{
    constexpr int kPackets = 1000000;
    const QString path = write_mixed_capture(dir, kPackets);
    constexpr int kRows = kPackets - kPackets / 10;  // the ARP frames give no row
    const double ours = read_into_window(path, kRows);

    // Ours first: the references can take minutes.
    row("-r 1 M packets (900 k IPv4 rows): table holds all rows", ours < 0 ? "failed" : fmt("%.2f s", ours),
        ours <= 0 ? "" : fmt("%.0f rows/s", kRows / ours));
    std::fflush(stdout);

    // Stays negative, and is printed as "n/a", when tshark is not installed, fails or needs more
    // than 15 minutes.
    double tshark = -1;
    if (!QStandardPaths::findExecutable(QStringLiteral("tshark")).isEmpty()) {
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        const auto t0 = Clock::now();
        // The fields asked for are the ones the window derives its row from: addresses, protocol,
        // TTL and TCP window.
        process.start(QStringLiteral("tshark"), {"-r", path, "-T", "fields", "-e", "ip.src", "-e", "ip.dst", "-e", "ip.proto",
                                                 "-e", "ip.ttl", "-e", "tcp.window_size_value"});
        if (process.waitForFinished(900000) && process.exitCode() == 0)
            tshark = seconds_since(t0);
    }
    // Run after tshark has ended, so that the two references do not compete for the machine.
    const double gui = wireshark_gui_seconds(path);

    const auto text = [](double seconds) { return seconds < 0 ? std::string("n/a") : fmt("%.2f s", seconds); };
    row("  tshark -T fields > /dev/null, same file", text(tshark), "");
    row("  Wireshark GUI opening the same file (GUI idle again)", text(gui), "");
}

qint64 size_of(const QString& path)
{
    // 0 for a file that does not exist.
    return QFileInfo(path).size();
}

// A file of `bytes` written in 1 MiB blocks and flushed to disk: what the disk takes; seconds.
double plain_write_seconds(const QString& path, qint64 bytes)
{
    // The block's content does not matter to the measurement; its size keeps the number of calls
    // small.
    const std::string block(1 << 20, 'x');
    const auto t0 = Clock::now();
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // Goes on from what was really written, and the last block is cut to what is left, so the file
    // has exactly `bytes` bytes.
    for (qint64 done = 0; done < bytes;) {
        const ssize_t n = ::write(fd, block.data(), static_cast<std::size_t>(std::min<qint64>(bytes - done, 1 << 20)));
        // A failed write ends the attempt with -1, with the descriptor closed first.
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        done += n;
    }
    ::fsync(fd);
    ::close(fd);
    // Read after fsync and close, so the time covers the data reaching the disk and not just the
    // page cache.
    return seconds_since(t0);
}

// 10 M rows out to a file: the run without a window reading the capture (the worker, countries
// from a local service, the rows as they come), and the window's export of a table of 10 M rows;
// beside a plain write of as many bytes (the disk's own rate) and tshark printing fields of the
// same capture, in this run.
void bench_export(const QTemporaryDir& dir)
{
    constexpr int kPackets = 10'000'000;
    // The capture serves both the runs without a window and tshark at the end, so it is removed
    // only on the last line.
    const QString capture = write_public_capture(dir, kPackets, 5000);
    PortProcess geod;
    if (!geod.start(QStringLiteral(VANTREL_GEOD_BENCH), {QStringLiteral("--port"), QStringLiteral("0"),
                                                         QStringLiteral("--database"), QStringLiteral(VANTREL_GEODB_FILE)})) {
        row("export", "failed", "the local geolocation service did not start");
        return;
    }
    // Both rates are over kPackets rows; the callers pass the bytes of the file they just wrote.
    const auto rate = [](double seconds, qint64 bytes) {
        return fmt("%.2f M rows/s, ", kPackets / seconds / 1e6) + fmt("%.0f MB/s", bytes / seconds / 1e6);
    };
    // Size of the first output, the CSV, kept for the plain write further down, which needs it
    // after the file is gone.
    qint64 csv_bytes = 0;
    for (const char* name : {"rows.csv", "rows.jsonl"}) {
        const QString out = dir.filePath(QString::fromLatin1(name));
        // Declared before the run, which keeps a reference to it for its messages and so must be
        // destroyed first.
        std::ostringstream said;
        const auto t0 = Clock::now();
        HeadlessExport run(out, *vantrel::export_format_for(out), local_service(geod), file_source(capture), said);
        bool done = false;
        // `done` comes when the last row is written, so the loop below ends with the output
        // complete and its size final.
        QObject::connect(&run, &HeadlessExport::done, [&done] { done = true; });
        if (!run.start())
            return;
        // Everything the run does on this thread happens in the event loop, so it has to be kept
        // going until the end is signalled.
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        const double seconds = seconds_since(t0);
        const qint64 bytes = size_of(out);
        if (csv_bytes == 0)
            csv_bytes = bytes;
        // Reports a time only when every packet became a row; a faster run with rows absent is not
        // a result.
        row((std::string("-r 10 M packets --export ") + name + " (no window), s").c_str(),
            run.rows() == std::uint64_t(kPackets) ? fmt("%.2f", seconds) : std::string("failed"),
            rate(seconds, bytes) + fmt(", %.0f MB", bytes / 1e6));
        std::fflush(stdout);
        QFile::remove(out);
    }

    {
        // The window's export: a table of 10 M rows written by its export job.
        TrafficModel table(dir.path());
        for (int i = 0; i < kPackets; ++i)
            table.append(sample(i));
        for (const char* name : {"table.csv", "table.jsonl"}) {
            const QString out = dir.filePath(QString::fromLatin1(name));
            vantrel::TableExportJob job(table, {}, true, table.row_count(), out, *vantrel::export_format_for(out));
            const auto t0 = Clock::now();
            // The job writes on its own while this thread only looks every 5 ms, so the time can
            // be that much too long.
            job.start();
            while (!job.finished())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const double seconds = seconds_since(t0);
            row((std::string("window export of a 10 M-row table to ") + name + ", s").c_str(),
                job.succeeded() ? fmt("%.2f", seconds) : std::string("failed"), rate(seconds, size_of(out)));
            std::fflush(stdout);
            QFile::remove(out);
        }
    }

    // Written to the same folder as the exports, so that it meets the same disk.
    const QString plain = dir.filePath(QStringLiteral("plain.bin"));
    const double disk = plain_write_seconds(plain, csv_bytes);
    QFile::remove(plain);
    row("  plain write of as many bytes as the CSV (disk), s", disk < 0 ? "failed" : fmt("%.2f", disk),
        disk <= 0 ? "" : fmt("%.0f MB/s", csv_bytes / disk / 1e6));
    std::fflush(stdout);

    // tshark takes far longer: it is stopped after kTsharkSeconds and its rate taken from the
    // lines it printed by then.
    constexpr int kTsharkSeconds = 240;
    std::string tshark = "n/a";
    if (!QStandardPaths::findExecutable(QStringLiteral("tshark")).isEmpty()) {
        const QString out = dir.filePath(QStringLiteral("tshark.csv"));
        QProcess process;
        process.setStandardOutputFile(out);
        process.setStandardErrorFile(QProcess::nullDevice());
        const auto t0 = Clock::now();
        // -n keeps tshark from resolving names, which would measure name servers instead.
        process.start(QStringLiteral("tshark"),
                      {"-n", "-r", capture, "-T", "fields", "-E", "separator=,", "-e", "frame.time_epoch", "-e", "ip.src",
                       "-e", "ip.dst", "-e", "ip.proto", "-e", "ip.ttl", "-e", "tcp.window_size_value"});
        // False both when the time ran out and when tshark ended with an error; in the first case
        // it is still running and is stopped below.
        const bool finished = process.waitForFinished(kTsharkSeconds * 1000) && process.exitCode() == 0;
        const double seconds = seconds_since(t0);
        if (!finished) {
            process.kill();
            process.waitForFinished(10000);
        }
        // Counted only after the process has ended, when the file no longer grows, and in pieces
        // of 1 MiB so that its size does not matter.
        qint64 lines = 0;
        QFile printed(out);
        if (printed.open(QIODevice::ReadOnly)) {
            while (!printed.atEnd())
                lines += printed.read(1 << 20).count('\n');
        }
        tshark = fmt("%.0f rows/s", lines / seconds) + fmt(finished ? ", all in %.0f s" : ", stopped after %.0f s", seconds)
            + fmt(" (%.0f rows)", static_cast<double>(lines));
        QFile::remove(out);
    }
    // The value column gets the text up to the first comma, the rate, and the reference column all
    // of it. "n/a" has no comma and goes into both whole.
    row("  tshark -n -T fields (6 fields) of the same capture", tshark.substr(0, tshark.find(',')), tshark);
    QFile::remove(capture);
}

// 1,000,000 records through the window's intake: memory per row and what else grows.
void soak(const QTemporaryDir& dir, int records)
{
    const std::unique_ptr<VantrelAnalyzer> window = quiet_window(dir);
    VantrelAnalyzer& w = *window;
    // Memory is read at the start, in the middle and at the end. Equal figures for the two halves
    // mean steady growth per row; a larger second half would point at something that grows faster
    // than the table.
    const long rss_start = resident_kib();
    const auto start = Clock::now();
    long rss_half = 0;
    for (int i = 0; i < records; ++i) {
        // Records go straight to the window's method here, past the worker's hand-over and its
        // frame clock.
        w.agregar_datos(sample(i));
        // Lets the window repaint and handle its timers every 1,000 records, so that queued events
        // do not count as growth.
        if (i % 1000 == 999)
            QCoreApplication::processEvents();
        if (i == records / 2)
            rss_half = resident_kib();
    }
    QCoreApplication::processEvents();
    const long rss_end = resident_kib();
    std::printf("soak: %d records in %.1f s (%.1f us each); %d rows; resident %+ld KiB "
                "(%.0f bytes/row; first half %.0f, second half %.0f); cache entries %lld\n",
                records, seconds_since(start), seconds_since(start) * 1e6 / records, rows_in(w),
                rss_end - rss_start, (rss_end - rss_start) * 1024.0 / records,
                (rss_half - rss_start) * 1024.0 / (records / 2), (rss_end - rss_half) * 1024.0 / (records - records / 2),
                static_cast<long long>(w.worker->cache_geo.size()));
}

}  // namespace

// IPv6 beside IPv4: the dissector's rate on Ethernet frames of each kind (IPv6 asked for), the
// worker's per-packet handling of each (cached sources), and the table's intake of each kind of
// row (IPv6 addresses interned in the side table).
void bench_ipv6(const QTemporaryDir& dir)
{
    // 4,096 frames gone through 400 times make 1,638,400 dissections in each timed round.
    constexpr int kFrames = 4096;
    constexpr int kRounds = 400;
    // Builds the frames of all three kinds from the same 20-byte TCP header, so that what differs
    // is the way to it.
    const auto frame_of = [](bool ipv6, int i, bool chain) {
        QByteArray frame(14, '\0');
        frame[12] = ipv6 ? char(0x86) : char(0x08);
        frame[13] = ipv6 ? char(0xdd) : char(0x00);
        QByteArray tcp(20, '\0');
        tcp[12] = 0x50;
        tcp[14] = char(0xfa);  // window 64240
        tcp[15] = char(0xf0);
        if (ipv6) {
            QByteArray ip(40, '\0');
            ip[0] = 0x60;
            QByteArray payload = tcp;
            if (chain)  // hop-by-hop, then an atomic fragment header, then TCP
                payload = QByteArray::fromHex("2c00010400000000") + QByteArray::fromHex("0600000000000001") + tcp;
            // The payload length of IPv6 counts the extension headers: 20 bytes without the chain
            // and 36 with its two headers of 8 bytes.
            ip[4] = char(payload.size() >> 8);
            ip[5] = char(payload.size() & 0xff);
            // Next header 0 announces hop-by-hop options; without the chain it is 6, TCP directly.
            ip[6] = chain ? 0 : 6;
            ip[7] = 64;
            // The source is 2001:db8:: with the low 16 bits of i at its end.
            ip[8] = 0x20, ip[9] = 0x01, ip[10] = 0x0d, ip[11] = char(0xb8);
            ip[22] = char((i >> 8) & 0xff), ip[23] = char(i & 0xff);
            // The destination is 2606:4700::1; the bytes not set here keep their zeros.
            ip[24] = 0x26, ip[25] = 0x06, ip[26] = 0x47;
            ip[39] = 1;
            return frame + ip + payload;
        }
        QByteArray ip(20, '\0');
        ip[0] = 0x45;
        ip[3] = 40;
        ip[8] = 64;
        ip[9] = 6;
        ip[12] = 93, ip[13] = char(184), ip[14] = char((i >> 8) & 0xff), ip[15] = char(i & 0xff);
        ip[16] = 10, ip[19] = 1;
        return frame + ip + tcp;
    };
    struct Kind {
        const char* name;
        QList<QByteArray> frames;
    };
    std::vector<Kind> kinds{{"IPv4 TCP", {}}, {"IPv6 TCP", {}}, {"IPv6 hop-by-hop + fragment + TCP", {}}};
    // i % 16 leaves sixteen sources of each family. The frames are built ahead, so that none of
    // that work is timed.
    for (int i = 0; i < kFrames; ++i) {
        kinds[0].frames << frame_of(false, i % 16, false);
        kinds[1].frames << frame_of(true, i % 16, false);
        kinds[2].frames << frame_of(true, i % 16, true);
    }

    for (const Kind& kind : kinds) {
        double best = 0;
        // Summed over every frame: a frame whose chain was not followed to its TCP header would
        // leave its window out. It also keeps the dissection from being optimised away.
        long checksum = 0;
        for (int round = 0; round < 5; ++round) {
            const auto start = Clock::now();
            for (int r = 0; r < kRounds; ++r) {
                for (const QByteArray& frame : kind.frames) {
                    const vantrel::DissectResult result = vantrel::dissect_frame(
                        vantrel::kLinkEthernet,
                        {reinterpret_cast<const std::uint8_t*>(frame.constData()), static_cast<std::size_t>(frame.size())},
                        true);
                    checksum += result.ip.tcp_window;
                }
            }
            best = std::max(best, double(kFrames) * kRounds / seconds_since(start));
        }
        // Every frame has window 64240, so the exact sum is known; it covers all five rounds, not
        // only the fastest.
        if (checksum != 64240L * kFrames * kRounds * 5)
            std::printf("!! %s: not every frame gave its TCP window\n", kind.name);
        row((std::string("6. dissect, ") + kind.name + ", frames/s").c_str(), fmt("%.0f", best),
            kind.frames.front().at(12) == 0x08 ? "the same dissector" : "beside IPv4 above");
    }

    // The capture thread's handling, then the table's intake, of each kind.
    for (std::size_t k = 0; k < 2; ++k) {
        const Kind& kind = kinds[k];
        SnifferWorker::Options options{QStringLiteral("http://127.0.0.1:9"), {}};
        options.ipv6 = true;
        SnifferWorker worker(options);
        for (int i = 0; i < 16; ++i) {
            worker.cache_geo.insert(QStringLiteral("93.184.0.%1").arg(i), QStringLiteral("US"));
            worker.cache_geo.insert(QStringLiteral("2001:db8::%1").arg(i, 0, 16), QStringLiteral("US"));
        }
        // Cleared at the start of each round and left filled by the last one, whose records feed
        // the table below.
        QList<PacketRecord> records;
        QObject::connect(&worker, &SnifferWorker::packet_captured, &worker,
                         [&records](const PacketRecord& r) { records << r; });
        double best = 0;
        for (int round = 0; round < 5; ++round) {
            records.clear();
            const auto start = Clock::now();
            // Forty passes over 4,096 frames, 163,840 packets a round. The hand-over is emptied
            // after each pass, because this thread is on both ends of it.
            for (int r = 0; r < 40; ++r) {
                for (const QByteArray& frame : kind.frames) {
                    pcap_pkthdr header{};
                    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
                    worker.process_pkt(&header, reinterpret_cast<const u_char*>(frame.constData()));
                }
                worker.deliver_records(SnifferWorker::kHandoverRecords);
            }
            best = std::max(best, double(kFrames) * 40 / seconds_since(start));
        }
        row((std::string("6. worker, ") + kind.name + " (cached source), packets/s").c_str(), fmt("%.0f", best),
            k == 0 ? "IPv6 below" : "beside IPv4 above");

        // Twenty-five passes over the records of one round: 4,096,000 rows if each frame gave its
        // record. The texts repeat, so this is the cost of rows whose addresses are known already.
        TrafficModel model(dir.path());
        const auto start = Clock::now();
        for (int r = 0; r < 25; ++r) {
            for (const PacketRecord& record : records)
                model.append(record);
        }
        const double rate = double(records.size()) * 25 / seconds_since(start);
        // The row's size is the same for both families, as a longer address is not kept in the row
        // itself.
        row((std::string("6. table intake, ") + kind.name + " rows, rows/s").c_str(), fmt("%.0f", rate),
            fmt("row %.0f bytes", double(sizeof(vantrel::TrafficRow))));
    }
}

// The picture of the traffic: what keeping the aggregates adds to the table's intake, what a
// second's refresh of the "Resumen" window costs at a million hosts, and a repaint of the plot.
void bench_summary()
{
    // Records as the worker hands them: the same shared text for the same address.
    const auto records_of = [](int count, int sources, int destinations, unsigned seed) {
        // A fixed seed gives the same records on every run and, more to the point, the same ones
        // with and without aggregates.
        std::mt19937 random(seed);
        std::vector<QString> source_texts, destination_texts;
        // Each address text is made once and copied into the records. Copies of a QString share
        // their data, so three million records do not hold three million texts.
        for (int i = 0; i < sources; ++i)
            source_texts.push_back(QStringLiteral("%1.%2.%3.%4")
                                       .arg(20 + (i >> 24 & 0x3f)).arg(i >> 16 & 0xff).arg(i >> 8 & 0xff).arg(i & 0xff));
        for (int i = 0; i < destinations; ++i)
            destination_texts.push_back(QStringLiteral("10.%1.%2.%3").arg(i >> 16 & 0xff).arg(i >> 8 & 0xff).arg(i & 0xff));
        const QString protocols[] = {QStringLiteral("TCP"), QStringLiteral("UDP"), QStringLiteral("ICMP")};
        const QString systems[] = {QStringLiteral("Linux/Android"), QStringLiteral("Windows")};
        const QString countries[] = {QStringLiteral("US"), QStringLiteral("DE"), QStringLiteral("BR"), QStringLiteral("CN")};
        const QString as[] = {QStringLiteral("AS15169 Google LLC"), QStringLiteral("AS3320 Deutsche Telekom AG"), QString()};
        std::vector<PacketRecord> records;
        records.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const auto s = static_cast<std::size_t>(random() % static_cast<unsigned>(sources));
            const auto d = static_cast<std::size_t>(random() % static_cast<unsigned>(destinations));
            // Protocol, system, country and AS follow from the source's index, so a source looks
            // the same in all its records. Times advance by 2 microseconds a record.
            records.push_back({source_texts[s], destination_texts[d], protocols[s % 3], 64, systems[s % 2],
                               countries[s % 4], 1'700'000'000'000'000 + qint64{i} * 2, as[s % 3]});
        }
        return records;
    };
    const auto intake_ns = [](const std::vector<PacketRecord>& records, bool aggregates) {
        // Starts far above any real value, so that the first round replaces it.
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            // A new model for every round, kept in memory, so that neither earlier rows nor a disk
            // enter the figure.
            TrafficModel model(vantrel::kMemoryOnly);
            model.set_counted({QStringLiteral("TCP"), QStringLiteral("UDP"), QStringLiteral("ICMP"),
                               QStringLiteral("Windows"), QStringLiteral("Linux/Android"), QStringLiteral("macOS/iOS")});
            // The one difference between the two figures that are compared.
            model.set_summary_enabled(aggregates);
            const auto start = Clock::now();
            for (const PacketRecord& record : records)
                model.append(record);
            best = std::min(best, seconds_since(start) * 1e9 / double(records.size()));
        }
        return best;
    };
    struct Mix {
        const char* name;
        int sources, destinations;
    };
    // The first mix finds nearly every host known already; the second keeps meeting new ones and
    // spreads over a million entries on each side.
    for (const Mix& mix : {Mix{"5,000 sources, 20,000 destinations", 5000, 20000},
                           Mix{"1 M sources, 1 M destinations", 1'000'000, 1'000'000}}) {
        const std::vector<PacketRecord> records = records_of(2'000'000, mix.sources, mix.destinations, 7);
        const double without = intake_ns(records, false);
        const double with = intake_ns(records, true);
        // 120 ns with and 100 ns without would print as +20 %.
        row((std::string("7. table intake with aggregates, ns/row, ") + mix.name).c_str(), fmt("%.1f", with),
            fmt("without %.1f ns/row", without) + fmt(" (+%.0f %%)", (with / without - 1) * 100));
    }

    // The window's intake (records through the worker's hand-over), aggregates on and off.
    {
        QTemporaryDir empty_dir;
        pcap_t* dead = pcap_open_dead(DLT_EN10MB, 256);
        const QString empty = empty_dir.filePath(QStringLiteral("empty.pcap"));
        pcap_dump_close(pcap_dump_open(dead, empty.toLocal8Bit().constData()));
        pcap_close(dead);
        // Indexed by the flag itself: 0 without aggregates, 1 with them.
        double per_row[2] = {};
        for (const bool aggregates : {false, true}) {
            VantrelAnalyzer w({QStringLiteral("http://127.0.0.1:9"), {}}, file_source(empty));
            w.worker->wait();
            w.traffic->set_summary_enabled(aggregates);
            w.show();
            QCoreApplication::processEvents();
            // The first 20,000 rows are not measured; they bring the window past its start. The
            // next 200,000 are.
            fill(w, 20000);
            per_row[aggregates] = per_row_us(w, 20000, 200000);
        }
        row("7. window intake with aggregates and plot, GUI-thread CPU us/row", fmt("%.2f", per_row[1]),
            fmt("without aggregates %.2f us/row", per_row[0]));
    }

    // A million hosts each way: the "Resumen" window's refresh, and the plot's repaint.
    const std::vector<PacketRecord> records = records_of(3'000'000, 1'000'000, 1'000'000, 11);
    TrafficModel model(vantrel::kMemoryOnly);
    model.set_counted({QStringLiteral("TCP"), QStringLiteral("UDP"), QStringLiteral("ICMP"),
                       QStringLiteral("Windows"), QStringLiteral("Linux/Android"), QStringLiteral("macOS/iOS")});
    for (const PacketRecord& record : records)
        model.append(record);
    model.show_new_rows();
    SummaryWindow window(model);
    window.show();
    // The first painting happens here, outside the seven timed refreshes.
    QCoreApplication::processEvents();
    std::vector<double> refresh_ms;
    for (int i = 0; i < 7; ++i) {
        const auto start = Clock::now();
        window.refresh();
        // Painting asked for by the refresh is done in the event loop, and belongs to its cost.
        QCoreApplication::processEvents();
        refresh_ms.push_back(seconds_since(start) * 1e3);
    }
    // Sorted in place, so the middle one of seven is the median and the last the worst.
    std::sort(refresh_ms.begin(), refresh_ms.end());
    row("7. \"Resumen\" refresh, 1 M sources and destinations, ms", fmt("%.1f", refresh_ms[refresh_ms.size() / 2]),
        fmt("median of 7; worst %.1f ms", refresh_ms.back())
            + fmt(", %.0f distinct sources", double(model.summary().sources().size())));
    // Hidden before the plot is timed, so that the window has nothing to paint meanwhile.
    window.hide();

    RatePlot plot;
    plot.resize(plot.sizeHint());
    // One second past the newest one that has data; with no records at all the plot would be asked
    // for second 1.
    const std::int64_t now = model.summary().newest_second().value_or(0) + 1;
    constexpr int kRepaints = 1000;
    auto start = Clock::now();
    for (int i = 0; i < kRepaints; ++i)
        plot.update_from(model.summary(), now);
    const double update_us = seconds_since(start) * 1e6 / kRepaints;
    // Painted into an image and not onto a screen, so that every call does the full work and none
    // is merged with the next.
    QImage image(plot.size(), QImage::Format_ARGB32_Premultiplied);
    start = Clock::now();
    for (int i = 0; i < kRepaints; ++i)
        plot.render(&image);
    row("7. rate plot repaint, us", fmt("%.0f", seconds_since(start) * 1e6 / kRepaints),
        fmt("taking the counts %.1f us", update_us) + fmt("; %.0f px wide", double(plot.width())));

    // "Resumen" opened over ten million rows: from the shortcut to its tables filled.
    {
        TrafficModel big(vantrel::kMemoryOnly);
        big.set_counted({QStringLiteral("TCP"), QStringLiteral("UDP"), QStringLiteral("ICMP"),
                         QStringLiteral("Windows"), QStringLiteral("Linux/Android"), QStringLiteral("macOS/iOS")});
        // One million records appended ten times over make the ten million rows. The hosts are
        // those of the pool, at most 100,000 sources, however often it is repeated.
        const std::vector<PacketRecord> pool = records_of(1'000'000, 100'000, 1'000'000, 13);
        for (int round = 0; round < 10; ++round) {
            for (const PacketRecord& record : pool)
                big.append(record);
        }
        big.show_new_rows();
        // Starts before the window is constructed, so the figure is the whole wait: building,
        // showing, filling and painting.
        const auto opened = Clock::now();
        SummaryWindow open(big);
        open.show();
        open.refresh();
        QCoreApplication::processEvents();
        row("7. \"Resumen\" opened over 10 M rows, ms", fmt("%.0f", seconds_since(opened) * 1e3),
            fmt("%.0f distinct sources", double(big.summary().sources().size()))
                + fmt(", %.0f destinations", double(big.summary().destinations().size())));
    }
}

// ---------------------------------------------------------------------------------------------
// IPFIX export: the encoder, the flow table and the exporting process on their own, and -r of a
// large capture by the real program with and without the export.

namespace {

using vantrel::ipfix::FlowRecord;
using vantrel::ipfix::Observation;

// Stands in for a collector on this machine: a UDP socket on 127.0.0.1 that a thread of its own
// reads, counting datagrams and bytes, answering nothing.
class UdpSink {
public:
    // Running totals since the sink was made. A caller that wants one run's share takes the
    // difference between two readings.
    struct Counts {
        std::uint64_t datagrams = 0;
        std::uint64_t bytes = 0;
        double cpu_seconds = 0;  // of the reading thread
    };

    // Opens, binds and only then starts the reader. Any failure leaves port_ at 0, which is what
    // ok() looks at.
    UdpSink()
    {
        fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd_)
            return;
        // Room for a burst while the reader waits for a core (root may go past the system's limit).
        const int room = 32 << 20;
        // The forced form passes the system's limit but needs a privilege; without it the plain
        // option asks for the same size and gets what the limit allows.
        if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 in the address lets the kernel choose, and getsockname then tells which one it
        // was.
        socklen_t length = sizeof address;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            fd_.reset();
            return;
        }
        port_ = ntohs(address.sin_port);
        // Started last: the reader uses the socket and the counters, which are all in place by the
        // time a constructor's body runs.
        thread_ = std::thread([this] { run(); });
    }
    ~UdpSink()
    {
        // The reader looks at the flag between two waits of at most 20 ms, so the join is short.
        // Members are destroyed after it, when nothing reads them any more.
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // The running thread holds `this`, so the object must neither be copied nor moved.
    UdpSink(const UdpSink&) = delete;
    UdpSink& operator=(const UdpSink&) = delete;

    bool ok() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    std::string url() const { return "udp://127.0.0.1:" + std::to_string(port_); }

    // Once everything sent so far has been read (a datagram to 127.0.0.1 is queued by the time
    // its send returns): the reader has found the socket empty twice since the call.
    Counts counts() const
    {
        // One empty pass may have begun before the call and missed the last datagrams; the second
        // one began after it. After 30 seconds the totals are returned as they stand.
        const std::uint64_t passes = empty_passes_.load();
        for (const auto start = Clock::now(); empty_passes_.load() < passes + 2 && seconds_since(start) < 30;)
            std::this_thread::yield();
        return {datagrams_.load(), bytes_.load(), static_cast<double>(cpu_ns_.load()) * 1e-9};
    }

private:
    void run()
    {
        // CPU time is taken on the reading thread itself, so that callers can subtract the sink's
        // share from the whole process.
        const double cpu_start = thread_cpu_seconds();
        // Up to 64 datagrams come with one system call, which keeps the reader cheap beside the
        // exporter that shares the machine with it.
        constexpr std::size_t kBatch = 64;
        std::vector<std::array<char, 2048>> buffers(kBatch);
        std::array<mmsghdr, kBatch> messages{};
        std::array<iovec, kBatch> vectors{};
        while (!stopping_.load(std::memory_order_relaxed)) {
            // Waits at most 20 ms, so that the stop flag and the count of empty passes move on
            // even when nothing arrives.
            pollfd watched{fd_.get(), POLLIN, 0};
            if (::poll(&watched, 1, 20) > 0) {
                for (;;) {
                    for (std::size_t i = 0; i < kBatch; ++i) {
                        vectors[i] = {buffers[i].data(), buffers[i].size()};
                        // Reset before each call, since the kernel writes its results into these
                        // same structures.
                        messages[i] = {};
                        messages[i].msg_hdr.msg_iov = &vectors[i];
                        messages[i].msg_hdr.msg_iovlen = 1;
                    }
                    // Does not wait: it takes what is queued, and a result of zero or less means
                    // that the socket is empty for now.
                    const int got = ::recvmmsg(fd_.get(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
                    if (got <= 0)
                        break;
                    std::uint64_t bytes = 0;
                    for (int i = 0; i < got; ++i)
                        bytes += messages[static_cast<std::size_t>(i)].msg_len;
                    datagrams_.fetch_add(static_cast<std::uint64_t>(got));
                    bytes_.fetch_add(bytes);
                }
            }
            // Stored before the pass is counted, so a caller that has seen two more passes also
            // sees the CPU time and the datagrams that belong to them.
            cpu_ns_.store(static_cast<std::int64_t>((thread_cpu_seconds() - cpu_start) * 1e9));
            empty_passes_.fetch_add(1);
        }
    }

    vantrel::UniqueFd fd_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> datagrams_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::int64_t> cpu_ns_{0};
    std::atomic<std::uint64_t> empty_passes_{0};
};

constexpr std::string_view kOsNames[] = {"Linux/Android", "Windows", "macOS/iOS", "Net-Device"};
constexpr std::string_view kCountryNames[] = {"ES", "US", "LAN", "??", "DE"};

template <typename Item>
void set_country(Item& item, std::string_view text)
{
    // Copies without a terminator, as the length is kept beside the text. The text must fit the
    // item's array; the longest used here has three characters.
    std::memcpy(item.country.data(), text.data(), text.size());
    item.country_length = static_cast<std::uint8_t>(text.size());
}

// The fields of a packet as the capture thread hands them over: 60 % TCP, 30 % UDP, 10 % ICMP,
// from `sources` public addresses (ports from the source's index, so that each source is one
// flow) to ten servers, a packet every `spacing_ns` of capture time.
std::vector<Observation> observations(int count, int sources, bool ipv6, std::uint64_t spacing_ns, bool shuffled)
{
    const std::vector<std::uint32_t> addresses = distinct_public_addresses(sources);
    // The same arguments give the same packets, since both the addresses and the generator start
    // from fixed values. Comparisons between two receivers of this list rest on that.
    std::vector<Observation> packets(static_cast<std::size_t>(count));
    std::uint32_t state = 88172645u;
    for (int i = 0; i < count; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // In random order when shuffled, otherwise in turn: with as many sources as packets, taken
        // in turn, each packet is a flow of its own.
        const std::size_t flow = shuffled ? state % static_cast<std::uint32_t>(sources) : static_cast<std::size_t>(i % sources);
        Observation& p = packets[static_cast<std::size_t>(i)];
        // Capture time, not the time of the run. A spacing of 20,000 ns stands for 50,000 packets
        // a second.
        p.time_ns = 1'765'000'000'000'000'000u + static_cast<std::uint64_t>(i) * spacing_ns;
        p.version = ipv6 ? 6 : 4;
        if (ipv6) {
            p.src = {0x20, 0x01, 0x0d, 0xb8};
            p.dst = {0x26, 0x06, 0x47, 0x00};
            p.dst[15] = static_cast<std::uint8_t>(1 + flow % 10);
        } else {
            p.dst = {10, 0, 0, static_cast<std::uint8_t>(1 + flow % 10)};
        }
        // An IPv6 source is 2001:db8:: with the IPv4 address in its last four bytes, so both
        // families have the same number of distinct sources.
        for (int b = 0; b < 4; ++b)
            p.src[static_cast<std::size_t>(ipv6 ? 12 + b : b)] = static_cast<std::uint8_t>(addresses[flow] >> (24 - 8 * b));
        // Derived from the flow and not from the packet, or one source would change its protocol
        // and become several flows.
        const int kind = static_cast<int>(flow % 10);
        p.protocol = kind < 6 ? 6 : kind < 9 ? 17 : static_cast<std::uint8_t>(ipv6 ? 58 : 1);
        if (p.protocol == 6 || p.protocol == 17) {
            // At most 61,023, so no port overflows. With more than 60,000 sources the ports
            // repeat, and the address still keeps the flows apart.
            p.src_port = static_cast<std::uint16_t>(1024 + flow % 60000);
            p.dst_port = p.protocol == 6 ? 443 : 53;
        } else {
            // Echo requests, the type in the high byte: type 8 for ICMP and 128 for ICMPv6.
            p.icmp_type_code = ipv6 ? 0x8000 : 0x0800;
        }
        // Every fiftieth packet of the list is a SYN if it is TCP, the others PSH and ACK; UDP and
        // ICMP have no flags.
        p.tcp_flags = p.protocol == 6 ? (i % 50 == 0 ? 0x02 : 0x18) : 0;
        // Either 128 or a value from 54 to 69 that changes from packet to packet, which gives a
        // flow a lowest and a highest TTL that differ.
        p.ttl = static_cast<std::uint8_t>(flow % 3 == 0 ? 128 : 54 + (state >> 28));
        // 40 to 1,063 bytes, from the top ten bits of the state.
        p.octets = 40 + (state >> 22);
        p.source_as = flow % 3 ? 15169 + static_cast<std::uint32_t>(flow % 1000) : 0;
        set_country(p, kCountryNames[flow % 5]);
        p.os = kOsNames[flow % 4];
    }
    return packets;
}

// Flow records such as the table ends: many packets, a country, an OS.
std::vector<FlowRecord> flow_records(int count, bool ipv6)
{
    // As many sources as packets, in turn, so every record describes a different flow.
    const std::vector<Observation> packets = observations(count, count, ipv6, 1'000'000, false);
    std::vector<FlowRecord> flows(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < flows.size(); ++i) {
        const Observation& p = packets[i];
        FlowRecord& f = flows[i];
        f.start_ns = p.time_ns;
        f.end_ns = p.time_ns + 30'000'000'000u;
        // Made up from the packet's size to vary the numbers: 40 octets give 41 packets and 1,640
        // octets in all.
        f.packets = 1 + p.octets % 5000;
        f.octets = f.packets * p.octets;
        f.src = p.src;
        f.dst = p.dst;
        f.source_as = p.source_as;
        f.src_port = p.src_port;
        f.dst_port = p.dst_port;
        f.icmp_type_code = p.icmp_type_code;
        f.tcp_flags = p.tcp_flags | 0x10;
        f.version = p.version;
        f.protocol = p.protocol;
        // Cannot wrap, as the TTLs made above are 54 or more.
        f.min_ttl = static_cast<std::uint8_t>(p.ttl - 2);
        f.max_ttl = p.ttl;
        // One in four ended by the active timeout, the rest by the idle one.
        f.end_reason = i % 4 ? vantrel::ipfix::EndReason::idle_timeout : vantrel::ipfix::EndReason::active_timeout;
        f.country = p.country;
        f.country_length = p.country_length;
        f.os = p.os;
    }
    return flows;
}

using Deliver = vantrel::ipfix::RecordEncoder::Deliver;

// The floor of the encoding: the same fields written by hand, big-endian, into messages of at
// most 1,400 bytes (header, one data set), handed to the same kind of callback. No templates,
// no checks: what copying the bytes alone costs.
class HandPacker {
public:
    explicit HandPacker(Deliver deliver) : deliver_(std::move(deliver)) {}

    void add_flow4(const FlowRecord& f)
    {
        const std::string_view country = f.country_text();
        // 62 fixed bytes: four values of 8, two length bytes, two addresses of 4, two numbers of
        // 4, four of 2 and four single bytes. The writes below must add up to it, as nothing
        // checks them.
        std::uint8_t* at = room(62 + country.size() + f.os.size(), vantrel::ipfix::kFlowTemplate4);
        // Flow times go out in milliseconds; the records hold nanoseconds.
        put(at, f.start_ns / 1'000'000u, 8);
        put(at, f.end_ns / 1'000'000u, 8);
        put(at, f.packets, 8);
        put(at, f.octets, 8);
        text(at, country);
        text(at, f.os);
        at = std::copy_n(f.src.data(), 4, at);
        at = std::copy_n(f.dst.data(), 4, at);
        put(at, f.source_as, 4);
        put(at, 1, 4);
        put(at, f.src_port, 2);
        put(at, f.dst_port, 2);
        put(at, f.icmp_type_code, 2);
        put(at, f.tcp_flags, 2);
        *at++ = f.protocol;
        *at++ = f.min_ttl;
        *at++ = f.max_ttl;
        *at++ = static_cast<std::uint8_t>(f.end_reason);
    }
    void add_packet4(const Observation& p)
    {
        const std::string_view country = p.country_text();
        // 24 fixed bytes: a time of 8, two length bytes, two addresses and the AS of 4 each, and
        // two single bytes.
        std::uint8_t* at = room(24 + country.size() + p.os.size(), vantrel::ipfix::kPacketTemplate4);
        // Packet times go out in microseconds, unlike those of the flows.
        put(at, p.time_ns / 1000u, 8);
        text(at, country);
        text(at, p.os);
        at = std::copy_n(p.src.data(), 4, at);
        at = std::copy_n(p.dst.data(), 4, at);
        put(at, p.source_as, 4);
        *at++ = p.protocol;
        *at++ = p.ttl;
    }
    void flush()
    {
        // Nothing to send, so no empty message goes out: a flush right after another one, or
        // before the first record, does nothing.
        if (records_ == 0)
            return;
        // Both headers are written last, into the space that room() kept free, because the lengths
        // are known only now.
        std::uint8_t* at = buffer_.data();
        put(at, 10, 2);
        put(at, used_, 2);
        put(at, 1'765'000'000u, 4);
        put(at, sequence_, 4);
        put(at, 0, 4);
        put(at, set_, 2);
        // The set's length leaves out the message header of 16 bytes, but counts its own 4.
        put(at, used_ - 16, 2);
        deliver_({buffer_.data(), used_}, records_);
        // In IPFIX the sequence number counts data records and not messages; a message carries the
        // number of records sent before it.
        sequence_ += static_cast<std::uint32_t>(records_);
        used_ = 0;
        records_ = 0;
    }

private:
    static void put(std::uint8_t*& at, std::uint64_t value, int bytes)
    {
        // Writes the lowest `bytes` bytes, highest first, and moves the caller's pointer on: 443
        // in two bytes becomes 0x01 0xbb.
        for (int b = bytes - 1; b >= 0; --b)
            *at++ = static_cast<std::uint8_t>(value >> (8 * b));
    }
    static void text(std::uint8_t*& at, std::string_view value)
    {
        *at++ = static_cast<std::uint8_t>(value.size());
        // Preceded by one length byte, the short form for fields of variable length, which holds
        // for texts below 255 bytes.
        at = std::copy_n(reinterpret_cast<const std::uint8_t*>(value.data()), value.size(), at);
    }
    std::uint8_t* room(std::size_t size, std::uint16_t set)
    {
        // Sends what is there when the record does not fit or belongs to another set, as a message
        // here holds one set. A single record must not be longer than 1,380 bytes.
        if (used_ + size > buffer_.size() || (records_ > 0 && set != set_))
            flush();
        if (used_ == 0) {
            // 16 bytes for the message header and 4 for the set header, filled in by flush().
            used_ = 20;
            set_ = set;
        }
        // The space and the record are counted before the caller writes, so it has to fill all of
        // it before the next call.
        std::uint8_t* at = buffer_.data() + used_;
        used_ += size;
        ++records_;
        return at;
    }

    Deliver deliver_;
    std::array<std::uint8_t, 1400> buffer_{};
    std::size_t used_ = 0;
    std::size_t records_ = 0;
    std::uint16_t set_ = 0;
    std::uint32_t sequence_ = 0;
};

struct EncodeRate {
    double per_core = 0;  // records per second of this thread's CPU
    std::uint64_t records = 0;
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
};

// `encode(records, deliver)` writes `records` records; messages go to a callback that only
// counts them. Best of five rounds, on this thread's CPU time: the figure per core.
template <typename Encode>
EncodeRate encode_rate(int records, Encode encode)
{
    // The whole round is kept and not just its rate, so that the counts of messages and bytes
    // belong to the round that is reported.
    EncodeRate best;
    for (int round = 0; round < 5; ++round) {
        EncodeRate run;
        // Called for messages with templates too, which carry no data records: they raise the
        // messages and bytes but not the records.
        const Deliver count = [&run](std::span<const std::uint8_t> message, std::size_t in_message) {
            run.bytes += message.size();
            ++run.messages;
            run.records += in_message;
        };
        const double cpu = thread_cpu_seconds();
        encode(records, count);
        // Kept above zero, so that a round too short for the clock cannot divide by it.
        run.per_core = records / std::max(thread_cpu_seconds() - cpu, 1e-9);
        if (run.per_core > best.per_core)
            best = run;
    }
    return best;
}

std::string millions(double value)
{
    // 1,500,000 becomes "1.50 M".
    return fmt("%.2f M", value / 1e6);
}

void bench_ipfix_encoder()
{
    constexpr int kRecords = 2'000'000;
    constexpr std::size_t kPool = 4096;  // a power of two: taken in turn with a mask
    using vantrel::ipfix::RecordEncoder;
    struct Kind {
        const char* name;
        bool packets;
        bool ipv6;
    };
    // Indexed by the flag `packets`: 0 holds the rate of flow records, 1 that of packet records.
    double hand[2] = {};  // the floor, flows and packets, IPv4
    for (const bool packets : {false, true}) {
        const std::vector<FlowRecord> flows = flow_records(kPool, false);
        const std::vector<Observation> seen = observations(kPool, kPool, false, 1000, false);
        // The pool goes round with a mask, i & 4095, which costs less than a division and would
        // otherwise show in the floor. The last message, partly filled, goes out with flush()
        // inside the measurement.
        hand[packets] = encode_rate(kRecords, [&](int records, const Deliver& deliver) {
                            HandPacker packer(deliver);
                            for (int i = 0; i < records; ++i) {
                                if (packets)
                                    packer.add_packet4(seen[static_cast<std::size_t>(i) & (kPool - 1)]);
                                else
                                    packer.add_flow4(flows[static_cast<std::size_t>(i) & (kPool - 1)]);
                            }
                            packer.flush();
                        }).per_core;
    }
    for (const Kind& kind : {Kind{"flow records, IPv4", false, false}, Kind{"flow records, IPv6", false, true},
                             Kind{"packet records, IPv4", true, false}, Kind{"packet records, IPv6", true, true}}) {
        const std::vector<FlowRecord> flows = flow_records(kPool, kind.ipv6);
        const std::vector<Observation> seen = observations(kPool, kPool, kind.ipv6, 1000, false);
        // The encoder is made inside the measured part, so its templates are paid for in every
        // round.
        const EncodeRate rate = encode_rate(kRecords, [&](int records, const Deliver& deliver) {
            // As the program sets it up: IPv6 templates only when IPv6 packets may come.
            RecordEncoder encoder({.packets = kind.packets, .ipv6 = kind.ipv6}, deliver);
            for (int i = 0; i < records; ++i) {
                if (kind.packets)
                    encoder.add_packet(seen[static_cast<std::size_t>(i) & (kPool - 1)]);
                else
                    encoder.add_flow(flows[static_cast<std::size_t>(i) & (kPool - 1)]);
            }
            encoder.flush();
        });
        const double per_message = double(rate.records) / double(std::max<std::uint64_t>(rate.messages, 1));
        std::string reference = "target 1.5 M; ";
        // The floor is written by hand for IPv4 only, so the IPv6 lines point at the line above
        // instead.
        reference += kind.ipv6 ? std::string("IPv4 above") : "by hand " + millions(hand[kind.packets]) + "/s";
        reference += fmt("; %.1f a message", per_message) + fmt(" of %.0f B", double(rate.bytes) / double(rate.messages));
        // A rate over records that never reached the callback would be worthless, so the reference
        // gives way to the mismatch.
        if (rate.records != std::uint64_t(kRecords))
            reference = "!! " + std::to_string(rate.records) + " records delivered, not " + std::to_string(kRecords);
        row((std::string("11. IPFIX encoding, ") + kind.name + ", records/s per core").c_str(), millions(rate.per_core),
            reference);
        std::fflush(stdout);
    }
}

// The flow key as the table builds it, for a bare hash map beside it: the same 44 bytes, the
// same hash.
struct BareKey {
    // The fields add up to 44 bytes without gaps. The hash reads the key as raw memory, so any
    // padding would make equal keys hash differently.
    std::array<std::uint8_t, 16> src;
    std::array<std::uint8_t, 16> dst;
    std::uint32_t domain;
    std::uint16_t src_port;
    std::uint16_t dst_port;
    std::uint8_t version;
    std::uint8_t protocol;
    // Fills the last two bytes that would otherwise be padding with no defined content.
    std::uint16_t zero;
    friend bool operator==(const BareKey&, const BareKey&) = default;
};
struct BareHash {
    std::size_t operator()(const BareKey& key) const noexcept
    {
        // 48 bytes, so that the 44 of the key are read as six whole words; the last four stay
        // zero.
        unsigned char bytes[48] = {};
        std::memcpy(bytes, &key, sizeof key);
        std::uint64_t hash = 0xcbf29ce484222325u;
        for (std::size_t i = 0; i < sizeof bytes; i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes + i, 8);
            hash = (hash ^ word) * 0x100000001b3u;
            // Brings the high bits down, where the multiplication alone would leave them without
            // effect on the low ones that choose a bucket.
            hash ^= hash >> 29;
        }
        hash *= 0xbf58476d1ce4e5b9u;
        return static_cast<std::size_t>(hash ^ (hash >> 31));
    }
};

BareKey bare_key(const Observation& p)
{
    BareKey key{p.src, p.dst, p.domain, p.src_port, p.dst_port, p.version, p.protocol, 0};
    // ICMP has no ports, so its type and code take the place of the destination port and keep, for
    // example, echo requests apart from other messages.
    if (p.icmp_type_code != 0 && p.src_port == 0 && p.dst_port == 0)
        key.dst_port = p.icmp_type_code;
    return key;
}

constexpr std::uint64_t kSecond = 1'000'000'000u;

// The pool again and again, each pass later in time: as many packets as asked without holding
// them all.
Observation nth(const std::vector<Observation>& pool, std::size_t i, std::uint64_t spacing_ns)
{
    // A copy, so the pool keeps its times for the next round.
    Observation p = pool[i % pool.size()];
    // Every pass is moved on by the length of a whole pass: with 1,048,576 packets 20,000 ns
    // apart, the second begins 20.97 seconds after the first. Time thus rises evenly across the
    // seam.
    p.time_ns += (i / pool.size()) * pool.size() * spacing_ns;
    return p;
}

struct TableRun {
    double ns = 0;  // per packet
    std::uint64_t ended = 0;
    std::uint64_t evicted = 0;
};

// FlowTable::add per packet, and the expiry once a batch of 4096 as the exporting thread does;
// best of three.
TableRun flow_table_ns(const std::vector<Observation>& pool, std::size_t packets, std::uint64_t spacing_ns)
{
    // Sets only the first member, the time per packet, to a value that any round will beat.
    TableRun best{1e9};
    for (int round = 0; round < 3; ++round) {
        // 60 seconds active and 15 idle, with the program's own limit on the number of flows.
        vantrel::ipfix::FlowTable table(60 * kSecond, 15 * kSecond, vantrel::ipfix::FlowExporter::kFlowLimit);
        std::vector<FlowRecord> ended;
        ended.reserve(8192);
        TableRun run;
        // Making each packet with nth() is part of the measured time, here and for the bare map
        // alike, so the two can be compared.
        const double cpu = thread_cpu_seconds();
        for (std::size_t i = 0; i < packets; ++i) {
            const Observation p = nth(pool, i, spacing_ns);
            table.add(p, ended);
            // True for the last packet of every 4,096. Expiry goes by the capture's time, taken
            // from the packet just added.
            if ((i & 4095) == 4095) {
                table.expire(p.time_ns, ended);
                // Emptied at each expiry so that the list does not grow with the run; flows that
                // add() itself ends are in it too.
                run.ended += ended.size();
                ended.clear();
            }
        }
        run.ns = (thread_cpu_seconds() - cpu) * 1e9 / double(packets);
        // What ended since the last expiry: ten million packets are 2,441 batches and 1,664 more.
        // Flows still in the table are not counted.
        run.ended += ended.size();
        run.evicted = table.evicted();
        if (run.ns < best.ns)
            best = run;
    }
    return best;
}

// The reference: a bare hash map of the same keys counting packets, bounded the same way (the
// oldest key goes when full, found in a ring of keys); best of three.
double bare_map_ns(const std::vector<Observation>& pool, std::size_t packets, std::uint64_t spacing_ns)
{
    double best = 1e9;
    std::uint64_t checksum = 0;
    for (int round = 0; round < 3; ++round) {
        const std::size_t limit = vantrel::ipfix::FlowExporter::kFlowLimit;
        std::unordered_map<BareKey, std::uint64_t, BareHash> map;
        // Room made ahead, so that the map does not spend the beginning of each round growing.
        map.reserve(65536);
        std::vector<BareKey> order(limit);
        std::size_t oldest = 0, keys = 0;
        const double cpu = thread_cpu_seconds();
        for (std::size_t i = 0; i < packets; ++i) {
            const Observation p = nth(pool, i, spacing_ns);
            const BareKey key = bare_key(p);
            // The common case with 5,000 flows: a lookup and an addition, which is the least that
            // counting per flow can cost.
            if (const auto found = map.find(key); found != map.end()) {
                found->second += p.octets;
                continue;
            }
            if (map.size() >= limit) {
                map.erase(order[oldest]);
                oldest = (oldest + 1) % limit;
            }
            map.emplace(key, p.octets);
            order[(oldest + keys) % limit] = key;
            keys = std::min(keys + 1, limit);
        }
        best = std::min(best, (thread_cpu_seconds() - cpu) * 1e9 / double(packets));
        checksum += map.size();
    }
    // The sizes are used so that the work on the map has a visible result and cannot be dropped.
    if (checksum == 0)
        std::printf("!! the bare map kept nothing\n");
    return best;
}

void bench_ipfix_table()
{
    constexpr std::size_t kPackets = 10'000'000;
    // 5,000 flows in random order, 50,000 packets/s of capture time: 200 s, each flow reported
    // at the active timeout too.
    {
        // The flow of each packet is random, so a flow is seen about every 0.1 seconds of capture
        // time: far less than the idle timeout, which leaves the active one to end it.
        const std::vector<Observation> pool = observations(1 << 20, 5000, false, 20'000, true);
        const TableRun table = flow_table_ns(pool, kPackets, 20'000);
        const double bare = bare_map_ns(pool, kPackets, 20'000);
        row("11. FlowTable::add, 5,000 flows (2,000 packets each), ns/packet", fmt("%.1f", table.ns),
            fmt("bare hash map %.1f ns", bare) + fmt("; %.0f flows ended", double(table.ended)));
        std::fflush(stdout);
    }
    // A new flow each packet (a scan): the table fills, then each packet pushes the least
    // recently seen flow out.
    {
        // As many sources as packets, taken in turn: no flow comes back before 1,048,576 others
        // have passed. This is the case with a new entry for each packet instead of an update.
        const std::vector<Observation> pool = observations(1 << 20, 1 << 20, false, 10'000, false);
        const TableRun table = flow_table_ns(pool, kPackets, 10'000);
        const double bare = bare_map_ns(pool, kPackets, 10'000);
        row("11. FlowTable::add, a new flow each packet (table full), ns/packet", fmt("%.1f", table.ns),
            fmt("bare hash map, same bound %.1f ns", bare) + fmt("; %.0f pushed out", double(table.evicted)));
        std::fflush(stdout);
    }
}

struct ExportRun {
    // Stays negative when the exporter could not be opened, which the caller takes for "no
    // result".
    double wall_s = -1;
    double capture_cpu_s = 0;   // the thread that hands packets over (this one)
    double exporter_cpu_s = 0;  // the rest of the process but the sink
    vantrel::ipfix::FlowExporter::Totals totals;
    UdpSink::Counts sink;
};

double process_cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // User and system time of all threads of this process, ended ones included.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The exporting process as the capture of a file drives it: `packets` handed over (waiting for
// room), metered or taken one by one, encoded and sent to the sink, then finished.
ExportRun export_through(const std::vector<Observation>& pool, std::size_t packets, std::uint64_t spacing_ns,
                         bool per_packet, const UdpSink& sink)
{
    ExportRun result;
    vantrel::ipfix::FlowExporter::Settings settings;
    std::string error;
    // The address comes from the sink itself, so it can be relied on to parse.
    settings.destination = *vantrel::ipfix::parse_destination(sink.url(), &error);
    settings.packets = per_packet;
    // As for a file: flows end on the times of the packets and not on the clock of this run.
    settings.live = false;
    vantrel::ipfix::FlowExporter exporter(settings, nullptr);
    if (!exporter.open(&error)) {
        std::printf("!! ipfix: %s\n", error.c_str());
        return result;
    }
    // Waits until the sink has read all earlier datagrams, so that none from a previous run falls
    // into this one.
    const UdpSink::Counts sink_before = sink.counts();
    const double process_before = process_cpu_seconds();
    const double thread_before = thread_cpu_seconds();
    const auto start = Clock::now();
    exporter.start();
    // With `true` the call waits for room instead of giving a packet up, so the exporter sets the
    // pace and the counts can be complete.
    for (std::size_t i = 0; i < packets; ++i)
        exporter.observe(nth(pool, i, spacing_ns), true);
    // Read before finish(), so it holds the handing over alone, the making of the packets by nth()
    // included.
    result.capture_cpu_s = thread_cpu_seconds() - thread_before;
    // Gives the exporter up to 30 seconds to send what is still waiting. Wall time is taken after
    // it, so the rate is that of packets that went all the way.
    exporter.finish(std::chrono::milliseconds(30000));
    result.wall_s = seconds_since(start);
    result.totals = exporter.totals();
    const UdpSink::Counts sink_after = sink.counts();
    result.sink = {sink_after.datagrams - sink_before.datagrams, sink_after.bytes - sink_before.bytes,
                   sink_after.cpu_seconds - sink_before.cpu_seconds};
    // What remains of the process once this thread and the sink's are taken away. Any further
    // thread would count as the exporter's.
    result.exporter_cpu_s = process_cpu_seconds() - process_before - (thread_cpu_seconds() - thread_before)
        - result.sink.cpu_seconds;
    return result;
}

void bench_ipfix_exporter()
{
    // One sink for all runs; each run takes its own share as a difference.
    UdpSink sink;
    if (!sink.ok()) {
        std::printf("!! ipfix: no UDP socket for the sink\n");
        return;
    }
    constexpr std::size_t kPackets = 4'000'000;
    const std::vector<Observation> pool = observations(1 << 20, 5000, false, 20'000, true);
    for (const bool per_packet : {false, true}) {
        ExportRun best;
        for (int round = 0; round < 3; ++round) {
            const ExportRun run = export_through(pool, kPackets, 20'000, per_packet, sink);
            // A run that failed keeps its -1 and must not pass for the shortest, hence the test
            // before the comparison.
            if (run.wall_s > 0 && (best.wall_s < 0 || run.wall_s < best.wall_s))
                best = run;
        }
        if (best.wall_s < 0)
            return;
        const auto& t = best.totals;
        std::string said = fmt("%.0f ", double(t.records)) + (per_packet ? "records" : "flows")
            + fmt(" in %.0f messages", double(t.messages)) + fmt(", sink read %.0f", double(best.sink.datagrams));
        // The losses are named only when there are any, so a clean line means that nothing was
        // lost, refused or early.
        if (t.lost + t.not_taken + t.early > 0)
            said += fmt("; lost %.0f", double(t.lost)) + fmt(", not taken %.0f", double(t.not_taken))
                + fmt(", early %.0f", double(t.early));
        const std::string name = per_packet ? "11. exporter, 4 M packets, a record each, to UDP"
                                            : "11. exporter, 4 M packets of 5,000 flows, to UDP";
        row((name + ", packets/s").c_str(), millions(kPackets / best.wall_s), said);
        row("    handing over (capture thread) / exporting thread, ns/packet",
            fmt("%.0f", best.capture_cpu_s * 1e9 / kPackets) + fmt(" / %.0f", best.exporter_cpu_s * 1e9 / kPackets),
            fmt("sink thread %.0f ns/packet", best.sink.cpu_seconds * 1e9 / kPackets));
        std::fflush(stdout);
    }
}

void bench_ipfix()
{
    bench_ipfix_encoder();
    bench_ipfix_table();
    bench_ipfix_exporter();
}

// -r of `capture` by the real program, without a window: its rows to standard output, which
// goes to /dev/null; countries from a local service on a socket. Wall seconds and CPU seconds
// (all its threads), and what it said on standard error.
struct ProgramRun {
    // A negative time means that the program did not end in time, and a negative status that it
    // did not end by itself.
    double wall_s = -1;
    double cpu_s = 0;
    int status = -1;
    std::string said;
};

double children_cpu_seconds()
{
    // Counts only children that have ended and been waited for, all their threads included. The
    // caller therefore reads it after waitForFinished; services that still run are not in it.
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The program built beside the benchmark, or another build of it named by VANTREL_BENCH_PROGRAM
// (a change to compare).
QString program_path()
{
    const QByteArray other = qgetenv("VANTREL_BENCH_PROGRAM");
    return other.isEmpty() ? QStringLiteral(VANTREL_PROGRAM) : QString::fromLocal8Bit(other);
}

ProgramRun run_program(const QStringList& arguments)
{
    ProgramRun result;
    QProcess program;
    // The output goes straight to the null device, so this process spends nothing on reading
    // millions of rows and cannot slow the program down.
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardInputFile(QProcess::nullDevice());
    const double cpu_before = children_cpu_seconds();
    const auto start = Clock::now();
    program.start(program_path(), arguments);
    // After ten minutes the program is killed; the time keeps its -1 and the text says why.
    if (!program.waitForFinished(600'000)) {
        program.kill();
        program.waitForFinished(10'000);
        result.said = "did not end within 10 minutes";
        return result;
    }
    result.wall_s = seconds_since(start);
    result.cpu_s = children_cpu_seconds() - cpu_before;
    result.status = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    result.said = program.readAllStandardError().toStdString();
    return result;
}

// The "IPFIX: ..." line at the end of what the program said, without its "vantrel: ".
std::string ipfix_end_line(const std::string& said)
{
    // The last matching line wins. "vantrel: IPFIX: 5 en 2" would give "IPFIX: 5 en 2"; lines
    // about IPFIX without " en " are passed over.
    std::string found;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("IPFIX:") != std::string::npos && line.find(" en ") != std::string::npos)
            found = line.substr(line.find("IPFIX:"));
    }
    return found;
}

void bench_ipfix_read(const QTemporaryDir& dir)
{
    constexpr int kPackets = 10'000'000;
    const QString capture = write_public_capture(dir, kPackets, 5000);
    QTemporaryDir folder;
    const QString socket = folder.filePath(QStringLiteral("geod.sock"));
    QProcess service;
    // Stops the service on every way out of the function, before its process object is destroyed.
    const auto stop_service = qScopeGuard([&service] {
        service.terminate();
        service.waitForFinished(5000);
    });
    service.start(QStringLiteral(VANTREL_GEOD_BENCH), {QStringLiteral("--socket"), socket, QStringLiteral("--database"),
                                                       QStringLiteral(VANTREL_GEODB_FILE)});
    UdpSink sink;
    // The service is asked first, so that its start is awaited even when the sink has failed.
    if (!service.waitForReadyRead(10000) || !sink.ok()) {
        row("-r 10 M packets with --ipfix", "failed", "the local service or the UDP sink did not start");
        return;
    }
    // The arguments common to all three variants; each adds its own after them.
    const QStringList plain{QStringLiteral("-r"), capture, QStringLiteral("--export"), QStringLiteral("-"),
                            QStringLiteral("--geo-socket"), socket};
    const QString destination = QString::fromStdString(sink.url());
    if (!qEnvironmentVariableIsEmpty("VANTREL_BENCH_PROGRAM"))
        std::printf("program: %s\n", qPrintable(program_path()));
    // `best` and `sink` always come from the same run, so the datagrams printed belong to the time
    // printed.
    struct Variant {
        const char* name;
        QStringList extra;
        ProgramRun best;
        UdpSink::Counts sink;
    };
    // The first entry has to stay the run without IPFIX, as the others are compared with it by
    // position.
    std::vector<Variant> variants{
        {"-r 10 M packets --export - (no window), s", {}, {}, {}},
        {"  the same with --ipfix (flows), s", {QStringLiteral("--ipfix"), destination}, {}, {}},
        {"  the same with --ipfix --ipfix-packets, s",
         {QStringLiteral("--ipfix"), destination, QStringLiteral("--ipfix-packets")}, {}, {}},
    };
    // In turn, three times, the best of each kept: the machine is shared and noisy.
    for (int round = 0; round < 3; ++round) {
        for (Variant& variant : variants) {
            // The sink's totals run on through all variants and rounds; the reading waits until
            // everything sent has been read.
            const UdpSink::Counts before = sink.counts();
            const ProgramRun run = run_program(plain + variant.extra);
            const UdpSink::Counts after = sink.counts();
            // A run counts only with status 0 and a message that names all 10,000,000 rows.
            // Otherwise its output is printed and its time dropped.
            if (run.status != 0 || run.said.find(std::to_string(kPackets) + " filas") == std::string::npos)
                std::printf("!! %s: status %d: %s\n", variant.name, run.status, run.said.c_str());
            else if (variant.best.wall_s < 0 || run.wall_s < variant.best.wall_s) {
                variant.best = run;
                variant.sink = {after.datagrams - before.datagrams, after.bytes - before.bytes, 0};
            }
        }
    }
    const ProgramRun& base = variants[0].best;
    for (const Variant& variant : variants) {
        const ProgramRun& run = variant.best;
        if (run.wall_s < 0) {
            row(variant.name, "failed", "");
            continue;
        }
        std::string reference = fmt("CPU %.2f s", run.cpu_s);
        if (&variant != &variants[0] && base.wall_s > 0) {
            // 11.5 s beside a base of 10 s prints as +15.0 % wall.
            reference += fmt("; %+.1f %% wall", (run.wall_s / base.wall_s - 1) * 100)
                + fmt(", %+.1f %% CPU", (run.cpu_s / base.cpu_s - 1) * 100) + " (target wall +15 %)";
        } else {
            reference += fmt("; %.2f M packets/s", kPackets / run.wall_s / 1e6);
        }
        row(variant.name, fmt("%.2f", run.wall_s), reference);
        if (&variant != &variants[0])
            std::printf("    said: %s; the sink read %llu datagrams, %.1f MB\n", ipfix_end_line(run.said).c_str(),
                        static_cast<unsigned long long>(variant.sink.datagrams), double(variant.sink.bytes) / 1e6);
        std::fflush(stdout);
    }
    QFile::remove(capture);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// IPFIX collection: the real program with --ipfix-listen and --export on one core, fed from the
// other by datagrams the exporter's own encoder wrote once, at rising rates until records go
// missing; nfcapd on the same datagrams at the same rates, on the same core.

namespace {

constexpr long long kListenPool = 40'000;  // records encoded once and sent in turn
constexpr int kListenSources = 5'000;      // public addresses: a country lookup each
constexpr double kListenSeconds = 3.0;     // each burst
constexpr double kListenWarmUpRate = 100'000;
// Collector and sender each have a CPU of their own, so the sender's work cannot be taken for a
// limit of the collector.
constexpr int kCollectorCpu = 0;
constexpr int kSenderCpu = 1;

std::string grouped(long long value)
{
    const std::string digits = std::to_string(value < 0 ? -value : value);
    // The constructor with a count gives one minus sign or none. A comma goes in where the digits
    // left are a multiple of three: -1234567 becomes -1,234,567.
    std::string text(value < 0 ? 1 : 0, '-');
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

// utime+stime of a whole process (every thread), in ticks; -1 when it is gone.
long whole_process_ticks(qint64 pid)
{
    // The process's own stat line sums all its threads, those that have ended too, unlike the line
    // of a single thread.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Starts at field 3 after the name, as in main_thread_ticks, so 14 and 15 are user and system
    // time.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += std::stol(field);
    }
    return ticks;
}

// {thread id: (name, utime+stime ticks)} of every thread of a process.
std::map<long, std::pair<std::string, long>> thread_ticks_of(qint64 pid)
{
    std::map<long, std::pair<std::string, long>> threads;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::ifstream stat(tasks.filePath(tid).toStdString() + "/stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t open = text.find('('), close = text.rfind(')');
        // A thread may end between the listing and the reading; its line is then empty and it is
        // left out.
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14 || i == 15)
                ticks += std::stol(field);
        }
        // The name is what stands between the first opening and the last closing parenthesis.
        threads[tid.toLong()] = {text.substr(open + 1, close - open - 1), ticks};
    }
    return threads;
}

// The threads that worked between two readings, busiest first, as shares of `seconds`:
// "main 55 %, SnifferWorker 40 %".
std::string busiest_threads(const std::map<long, std::pair<std::string, long>>& before,
                            const std::map<long, std::pair<std::string, long>>& after, qint64 pid, double seconds)
{
    std::vector<std::pair<long, std::string>> used;
    for (const auto& [tid, named] : after) {
        const auto found = before.find(tid);
        // A thread that started between the two readings has no earlier value, so all its ticks
        // count.
        const long delta = named.second - (found == before.end() ? 0 : found->second.second);
        if (delta > 0)
            used.emplace_back(delta, tid == pid ? "main " + named.first : named.first);
    }
    std::sort(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string text;
    for (std::size_t i = 0; i < used.size() && i < 4; ++i) {
        // At 100 ticks a second, 165 ticks in 3 seconds are 55 %. No more than four threads are
        // named.
        text += (i ? ", " : "") + used[i].second
            + fmt(" %.0f %%", double(used[i].first) / double(::sysconf(_SC_CLK_TCK)) / seconds * 100);
    }
    return text;
}

// (busy, all) ticks of one CPU so far, from /proc/stat.
std::pair<long long, long long> cpu_ticks(int cpu)
{
    std::ifstream stat("/proc/stat");
    // Compared with the whole first word, so "cpu1" does not take the line of "cpu10", and the sum
    // line "cpu" matches neither.
    const std::string wanted = "cpu" + std::to_string(cpu);
    for (std::string line; std::getline(stat, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name != wanted)
            continue;
        long long value = 0, all = 0, idle = 0;
        // The first eight fields, from user to steal. Guest time follows them and is contained in
        // user time already, so it would count twice.
        for (int i = 0; i < 8 && fields >> value; ++i) {
            all += value;
            if (i == 3 || i == 4)  // idle, iowait
                idle += value;
        }
        return {all - idle, all};
    }
    // No such CPU: both readings are then equal, and the callers test for that before they divide.
    return {0, 0};
}

// Waits (up to `limit` seconds) until `cpu` is at least 90 % idle over half a second: another
// job on the collector's core would be counted as the collector's limit.
void wait_quiet_cpu(int cpu, double limit)
{
    // Returns in silence once the limit is over; the share taken by others is reported with each
    // run, so a busy core still shows.
    for (const auto start = Clock::now(); seconds_since(start) < limit;) {
        const auto before = cpu_ticks(cpu);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto after = cpu_ticks(cpu);
        const double busy = double(after.first - before.first);
        // 50 ticks in half a second at 100 a second: up to 5 busy ones pass as quiet.
        if (after.second > before.second && busy <= 0.1 * double(after.second - before.second))
            return;
    }
}

// A UDP port on 127.0.0.1 that nothing holds at this moment.
std::uint16_t free_udp_port()
{
    // Binds to port 0 to have the kernel choose, and reads the choice back. The socket closes on
    // return, which frees the port for the collector. 0 means failure.
    vantrel::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// The drops of the UDP socket bound to `port` (on 127.0.0.1 or every address), from
// /proc/net/udp: datagrams the kernel threw away because its reader fell behind. -1: no socket.
long long udp_socket_drops(std::uint16_t port)
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    // The first line holds the headings.
    std::getline(table, line);
    char wanted[16];
    // Ports are written in hexadecimal with four digits: 4444 is found as ":115C" at the end of
    // the local address, whatever that address is.
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, word;
        fields >> slot >> local;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0)
            continue;
        long long drops = -1;
        // Drops are the last column, so the loop just keeps the last word it reads.
        while (fields >> word)
            drops = std::atoll(word.c_str());
        return drops;
    }
    return -1;
}

// Its receive buffer as the kernel has it (ss's "rb"), in bytes; -1 when not found.
long long udp_receive_buffer(std::uint16_t port)
{
    QProcess ss;
    // Asks for UDP sockets with their memory, numeric and without a heading, bound to this local
    // port.
    ss.start(QStringLiteral("ss"), {QStringLiteral("-uamnH"), QStringLiteral("sport = :%1").arg(port)});
    if (!ss.waitForFinished(5000))
        return -1;
    const QString said = QString::fromLocal8Bit(ss.readAllStandardOutput());
    // In ",rb8388608," the digits after the two letters are the size, here 8388608.
    const qsizetype at = said.indexOf(QStringLiteral(",rb"));
    if (at < 0)
        return -1;
    qsizetype end = at + 3;
    while (end < said.size() && said[end].isDigit())
        ++end;
    return said.mid(at + 3, end - at - 3).toLongLong();
}

// Child processes run on one CPU and die with the benchmark.
void pin_child(QProcess& process, int cpu)
{
    // Runs in the child after the fork and before the new program starts. The CPU chosen is kept
    // across that start, and threads made later inherit it.
    process.setChildProcessModifier([cpu] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::sched_setaffinity(0, sizeof set, &set);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
}

long long count_lines(const QString& path)
{
    QFile file(path);
    // -1 keeps "no file" apart from a file without lines.
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    std::vector<char> buffer(1 << 20);
    long long lines = 0;
    // Counts newline characters 1 MiB at a time. A last line without its newline would not count,
    // which suits a file of whole rows.
    for (qint64 got; (got = file.read(buffer.data(), static_cast<qint64>(buffer.size()))) > 0;)
        lines += std::count(buffer.data(), buffer.data() + got, '\n');
    return lines;
}

struct Sent {
    // Fewer records than asked for keep their count but come with an error text, so a caller has
    // to look at both.
    long long records = -1;  // -1: the sender failed
    long long datagrams = 0;
    double rate = 0;         // achieved, records/s
    double cpu_share = 0;    // of its core
    std::uint32_t sequence = 0;
    std::string error;
};

// ipfix_sender on its own core: `records` records of `file` to 127.0.0.1:port at `rate`, from
// `source_port`, numbered from `sequence`. `at_go` runs right before the first datagram.
Sent send_datagrams(const QString& file, std::uint16_t port, double rate, long long records, std::uint32_t sequence,
                    std::uint16_t source_port, const std::function<void()>& at_go = {})
{
    Sent result;
    QProcess sender;
    pin_child(sender, kSenderCpu);
    // The sender reads the encoded datagrams, says "ready" and waits, so that its loading is over
    // before the measurement begins.
    sender.start(QStringLiteral(VANTREL_BENCH_IPFIX_SENDER),
                 {file, QStringLiteral("127.0.0.1"), QString::number(port), QString::number(rate, 'f', 0),
                  QString::number(records), QString::number(sequence), QString::number(source_port)});
    if (!sender.waitForReadyRead(10000) || !sender.readLine().startsWith("ready")) {
        result.error = "the sender did not start: " + sender.readAllStandardError().trimmed().toStdString();
        sender.kill();
        sender.waitForFinished(5000);
        return result;
    }
    // The caller takes its readings here, with the sender loaded and silent; taken any earlier,
    // they would include its start.
    if (at_go)
        at_go();
    sender.write("go\n");
    sender.closeWriteChannel();
    // The time the burst should take and a minute on top: 2,100,000 records at 700,000/s give 63
    // seconds.
    if (!sender.waitForFinished(static_cast<int>((double(records) / rate + 60) * 1000))) {
        sender.kill();
        sender.waitForFinished(5000);
        result.error = "the sender did not end";
        return result;
    }
    std::map<std::string, std::string> said;
    std::istringstream words(sender.readAllStandardOutput().toStdString());
    // The summary is a row of words like "sent=40000"; words without an equals sign are ignored.
    for (std::string word; words >> word;) {
        if (const std::size_t equals = word.find('='); equals != std::string::npos)
            said[word.substr(0, equals)] = word.substr(equals + 1);
    }
    // Without these two words the sender did not get to its end, and the other numbers would be
    // zeros made up by the map.
    if (!said.count("sent") || !said.count("seconds")) {
        result.error = "the sender failed: " + sender.readAllStandardError().trimmed().toStdString();
        return result;
    }
    result.records = std::atoll(said["sent"].c_str());
    result.datagrams = std::atoll(said["datagrams"].c_str());
    result.rate = std::atof(said["rate"].c_str());
    // CPU seconds over the seconds of sending; the floor avoids a division by zero.
    result.cpu_share = std::atof(said["cpu"].c_str()) / std::max(std::atof(said["seconds"].c_str()), 1e-9);
    // Where the numbering ended. The next burst goes on from there, so the collector sees one
    // uninterrupted exporter.
    result.sequence = static_cast<std::uint32_t>(std::strtoul(said["sequence"].c_str(), nullptr, 10));
    if (result.records < records)
        result.error = "the sender sent " + grouped(result.records) + " of " + grouped(records) + " records";
    return result;
}

enum class Receiver { vantrel, nfcapd };

// -1 means unknown throughout, so that a value that could not be read is not mistaken for zero.
struct ReceiverRun {
    long long sent = -1;        // records of the burst
    long long stored = -1;      // of them, in the collector's output
    long long socket_drops = -1;
    long long said_drops = -1;  // what the program itself said it lost in the kernel
    long long buffer = -1;      // its socket's receive buffer, bytes
    double cpu_share = -1;      // of its core during the burst
    double us_per_record = -1;  // CPU of burst and drain over the records stored
    double achieved = 0;        // the sender's rate
    double sender_cpu = 0;
    double drain_s = -1;        // from the sender's last datagram until the collector went idle
    std::string threads;        // the busiest threads during the burst
    double others_share = -1;   // of the collector's core, taken by other processes during the burst
    std::string error;
    std::string note;

    // Can be negative when more is stored than was sent in the burst; lossless() asks for exactly
    // zero and so refuses that as well.
    long long lost() const { return sent >= 0 && stored >= 0 ? sent - stored : -1; }
    bool lossless() const { return error.empty() && lost() == 0 && socket_drops == 0; }
};

// Until the process has used (almost) no CPU for half a second and `size` holds still; seconds
// waited, or -1 after `limit` seconds.
double wait_idle(qint64 pid, const std::function<qint64()>& size, double limit)
{
    const auto start = Clock::now();
    // Two signs are watched together, CPU time and the size of the output: a process may pause
    // without CPU while it still has rows to write.
    long ticks = whole_process_ticks(pid);
    qint64 bytes = size();
    while (seconds_since(start) < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long now_ticks = whole_process_ticks(pid);
        const qint64 now_bytes = size();
        // The process has ended, so it will not become idle.
        if (now_ticks < 0)
            return -1;
        // One tick is allowed for, as a waiting process still wakes now and then. The half second
        // that proved the quiet is taken off the result.
        if (now_ticks - ticks <= 1 && now_bytes == bytes)
            return seconds_since(start) - 0.5;
        ticks = now_ticks;
        bytes = now_bytes;
    }
    return -1;
}

// "Flows: N" of what nfdump reads back from nfcapd's folder; -1 when it cannot.
long long nfdump_flows(const QString& folder)
{
    QProcess nfdump;
    nfdump.start(QStringLiteral("nfdump"), {QStringLiteral("-R"), folder, QStringLiteral("-I")});
    if (!nfdump.waitForFinished(120'000) || nfdump.exitCode() != 0)
        return -1;
    long long flows = -1;
    std::istringstream lines(nfdump.readAllStandardOutput().toStdString());
    for (std::string line; std::getline(lines, line);) {
        // The number starts after the seven characters of "Flows: ".
        if (line.rfind("Flows: ", 0) == 0)
            flows = std::atoll(line.c_str() + 7);
    }
    return flows;
}

// One run: the collector on its core, the pool once at a gentle rate (the country lookups, the
// templates), then `rate` records/s for kListenSeconds, the drain, and the collector ended with
// SIGTERM, as an analyst would end it.
ReceiverRun collect(Receiver who, const QString& datagrams, double rate, const QString& work, const QString& geo_socket)
{
    ReceiverRun result;
    const std::uint16_t port = free_udp_port();
    // The sender's own port, the same for the warm-up and the burst, so that the collector
    // recognises one exporter and keeps the templates it learned.
    const std::uint16_t exporter = free_udp_port();
    const QString out = work + QStringLiteral("/collected.jsonl");
    const QString folder = work + QStringLiteral("/nfcapd");
    // Both outputs of an earlier run go first, since rows left over would count as stored.
    QDir(folder).removeRecursively();
    QFile::remove(out);
    QProcess collector;
    pin_child(collector, kCollectorCpu);
    collector.setStandardInputFile(QProcess::nullDevice());
    collector.setStandardOutputFile(QProcess::nullDevice());
    if (who == Receiver::vantrel) {
        collector.start(program_path(), {QStringLiteral("--ipfix-listen"), QStringLiteral("127.0.0.1:%1").arg(port),
                                         QStringLiteral("--export"), out, QStringLiteral("--geo-socket"), geo_socket});
    } else {
        QDir().mkpath(folder);
        collector.setProcessChannelMode(QProcess::MergedChannels);
        collector.start(QStringLiteral("nfcapd"),
                        {QStringLiteral("-w"), folder, QStringLiteral("-b"), QStringLiteral("127.0.0.1"),
                         QStringLiteral("-p"), QString::number(port), QStringLiteral("-t"), QStringLiteral("3600"),
                         QStringLiteral("-B"), QStringLiteral("8388608")});
    }
    // Covers the early returns; on the normal way the collector has ended by itself and nothing is
    // left to kill.
    const auto stop = qScopeGuard([&collector] {
        if (collector.state() != QProcess::NotRunning) {
            collector.kill();
            collector.waitForFinished(10000);
        }
    });
    if (!collector.waitForStarted(10000) || port == 0 || exporter == 0) {
        result.error = "did not start";
        return result;
    }
    const qint64 pid = collector.processId();
    // The socket's line in /proc/net/udp is the sign that the collector listens. Datagrams sent
    // before it exists would be lost without being counted. Looks every 20 ms for up to 15
    // seconds.
    for (const auto start = Clock::now(); udp_socket_drops(port) < 0;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        if (collector.state() == QProcess::NotRunning || seconds_since(start) > 15) {
            result.error = "no socket on 127.0.0.1:" + std::to_string(port) + ": "
                + QString::fromLocal8Bit(collector.readAllStandardError() + collector.readAllStandardOutput())
                      .trimmed().left(300).toStdString();
            return result;
        }
    }
    result.buffer = udp_receive_buffer(port);
    const auto out_size = [&out] { return QFileInfo(out).size(); };
    const auto no_size = [] { return qint64(0); };
    // Only our program's output grows row by row, so its size is watched. For nfcapd the size is a
    // constant and CPU time alone decides.
    const std::function<qint64()> size = who == Receiver::vantrel ? std::function<qint64()>(out_size) : no_size;

    // One pass over the whole pool, 40,000 records, so that each source has been looked up before
    // the burst. Its sequence starts at 0 and the burst carries on from it.
    const Sent warm = send_datagrams(datagrams, port, kListenWarmUpRate, kListenPool, 0, exporter);
    if (warm.records < 0 || !warm.error.empty()) {
        result.error = "warm-up: " + warm.error;
        return result;
    }
    // The burst must not begin on top of work left from the warm-up, or that would count against
    // its rate.
    if (wait_idle(pid, size, 60) < 0) {
        result.error = "still busy 60 s after the warm-up";
        return result;
    }
    // Kept to be subtracted later, because the socket's count runs on from its creation.
    const long long warm_drops = udp_socket_drops(port);
    long long warm_stored = -1;
    if (who == Receiver::vantrel) {
        // What the warm-up left in the file is subtracted at the end. For nfcapd, whose files are
        // counted only after it has ended, the records sent are taken instead.
        warm_stored = count_lines(out);
        if (warm_stored != warm.records)
            result.note += "; the warm-up's " + grouped(warm.records) + " records gave " + grouped(warm_stored)
                + " rows by its end";
    }
    if (warm_drops != 0)
        result.note += "; " + grouped(warm_drops) + " dropped in the warm-up";
    wait_quiet_cpu(kCollectorCpu, 10);

    long ticks_go = 0;
    std::map<long, std::pair<std::string, long>> threads_go;
    std::pair<long long, long long> core_go;
    Clock::time_point go = Clock::now();
    // 3 seconds' worth: 2,100,000 records at 700,000/s, the pool of 40,000 being sent again and
    // again.
    const auto records = static_cast<long long>(rate * kListenSeconds);
    // The readings are taken inside the callback, right before the first datagram, so that the
    // sender's start does not dilute the shares.
    const Sent burst = send_datagrams(datagrams, port, rate, records, warm.sequence, exporter, [&] {
        threads_go = thread_ticks_of(pid);
        core_go = cpu_ticks(kCollectorCpu);
        ticks_go = whole_process_ticks(pid);
        go = Clock::now();
    });
    // Read as soon as the sender has ended: the collector may still have a full buffer to work
    // off, and that time belongs to the drain and not to the burst.
    const long ticks_burst = whole_process_ticks(pid);
    const auto core_burst = cpu_ticks(kCollectorCpu);
    const double burst_s = seconds_since(go);
    result.threads = busiest_threads(threads_go, thread_ticks_of(pid), pid, burst_s);
    if (burst.records < 0) {
        result.error = burst.error;
        return result;
    }
    result.sent = burst.records;
    result.achieved = burst.rate;
    result.sender_cpu = burst.cpu_share;
    // Without this wait the rows still on their way would look lost.
    result.drain_s = wait_idle(pid, size, 60);
    const long ticks_end = whole_process_ticks(pid);
    // Read while the collector still runs, as the socket's line goes with it. An unknown warm-up
    // count is taken as zero.
    result.socket_drops = udp_socket_drops(port) - std::max(warm_drops, 0LL);
    result.cpu_share = double(ticks_burst - ticks_go) / double(::sysconf(_SC_CLK_TCK)) / burst_s;
    if (core_burst.second > core_go.second) {
        // Busy time of the core less the collector's own part. Ticks are coarse, so a result
        // slightly below zero is raised to it.
        const double busy = double(core_burst.first - core_go.first) / double(core_burst.second - core_go.second);
        result.others_share = std::max(0.0, busy - result.cpu_share);
    }

    // Ending it lets it write out what it holds; the rows are counted after that.
    collector.terminate();
    if (!collector.waitForFinished(120'000)) {
        result.error = "did not end within 2 minutes of SIGTERM";
        return result;
    }
    if (who == Receiver::vantrel) {
        const std::string said = collector.readAllStandardError().toStdString();
        // Looks for the program's own statement of what the kernel dropped, and reads the number
        // after it. Without the phrase the value stays -1 and is not printed.
        const std::size_t at = said.find("perdidos por el kernel: ");
        if (at != std::string::npos)
            result.said_drops = std::atoll(said.c_str() + at + std::strlen("perdidos por el kernel: "));
        const long long rows = count_lines(out);
        if (collector.exitStatus() != QProcess::NormalExit || collector.exitCode() != 0)
            result.error = "status " + std::to_string(collector.exitCode()) + ": " + said.substr(0, 300);
        // Unknown if either count failed; a difference with -1 in it would look like a real
        // number.
        result.stored = rows < 0 || warm_stored < 0 ? -1 : rows - warm_stored;
        QFile::remove(out);
    } else {
        const long long flows = nfdump_flows(folder);
        // nfdump counts the warm-up's records along with the burst's.
        result.stored = flows < 0 ? -1 : flows - warm.records;
        QDir(folder).removeRecursively();
    }
    // CPU of burst and drain together, because records taken in late cost the same work as the
    // early ones.
    if (result.stored > 0 && ticks_end > ticks_go)
        result.us_per_record =
            double(ticks_end - ticks_go) / double(::sysconf(_SC_CLK_TCK)) * 1e6 / double(result.stored);
    if (result.drain_s < 0)
        result.note += "; still busy 60 s after the burst";
    // Below 97 % of the wanted rate the result speaks of a lower rate than its heading, so it says
    // so.
    if (burst.rate < 0.97 * rate)
        result.note += "; the sender reached only " + millions(burst.rate) + "/s";
    return result;
}

std::string collected_text(const ReceiverRun& c)
{
    // Texts that begin with "not " stand for a run that did not take place and are shown as they
    // are, without "failed".
    if (c.error.starts_with("not "))
        return c.error;
    if (!c.error.empty())
        return "failed: " + c.error;
    return grouped(c.lost()) + " of " + grouped(c.sent);
}

std::string collected_detail(const char* name, const ReceiverRun& c)
{
    // After a failure the other fields may still be unset, so only the reason is given.
    if (!c.error.empty())
        return std::string(name) + " failed: " + c.error;
    std::string text = std::string(name) + fmt(": CPU %.0f %% of its core", c.cpu_share * 100)
        + fmt(", %.2f us/record", c.us_per_record) + "; drops: socket " + grouped(c.socket_drops);
    // Printed only when known. Our program says how much it lost by its own count; nfcapd has no
    // such line here.
    if (c.said_drops >= 0)
        text += ", said " + grouped(c.said_drops);
    text += fmt("; socket rb %.1f MiB", double(c.buffer) / (1 << 20)) + fmt("; drained in %.1f s", c.drain_s);
    if (!c.threads.empty())
        text += "; threads: " + c.threads;
    if (c.others_share >= 0)
        text += fmt("; others on its core %.0f %%", c.others_share * 100);
    return text + c.note;
}

void bench_ipfix_listen(const QTemporaryDir& dir)
{
    if (::sysconf(_SC_NPROCESSORS_ONLN) < 2) {
        std::printf("!! ipfix-listen: needs 2 CPUs (the collector on one, the sender on the other)\n");
        return;
    }
    // Both tools are needed: one collects and the other counts what it stored.
    const bool reference = !QStandardPaths::findExecutable(QStringLiteral("nfcapd")).isEmpty()
        && !QStandardPaths::findExecutable(QStringLiteral("nfdump")).isEmpty();
    QTemporaryDir folder;
    const QString socket = folder.filePath(QStringLiteral("geod.sock"));
    QProcess service;
    const auto stop_service = qScopeGuard([&service] {
        service.terminate();
        service.waitForFinished(5000);
    });
    service.start(QStringLiteral(VANTREL_GEOD_BENCH), {QStringLiteral("--socket"), socket, QStringLiteral("--database"),
                                                       QStringLiteral(VANTREL_GEODB_FILE)});
    if (!service.waitForReadyRead(10000)) {
        row("12. --ipfix-listen", "failed", "the local service did not start");
        return;
    }
    if (!qEnvironmentVariableIsEmpty("VANTREL_BENCH_PROGRAM"))
        std::printf("program: %s\n", qPrintable(program_path()));
    // Says under which conditions the figures hold, and why the comparison is absent when the
    // tools are not there.
    std::printf("    (collector on CPU %d, sender on CPU %d; %.0f s bursts after a warm-up of %s records from %s "
                "sources;%s)\n",
                kCollectorCpu, kSenderCpu, kListenSeconds, grouped(kListenPool).c_str(),
                grouped(kListenSources).c_str(), reference ? "" : " nfcapd/nfdump not installed: no reference");
    // Rising, as the loop stops measuring a collector at the first rate that loses records. Rates
    // given through the environment should rise too.
    std::vector<double> rates{200e3, 400e3, 700e3, 850e3, 1e6, 1.4e6, 2e6, 3e6};
    if (const QByteArray chosen = qgetenv("VANTREL_BENCH_LISTEN_RATES"); !chosen.isEmpty()) {
        rates.clear();
        for (const QByteArray& item : chosen.split(','))
            rates.push_back(item.trimmed().toDouble());
        // Written as "not greater than zero" so that text that is no number, which turns into 0,
        // and NaN are refused along with negative rates.
        if (std::any_of(rates.begin(), rates.end(), [](double r) { return !(r > 0); })) {
            std::printf("!! ipfix-listen: VANTREL_BENCH_LISTEN_RATES takes rates in records/s, comma-separated\n");
            return;
        }
    }
    for (const bool packets : {true, false}) {
        const char* kind = packets ? "packet records" : "flow records";
        const QString datagrams =
            dir.filePath(packets ? QStringLiteral("ipfix-packets.bin") : QStringLiteral("ipfix-flows.bin"));
        QProcess encode;
        // The datagrams are made once by a separate program and kept in a file, so both collectors
        // and all rates get the same bytes.
        encode.start(QStringLiteral(VANTREL_BENCH_IPFIX_DATAGRAMS),
                     {datagrams, packets ? QStringLiteral("packets") : QStringLiteral("flows"),
                      QString::number(kListenPool), QString::number(kListenSources)});
        if (!encode.waitForFinished(60000) || encode.exitCode() != 0) {
            row((std::string("12. --ipfix-listen, ") + kind).c_str(), "failed",
                "encoding: " + encode.readAllStandardError().trimmed().toStdString());
            continue;
        }
        std::printf("    %s: %s\n", kind, encode.readAllStandardOutput().trimmed().constData());
        // The highest rate without loss so far; 0 is shown as "none".
        double ours_best = 0, theirs_best = 0;
        // Without the reference tools theirs counts as lost from the start, so nothing tries to
        // run it.
        bool ours_lost = false, theirs_lost = !reference;
        for (const double rate : rates) {
            if (ours_lost && theirs_lost)
                break;
            ReceiverRun ours, theirs;
            // The beginning "not " is what collected_text and the detail lines look for; a
            // measurement replaces the whole structure.
            ours.error = theirs.error = "not run (lost at a lower rate)";
            // A rate that loses records is tried once more: on a shared machine, a moment
            // without the core is not the collector's limit.
            const auto measure = [&](Receiver who) {
                ReceiverRun first = collect(who, datagrams, rate, folder.path(), socket);
                // A failed run is not repeated: a second try is for losses and not for a collector
                // that does not start.
                if (first.lossless() || !first.error.empty())
                    return first;
                ReceiverRun second = collect(who, datagrams, rate, folder.path(), socket);
                // The second run is kept if it lost less, with a note of both results, so that a
                // lucky repeat does not hide the first.
                ReceiverRun& kept = second.lossless() || second.lost() < first.lost() ? second : first;
                kept.note += "; tried twice, lost " + grouped(first.lost()) + " then " + grouped(second.lost());
                return kept;
            };
            if (!ours_lost)
                ours = measure(Receiver::vantrel);
            if (!theirs_lost)
                theirs = measure(Receiver::nfcapd);
            if (!reference)
                theirs.error = "not installed";
            const std::string name =
                std::string("12. --ipfix-listen, ") + kind + ", " + millions(rate) + "/s: lost of sent";
            row(name.c_str(), collected_text(ours), "nfcapd: " + collected_text(theirs));
            for (const auto& [who, run] : {std::pair{"vantrel", &ours}, std::pair{"nfcapd", &theirs}}) {
                if (!run->error.starts_with("not "))
                    std::printf("    %s\n", collected_detail(who, *run).c_str());
            }
            // The sender's part is shown to tell a collector at its limit from a sender at its
            // own.
            std::printf("    sender: %s/s, %.0f %% of its core\n",
                        millions(std::max(ours.achieved, theirs.achieved)).c_str(),
                        std::max(ours.sender_cpu, theirs.sender_cpu) * 100);
            std::fflush(stdout);
            if (!ours_lost) {
                // The rate counts as held only with no loss at all; after the first loss the best
                // rate stays as it was.
                ours_lost = !ours.lossless();
                ours_best = ours_lost ? ours_best : rate;
            }
            if (!theirs_lost) {
                theirs_lost = !theirs.lossless();
                theirs_best = theirs_lost ? theirs_best : rate;
            }
            if (std::max(ours.achieved, theirs.achieved) < 0.97 * rate)
                break;  // the sender's own limit: higher rates would not be what they say
        }
        // "≥" when the highest rate tried lost nothing: the limit lies beyond what was sent.
        const auto best_text = [](double best, bool lost) {
            return best == 0 ? std::string("none") : (lost ? "" : "≥ ") + millions(best);
        };
        row((std::string("12. --ipfix-listen, ") + kind + ": no loss up to, records/s").c_str(),
            best_text(ours_best, ours_lost),
            "target 0.7 M on one core; nfcapd "
                + (reference ? best_text(theirs_best, theirs_lost) : std::string("—")));
        std::fflush(stdout);
    }
}

}  // namespace


// ---------------------------------------------------------------------------------------------
// IPFIX collection without a socket: Collector::feed on messages the exporter's encoder wrote,
// held in memory, on one core.

namespace {

struct Encoded {
    // Template messages are kept apart from the data: a collector needs them once, whereas the
    // data is fed over and over.
    std::vector<std::vector<std::uint8_t>> templates;
    std::vector<std::vector<std::uint8_t>> data;
    // Runs parallel to `data`, one count for each message.
    std::vector<std::size_t> records;  // of each data message
};

Encoded encode_messages(bool packets, bool ipv6, int count)
{
    Encoded encoded;
    const auto keep = [&encoded](std::span<const std::uint8_t> message, std::size_t in_message) {
        // The encoder gives a count of zero for a message that carries templates only. The bytes
        // are copied, since they are needed long after the callback.
        if (in_message == 0) {
            encoded.templates.emplace_back(message.begin(), message.end());
        } else {
            encoded.data.emplace_back(message.begin(), message.end());
            encoded.records.push_back(in_message);
        }
    };
    vantrel::ipfix::RecordEncoder encoder({.packets = packets, .ipv6 = ipv6}, keep);
    if (packets) {
        for (const Observation& p : observations(count, count, ipv6, 1000, false))
            encoder.add_packet(p);
    } else {
        for (const FlowRecord& f : flow_records(count, ipv6))
            encoder.add_flow(f);
    }
    // Sends the last message, which is only partly full; without it those records would be absent.
    encoder.flush();
    return encoded;
}

void bench_ipfix_collect()
{
    constexpr std::uint64_t kRecords = 2'000'000;
    // The number of different records, not of those fed: the encoded messages go round until two
    // million have come out.
    constexpr int kPool = 4096;
    struct Kind {
        const char* name;
        bool packets;
        bool ipv6;
    };
    std::uint64_t checksum = 0;  // read from every record, so that none goes unread
    for (const Kind& kind : {Kind{"flows IPv4", false, false}, Kind{"flows IPv6", false, true},
                             Kind{"packets IPv4", true, false}, Kind{"packets IPv6", true, true}}) {
        const Encoded encoded = encode_messages(kind.packets, kind.ipv6, kPool);
        // The same sender for all messages, as templates hold only for the exporter that announced
        // them.
        const vantrel::ipfix::Exporter from{{127, 0, 0, 1}, 4, 4740};
        double best = 0;
        std::uint64_t handed = 0, fed = 0;
        vantrel::ipfix::Collector::Counters counted;
        for (int round = 0; round < 5; ++round) {
            // New in every round, so the templates are fed first each time and no state is carried
            // over.
            vantrel::ipfix::Collector collector;
            std::uint64_t records = 0;
            const std::function<void(const vantrel::ipfix::Collected&)> sink =
                [&records, &checksum](const vantrel::ipfix::Collected& record) {
                    // Every record is touched, but with as little work as possible, so that the
                    // figure stays that of the collector.
                    ++records;
                    checksum += record.src[3] + static_cast<std::uint64_t>(record.ttl) + record.os.size();
                };
            std::uint64_t messages = 0;
            const double cpu = thread_cpu_seconds();
            for (const auto& message : encoded.templates)
                collector.feed(from, message, sink, 1);
            // Feeds whole messages until enough records have come out, so the count may pass two
            // million by part of a message. That is why the rate is computed from the records
            // handed over and not from the target.
            for (std::size_t i = 0; records < kRecords; i = (i + 1) % encoded.data.size(), ++messages)
                collector.feed(from, encoded.data[i], sink, 1 + messages);
            const double rate = double(records) / std::max(thread_cpu_seconds() - cpu, 1e-9);
            if (rate > best) {
                best = rate;
                handed = records;
                fed = messages;
                // Taken with the best rate, so the check below looks at the round that is
                // reported.
                counted = collector.counters();
            }
        }
        // The same records through the encoder, for scale: collecting is the other half of a hop.
        const std::vector<FlowRecord> flows = flow_records(kPool, kind.ipv6);
        const std::vector<Observation> seen = observations(kPool, kPool, kind.ipv6, 1000, false);
        // The encoder is measured on records made the same way, so the two figures are the two
        // ends of one transfer.
        const EncodeRate encoding = encode_rate(int(kRecords), [&](int records, const Deliver& deliver) {
            vantrel::ipfix::RecordEncoder encoder({.packets = kind.packets, .ipv6 = kind.ipv6}, deliver);
            for (int i = 0; i < records; ++i) {
                if (kind.packets)
                    encoder.add_packet(seen[static_cast<std::size_t>(i) & (kPool - 1)]);
                else
                    encoder.add_flow(flows[static_cast<std::size_t>(i) & (kPool - 1)]);
            }
            encoder.flush();
        });
        std::string reference = "encoding them " + millions(encoding.per_core)
            + fmt("; %.1f a message", double(handed) / double(std::max<std::uint64_t>(fed, 1)));
        // The collector's own counters have to agree with the sink: nothing malformed, unknown or
        // refused, and as many records counted as handed over.
        if (counted.malformed + counted.unknown + counted.refused_templates > 0 || counted.records != handed)
            reference = "!! " + fmt("%.0f malformed", double(counted.malformed))
                + fmt(", %.0f sets unknown", double(counted.unknown))
                + fmt(", %.0f templates refused", double(counted.refused_templates))
                + fmt(", %.0f records counted", double(counted.records));
        row((std::string("12. Collector::feed, ") + kind.name + ", records/s per core").c_str(), millions(best),
            reference);
        std::fflush(stdout);
    }
    if (checksum == 0)
        std::printf("!! the collected records were empty\n");
}

}  // namespace

int main(int argc, char** argv)
{
    // Needed by all groups: the widgets require it, and the others run their signals and processes
    // through its event loop.
    QApplication app(argc, argv);
    // Files left by the groups go when it is destroyed at the end. Groups that write large
    // captures remove them earlier.
    QTemporaryDir dir;
    // The soak is a run of its own and prints no table. It takes the number of records as its
    // argument.
    if (argc == 3 && std::strcmp(argv[1], "--soak") == 0) {
        soak(dir, std::atoi(argv[2]));
        return 0;
    }
    // Optional: only one group (record, lookup, geo, window), for profiling.
    const std::string only = argc == 2 ? argv[1] : "";
    // With a name that belongs to no group only this heading appears. Without any argument all
    // groups run, in the order below.
    std::printf("| %-58s | %18s | %-40s |\n", "figure", "value", "reference (same run)");
    std::printf("|%s|%s|%s|\n", std::string(60, '-').c_str(), std::string(20, '-').c_str(), std::string(42, '-').c_str());
    if (only.empty() || only == "record")
        bench_record_path(dir);
    if (only.empty() || only == "lookup")
        bench_cached_lookup();
    if (only.empty() || only == "geo")
        bench_geo(dir);
    if (only.empty() || only == "window")
        bench_window(dir);
    // "intake" selects this one alone, without the longer window group it otherwise runs with.
    if (only.empty() || only == "window" || only == "intake")
        bench_window_intake(dir);
    if (only.empty() || only == "read")
        bench_read_file(dir);
    // Part of "read", and to be had alone as "read10m", since the references of the 1 M run can
    // take minutes.
    if (only.empty() || only == "read" || only == "read10m")
        bench_read_public(dir);
    if (only.empty() || only == "export")
        bench_export(dir);
    // The hundred million rows come only when asked for by name; a full run stops at ten million.
    if (only.empty() || only == "rows" || only == "rows100")
        bench_rows(dir, only == "rows100");
    if (only.empty() || only == "ipv6")
        bench_ipv6(dir);
    if (only.empty() || only == "summary")
        bench_summary();
    if (only.empty() || only == "ipfix")
        bench_ipfix();
    if (only.empty() || only == "ipfix-read")
        bench_ipfix_read(dir);
    if (only.empty() || only == "ipfix-collect")
        bench_ipfix_collect();
    if (only.empty() || only == "ipfix-listen")
        bench_ipfix_listen(dir);
    if (only.empty() || only == "slow")
        bench_slow();
    // Last: it moves this process into a network namespace of its own.
    if (only.empty() || only == "hung")
        bench_hung(dir);
    // The status is 0 even when a group could not run or a check failed; those are told by their
    // lines in the output.
    return 0;
}
