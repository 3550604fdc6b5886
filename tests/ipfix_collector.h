// The collecting side of the IPFIX tests: libfixbuf's own decoder (a buffer for collection with no
// transport of its own, fed one whole message at a time), with our two enterprise elements known
// by their numbers; plus the loopback sockets the collector listens on. Qt-free, so that the
// threaded tests run under ThreadSanitizer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fixbuf/public.h>

#include "observation.h"
#include "record_encoder.h"
#include "unique_fd.h"

namespace ipfix_test {

// One record as the collector read it. Fields its template lacks read as zero.
struct Record {
    std::uint16_t template_id = 0;
    std::uint32_t domain = 0;
    bool flow = false;  // a flow record; else a packet record
    // Flow records.
    std::uint64_t start_ms = 0, end_ms = 0, packets = 0, octets = 0;
    std::uint32_t sampling = 0;
    std::uint16_t src_port = 0, dst_port = 0, icmp4 = 0, icmp6 = 0, tcp_flags = 0;
    std::uint8_t min_ttl = 0, max_ttl = 0, end_reason = 0;
    // Packet records: observationTimeMicroseconds as it came, NTP seconds and fraction.
    std::uint64_t time_ntp = 0;
    std::uint8_t ttl = 0;
    // Both.
    std::uint32_t src4 = 0, dst4 = 0;  // host byte order
    std::array<std::uint8_t, 16> src6{}, dst6{};
    std::uint32_t source_as = 0;
    std::uint8_t protocol = 0;
    std::string country, os;
};

// NTP seconds and fraction to microseconds since the Unix epoch, truncating as collectors do.
inline std::uint64_t ntp_to_unix_us(std::uint64_t ntp)
{
    const std::uint64_t seconds = (ntp >> 32) - 2'208'988'800u;
    const std::uint64_t micros = ((ntp & 0xffffffffu) * 1'000'000u) >> 32;
    return seconds * 1'000'000u + micros;
}

// Warnings libfixbuf logs while reading (a message out of sequence, a set whose template is
// unknown), from any thread: the tests expect none.
class FixbufWarnings {
public:
    static FixbufWarnings& instance()
    {
        static FixbufWarnings warnings;
        return warnings;
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(said_, {});
    }

private:
    FixbufWarnings()
    {
        g_log_set_default_handler(
            [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
                if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE)) {
                    auto* warnings = static_cast<FixbufWarnings*>(self);
                    std::lock_guard lock(warnings->mutex_);
                    warnings->said_.push_back(std::string(domain ? domain : "") + ": " + (message ? message : ""));
                }
            },
            this);
    }
    std::mutex mutex_;
    std::vector<std::string> said_;
};

class Collector {
public:
    // What one message held, in the order libfixbuf read it.
    struct Message {
        std::uint32_t sequence = 0;  // the header's, the one field libfixbuf does not hand out
        std::uint32_t domain = 0;
        std::size_t length = 0;
        std::size_t first_record = 0;  // index of its first record in `records`
        std::size_t records = 0;
        // "T256": template 256 read; "D256": a record of it; "E256": an empty set of it, at the end.
        std::vector<std::string> events;
    };
    // An element of a template as it came: enterprise number, element id, length.
    struct Element {
        std::uint32_t enterprise;
        std::uint16_t id;
        std::uint16_t length;
        friend bool operator==(const Element&, const Element&) = default;
    };

    std::vector<Record> records;
    std::vector<Message> messages;
    std::map<std::uint16_t, std::vector<Element>> templates;  // as last received
    std::string error;                                        // why the last feed failed

    explicit Collector(std::uint32_t enterprise = vantrel::ipfix::kEnterpriseNumber) : model_(fbInfoModelAlloc())
    {
        FixbufWarnings::instance();
        // Named otherwise than the exporter names them: the collector knows them by number.
        fbInfoElement_t country = FB_IE_INIT_FULL("collectedCountry", enterprise, 1, FB_IE_VARLEN, FB_IE_DEFAULT,
                                                  0, 0, FB_STRING, nullptr);
        fbInfoElement_t os = FB_IE_INIT_FULL("collectedOsGuess", enterprise, 2, FB_IE_VARLEN, FB_IE_DEFAULT, 0, 0,
                                             FB_STRING, nullptr);
        fbInfoModelAddElement(model_.get(), &country);
        fbInfoModelAddElement(model_.get(), &os);
        fbSession_t* session = fbSessionAlloc(model_.get());
        add_internal(session, kFlowRead, flow_elements());
        add_internal(session, kPacketRead, packet_elements());
        fbSessionAddNewTemplateCallback(session, &Collector::on_template, this);
        buffer_.reset(fBufAllocForCollection(session, nullptr));
        fBufSetAutomaticMode(buffer_.get(), FALSE);
    }
    ~Collector()
    {
        buffer_.reset();
        model_.reset();
    }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // One whole message. False, with the reason in `error`, when libfixbuf cannot read it.
    bool feed(std::span<const std::uint8_t> message)
    {
        if (message.size() < 16) {
            error = "a message shorter than its header";
            return false;
        }
        Message seen;
        seen.sequence = std::uint32_t{message[8]} << 24 | std::uint32_t{message[9]} << 16
            | std::uint32_t{message[10]} << 8 | message[11];
        seen.length = message.size();
        seen.first_record = records.size();
        current_ = &seen;
        copy_.assign(message.begin(), message.end());
        fBufSetBuffer(buffer_.get(), copy_.data(), copy_.size());
        bool ok = true;
        for (;;) {
            GError* failure = nullptr;
            std::uint16_t external = 0;
            fbTemplate_t* found = fBufNextCollectionTemplate(buffer_.get(), &external, &failure);
            if (!found) {
                ok = end_of_message(failure);
                break;
            }
            Record record;
            record.template_id = external;
            fbInfoElementSpec_t start{const_cast<char*>("flowStartMilliseconds"), 0, 0};
            record.flow = fbTemplateContainsElementByName(found, &start);
            if (!read(record, &failure)) {
                // A set header with no record after it, at the end of the message (libfixbuf
                // writes one when the template changes just as the message fills up).
                if (g_error_matches(failure, FB_ERROR_DOMAIN, FB_ERROR_EOM)) {
                    seen.events.push_back("E" + std::to_string(external));
                    ok = end_of_message(failure);
                } else {
                    ok = fail(failure);
                }
                break;
            }
            record.domain = fbSessionGetDomain(fBufGetSession(buffer_.get()));
            seen.events.push_back("D" + std::to_string(external));
            records.push_back(std::move(record));
        }
        seen.domain = fbSessionGetDomain(fBufGetSession(buffer_.get()));
        seen.records = records.size() - seen.first_record;
        current_ = nullptr;
        messages.push_back(std::move(seen));
        return ok;
    }

    // A TCP stream: the whole messages at its front are fed and taken off it.
    bool feed_stream(std::vector<std::uint8_t>& stream)
    {
        std::size_t at = 0;
        bool ok = true;
        while (ok && stream.size() - at >= 4) {
            const std::size_t length = std::size_t{stream[at + 2]} << 8 | stream[at + 3];
            if (length < 16) {
                error = "a message length under 16 in the stream";
                ok = false;
                break;
            }
            if (stream.size() - at < length)
                break;
            ok = feed({stream.data() + at, length});
            at += length;
        }
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
        return ok;
    }

private:
    static constexpr std::uint16_t kFlowRead = 0x9000;
    static constexpr std::uint16_t kPacketRead = 0x9001;

    // The records in memory, as the internal templates below lay them out: no padding.
    struct FlowRead {
        std::uint64_t start_ms, end_ms, packets, octets;
        fbVarfield_t country, os;
        std::uint8_t src6[16], dst6[16];
        std::uint32_t src4, dst4, source_as, sampling;
        std::uint16_t src_port, dst_port, icmp4, icmp6, tcp_flags;
        std::uint8_t protocol, min_ttl, max_ttl, end_reason;
    };
    static_assert(offsetof(FlowRead, end_reason) == 125);
    struct PacketRead {
        std::uint64_t time;
        fbVarfield_t country, os;
        std::uint8_t src6[16], dst6[16];
        std::uint32_t src4, dst4, source_as;
        std::uint8_t protocol, ttl;
    };
    static_assert(offsetof(PacketRead, ttl) == 85);

    static std::vector<fbInfoElementSpec_t> flow_elements()
    {
        return {{const_cast<char*>("flowStartMilliseconds"), 8, 0}, {const_cast<char*>("flowEndMilliseconds"), 8, 0},
                {const_cast<char*>("packetDeltaCount"), 8, 0},      {const_cast<char*>("octetDeltaCount"), 8, 0},
                {const_cast<char*>("collectedCountry"), FB_IE_VARLEN, 0},
                {const_cast<char*>("collectedOsGuess"), FB_IE_VARLEN, 0},
                {const_cast<char*>("sourceIPv6Address"), 16, 0},    {const_cast<char*>("destinationIPv6Address"), 16, 0},
                {const_cast<char*>("sourceIPv4Address"), 4, 0},     {const_cast<char*>("destinationIPv4Address"), 4, 0},
                {const_cast<char*>("bgpSourceAsNumber"), 4, 0},     {const_cast<char*>("samplingPacketInterval"), 4, 0},
                {const_cast<char*>("sourceTransportPort"), 2, 0},   {const_cast<char*>("destinationTransportPort"), 2, 0},
                {const_cast<char*>("icmpTypeCodeIPv4"), 2, 0},      {const_cast<char*>("icmpTypeCodeIPv6"), 2, 0},
                {const_cast<char*>("tcpControlBits"), 2, 0},        {const_cast<char*>("protocolIdentifier"), 1, 0},
                {const_cast<char*>("minimumTTL"), 1, 0},            {const_cast<char*>("maximumTTL"), 1, 0},
                {const_cast<char*>("flowEndReason"), 1, 0},         FB_IESPEC_NULL};
    }
    static std::vector<fbInfoElementSpec_t> packet_elements()
    {
        return {{const_cast<char*>("observationTimeMicroseconds"), 8, 0},
                {const_cast<char*>("collectedCountry"), FB_IE_VARLEN, 0},
                {const_cast<char*>("collectedOsGuess"), FB_IE_VARLEN, 0},
                {const_cast<char*>("sourceIPv6Address"), 16, 0},  {const_cast<char*>("destinationIPv6Address"), 16, 0},
                {const_cast<char*>("sourceIPv4Address"), 4, 0},   {const_cast<char*>("destinationIPv4Address"), 4, 0},
                {const_cast<char*>("bgpSourceAsNumber"), 4, 0},   {const_cast<char*>("protocolIdentifier"), 1, 0},
                {const_cast<char*>("ipTTL"), 1, 0},               FB_IESPEC_NULL};
    }

    void add_internal(fbSession_t* session, std::uint16_t id, std::vector<fbInfoElementSpec_t> elements)
    {
        fbTemplate_t* made = fbTemplateAlloc(model_.get());
        GError* failure = nullptr;
        if (!fbTemplateAppendSpecArray(made, elements.data(), 0, &failure)
            || fbSessionAddTemplate(session, TRUE, id, made, &failure) == 0) {
            fbTemplateFreeUnused(made);
            error = failure ? failure->message : "internal template";
            g_clear_error(&failure);
        }
    }

    static void on_template(fbSession_t*, std::uint16_t id, fbTemplate_t* made, void* self, void**,
                            fbTemplateCtxFree_fn*)
    {
        auto* collector = static_cast<Collector*>(self);
        std::vector<Element> elements;
        for (std::uint32_t i = 0; i < fbTemplateCountElements(made); ++i) {
            const fbInfoElement_t* element = fbTemplateGetIndexedIE(made, i);
            elements.push_back({element->ent, element->num, element->len});
        }
        collector->templates[id] = std::move(elements);
        if (collector->current_)
            collector->current_->events.push_back("T" + std::to_string(id));
    }

    bool read(Record& record, GError** failure)
    {
        const auto copy = [](const fbVarfield_t& field) {
            return std::string(reinterpret_cast<const char*>(field.buf), field.len);
        };
        if (record.flow) {
            FlowRead in{};
            std::size_t size = sizeof in;
            if (!fBufSetInternalTemplate(buffer_.get(), kFlowRead, failure)
                || !fBufNext(buffer_.get(), reinterpret_cast<std::uint8_t*>(&in), &size, failure))
                return false;
            record.start_ms = in.start_ms;
            record.end_ms = in.end_ms;
            record.packets = in.packets;
            record.octets = in.octets;
            record.country = copy(in.country);
            record.os = copy(in.os);
            std::memcpy(record.src6.data(), in.src6, 16);
            std::memcpy(record.dst6.data(), in.dst6, 16);
            record.src4 = in.src4;
            record.dst4 = in.dst4;
            record.source_as = in.source_as;
            record.sampling = in.sampling;
            record.src_port = in.src_port;
            record.dst_port = in.dst_port;
            record.icmp4 = in.icmp4;
            record.icmp6 = in.icmp6;
            record.tcp_flags = in.tcp_flags;
            record.protocol = in.protocol;
            record.min_ttl = in.min_ttl;
            record.max_ttl = in.max_ttl;
            record.end_reason = in.end_reason;
            return true;
        }
        PacketRead in{};
        std::size_t size = sizeof in;
        if (!fBufSetInternalTemplate(buffer_.get(), kPacketRead, failure)
            || !fBufNext(buffer_.get(), reinterpret_cast<std::uint8_t*>(&in), &size, failure))
            return false;
        record.time_ntp = in.time;
        record.country = copy(in.country);
        record.os = copy(in.os);
        std::memcpy(record.src6.data(), in.src6, 16);
        std::memcpy(record.dst6.data(), in.dst6, 16);
        record.src4 = in.src4;
        record.dst4 = in.dst4;
        record.source_as = in.source_as;
        record.protocol = in.protocol;
        record.ttl = in.ttl;
        return true;
    }

    // The end of the message shows as "end of message" or "no more in the buffer".
    bool end_of_message(GError* failure)
    {
        if (!failure || g_error_matches(failure, FB_ERROR_DOMAIN, FB_ERROR_EOM)
            || g_error_matches(failure, FB_ERROR_DOMAIN, FB_ERROR_BUFSZ)) {
            g_clear_error(&failure);
            return true;
        }
        return fail(failure);
    }
    bool fail(GError* failure)
    {
        error = failure ? std::string(failure->message) + " (code " + std::to_string(failure->code) + ")" : "unknown";
        g_clear_error(&failure);
        return false;
    }

    struct FreeModel {
        void operator()(fbInfoModel_t* model) const noexcept { fbInfoModelFree(model); }
    };
    struct FreeBuffer {
        void operator()(fBuf_t* buffer) const noexcept { fBufFree(buffer); }
    };
    std::unique_ptr<fbInfoModel_t, FreeModel> model_;
    std::unique_ptr<fBuf_t, FreeBuffer> buffer_;
    std::vector<std::uint8_t> copy_;
    Message* current_ = nullptr;
};

// An IPv4 address in the first four bytes, as Observation and FlowRecord hold it.
inline std::array<std::uint8_t, 16> v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    return {a, b, c, d};
}
inline std::uint32_t v4_host(const std::array<std::uint8_t, 16>& address)
{
    return std::uint32_t{address[0]} << 24 | std::uint32_t{address[1]} << 16 | std::uint32_t{address[2]} << 8
        | address[3];
}
inline std::array<std::uint8_t, 16> v6(std::string_view text)
{
    std::array<std::uint8_t, 16> address{};
    ::inet_pton(AF_INET6, std::string(text).c_str(), address.data());
    return address;
}
inline void set_country(vantrel::ipfix::Observation& packet, std::string_view country)
{
    packet.country_length = static_cast<std::uint8_t>(std::min(country.size(), packet.country.size()));
    std::memcpy(packet.country.data(), country.data(), packet.country_length);
}

// A socket on 127.0.0.1 at a port the kernel picks.
struct LoopbackSocket {
    vantrel::UniqueFd fd;
    std::uint16_t port = 0;
};
inline LoopbackSocket loopback_socket(int type)
{
    LoopbackSocket made;
    made.fd.reset(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!made.fd || ::bind(made.fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::getsockname(made.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    made.port = ntohs(address.sin_port);
    return made;
}

// Waits for `done` to hold, polling every few milliseconds, at most `bound`.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(20))
{
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Whatever waits on `fd` now (datagrams: each one; a stream: appended to `stream`). The number
// of reads that found something.
inline std::size_t read_datagrams(int fd, std::vector<std::vector<std::uint8_t>>& datagrams)
{
    std::size_t n = 0;
    for (;;) {
        std::vector<std::uint8_t> datagram(65536);
        const ssize_t got = ::recv(fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
        if (got < 0)
            return n;
        datagram.resize(static_cast<std::size_t>(got));
        datagrams.push_back(std::move(datagram));
        ++n;
    }
}
// -1: the peer closed (or the connection broke); else the bytes read.
inline long read_stream(int fd, std::vector<std::uint8_t>& stream)
{
    long total = 0;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0)
            return -1;
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? total : -1;
        stream.insert(stream.end(), chunk, chunk + got);
        total += got;
    }
}

}  // namespace ipfix_test
