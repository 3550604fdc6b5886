#include "collector.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <new>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fixbuf/public.h>

#include "record_encoder.h"

namespace vantrel::ipfix {

namespace {

constexpr std::uint32_t kBuildEnterprise = VANTREL_IPFIX_PEN;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kMaxMessage = 65535;
// The longest record a data set can hold: a template whose records are longer can carry none.
constexpr std::size_t kMaxRecord = kMaxMessage - kHeaderSize - 4;
// Fields of the templates libfixbuf holds, over every session (about 100 bytes each there):
// beyond it the least recently heard sessions go.
constexpr std::size_t kFieldBudget = std::size_t{1} << 18;
// The template libfixbuf fills our record with.
constexpr std::uint16_t kInternalTemplate = 0x9000;

std::atomic<std::uint64_t> silenced_logs{0};

// libfixbuf logs what it finds odd in its input (a message out of sequence, a field of an odd
// length, ...) through GLib with no log domain of its own. What it reads here comes from anyone
// who can reach the port: its messages would only flood the terminal, so they go.
void silence_fixbuf()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_log_set_handler(nullptr,
                          static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE
                                                      | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG | G_LOG_FLAG_FATAL
                                                      | G_LOG_FLAG_RECURSION),
                          [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {
                              silenced_logs.fetch_add(1, std::memory_order_relaxed);
                          },
                          nullptr);
    });
}

// The elements read from each record, as bits of Template::present.
enum Element : unsigned {
    kSrc4, kDst4, kSrc6, kDst6, kProtocol, kTtl, kMinTtl, kSrcPort, kDstPort, kIcmp4, kIcmp6, kTcpFlags,
    kPacketDelta, kPacketTotal, kOctetDelta, kOctetTotal, kStartSeconds, kStartMs, kStartUs, kObservedMs,
    kObservedUs, kOs, kLabel, kNotRead
};
constexpr std::uint32_t bit(Element element) { return std::uint32_t{1} << element; }
constexpr std::uint32_t kAddresses = bit(kSrc4) | bit(kDst4) | bit(kSrc6) | bit(kDst6);

Element element_of(std::uint32_t enterprise, std::uint16_t id, std::uint32_t ours)
{
    if (enterprise != 0)
        return enterprise != ours ? kNotRead
            : id == kOsGuessElement ? kOs
            : id == kProtocolLabelElement ? kLabel
                                          : kNotRead;
    switch (id) {
    case 8: return kSrc4;
    case 12: return kDst4;
    case 27: return kSrc6;
    case 28: return kDst6;
    case 4: return kProtocol;
    case 192: return kTtl;
    case 52: return kMinTtl;
    case 7: return kSrcPort;
    case 11: return kDstPort;
    case 32: return kIcmp4;
    case 139: return kIcmp6;
    case 6: return kTcpFlags;
    case 2: return kPacketDelta;
    case 86: return kPacketTotal;
    case 1: return kOctetDelta;
    case 85: return kOctetTotal;
    case 150: return kStartSeconds;
    case 152: return kStartMs;
    case 154: return kStartUs;
    case 323: return kObservedMs;
    case 324: return kObservedUs;
    default: return kNotRead;
    }
}

#define OS_NAME "vantrelOsGuess"
#define COUNTRY_NAME "vantrelCountry"
#define LABEL_NAME "vantrelProtocolLabel"

// A record as libfixbuf writes it through the internal template below: the fields in that
// order, with no padding between them.
struct Wire {
    std::uint64_t packet_delta, packet_total, octet_delta, octet_total;
    std::uint64_t start_ms, start_us, observed_ms, observed_us;
    fbVarfield_t os, label;
    std::uint8_t src6[16], dst6[16];
    std::uint32_t src4, dst4, start_seconds;
    std::uint16_t src_port, dst_port, icmp4, icmp6, tcp_flags;
    std::uint8_t protocol, ttl, min_ttl;
};
static_assert(offsetof(Wire, os) == 64 && offsetof(Wire, src4) == 128 && offsetof(Wire, min_ttl) == 152);

fbInfoElementSpec_t kWire[] = {
    {const_cast<char*>("packetDeltaCount"), 8, 0},
    {const_cast<char*>("packetTotalCount"), 8, 0},
    {const_cast<char*>("octetDeltaCount"), 8, 0},
    {const_cast<char*>("octetTotalCount"), 8, 0},
    {const_cast<char*>("flowStartMilliseconds"), 8, 0},
    {const_cast<char*>("flowStartMicroseconds"), 8, 0},
    {const_cast<char*>("observationTimeMilliseconds"), 8, 0},
    {const_cast<char*>("observationTimeMicroseconds"), 8, 0},
    {const_cast<char*>(OS_NAME), FB_IE_VARLEN, 0},
    {const_cast<char*>(LABEL_NAME), FB_IE_VARLEN, 0},
    {const_cast<char*>("sourceIPv6Address"), 16, 0},
    {const_cast<char*>("destinationIPv6Address"), 16, 0},
    {const_cast<char*>("sourceIPv4Address"), 4, 0},
    {const_cast<char*>("destinationIPv4Address"), 4, 0},
    {const_cast<char*>("flowStartSeconds"), 4, 0},
    {const_cast<char*>("sourceTransportPort"), 2, 0},
    {const_cast<char*>("destinationTransportPort"), 2, 0},
    {const_cast<char*>("icmpTypeCodeIPv4"), 2, 0},
    {const_cast<char*>("icmpTypeCodeIPv6"), 2, 0},
    {const_cast<char*>("tcpControlBits"), 2, 0},
    {const_cast<char*>("protocolIdentifier"), 1, 0},
    {const_cast<char*>("ipTTL"), 1, 0},
    {const_cast<char*>("minimumTTL"), 1, 0},
    FB_IESPEC_NULL};

// The OS labels a record may carry over; any other text is not one of ours.
constexpr std::string_view kOsLabels[] = {"macOS/iOS", "Linux/Android", "Windows", "Net-Device"};

// The protocol label a packet record may carry over: "IP" whatever the protocol (its sensor saw
// no transport header, as in a later fragment), any other only with its own protocol number.
std::string_view protocol_label(std::string_view said, std::uint8_t protocol)
{
    if (said == "IP")
        return "IP";
    if (said == "TCP" && protocol == 6)
        return "TCP";
    if (said == "UDP" && protocol == 17)
        return "UDP";
    if (said == "ICMP" && (protocol == 1 || protocol == 58))
        return "ICMP";
    return {};
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::size_t value)
{
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value);
}
void put32(std::uint8_t* p, std::uint32_t value)
{
    put16(p, value >> 16);
    put16(p + 2, value & 0xffffu);
}

std::uint64_t scaled(std::uint64_t value, std::uint64_t factor)
{
    return value > std::numeric_limits<std::uint64_t>::max() / factor ? std::numeric_limits<std::uint64_t>::max()
                                                                      : value * factor;
}

// RFC 7011's dateTimeMicroseconds (NTP seconds and fraction; the seconds wrap in 2036) to ns
// since the Unix epoch, truncated to the microsecond as the exporter meant it.
std::uint64_t ntp_ns(std::uint64_t ntp)
{
    constexpr std::uint64_t kNtpToUnix = 2'208'988'800u;
    const std::uint64_t seconds = ntp >> 32;
    const std::uint64_t unix_seconds = seconds >= kNtpToUnix ? seconds - kNtpToUnix : seconds + (1ull << 32) - kNtpToUnix;
    const std::uint64_t micros = ((ntp & 0xffffffffu) * 1'000'000u) >> 32;
    return unix_seconds * 1'000'000'000u + micros * 1'000u;
}

// Whether libfixbuf reads an element of the model at this length as its type allows. One we read
// at another length would be misread (or not read at all: libfixbuf does not move a fixed-length
// field into a variable-length one, nor back), so a template doing so is refused.
bool fits_type(const fbInfoElement_t& model, std::uint16_t length)
{
    if (length == FB_IE_VARLEN)
        return model.type == FB_STRING || model.type == FB_OCTET_ARRAY;
    switch (model.type) {
    case FB_BOOL:
    case FB_DT_MICROSEC:
    case FB_DT_MILSEC:
    case FB_DT_NANOSEC:
    case FB_DT_SEC:
    case FB_FLOAT_32:
    case FB_INT_8:
    case FB_IP4_ADDR:
    case FB_IP6_ADDR:
    case FB_MAC_ADDR:
    case FB_UINT_8:
        return length == model.len;
    case FB_FLOAT_64:
        return length == 4 || length == 8;
    case FB_INT_16:
    case FB_INT_32:
    case FB_INT_64:
    case FB_UINT_16:
    case FB_UINT_32:
    case FB_UINT_64:
        return length > 0 && length <= model.len;
    case FB_STRING:
    case FB_OCTET_ARRAY:
        return false;  // text is read only from a variable-length field (into one)
    default:
        return false;
    }
}

// What the collector knows of one template: enough to walk its records and to read them.
struct Template {
    std::uint16_t id = 0;
    bool options = false;
    bool decoded = false;        // handed to libfixbuf: a data template with an address in it
    std::uint32_t present = 0;   // Element bits
    std::size_t min_length = 0;  // a variable-length field counts one byte
    std::size_t fields = 0;      // as libfixbuf gets the template
    // The fixed-length bytes before each variable-length field, and after the last one.
    std::vector<std::uint16_t> runs;
};
using TemplatePtr = std::shared_ptr<const Template>;

// How many records a data set's body holds, or -1 when they do not fit the template. Bytes
// left at the end, fewer than the shortest record, are padding (as libfixbuf takes them).
long count_records(const Template& shape, const std::uint8_t* p, const std::uint8_t* end)
{
    std::size_t left = static_cast<std::size_t>(end - p);
    if (shape.runs.size() == 1)
        return static_cast<long>(left / shape.min_length);
    long records = 0;
    while (left >= shape.min_length) {
        for (std::size_t i = 0;; ++i) {
            const std::size_t run = shape.runs[i];
            if (left < run)
                return -1;
            p += run;
            left -= run;
            if (i + 1 == shape.runs.size())
                break;
            if (left < 1)
                return -1;
            std::size_t length = p[0];
            std::size_t head = 1;
            if (length == 255) {
                if (left < 3)
                    return -1;
                length = be16(p + 1);
                head = 3;
            }
            if (left - head < length)
                return -1;
            p += head + length;
            left -= head + length;
        }
        ++records;
    }
    return records;
}

struct SessionKey {
    Exporter from;
    std::uint32_t domain = 0;
    friend bool operator==(const SessionKey&, const SessionKey&) = default;
};
struct SessionKeyHash {
    std::size_t operator()(const SessionKey& key) const noexcept
    {
        std::uint64_t hash = 1469598103934665603ull;
        const auto mix = [&hash](std::uint64_t value) {
            hash ^= value;
            hash *= 1099511628211ull;
        };
        for (const std::uint8_t byte : key.from.address)
            mix(byte);
        mix(key.from.port);
        mix(key.from.version);
        mix(key.domain);
        return static_cast<std::size_t>(hash);
    }
};

struct FreeBuffer {
    void operator()(fBuf_t* buffer) const noexcept { fBufFree(buffer); }  // and its session
};
struct FreeModel {
    void operator()(fbInfoModel_t* model) const noexcept { fbInfoModelFree(model); }
};

struct Session {
    SessionKey key;
    std::unordered_map<std::uint16_t, TemplatePtr> templates;
    std::unique_ptr<fBuf_t, FreeBuffer> buffer;  // made with its first decoded template
    std::uint32_t sequence = 0;                   // the sequence number libfixbuf expects next
    std::uint64_t last_seen = 0;
    std::size_t fields = 0;  // fields of its templates libfixbuf holds
    // The message each template was last defined in (or defined again, as exporters do over UDP),
    // by its number: past the bound, the one defined longest ago (of those, the lowest id) goes
    // to make room for a new one.
    std::unordered_map<std::uint16_t, std::uint64_t> defined_at;
    std::uint64_t definitions = 0;
};

}  // namespace

struct Collector::Impl {
    Limits limits;
    std::uint32_t enterprise;
    Counters counters;
    std::unique_ptr<fbInfoModel_t, FreeModel> model;
    std::list<Session> sessions;  // most recently heard first
    std::unordered_map<SessionKey, std::list<Session>::iterator, SessionKeyHash> index;
    std::size_t fields = 0;  // fields of the templates libfixbuf holds, in every session
    std::size_t field_budget;
    // The model's own definition of each element read (type and length), for the checks.
    std::array<const fbInfoElement_t*, kNotRead> read{};
    // Elements of the model any length suits (text and octets, IANA's): they stand for the
    // fields libfixbuf is not to read, in the templates it is given.
    std::vector<std::uint16_t> fillers;

    // One message's work, kept between messages so that it allocates once.
    std::vector<std::uint8_t> copy;                            // what libfixbuf reads
    std::unordered_map<std::uint16_t, TemplatePtr> overlay;  // templates as the message left them; null: gone
    bool withdrawn_all[2] = {false, false};                  // [options]: every template of the session's book
    std::vector<std::uint16_t> defined[2];  // [options]: ids defined since that kind was last withdrawn at once
    std::vector<std::uint8_t> rewritten;    // a template's field specifiers, as libfixbuf gets them
    std::vector<TemplatePtr> incoming;  // the templates of `copy`, in order
    std::size_t incoming_next = 0;
    std::vector<std::uint16_t> released;  // ids whose template libfixbuf may hold and the book no longer
    std::size_t added = 0;                // templates the message defines that the session had not

    Impl(Limits chosen, std::uint32_t pen)
        : limits(chosen), enterprise(pen ? pen : kBuildEnterprise), model(fbInfoModelAlloc()),
          field_budget(std::max(kFieldBudget, chosen.templates_per_session * chosen.fields_per_template))
    {
        limits.sessions = std::max<std::size_t>(limits.sessions, 1);
        fbInfoElement_t country = FB_IE_INIT_FULL(COUNTRY_NAME, enterprise, kCountryElement, FB_IE_VARLEN,
                                                  FB_IE_DEFAULT, 0, 0, FB_STRING, nullptr);
        fbInfoElement_t os = FB_IE_INIT_FULL(OS_NAME, enterprise, kOsGuessElement, FB_IE_VARLEN, FB_IE_DEFAULT, 0, 0,
                                             FB_STRING, nullptr);
        fbInfoElement_t label = FB_IE_INIT_FULL(LABEL_NAME, enterprise, kProtocolLabelElement, FB_IE_VARLEN,
                                                FB_IE_DEFAULT, 0, 0, FB_STRING, nullptr);
        fbInfoModelAddElement(model.get(), &country);
        fbInfoModelAddElement(model.get(), &os);
        fbInfoModelAddElement(model.get(), &label);
        fbInfoModelIter_t each;
        fbInfoModelIterInit(&each, model.get());
        while (const fbInfoElement_t* known = fbInfoModelIterNext(&each)) {
            const Element element = element_of(known->ent, known->num, enterprise);
            if (element != kNotRead)
                read[element] = known;
            else if (known->ent == 0 && (known->type == FB_STRING || known->type == FB_OCTET_ARRAY))
                fillers.push_back(known->num);
        }
        if (fillers.empty())
            fillers.push_back(210);  // paddingOctets
        std::sort(fillers.begin(), fillers.end());
        copy.reserve(kMaxMessage);
        rewritten.reserve(kMaxMessage);
    }
    ~Impl()
    {
        // The sessions' templates use the model.
        index.clear();
        sessions.clear();
        model.reset();
    }

    TemplatePtr lookup(const Session* session, std::uint16_t id) const
    {
        if (const auto found = overlay.find(id); found != overlay.end())
            return found->second;
        if (!session)
            return nullptr;
        const auto found = session->templates.find(id);
        if (found == session->templates.end() || withdrawn_all[found->second->options])
            return nullptr;
        return found->second;
    }

    bool check(const Session* session, std::span<const std::uint8_t> message, std::size_t& records);
    bool template_set(const Session* session, const std::uint8_t* p, const std::uint8_t* end, bool options,
                      std::size_t& live);
    Session& commit(const SessionKey& key, Session* session, std::uint64_t now_ns);
    bool open_buffer(Session& session);
    void evict_for_room(const Session& keep);
    void decode(Session& session, std::uint32_t export_seconds, std::size_t records,
                const std::function<void(const Collected&)>& sink);
    void release(Session& session);
    void forget(std::list<Session>::iterator session);

    static void on_template(fbSession_t*, std::uint16_t id, fbTemplate_t*, void* self, void** context,
                            fbTemplateCtxFree_fn* free_context);
};

// Checks one template set and books its templates in the overlay. The accepted data templates
// go to the copy, as a set of their own, rewritten: libfixbuf is shown the elements we read
// (their first appearance) and, for the bytes between them, elements of its model that take any
// length (fixed-length fields in a row as one). It thus never learns an element it does not
// know (it would add it to the model for good, where a flood of them would make every lookup
// slow) and never reads a field twice over. False: malformed.
bool Collector::Impl::template_set(const Session* session, const std::uint8_t* p, const std::uint8_t* end,
                                   bool options, std::size_t& live)
{
    const std::uint16_t set_id = options ? FB_TID_OTS : FB_TID_TS;
    std::size_t set_start = 0;  // in the copy; 0: no set opened there yet
    const auto only_zeros = [](const std::uint8_t* from, const std::uint8_t* to) {
        return std::all_of(from, to, [](std::uint8_t byte) { return byte == 0; });
    };
    while (end - p >= 4) {
        const std::uint16_t id = be16(p);
        const std::uint16_t count = be16(p + 2);
        if (id < FB_TID_MIN_DATA) {
            if (id == set_id && count == 0) {  // every template of this kind withdrawn
                if (!withdrawn_all[options]) {
                    withdrawn_all[options] = true;
                    if (session)
                        for (const auto& [known_id, known] : session->templates)
                            if (known->options == options && !overlay.contains(known_id))
                                --live;
                }
                for (const std::uint16_t defined_id : defined[options]) {
                    TemplatePtr& known = overlay[defined_id];
                    if (known && known->options == options) {
                        known = nullptr;
                        --live;
                    }
                }
                defined[options].clear();
                p += 4;
                continue;
            }
            if (only_zeros(p, end))  // padding
                break;
            return false;
        }
        if (count == 0) {  // withdrawal
            if (lookup(session, id))
                --live;
            overlay[id] = nullptr;
            p += 4;
            continue;
        }
        const std::uint8_t* q = p + 4;
        if (options) {
            if (end - q < 2)
                return false;
            const std::uint16_t scope = be16(q);
            if (scope == 0 || scope > count)
                return false;
            q += 2;
        }
        auto made = std::make_shared<Template>();
        made->id = id;
        made->options = options;
        const bool too_many = count > limits.fields_per_template;
        bool readable = true;  // every element we read comes at a length libfixbuf reads
        std::size_t run = 0;
        // The template as libfixbuf gets it.
        rewritten.clear();
        std::size_t fixed = 0;  // fixed-length bytes not read, since the last field given
        std::size_t filler = 0;
        const auto give = [this, &made](std::uint16_t number, std::uint16_t length, std::uint32_t enterprise_number) {
            const std::size_t at = rewritten.size();
            rewritten.resize(at + (enterprise_number ? 8 : 4));
            put16(rewritten.data() + at, enterprise_number ? (number | 0x8000u) : number);
            put16(rewritten.data() + at + 2, length);
            if (enterprise_number)
                put32(rewritten.data() + at + 4, enterprise_number);
            ++made->fields;
        };
        const auto give_filler = [&](std::uint16_t length) {
            give(fillers[filler++ % fillers.size()], length, 0);
        };
        const auto give_fixed = [&] {
            if (fixed != 0)
                give_filler(static_cast<std::uint16_t>(std::min<std::size_t>(fixed, kMaxRecord)));
            fixed = 0;
        };
        for (std::uint16_t i = 0; i < count; ++i) {
            if (end - q < 4)
                return false;
            std::uint16_t number = be16(q);
            const std::uint16_t length = be16(q + 2);
            q += 4;
            std::uint32_t enterprise_number = 0;
            if (number & 0x8000u) {
                if (end - q < 4)
                    return false;
                enterprise_number = be32(q);
                number &= 0x7fffu;
                q += 4;
            }
            if (too_many)
                continue;  // walked past, to check the set; refused below
            if (length == FB_IE_VARLEN) {
                made->runs.push_back(static_cast<std::uint16_t>(std::min(run, kMaxRecord)));
                made->min_length += 1;
                run = 0;
            } else {
                run += length;
                made->min_length += length;
            }
            const Element element = element_of(enterprise_number, number, enterprise);
            if (element != kNotRead && !(made->present & bit(element))) {
                made->present |= bit(element);
                if (!read[element] || !fits_type(*read[element], length))
                    readable = false;
                give_fixed();
                give(number, length, enterprise_number);
            } else if (length == FB_IE_VARLEN) {
                give_fixed();
                give_filler(FB_IE_VARLEN);
            } else {
                fixed += length;
            }
        }
        give_fixed();
        made->runs.push_back(static_cast<std::uint16_t>(std::min(run, kMaxRecord)));
        made->decoded = !options && (made->present & kAddresses) != 0;
        const bool was_live = lookup(session, id) != nullptr;
        const bool refused = too_many || made->min_length == 0 || made->min_length > kMaxRecord
            || (made->decoded && !readable) || (!was_live && added >= limits.templates_per_session);
        if (refused) {
            ++counters.refused_templates;
            // What the exporter now means by this id is unknown: its data goes unread.
            if (was_live)
                --live;
            overlay[id] = nullptr;
        } else {
            if (!was_live) {
                ++live;
                ++added;
            }
            if (made->decoded) {
                if (set_start == 0) {
                    set_start = copy.size();
                    copy.resize(copy.size() + 4);
                    put16(copy.data() + set_start, set_id);
                }
                const std::size_t at = copy.size();
                copy.resize(at + 4);
                put16(copy.data() + at, id);
                put16(copy.data() + at + 2, made->fields);
                copy.insert(copy.end(), rewritten.begin(), rewritten.end());
                incoming.push_back(made);
            }
            defined[options].push_back(id);
            overlay[id] = std::move(made);
        }
        p = q;
    }
    if (end - p > 0 && end - p < 4 && !only_zeros(p, end))
        return false;
    if (set_start != 0)
        put16(copy.data() + set_start + 2, copy.size() - set_start);
    return true;
}

// Checks a whole message against the session's templates (and those it brings), and builds the
// copy libfixbuf reads. False: malformed. `records`: those the copy holds.
bool Collector::Impl::check(const Session* session, std::span<const std::uint8_t> message, std::size_t& records)
{
    overlay.clear();
    withdrawn_all[0] = withdrawn_all[1] = false;
    defined[0].clear();
    defined[1].clear();
    incoming.clear();
    incoming_next = 0;
    copy.assign(message.begin(), message.begin() + kHeaderSize);
    records = 0;
    std::size_t live = session ? session->templates.size() : 0;
    added = 0;
    std::uint64_t unknown_sets = 0;
    std::uint16_t last_id = 0;  // data sets often come in a row of one template
    TemplatePtr last;
    const std::uint8_t* p = message.data() + kHeaderSize;
    const std::uint8_t* const end = message.data() + message.size();
    while (p < end) {
        if (end - p < 4)
            return false;
        const std::uint16_t set_id = be16(p);
        const std::size_t length = be16(p + 2);
        if (length < 4 || length > static_cast<std::size_t>(end - p))
            return false;
        const std::uint8_t* const body = p + 4;
        const std::uint8_t* const set_end = p + length;
        if (set_id == FB_TID_TS || set_id == FB_TID_OTS) {
            if (!template_set(session, body, set_end, set_id == FB_TID_OTS, live))
                return false;
            last_id = 0;
        } else if (set_id >= FB_TID_MIN_DATA) {
            if (set_id != last_id) {
                last = lookup(session, set_id);
                last_id = set_id;
            }
            if (!last) {
                ++unknown_sets;
            } else {
                const long held = count_records(*last, body, set_end);
                if (held < 0)
                    return false;
                if (last->decoded && held > 0) {
                    copy.insert(copy.end(), p, set_end);
                    records += static_cast<std::size_t>(held);
                }
            }
        }
        // Sets 0, 1 and 4 to 255 are not IPFIX data: skipped.
        p = set_end;
    }
    counters.unknown += unknown_sets;
    return true;
}

bool Collector::Impl::open_buffer(Session& session)
{
    fbSession_t* fixbuf = fbSessionAlloc(model.get());
    if (!fixbuf)
        return false;
    fbSessionSetDomain(fixbuf, session.key.domain);
    fbTemplate_t* wire = fbTemplateAlloc(model.get());
    GError* error = nullptr;
    if (!fbTemplateAppendSpecArray(wire, kWire, 0, &error)
        || fbSessionAddTemplate(fixbuf, TRUE, kInternalTemplate, wire, &error) == 0) {
        g_clear_error(&error);
        fbTemplateFreeUnused(wire);
        fbSessionFree(fixbuf);
        return false;
    }
    fbSessionAddNewTemplateCallback(fixbuf, &Impl::on_template, this);
    session.buffer.reset(fBufAllocForCollection(fixbuf, nullptr));
    if (!session.buffer) {
        fbSessionFree(fixbuf);
        return false;
    }
    fBufSetAutomaticMode(session.buffer.get(), FALSE);
    if (!fBufSetInternalTemplate(session.buffer.get(), kInternalTemplate, &error)) {
        g_clear_error(&error);
        session.buffer.reset();
        return false;
    }
    return true;
}

void Collector::Impl::forget(std::list<Session>::iterator session)
{
    fields -= session->fields;
    index.erase(session->key);
    sessions.erase(session);
    ++counters.evicted;
}

void Collector::Impl::evict_for_room(const Session& keep)
{
    while (fields > field_budget && !sessions.empty() && &sessions.back() != &keep)
        forget(std::prev(sessions.end()));
}

// The message passed: its templates go to the session's book (the session made, or moved to
// the front, first).
Session& Collector::Impl::commit(const SessionKey& key, Session* known, std::uint64_t now_ns)
{
    if (known) {
        const auto at = index.find(key)->second;
        sessions.splice(sessions.begin(), sessions, at);
    } else {
        while (sessions.size() >= limits.sessions)
            forget(std::prev(sessions.end()));
        sessions.emplace_front();
        sessions.front().key = key;
        index.emplace(key, sessions.begin());
    }
    Session& session = sessions.front();
    session.last_seen = now_ns;
    released.clear();
    const auto drop = [&](const TemplatePtr& old) {
        if (old->decoded) {
            session.fields -= old->fields;
            fields -= old->fields;
        }
        session.defined_at.erase(old->id);
        released.push_back(old->id);
    };
    if (withdrawn_all[0] || withdrawn_all[1]) {
        for (auto it = session.templates.begin(); it != session.templates.end();) {
            if (withdrawn_all[it->second->options] && !overlay.contains(it->first)) {
                drop(it->second);
                it = session.templates.erase(it);
            } else {
                ++it;
            }
        }
    }
    ++session.definitions;  // the message's templates, all defined now
    for (auto& [id, now] : overlay) {
        if (const auto old = session.templates.find(id); old != session.templates.end()) {
            drop(old->second);
            session.templates.erase(old);
        } else {
            released.push_back(id);  // libfixbuf may have read it in this message
        }
        if (now) {
            if (now->decoded) {
                session.fields += now->fields;
                fields += now->fields;
            }
            session.defined_at[id] = session.definitions;
            session.templates.emplace(id, std::move(now));
        }
    }
    // An exporter that has used more template ids over its life than a session keeps (it never
    // withdraws them over UDP) goes on being heard: the templates defined longest ago make room,
    // never one this message brought.
    while (session.templates.size() > limits.templates_per_session) {
        const auto oldest = std::min_element(session.defined_at.begin(), session.defined_at.end(),
                                             [&](const auto& a, const auto& b) {
                                                 const bool a_new = overlay.contains(a.first);
                                                 const bool b_new = overlay.contains(b.first);
                                                 if (a_new != b_new)
                                                     return b_new;
                                                 return a.second != b.second ? a.second < b.second : a.first < b.first;
                                             });
        if (oldest == session.defined_at.end() || overlay.contains(oldest->first))
            break;
        const auto found = session.templates.find(oldest->first);
        if (found == session.templates.end()) {
            session.defined_at.erase(oldest);
            continue;
        }
        drop(found->second);
        session.templates.erase(found);
        ++counters.templates_evicted;
    }
    evict_for_room(session);
    return session;
}

void Collector::Impl::on_template(fbSession_t*, std::uint16_t id, fbTemplate_t*, void* self, void** context,
                                  fbTemplateCtxFree_fn* free_context)
{
    // The copy's templates come in the order they were checked; one libfixbuf would have
    // ignored is passed over.
    auto* impl = static_cast<Impl*>(self);
    while (impl->incoming_next < impl->incoming.size() && impl->incoming[impl->incoming_next]->id != id)
        ++impl->incoming_next;
    if (impl->incoming_next >= impl->incoming.size())
        return;  // not one of ours: its records are skipped
    auto* kept = new (std::nothrow) TemplatePtr(impl->incoming[impl->incoming_next++]);
    if (!kept)
        return;
    *context = kept;
    *free_context = [](void* held, void*) { delete static_cast<TemplatePtr*>(held); };
}

// Templates the book no longer holds leave libfixbuf too, now that it read the message.
void Collector::Impl::release(Session& session)
{
    if (!session.buffer)
        return;
    fbSession_t* fixbuf = fBufGetSession(session.buffer.get());
    for (const std::uint16_t id : released) {
        const auto found = session.templates.find(id);
        if (found != session.templates.end() && found->second->decoded)
            continue;
        GError* error = nullptr;
        if (!fbSessionRemoveTemplate(fixbuf, FALSE, id, &error))
            g_clear_error(&error);
    }
}

void Collector::Impl::decode(Session& session, std::uint32_t export_seconds, std::size_t expected,
                             const std::function<void(const Collected&)>& sink)
{
    fBuf_t* buffer = session.buffer.get();
    put16(copy.data() + 2, copy.size());
    // The number libfixbuf expects, so that a gap (or a forged number) does not make it log.
    put32(copy.data() + 8, session.sequence);
    fBufSetBuffer(buffer, copy.data(), copy.size());
    std::size_t read = 0;
    bool clean = false;  // libfixbuf came to the end of the message
    // However libfixbuf leaves the message, the next one starts afresh.
    struct Finish {
        fBuf_t* buffer;
        Session& session;
        const std::size_t& read;
        const bool& clean;
        ~Finish()
        {
            if (clean) {
                session.sequence += static_cast<std::uint32_t>(read);
                return;
            }
            GError* error = nullptr;
            fBufNextMessage(buffer, &error);  // skips what is left (there is no next message)
            g_clear_error(&error);
        }
    } finish{buffer, session, read, clean};

    Wire wire{};
    Collected row;
    row.domain = session.key.domain;
    while (read < expected) {
        GError* error = nullptr;
        std::uint16_t id = 0;
        fbTemplate_t* used = fBufNextCollectionTemplate(buffer, &id, &error);
        if (!used) {
            clean = g_error_matches(error, FB_ERROR_DOMAIN, FB_ERROR_EOM);
            g_clear_error(&error);
            return;
        }
        std::size_t size = sizeof wire;
        if (!fBufNext(buffer, reinterpret_cast<std::uint8_t*>(&wire), &size, &error)) {
            clean = g_error_matches(error, FB_ERROR_DOMAIN, FB_ERROR_EOM);
            g_clear_error(&error);
            return;
        }
        ++read;
        const auto* held = static_cast<const TemplatePtr*>(fbTemplateGetContext(used));
        if (!held)
            continue;
        const std::uint32_t present = (*held)->present;
        const auto has = [present](Element element) { return (present & bit(element)) != 0; };

        bool v4 = (present & (bit(kSrc4) | bit(kDst4))) != 0;
        if (v4 && (present & (bit(kSrc6) | bit(kDst6))) && wire.src4 == 0 && wire.dst4 == 0) {
            // A template with both families: the one this record fills in.
            const auto zero = [](const std::uint8_t* a) { return std::all_of(a, a + 16, [](auto b) { return b == 0; }); };
            v4 = zero(wire.src6) && zero(wire.dst6);
        }
        row.src = {};
        row.dst = {};
        if (v4) {
            row.version = 4;
            put32(row.src.data(), wire.src4);
            put32(row.dst.data(), wire.dst4);
        } else {
            row.version = 6;
            std::memcpy(row.src.data(), wire.src6, 16);
            std::memcpy(row.dst.data(), wire.dst6, 16);
        }
        row.protocol = wire.protocol;
        row.ttl = has(kTtl) ? wire.ttl : has(kMinTtl) ? wire.min_ttl : std::int16_t{-1};
        row.src_port = wire.src_port;
        row.dst_port = wire.dst_port;
        // The family's own ICMP field, else the other one (an exporter may use either).
        if (v4)
            row.icmp_type_code = has(kIcmp4) || !has(kIcmp6) ? wire.icmp4 : wire.icmp6;
        else
            row.icmp_type_code = has(kIcmp6) || !has(kIcmp4) ? wire.icmp6 : wire.icmp4;
        row.tcp_flags = wire.tcp_flags;
        row.packets = has(kPacketDelta) ? wire.packet_delta : has(kPacketTotal) ? wire.packet_total : 1;
        row.octets = has(kOctetDelta) ? wire.octet_delta : has(kOctetTotal) ? wire.octet_total : 0;
        row.flow = !has(kObservedUs) && !has(kObservedMs);
        if (has(kObservedUs))
            row.time_ns = ntp_ns(wire.observed_us);
        else if (has(kObservedMs))
            row.time_ns = scaled(wire.observed_ms, 1'000'000u);
        else if (has(kStartMs))
            row.time_ns = scaled(wire.start_ms, 1'000'000u);
        else if (has(kStartUs))
            row.time_ns = ntp_ns(wire.start_us);
        else if (has(kStartSeconds))
            row.time_ns = std::uint64_t{wire.start_seconds} * 1'000'000'000u;
        else
            row.time_ns = std::uint64_t{export_seconds} * 1'000'000'000u;
        row.os = {};
        if (has(kOs) && wire.os.buf) {
            const std::string_view said(reinterpret_cast<const char*>(wire.os.buf), wire.os.len);
            for (const std::string_view label : kOsLabels)
                if (said == label)
                    row.os = label;
        }
        row.label = {};
        if (has(kLabel) && wire.label.buf)
            row.label = protocol_label({reinterpret_cast<const char*>(wire.label.buf), wire.label.len}, row.protocol);
        ++counters.records;
        sink(row);
    }
    // Every record the checks counted is read: whatever follows is templates only.
    GError* error = nullptr;
    std::uint16_t id = 0;
    if (fBufNextCollectionTemplate(buffer, &id, &error)) {
        clean = false;  // a record the checks did not count: the message is left there
        return;
    }
    clean = g_error_matches(error, FB_ERROR_DOMAIN, FB_ERROR_EOM);
    g_clear_error(&error);
}

Collector::Collector(Limits limits, std::uint32_t enterprise) : impl_(std::make_unique<Impl>(limits, enterprise))
{
    silence_fixbuf();
}

Collector::~Collector() = default;

const Collector::Counters& Collector::counters() const
{
    return impl_->counters;
}

bool Collector::feed(const Exporter& from, std::span<const std::uint8_t> message,
                     const std::function<void(const Collected&)>& sink, std::uint64_t now_ns)
{
    Impl& impl = *impl_;
    if (message.size() < kHeaderSize || message.size() > kMaxMessage || be16(message.data()) != 10
        || be16(message.data() + 2) != message.size()) {
        ++impl.counters.malformed;
        return false;
    }
    const SessionKey key{from, be32(message.data() + 12)};
    const auto found = impl.index.find(key);
    Session* known = found == impl.index.end() ? nullptr : &*found->second;
    std::size_t records = 0;
    if (!impl.check(known, message, records)) {
        ++impl.counters.malformed;
        return false;
    }
    ++impl.counters.messages;
    Session& session = impl.commit(key, known, now_ns);
    if (!impl.incoming.empty() && !session.buffer && !impl.open_buffer(session)) {
        // libfixbuf could not be set up: the templates stay unread, and so do their records.
        for (const TemplatePtr& lost : impl.incoming) {
            const auto found = session.templates.find(lost->id);
            if (found != session.templates.end() && found->second == lost) {
                session.fields -= lost->fields;
                impl.fields -= lost->fields;
                session.templates.erase(found);
            }
        }
        return true;
    }
    if (impl.copy.size() > kHeaderSize && session.buffer) {
        try {
            impl.decode(session, be32(message.data() + 4), records, sink);
        } catch (...) {
            impl.release(session);
            throw;
        }
    }
    impl.release(session);
    return true;
}

std::size_t Collector::exporters(std::uint64_t now_ns, std::uint64_t window_ns) const
{
    const std::uint64_t since = now_ns > window_ns ? now_ns - window_ns : 0;
    std::vector<const Exporter*> heard;
    heard.reserve(impl_->sessions.size());
    for (const Session& session : impl_->sessions)
        if (session.last_seen >= since)
            heard.push_back(&session.key.from);
    const auto order = [](const Exporter* a, const Exporter* b) {
        return std::tie(a->version, a->address, a->port) < std::tie(b->version, b->address, b->port);
    };
    std::sort(heard.begin(), heard.end(), order);
    return static_cast<std::size_t>(
        std::unique(heard.begin(), heard.end(), [](const Exporter* a, const Exporter* b) { return *a == *b; })
        - heard.begin());
}

}  // namespace vantrel::ipfix
