// IPFIX datagrams for the collector's benchmarks, encoded once by the program's own RecordEncoder
// (the messages `--ipfix` and `--ipfix-packets` send), written to a file that ipfix_sender.c
// then sends at a fixed rate.
//
// Usage: ipfix_datagrams OUT packets|flows RECORDS SOURCES
// Record i comes from source i % SOURCES: up to 16 sources they are 198.51.100.200 onwards (the
// live benchmark's), beyond that 45.0.0.1 onwards (public addresses, each a lookup of its own).
// Protocols 60 % TCP, 30 % UDP, 10 % ICMP; TTLs 64, 128 and 255 in turn, with the OS guess the
// TTL stands for. IPv4 only, one observation domain (0), messages of at most 1,400 bytes.
//
// The file is a sequence of datagrams, each [u32 length][u32 data records][the message]
// (little-endian counts); the first ones hold the templates (0 records). Prints
// "records=N datagrams=D templates=T bytes=B" at the end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "record_encoder.h"

namespace {

constexpr std::uint32_t kFewSourcesNet = 0xC6336400u + 200u;  // 198.51.100.200
constexpr std::uint32_t kManySourcesNet = 0x2D000000u + 1u;   // 45.0.0.1
constexpr std::uint64_t kBaseNs = 1'765'000'000'000'000'000u;

struct CloseFile {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

void put_address(std::array<std::uint8_t, 16>& to, std::uint32_t address)
{
    for (int b = 0; b < 4; ++b)
        to[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(address >> (24 - 8 * b));
}

// The fields every record of number `i` shares, whichever kind it is written as.
struct Shape {
    std::uint32_t src = 0;
    std::uint32_t dst = 0;
    std::uint8_t protocol = 0;
    std::uint8_t ttl = 0;
    std::uint16_t src_port = 0, dst_port = 0, icmp_type_code = 0, tcp_flags = 0;
    std::string_view os;
    std::string_view country;
};

Shape shape(std::uint64_t i, std::uint32_t sources)
{
    Shape s;
    const std::uint32_t source = static_cast<std::uint32_t>(i % sources);
    s.src = (sources <= 16 ? kFewSourcesNet : kManySourcesNet) + source;
    s.dst = 0xC63364FAu;  // 198.51.100.250
    const unsigned kind = static_cast<unsigned>(i % 10);
    s.protocol = kind < 6 ? 6 : kind < 9 ? 17 : 1;
    if (s.protocol == 1) {
        s.icmp_type_code = 0x0800;
    } else {
        s.src_port = static_cast<std::uint16_t>(1024 + source % 60000);
        s.dst_port = s.protocol == 6 ? 443 : 53;
    }
    s.tcp_flags = s.protocol == 6 ? 0x18 : 0;
    static constexpr std::uint8_t kTtls[] = {64, 128, 255};
    static constexpr std::string_view kOs[] = {"Linux/Android", "Windows", "Net-Device"};
    const std::size_t pick = static_cast<std::size_t>(i % 3);
    s.ttl = kTtls[pick];
    s.os = kOs[pick];
    static constexpr std::string_view kCountries[] = {"ES", "US", "DE", "??"};
    s.country = kCountries[source % 4];
    return s;
}

template <typename Item>
void set_country(Item& item, std::string_view text)
{
    std::memcpy(item.country.data(), text.data(), text.size());
    item.country_length = static_cast<std::uint8_t>(text.size());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 || (std::strcmp(argv[2], "packets") != 0 && std::strcmp(argv[2], "flows") != 0)) {
        std::fprintf(stderr, "usage: %s OUT packets|flows RECORDS SOURCES\n", argv[0]);
        return 2;
    }
    const bool packets = std::strcmp(argv[2], "packets") == 0;
    const long long records = std::atoll(argv[3]);
    const long long sources = std::atoll(argv[4]);
    if (records < 1 || records > 100'000'000 || sources < 1 || sources > 1'000'000) {
        std::fprintf(stderr, "ipfix_datagrams: RECORDS 1 to 100,000,000 and SOURCES 1 to 1,000,000\n");
        return 2;
    }
    const std::unique_ptr<std::FILE, CloseFile> out(std::fopen(argv[1], "wb"));
    if (!out) {
        std::perror("ipfix_datagrams: fopen");
        return 1;
    }
    std::uint64_t datagrams = 0, templates = 0, delivered = 0, bytes = 0;
    bool failed = false;
    const auto deliver = [&](std::span<const std::uint8_t> message, std::size_t in_message) {
        const std::uint32_t head[2] = {static_cast<std::uint32_t>(message.size()), static_cast<std::uint32_t>(in_message)};
        failed = failed || std::fwrite(head, sizeof head, 1, out.get()) != 1
            || std::fwrite(message.data(), 1, message.size(), out.get()) != message.size();
        ++datagrams;
        templates += in_message == 0 ? 1 : 0;
        delivered += in_message;
        bytes += message.size();
    };
    try {
        vantrel::ipfix::RecordEncoder encoder({.packets = packets, .ipv6 = false}, deliver);
        for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(records); ++i) {
            const Shape s = shape(i, static_cast<std::uint32_t>(sources));
            if (packets) {
                vantrel::ipfix::Observation p;
                p.time_ns = kBaseNs + i * 2'500;  // 400 k packets/s of capture time
                put_address(p.src, s.src);
                put_address(p.dst, s.dst);
                p.octets = 60 + static_cast<std::uint32_t>(i % 1400);
                p.src_port = s.src_port;
                p.dst_port = s.dst_port;
                p.icmp_type_code = s.icmp_type_code;
                p.tcp_flags = s.tcp_flags;
                p.protocol = s.protocol;
                p.ttl = s.ttl;
                p.os = s.os;
                set_country(p, s.country);
                encoder.add_packet(p);
            } else {
                vantrel::ipfix::FlowRecord f;
                f.start_ns = kBaseNs + i * 1'000'000;
                f.end_ns = f.start_ns + 15'000'000'000u;
                f.packets = 1 + i % 200;
                f.octets = f.packets * (60 + i % 1400);
                put_address(f.src, s.src);
                put_address(f.dst, s.dst);
                f.src_port = s.src_port;
                f.dst_port = s.dst_port;
                f.icmp_type_code = s.icmp_type_code;
                f.tcp_flags = s.tcp_flags | 0x10;
                f.protocol = s.protocol;
                f.min_ttl = s.ttl;
                f.max_ttl = s.ttl;
                f.os = s.os;
                set_country(f, s.country);
                encoder.add_flow(f);
            }
        }
        encoder.flush();
    } catch (const vantrel::ipfix::EncoderError& error) {
        std::fprintf(stderr, "ipfix_datagrams: %s\n", error.what());
        return 1;
    }
    if (failed || std::fflush(out.get()) != 0) {
        std::perror("ipfix_datagrams: write");
        return 1;
    }
    if (delivered != static_cast<std::uint64_t>(records)) {
        std::fprintf(stderr, "ipfix_datagrams: %llu records encoded, not %lld\n",
                     static_cast<unsigned long long>(delivered), records);
        return 1;
    }
    std::printf("records=%llu datagrams=%llu templates=%llu bytes=%llu\n", static_cast<unsigned long long>(delivered),
                static_cast<unsigned long long>(datagrams), static_cast<unsigned long long>(templates),
                static_cast<unsigned long long>(bytes));
    return 0;
}
