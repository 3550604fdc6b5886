// The capture handle's stop, called from another thread at any moment of the capture's life.
// Qt-free so that it runs under ThreadSanitizer without an uninstrumented Qt in the way.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pcap_session.h"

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

}  // namespace

int main()
{
    const std::string path = write_long_capture();

    {
        vantrel::PcapSession session;
        session.stop();
        check(session.open_offline(path) == vantrel::PcapSession::Open::ok, "open a saved capture");
        std::atomic<long> seen{0};
        check(session.loop(&count_packet, reinterpret_cast<u_char*>(&seen)) == vantrel::PcapSession::End::stopped
                  && seen == 0,
              "a stop before the loop starts is not lost");
    }

    for (int delay_us : {0, 50, 500, 5000}) {
        vantrel::PcapSession session;
        std::atomic<long> seen{0};
        vantrel::PcapSession::End end{};
        std::thread capture([&] {
            session.open_offline(path);
            end = session.loop(&count_packet, reinterpret_cast<u_char*>(&seen));
        });
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        session.stop();
        capture.join();
        check(end == vantrel::PcapSession::End::stopped && seen < 500'000, "a stop from another thread ends the loop");
    }

    if (geteuid() == 0) {
        vantrel::PcapSession session;
        check(session.open_live("lo") == vantrel::PcapSession::Open::ok, "open the loopback device");
        vantrel::PcapSession::End end{};
        std::atomic<long> seen{0};
        std::thread capture([&] { end = session.loop(&count_packet, reinterpret_cast<u_char*>(&seen)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto asked = std::chrono::steady_clock::now();
        session.stop();
        capture.join();
        const auto took = std::chrono::steady_clock::now() - asked;
        check(end == vantrel::PcapSession::End::stopped && took < std::chrono::milliseconds(500),
              "a stop wakes a live loop");
    } else {
        std::puts("SKIP: live loop (needs root)");
    }

    std::remove(path.c_str());
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
