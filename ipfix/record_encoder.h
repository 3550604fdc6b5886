#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <vector>

#include "flow_table.h"
#include "observation.h"

// libfixbuf's types stay behind this class.
struct fBuf_st;
struct fbInfoModel_st;
struct fbSession_st;

namespace vantrel::ipfix {

// Template identifiers, fixed so that a capture of the export reads the same each time.
inline constexpr std::uint16_t kFlowTemplate4 = 256;
inline constexpr std::uint16_t kFlowTemplate6 = 257;
inline constexpr std::uint16_t kPacketTemplate4 = 258;
inline constexpr std::uint16_t kPacketTemplate6 = 259;
// Our own information elements, under the enterprise number the build sets.
extern const std::uint32_t kEnterpriseNumber;
inline constexpr std::uint16_t kCountryElement = 1;
inline constexpr std::uint16_t kOsGuessElement = 2;
// A packet record's row label ("TCP", "UDP", "ICMP", "IP"): "IP" also for a TCP or UDP packet whose
// header the sensor did not see (a later fragment), which the protocol number alone cannot tell.
inline constexpr std::uint16_t kProtocolLabelElement = 3;

struct EncoderError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes flow or packet records into IPFIX messages (RFC 7011) with libfixbuf, in memory, and
// hands each message over as it is completed, so that the caller sends it as its transport
// allows. Messages carry one observation domain each, with its sequence numbers; the templates
// go in a message of their own before the first record of a domain and again whenever asked
// (add_templates).
class RecordEncoder {
public:
    struct Settings {
        std::uint32_t enterprise = kEnterpriseNumber;  // the Private Enterprise Number of our elements
        bool packets = false;               // packet records instead of flow records
        bool ipv6 = true;                   // IPv6 records too (their templates are sent)
        std::uint16_t message_size = 1400;  // the largest message, in bytes
    };
    // A completed message and the records it holds; its bytes are valid during the call only.
    using Deliver = std::function<void(std::span<const std::uint8_t> message, std::size_t records)>;

    // Throws EncoderError when libfixbuf cannot be set up.
    RecordEncoder(Settings settings, Deliver deliver);
    ~RecordEncoder();
    RecordEncoder(const RecordEncoder&) = delete;
    RecordEncoder& operator=(const RecordEncoder&) = delete;

    // Each may complete the message under way (when the record does not fit) and deliver it.
    // They throw EncoderError when libfixbuf fails.
    void add_flow(const FlowRecord& flow);
    void add_packet(const Observation& packet);
    void add_templates();
    // Completes and delivers the message under way, if it holds anything.
    void flush();

    // Records in the message under way.
    std::size_t pending_records() const { return pending_; }

    // The transport session starts again (a new TCP connection): the next record of each
    // domain is preceded by the templates. Sequence numbers go on.
    void restart_session();

private:
    void enter_domain(std::uint32_t domain);
    // Makes this session's templates and adds them: internal ones too when `internal`.
    void add_session_templates(::fbSession_st* session, bool internal);
    void append(std::uint16_t template_id, const void* record, std::size_t size);
    // After each call into libfixbuf: delivers the message it completed meanwhile, if any.
    // `records`: how many records that message holds.
    void delivered(std::size_t records);

    Settings settings_;
    Deliver deliver_;
    struct FreeModel {
        void operator()(fbInfoModel_st* model) const noexcept;
    };
    struct FreeBuffer {
        void operator()(fBuf_st* buffer) const noexcept;
    };
    std::unique_ptr<fbInfoModel_st, FreeModel> model_;
    std::vector<std::uint8_t> out_;
    std::unique_ptr<fBuf_st, FreeBuffer> buffer_;  // owns the session and the exporter
    std::set<std::uint32_t> domains_;    // domains whose templates the session holds
    std::set<std::uint32_t> announced_;  // those whose templates this transport session has seen
    std::uint32_t domain_ = 0;
    bool domain_set_ = false;
    std::uint16_t template_ = 0;  // the template of the set under way; 0: none yet
    std::size_t pending_ = 0;
    bool written_ = false;  // the message under way holds something
};

}  // namespace vantrel::ipfix
