/*
 * Turns flows or single packets into IPFIX messages in one memory buffer and hands each finished
 * message to a callback. A record is copied into a packed struct that mirrors a template array,
 * then given to libfixbuf, which completes a message in out_ when the next record does not fit.
 * The library calls that may complete a message share one pattern: note pending_, call, set
 * pending_ to zero if a message appeared, then let delivered pass it on. enter_domain runs before
 * each record, so that its domain and templates are in place.
 */
#include "record_encoder.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include <fixbuf/public.h>

namespace vantrel::ipfix {

// The number comes from a macro of the build and is defined here, so that code including the
// header does not need the macro.
const std::uint32_t kEnterpriseNumber = VANTREL_IPFIX_PEN;

namespace {

// The records as libfixbuf reads them from memory: the fields in the order of the templates
// below, with no padding between them.
struct FlowWire4 {
    // Sizes go down from 8 bytes to 1, so natural alignment leaves no gap between fields. A new
    // field goes among those of its own size, here and in kFlow4 alike.
    std::uint64_t start_ms, end_ms, packets, octets;
    fbVarfield_t country, os;
    std::uint32_t src, dst, source_as, sampling;
    std::uint16_t src_port, dst_port, icmp_type_code, tcp_flags;
    std::uint8_t protocol, min_ttl, max_ttl, end_reason;
};
// The two addresses take 32 bytes, a multiple of 8, so the 4-byte fields after them stay aligned.
struct FlowWire6 {
    std::uint64_t start_ms, end_ms, packets, octets;
    fbVarfield_t country, os;
    std::uint8_t src[16], dst[16];
    std::uint32_t source_as, sampling;
    std::uint16_t src_port, dst_port, icmp_type_code, tcp_flags;
    std::uint8_t protocol, min_ttl, max_ttl, end_reason;
};
struct PacketWire4 {
    std::uint64_t time;  // NTP format
    fbVarfield_t country, os, label;
    std::uint32_t src, dst, source_as;
    std::uint16_t src_port, dst_port, icmp_type_code;
    std::uint8_t protocol, ttl;
};
struct PacketWire6 {
    std::uint64_t time;
    fbVarfield_t country, os, label;
    std::uint8_t src[16], dst[16];
    std::uint32_t source_as;
    std::uint16_t src_port, dst_port, icmp_type_code;
    std::uint8_t protocol, ttl;
};
// The last field's offset must equal the sizes of the fields before it added up, which shows there
// is no padding between them. For FlowWire4: 4*8 + 2*16 + 4*4 + 4*2 + 3 = 91; IPv6 addresses add
// 24, giving 115. The 16 is an fbVarfield_t with an 8-byte length and pointer, so a 32-bit build
// stops here.
static_assert(offsetof(FlowWire4, end_reason) == 91 && offsetof(FlowWire6, end_reason) == 115);
static_assert(offsetof(PacketWire4, ttl) == 75 && offsetof(PacketWire6, ttl) == 99);

// Each name is used both for the element added to the model and in the template arrays, which find
// the element by that name; the macros keep the two equal.
#define COUNTRY_NAME "vantrelCountry"
#define OS_NAME "vantrelOsGuess"
#define LABEL_NAME "vantrelProtocolLabel"

// Order and lengths must follow FlowWire4 field by field, since this array describes the record in
// memory as well as on the wire. FB_IE_VARLEN is an fbVarfield_t in memory. FB_IESPEC_NULL must
// stay last: fbTemplateAppendSpecArray is given no count.
fbInfoElementSpec_t kFlow4[] = {
    {const_cast<char*>("flowStartMilliseconds"), 8, 0},   {const_cast<char*>("flowEndMilliseconds"), 8, 0},
    {const_cast<char*>("packetDeltaCount"), 8, 0},        {const_cast<char*>("octetDeltaCount"), 8, 0},
    {const_cast<char*>(COUNTRY_NAME), FB_IE_VARLEN, 0},   {const_cast<char*>(OS_NAME), FB_IE_VARLEN, 0},
    {const_cast<char*>("sourceIPv4Address"), 4, 0},       {const_cast<char*>("destinationIPv4Address"), 4, 0},
    {const_cast<char*>("bgpSourceAsNumber"), 4, 0},       {const_cast<char*>("samplingPacketInterval"), 4, 0},
    {const_cast<char*>("sourceTransportPort"), 2, 0},     {const_cast<char*>("destinationTransportPort"), 2, 0},
    {const_cast<char*>("icmpTypeCodeIPv4"), 2, 0},        {const_cast<char*>("tcpControlBits"), 2, 0},
    {const_cast<char*>("protocolIdentifier"), 1, 0},      {const_cast<char*>("minimumTTL"), 1, 0},
    {const_cast<char*>("maximumTTL"), 1, 0},              {const_cast<char*>("flowEndReason"), 1, 0},
    FB_IESPEC_NULL};
// Differs from kFlow4 in the two address elements and in the ICMP one, which IPFIX defines
// separately for IPv6.
fbInfoElementSpec_t kFlow6[] = {
    {const_cast<char*>("flowStartMilliseconds"), 8, 0},   {const_cast<char*>("flowEndMilliseconds"), 8, 0},
    {const_cast<char*>("packetDeltaCount"), 8, 0},        {const_cast<char*>("octetDeltaCount"), 8, 0},
    {const_cast<char*>(COUNTRY_NAME), FB_IE_VARLEN, 0},   {const_cast<char*>(OS_NAME), FB_IE_VARLEN, 0},
    {const_cast<char*>("sourceIPv6Address"), 16, 0},      {const_cast<char*>("destinationIPv6Address"), 16, 0},
    {const_cast<char*>("bgpSourceAsNumber"), 4, 0},       {const_cast<char*>("samplingPacketInterval"), 4, 0},
    {const_cast<char*>("sourceTransportPort"), 2, 0},     {const_cast<char*>("destinationTransportPort"), 2, 0},
    {const_cast<char*>("icmpTypeCodeIPv6"), 2, 0},        {const_cast<char*>("tcpControlBits"), 2, 0},
    {const_cast<char*>("protocolIdentifier"), 1, 0},      {const_cast<char*>("minimumTTL"), 1, 0},
    {const_cast<char*>("maximumTTL"), 1, 0},              {const_cast<char*>("flowEndReason"), 1, 0},
    FB_IESPEC_NULL};
// Despite its name, the time element takes the 64-bit NTP value made by ntp_microseconds, not a
// count of microseconds.
fbInfoElementSpec_t kPacket4[] = {
    {const_cast<char*>("observationTimeMicroseconds"), 8, 0},
    {const_cast<char*>(COUNTRY_NAME), FB_IE_VARLEN, 0},   {const_cast<char*>(OS_NAME), FB_IE_VARLEN, 0},
    {const_cast<char*>(LABEL_NAME), FB_IE_VARLEN, 0},
    {const_cast<char*>("sourceIPv4Address"), 4, 0},       {const_cast<char*>("destinationIPv4Address"), 4, 0},
    {const_cast<char*>("bgpSourceAsNumber"), 4, 0},
    {const_cast<char*>("sourceTransportPort"), 2, 0},     {const_cast<char*>("destinationTransportPort"), 2, 0},
    {const_cast<char*>("icmpTypeCodeIPv4"), 2, 0},
    {const_cast<char*>("protocolIdentifier"), 1, 0},      {const_cast<char*>("ipTTL"), 1, 0},
    FB_IESPEC_NULL};
fbInfoElementSpec_t kPacket6[] = {
    {const_cast<char*>("observationTimeMicroseconds"), 8, 0},
    {const_cast<char*>(COUNTRY_NAME), FB_IE_VARLEN, 0},   {const_cast<char*>(OS_NAME), FB_IE_VARLEN, 0},
    {const_cast<char*>(LABEL_NAME), FB_IE_VARLEN, 0},
    {const_cast<char*>("sourceIPv6Address"), 16, 0},      {const_cast<char*>("destinationIPv6Address"), 16, 0},
    {const_cast<char*>("bgpSourceAsNumber"), 4, 0},
    {const_cast<char*>("sourceTransportPort"), 2, 0},     {const_cast<char*>("destinationTransportPort"), 2, 0},
    {const_cast<char*>("icmpTypeCodeIPv6"), 2, 0},
    {const_cast<char*>("protocolIdentifier"), 1, 0},      {const_cast<char*>("ipTTL"), 1, 0},
    FB_IESPEC_NULL};

struct TemplateFields {
    std::uint16_t id;
    fbInfoElementSpec_t* fields;
};
// Both tables must keep the same number of entries: add_session_templates picks one with a
// conditional expression, which gives an array to loop over only if the types match.
constexpr TemplateFields kFlowTemplates[] = {{kFlowTemplate4, kFlow4}, {kFlowTemplate6, kFlow6}};
constexpr TemplateFields kPacketTemplates[] = {{kPacketTemplate4, kPacket4}, {kPacketTemplate6, kPacket6}};

struct FreeError {
    void operator()(GError* error) const noexcept { g_clear_error(&error); }
};
using Error = std::unique_ptr<GError, FreeError>;

// Takes over the GError: its message is copied into the exception before `owned` frees it. With a
// null error the text is `what` alone.
[[noreturn]] void fail(const char* what, GError* error)
{
    const Error owned(error);
    throw EncoderError(std::string("IPFIX: ") + what + (error ? std::string(": ") + error->message : std::string()));
}

std::uint32_t ipv4(const std::array<std::uint8_t, 16>& address)
{
    return std::uint32_t{address[0]} << 24 | std::uint32_t{address[1]} << 16 | std::uint32_t{address[2]} << 8
        | address[3];
}

// Points at the caller's characters without copying them, so they must outlive the fBufAppend call
// that reads them. A packet's country lies inside the Observation itself, which add_packet holds
// by reference until append returns.
fbVarfield_t text(std::string_view value)
{
    fbVarfield_t field{};
    field.len = value.size();
    field.buf = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data()));
    return field;
}

// RFC 7011's dateTimeMicroseconds: NTP seconds and fraction, the fraction's last 11 bits zero;
// rounded up to that step, so that a reader that truncates gets the same microsecond back.
std::uint64_t ntp_microseconds(std::uint64_t time_ns)
{
    constexpr std::uint64_t kNtpToUnix = 2'208'988'800u;
    const std::uint64_t seconds = time_ns / 1'000'000'000u + kNtpToUnix;
    const std::uint64_t micros = time_ns / 1'000u % 1'000'000u;
    // For 1 microsecond, 4294.97 is rounded up to 4295 and then to 6144, the next multiple of
    // 2048. Read back, 6144 * 10^6 / 2^32 is 1.43, truncated to 1; rounding down to 4096 would
    // give 0.95 and so 0.
    std::uint64_t fraction = ((micros << 32) + 999'999u) / 1'000'000u;
    fraction = (fraction + 0x7ffu) & ~std::uint64_t{0x7ffu};
    if (fraction > 0xffffffffu)
        fraction = 0xfffff800u;
    // The format has 32 bits for the seconds, so they start again from 0 at Unix second
    // 2085978496.
    return (seconds & 0xffffffffu) << 32 | fraction;
}

// The addresses as a record of either family holds them: IPv4 as a number, IPv6 as its bytes.
template <typename Wire>
void put_addresses(Wire& wire, const std::array<std::uint8_t, 16>& src, const std::array<std::uint8_t, 16>& dst)
{
    // The type of the member tells the family. The choice must be made at compile time, since
    // neither branch fits the other kind of struct.
    if constexpr (std::is_same_v<decltype(wire.src), std::uint32_t>) {
        wire.src = ipv4(src);
        wire.dst = ipv4(dst);
    } else {
        std::memcpy(wire.src, src.data(), sizeof wire.src);
        std::memcpy(wire.dst, dst.data(), sizeof wire.dst);
    }
}

template <typename Wire>
Wire flow_wire(const FlowRecord& flow)
{
    Wire wire{};
    // Whole milliseconds, the rest cut off: 1999999 ns gives 1.
    wire.start_ms = flow.start_ns / 1'000'000u;
    wire.end_ms = flow.end_ns / 1'000'000u;
    wire.packets = flow.packets;
    wire.octets = flow.octets;
    wire.country = text(flow.country_text());
    wire.os = text(flow.os);
    put_addresses(wire, flow.src, flow.dst);
    wire.source_as = flow.source_as;
    wire.sampling = 1;  // every packet is counted
    wire.src_port = flow.src_port;
    wire.dst_port = flow.dst_port;
    wire.icmp_type_code = flow.icmp_type_code;
    wire.tcp_flags = flow.tcp_flags;
    wire.protocol = flow.protocol;
    wire.min_ttl = flow.min_ttl;
    wire.max_ttl = flow.max_ttl;
    // The value goes out as it stands, so the enumerators must be the numbers that flowEndReason
    // uses.
    wire.end_reason = static_cast<std::uint8_t>(flow.end_reason);
    return wire;
}

// The Observation's packet count, octets and TCP flags have no field in the packet templates and
// are left out; its domain goes into the message header instead.
template <typename Wire>
Wire packet_wire(const Observation& packet)
{
    Wire wire{};
    wire.time = ntp_microseconds(packet.time_ns);
    wire.country = text(packet.country_text());
    wire.os = text(packet.os);
    wire.label = text(packet.label);
    put_addresses(wire, packet.src, packet.dst);
    wire.source_as = packet.source_as;
    wire.src_port = packet.src_port;
    wire.dst_port = packet.dst_port;
    wire.icmp_type_code = packet.icmp_type_code;
    wire.protocol = packet.protocol;
    wire.ttl = packet.ttl;
    return wire;
}

}  // namespace

void RecordEncoder::FreeModel::operator()(fbInfoModel_st* model) const noexcept
{
    fbInfoModelFree(model);
}

// Frees the session and the exporter too, so neither may be freed separately once buffer_ is set.
void RecordEncoder::FreeBuffer::operator()(fBuf_st* buffer) const noexcept
{
    fBufFree(buffer);
}

// The order is fixed: the model with our elements, the session with its templates, the exporter
// over out_, and last the buffer that takes the session and exporter over.
RecordEncoder::RecordEncoder(Settings settings, Deliver deliver)
    : settings_(settings), deliver_(std::move(deliver)), model_(fbInfoModelAlloc())
{
    if (!model_)
        throw EncoderError("IPFIX: no se pudo crear el modelo de información");
    fbInfoElement_t country = FB_IE_INIT_FULL(COUNTRY_NAME, settings_.enterprise, kCountryElement, FB_IE_VARLEN,
                                              FB_IE_DEFAULT, 0, 0, FB_STRING, nullptr);
    fbInfoElement_t os = FB_IE_INIT_FULL(OS_NAME, settings_.enterprise, kOsGuessElement, FB_IE_VARLEN,
                                         FB_IE_DEFAULT, 0, 0, FB_STRING, nullptr);
    fbInfoElement_t label = FB_IE_INIT_FULL(LABEL_NAME, settings_.enterprise, kProtocolLabelElement, FB_IE_VARLEN,
                                            FB_IE_DEFAULT, 0, 0, FB_STRING, nullptr);
    // The elements must be in the model before the templates are made, which look them up there by
    // name.
    fbInfoModelAddElement(model_.get(), &country);
    fbInfoModelAddElement(model_.get(), &os);
    fbInfoModelAddElement(model_.get(), &label);

    // Zeroed, so that delivered finds no message while the first templates are added. The exporter
    // keeps a pointer to these bytes: out_ must not be resized or reassigned afterwards.
    out_.assign(settings_.message_size, 0);
    fbSession_t* session = fbSessionAlloc(model_.get());
    if (!session)
        throw EncoderError("IPFIX: no se pudo crear la sesión");
    // The internal templates describe the records in memory, the external ones the same fields
    // on the wire; both are added to the session before it has a buffer, so that nothing is
    // written yet.
    try {
        add_session_templates(session, true);
    } catch (...) {
        // Nothing owns the session until the buffer exists, so each failure before that frees it
        // by hand.
        fbSessionFree(session);
        throw;
    }
    // A new session is in domain 0, so the external templates just added are that domain's.
    // enter_domain(0) then exports them instead of adding them again.
    domains_.insert(0);
    // libfixbuf writes each message it completes at the start of this buffer, whose size is the
    // largest message it makes. A message begins with the version number 10: its second byte
    // is cleared once the message is taken, and found set again after a call into libfixbuf
    // that completed the next one (never more than one per call).
    fbExporter_t* exporter = fbExporterAllocBuffer(out_.data(), settings_.message_size);
    if (!exporter) {
        fbSessionFree(session);
        throw EncoderError("IPFIX: no se pudo crear el exportador");
    }
    buffer_.reset(fBufAllocForExport(session, exporter));
    if (!buffer_) {
        fbSessionFree(session);
        throw EncoderError("IPFIX: no se pudo crear el búfer de exportación");
    }
}

// Does not call flush: records still in the message under way are not delivered unless the caller
// flushes first.
RecordEncoder::~RecordEncoder()
{
    // The buffer and its session use the model: they go first.
    buffer_.reset();
    model_.reset();
}

// Callers pass the count they noted before calling the library, because pending_ may by now
// describe the next message.
void RecordEncoder::delivered(std::size_t records)
{
    if (out_[0] != 0 || out_[1] != 10)
        return;
    // Bytes 2 and 3 hold the message's length, high byte first: 0x05 0x78 is 1400. The cap keeps
    // the span inside out_.
    std::size_t length = std::min<std::size_t>(std::size_t{out_[2]} << 8 | out_[3], out_.size());
    // A template switched just as the message filled leaves a set header with nothing after it
    // at the end: a message a strict collector may refuse. It goes, and the length with it.
    std::size_t set = 16, last = 0;
    // Sets follow the 16-byte message header. Each begins with a 4-byte header whose last two
    // bytes give the set's length, that header included.
    while (set + 4 <= length) {
        const std::size_t set_length = std::size_t{out_[set + 2]} << 8 | out_[set + 3];
        // A shorter length cannot cover the set's own header, and 0 would keep the loop on the
        // same set for ever.
        if (set_length < 4)
            break;
        last = set;
        set += set_length;
    }
    // With a message of 1200 bytes and a bare header at 1196, the length becomes 1196, written
    // back as 0x04 0xac.
    if (last != 0 && last + 4 == length && (std::size_t{out_[last + 2]} << 8 | out_[last + 3]) == 4) {
        length = last;
        out_[2] = static_cast<std::uint8_t>(length >> 8);
        out_[3] = static_cast<std::uint8_t>(length);
    }
    if (deliver_)
        deliver_({out_.data(), length}, records);
    // Without this mark the next call would deliver the same bytes again.
    out_[1] = 0;
}

void RecordEncoder::add_session_templates(fbSession_t* session, bool internal)
{
    for (const TemplateFields& chosen : settings_.packets ? kPacketTemplates : kFlowTemplates) {
        // An IPv6 record given while these are left out makes append throw, as its template does
        // not exist.
        if (!settings_.ipv6 && (chosen.id == kFlowTemplate6 || chosen.id == kPacketTemplate6))
            continue;
        for (const gboolean which : {gboolean{TRUE}, gboolean{FALSE}}) {
            // Internal templates hold for the whole session, external ones for a single domain, so
            // a further domain needs just the external ones.
            if (which && !internal)
                continue;
            fbTemplate_t* made = fbTemplateAlloc(model_.get());
            GError* error = nullptr;
            const std::size_t before = pending_;
            if (!fbTemplateAppendSpecArray(made, chosen.fields, 0, &error)
                || fbSessionAddTemplate(session, which, chosen.id, made, &error) == 0) {
                // The session did not take the template, so it is freed here, before fail throws.
                fbTemplateFreeUnused(made);
                fail("plantilla", error);
            }
            // With a buffer, an external template is written as it is added.
            if (out_[1] == 10)
                pending_ = 0;
            delivered(before);
        }
    }
}

// domains_ is kept, because the session still holds those templates: enter_domain exports them
// again rather than adding them. The message under way is left as it is.
void RecordEncoder::restart_session()
{
    announced_.clear();
}

void RecordEncoder::enter_domain(std::uint32_t domain)
{
    // The usual case, the same domain with its templates already announced, costs one lookup.
    // After restart_session the lookup fails and the templates go out again.
    if (domain_set_ && domain == domain_ && announced_.contains(domain))
        return;
    fbSession_t* session = fBufGetSession(buffer_.get());
    // A message belongs to one domain.
    if (domain_set_ && domain != domain_) {
        // Must come before the switch, while the session is still in the domain of the records it
        // holds.
        flush();
        fbSessionSetDomain(session, domain);
    } else if (!domain_set_) {
        fbSessionSetDomain(session, domain);
    }
    domain_ = domain;
    domain_set_ = true;
    // Makes the next append select its templates again, now from this domain's.
    template_ = 0;
    GError* error = nullptr;
    if (!domains_.contains(domain)) {
        // Templates added to a domain of a session with a buffer are written as they are added.
        add_session_templates(session, false);
        domains_.insert(domain);
    } else {
        const std::size_t before = pending_;
        if (!fbSessionExportTemplates(session, &error))
            fail("plantillas", error);
        if (out_[1] == 10)
            pending_ = 0;
        delivered(before);
    }
    // Reached only if no call above threw, so a failed announcement is tried again with the
    // domain's next record.
    announced_.insert(domain);
    written_ = true;
}

// Before the first record this announces domain 0, the initial value of domain_. In a domain not
// yet announced enter_domain does the whole job, so the templates are not sent twice.
void RecordEncoder::add_templates()
{
    if (!domain_set_ || !announced_.contains(domain_)) {
        enter_domain(domain_);
        return;
    }
    const std::size_t before = pending_;
    GError* error = nullptr;
    if (!fbSessionExportTemplates(fBufGetSession(buffer_.get()), &error))
        fail("plantillas", error);
    if (out_[1] == 10)
        pending_ = 0;
    delivered(before);
    template_ = 0;
    written_ = true;
}

void RecordEncoder::append(std::uint16_t template_id, const void* record, std::size_t size)
{
    GError* error = nullptr;
    if (template_ != template_id) {
        // The internal template says how to read the struct, the export one how to write it. Both
        // use the same identifier and must be set before fBufAppend.
        if (!fBufSetInternalTemplate(buffer_.get(), template_id, &error))
            fail("plantilla interna", error);
        const std::size_t before = pending_;
        if (!fBufSetExportTemplate(buffer_.get(), template_id, &error))
            fail("plantilla de exportación", error);
        if (out_[1] == 10)
            pending_ = 0;
        delivered(before);
        template_ = template_id;
    }
    // With 20 records pending and a 21st that does not fit, `before` is 20, the finished message
    // is delivered with 20, and pending_ goes to 0 and then 1. If it fits, delivered returns at
    // once and pending_ becomes 21.
    const std::size_t before = pending_;
    if (!fBufAppend(buffer_.get(), static_cast<std::uint8_t*>(const_cast<void*>(record)), size, &error))
        fail("registro", error);
    // A record that did not fit completed the message before it, and begins the next one.
    if (out_[1] == 10)
        pending_ = 0;
    delivered(before);
    ++pending_;
    written_ = true;
}

// Needs an encoder set up for flow records: with settings_.packets on, the flow templates are not
// in the session and append throws. A version other than 6 is written as IPv4.
void RecordEncoder::add_flow(const FlowRecord& flow)
{
    enter_domain(flow.domain);
    if (flow.version == 6) {
        const FlowWire6 wire = flow_wire<FlowWire6>(flow);
        append(kFlowTemplate6, &wire, sizeof wire);
    } else {
        const FlowWire4 wire = flow_wire<FlowWire4>(flow);
        append(kFlowTemplate4, &wire, sizeof wire);
    }
}

// The counterpart of add_flow, which needs settings_.packets on for the same reason.
void RecordEncoder::add_packet(const Observation& packet)
{
    enter_domain(packet.domain);
    if (packet.version == 6) {
        const PacketWire6 wire = packet_wire<PacketWire6>(packet);
        append(kPacketTemplate6, &wire, sizeof wire);
    } else {
        const PacketWire4 wire = packet_wire<PacketWire4>(packet);
        append(kPacketTemplate4, &wire, sizeof wire);
    }
}

void RecordEncoder::flush()
{
    // written_ is also set by templates alone, so a message without records is still sent; a
    // second flush in a row does nothing.
    if (!std::exchange(written_, false))
        return;
    const std::size_t before = pending_;
    // Reset before the call, so that the counters describe a new message even if fBufEmit fails
    // and fail throws.
    pending_ = 0;
    template_ = 0;
    GError* error = nullptr;
    if (!fBufEmit(buffer_.get(), &error))
        fail("mensaje", error);
    delivered(before);
}

}  // namespace vantrel::ipfix
