// The capture handle's stop, called from another thread at any moment of the capture's life, and
// the hand-over between the capture thread and the window's. Qt-free so that it runs under
// ThreadSanitizer without an uninstrumented Qt in the way.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bounded_handover.h"
#include "pcap_stream.h"
#include "stream_source.h"

namespace {

int failures = 0;

void check(bool ok, const char* what)
{
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
    if (!ok)
        ++failures;
}

// A saved capture long enough that the loop is still running when stop() comes.
std::string write_long_capture()
{
    char path[] = "/tmp/vantrel-threads-XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    pcap_t* dead = pcap_open_dead(DLT_RAW, 256);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path);
    std::vector<u_char> packet(40, 0);
    packet[0] = 0x45;
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<bpf_u_int32>(packet.size());
    for (int i = 0; i < 500'000; ++i)
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packet.data());
    pcap_dump_close(dumper);
    pcap_close(dead);
    return path;
}

void count_packet(u_char* user, const pcap_pkthdr*, const u_char*)
{
    reinterpret_cast<std::atomic<long>*>(user)->fetch_add(1, std::memory_order_relaxed);
}

// A record whose copy or move fails on a chosen attempt, as one does when memory runs out.
struct Fragile {
    static inline int attempts = 0;  // copies and moves so far
    static inline int fail_at = 0;   // the attempt that throws; 0: none does
    int id = -1;                     // -1: moved from

    Fragile() = default;
    explicit Fragile(int n) : id(n) {}
    Fragile(const Fragile& other) : id(other.id) { attempt(); }
    Fragile(Fragile&& other) : id(other.id)
    {
        attempt();
        other.id = -1;
    }
    Fragile& operator=(const Fragile& other) = default;
    Fragile& operator=(Fragile&& other) noexcept
    {
        id = std::exchange(other.id, -1);
        return *this;
    }

    static void attempt()
    {
        if (++attempts == fail_at)
            throw std::bad_alloc();
    }
};

struct FailedTake {
    std::vector<int> ids;  // what the consumer got, in order
    std::size_t left = 0;  // still in the ring
    int failures = 0;
};

// Six records across the ring's end, taken four at a time into a list with no room reserved (so
// that growing it copies the records already in), the `fail_at`-th copy or move failing.
FailedTake take_with_failure_at(int fail_at)
{
    vantrel::BoundedHandover<Fragile> h(8);
    std::vector<Fragile> scratch;
    for (int i = 0; i < 5; ++i)
        h.push(Fragile(100 + i));
    h.take(scratch, 5);
    for (int i = 0; i < 6; ++i)
        h.push(Fragile(i));

    FailedTake result;
    std::vector<Fragile> out;
    Fragile::attempts = 0;
    Fragile::fail_at = fail_at;
    for (int round = 0; round < 20 && h.size() > 0; ++round) {
        try {
            h.take(out, 4);
        } catch (const std::bad_alloc&) {
            ++result.failures;
        }
    }
    Fragile::fail_at = 0;
    for (const Fragile& record : out)
        result.ids.push_back(record.id);
    result.left = h.size();
    return result;
}

// The consumer's list fails to take a record at each point of a take in turn (growing, on the
// first or the last record): every record still comes out once, in order.
void handover_take_survives_a_failing_consumer_list()
{
    const std::vector<int> all = {0, 1, 2, 3, 4, 5};
    const FailedTake plain = take_with_failure_at(0);
    const int points = Fragile::attempts;
    check(plain.ids == all && plain.failures == 0 && points >= 6, "a take without failures delivers every record");
    bool every_point_failed = true;
    bool each_record_once_in_order = true;
    for (int fail_at = 1; fail_at <= points; ++fail_at) {
        const FailedTake got = take_with_failure_at(fail_at);
        every_point_failed = every_point_failed && got.failures == 1;
        if (got.ids != all || got.left != 0) {
            each_record_once_in_order = false;
            std::printf("  failing at copy or move %d of %d, the consumer got:", fail_at, points);
            for (int id : got.ids)
                std::printf(" %d", id);
            std::printf(" (%zu left in the ring)\n", got.left);
        }
    }
    check(every_point_failed, "the consumer's list failed once at each point of a take");
    check(each_record_once_in_order, "after a failed take, every record comes out once, in order");
}

void handover_checks()
{
    using Handover = vantrel::BoundedHandover<std::string>;
    using Push = Handover::Push;
    {
        Handover h(4);
        const bool first_wakes = h.push("a") == Push::queued_wake;
        const bool rest_quiet = h.push("b") == Push::queued && h.push("c") == Push::queued;
        std::vector<std::string> out;
        const bool partial = h.take(out, 2) == 2 && h.push("d") == Push::queued;  // work left: no wake
        const bool emptied = h.take(out, 10) == 2 && h.push("e") == Push::queued_wake;
        check(first_wakes && rest_quiet && partial && emptied, "the consumer is woken once per empty-to-non-empty turn");
        check(out == std::vector<std::string>{"a", "b", "c", "d"}, "items come out oldest first");
    }
    {
        constexpr int kItems = 200'000;
        Handover h(64);
        std::thread producer([&] {
            for (int i = 0; i < kItems; ++i)
                h.push(std::to_string(i));
        });
        std::vector<std::string> got;
        std::size_t most_waiting = 0;
        while (got.size() < static_cast<std::size_t>(kItems)) {
            most_waiting = std::max(most_waiting, h.size());
            if (h.take(got, 50) == 0)
                std::this_thread::yield();
        }
        producer.join();
        bool in_order = true;
        for (int i = 0; i < kItems; ++i)
            in_order = in_order && got[static_cast<std::size_t>(i)] == std::to_string(i);
        check(in_order && most_waiting <= h.capacity(), "every item crosses once, in order, never more than the capacity waiting");
    }
    {
        Handover h(2);
        h.push("a");
        h.push("b");
        Push third{};
        std::thread producer([&] { third = h.push("c"); });  // waits: the ring is full
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        h.close();
        producer.join();
        check(third == Push::closed && h.push("d") == Push::closed, "closing wakes a producer waiting for room");
    }
}

std::string file_bytes(const std::string& path)
{
    std::string bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            bytes.append(buffer, n);
        std::fclose(f);
    }
    return bytes;
}

void write_all(int fd, const std::string& bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// A pcap stream on a pipe, as the capture helper or any other producer writes it.
void stream_checks(const std::string& path)
{
    using Stream = vantrel::PcapStream;
    const std::string whole = file_bytes(path);
    constexpr long kPackets = 500'000;
    const std::size_t header = 24, record = 16 + 40;

    struct Case {
        const char* what;
        std::string bytes;     // what the producer writes
        bool keep_open;        // the producer then stays, silent: only a stop ends the read
        Stream::Open open;
        Stream::End end;
        long packets;
    };
    const Case cases[] = {
        {"a whole stream, then its end", whole, false, Stream::Open::ok, Stream::End::end_of_stream, kPackets},
        {"a whole stream, then silence until a stop from another thread", whole, true, Stream::Open::ok,
         Stream::End::stopped, kPackets},
        {"a stream cut inside a record", whole.substr(0, header + 3 * record + 5), false, Stream::Open::ok,
         Stream::End::error, 3},
        {"a producer that writes nothing, stopped while the header is awaited", {}, true, Stream::Open::stopped,
         Stream::End::stopped, 0},
        {"a producer that ends before the header", {}, false, Stream::Open::failed, Stream::End::stopped, 0},
        {"something that is not a pcap stream", std::string(64, 'x'), false, Stream::Open::failed,
         Stream::End::stopped, 0},
    };
    for (const Case& c : cases) {
        int fds[2];
        if (pipe(fds) != 0) {
            check(false, "pipe");
            return;
        }
        int side[2];  // a watched descriptor, as the helper's status channel is
        if (pipe(side) != 0) {
            check(false, "pipe");
            return;
        }
        Stream stream;
        std::atomic<int> watched{0};
        stream.watch(side[0], [&] {
            char byte;
            watched += read(side[0], &byte, 1) == 1 ? 1 : 0;
            return true;
        });
        std::thread producer([&] {
            write_all(side[1], "!");
            write_all(fds[1], c.bytes);
            if (!c.keep_open)
                close(fds[1]);
        });
        std::atomic<long> seen{0};
        std::atomic<bool> done{false};
        Stream::Open opened{};
        Stream::End end = Stream::End::stopped;
        std::thread reader([&] {
            opened = stream.open(vantrel::UniqueFd(fds[0]), "pipe");
            if (opened == Stream::Open::ok)
                end = stream.loop(&count_packet, reinterpret_cast<u_char*>(&seen));
            done = true;
        });
        producer.join();
        if (c.keep_open) {
            // Everything written has been read; the reader now waits on a silent producer.
            for (int i = 0; i < 10'000 && seen < c.packets; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            stream.stop();
        }
        reader.join();
        if (c.keep_open)
            close(fds[1]);
        close(side[0]);
        close(side[1]);
        check(opened == c.open && (opened != Stream::Open::ok || end == c.end) && seen == c.packets
                  && (opened != Stream::Open::failed || !stream.error().empty())
                  && watched == (c.keep_open && c.packets > 0 ? 1 : watched.load()),
              c.what);
    }
}

}  // namespace

int main()
{
    handover_checks();
    handover_take_survives_a_failing_consumer_list();

    const std::string path = write_long_capture();
    stream_checks(path);

    // A saved capture as the program reads it: the file source's descriptor, read by PcapStream.
    {
        const std::unique_ptr<vantrel::StreamSource> file = vantrel::StreamSource::file(path);
        check(file->open(), "open a saved capture");
        vantrel::PcapStream stream;
        check(stream.open(file->take_stream(), path) == vantrel::PcapStream::Open::ok, "read its header");
        stream.stop();
        std::atomic<long> seen{0};
        check(stream.loop(&count_packet, reinterpret_cast<u_char*>(&seen)) == vantrel::PcapStream::End::stopped
                  && seen == 0,
              "a stop before the loop starts is not lost");
    }

    for (int delay_us : {0, 50, 500, 5000}) {
        vantrel::PcapStream stream;
        std::atomic<long> seen{0};
        vantrel::PcapStream::End end{};
        std::thread capture([&] {
            const std::unique_ptr<vantrel::StreamSource> file = vantrel::StreamSource::file(path);
            if (file->open() && stream.open(file->take_stream(), path) == vantrel::PcapStream::Open::ok)
                end = stream.loop(&count_packet, reinterpret_cast<u_char*>(&seen));
            else
                end = vantrel::PcapStream::End::stopped;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        stream.stop();
        capture.join();
        check(end == vantrel::PcapStream::End::stopped && seen < 500'000, "a stop from another thread ends the loop");
    }

    if (geteuid() == 0) {
        // The live road the program takes: the capture helper's stream, read on its own thread.
        const std::unique_ptr<vantrel::StreamSource> live = vantrel::StreamSource::live(VANTREL_CAPTURE_HELPER_FILE, "lo");
        check(live->open(), "start the capture helper on the loopback device");
        vantrel::PcapStream stream;
        check(stream.open(live->take_stream(), "lo") == vantrel::PcapStream::Open::ok, "read the helper's stream");
        vantrel::PcapStream::End end{};
        std::atomic<long> seen{0};
        std::thread capture([&] { end = stream.loop(&count_packet, reinterpret_cast<u_char*>(&seen)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto asked = std::chrono::steady_clock::now();
        stream.stop();
        capture.join();
        const auto took = std::chrono::steady_clock::now() - asked;
        live->stop();
        live->finish();
        check(end == vantrel::PcapStream::End::stopped && took < std::chrono::milliseconds(500),
              "a stop wakes a live loop");
    } else {
        std::puts("SKIP: live loop (needs root)");
    }

    std::remove(path.c_str());
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
