#include "flow_exporter.h"

#include <poll.h>

#include <algorithm>
#include <utility>

#include "record_encoder.h"
#include "sender.h"

namespace vantrel::ipfix {

namespace {

constexpr std::size_t kBatch = 4096;
// How long a wake-up lets more packets come before it takes them.
constexpr std::chrono::milliseconds kGather{1};

std::uint64_t nanoseconds(std::chrono::seconds value)
{
    return static_cast<std::uint64_t>(value.count()) * 1'000'000'000u;
}

}  // namespace

FlowExporter::FlowExporter(Settings settings, Say say) : settings_(std::move(settings)), say_(std::move(say)) {}

FlowExporter::~FlowExporter()
{
    finish(std::chrono::milliseconds(0));
}

bool FlowExporter::open(std::string* error)
{
    try {
        RecordEncoder::Settings encoding;
        if (settings_.enterprise != 0)
            encoding.enterprise = settings_.enterprise;
        encoding.packets = settings_.packets;
        encoding.ipv6 = settings_.ipv6;
        // A datagram that no link on the way has to split; a stream takes larger messages.
        encoding.message_size = settings_.destination.transport == Destination::Transport::udp ? 1400 : 8192;
        encoder_ = std::make_unique<RecordEncoder>(
            encoding, [this](std::span<const std::uint8_t> message, std::size_t records) { sender_->give(message, records); });
    } catch (const EncoderError& failure) {
        *error = failure.what();
        return false;
    }
    table_ = std::make_unique<FlowTable>(nanoseconds(settings_.active), nanoseconds(settings_.idle), settings_.flow_limit);
    sender_ = std::make_unique<Sender>(settings_.destination, [this](const std::string& text) {
        if (say_)
            say_(text);
    });
    if (!wakeup_.valid()) {
        *error = "no se pudo crear un eventfd";
        return false;
    }
    return sender_->open(error);
}

void FlowExporter::set_say(Say say)
{
    say_ = std::move(say);
}

void FlowExporter::start()
{
    templates_sent_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { run(); });
}

void FlowExporter::observe(const Observation& packet, bool wait)
{
    using Push = BoundedHandover<Observation>::Push;
    // Without IPv6 templates an IPv6 record could not be written.
    if (packet.version == 6 && !settings_.ipv6) {
        not_taken_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Observation copy = packet;
    const Push pushed = wait ? handover_.push(std::move(copy)) : handover_.try_push(std::move(copy));
    if (pushed == Push::queued_wake)
        wakeup_.signal();
    else if (pushed == Push::full || pushed == Push::closed)
        not_taken_.fetch_add(1, std::memory_order_relaxed);
}

void FlowExporter::finish(std::chrono::milliseconds patience)
{
    std::lock_guard lock(finish_mutex_);
    if (finished_)
        return;
    finished_ = true;
    if (!thread_.joinable())
        return;
    patience_ = patience;
    stopping_.store(true);
    wakeup_.signal();
    thread_.join();
}

FlowExporter::Totals FlowExporter::totals() const
{
    return Totals{records_.load(), messages_.load(), early_.load(), not_taken_.load(), lost_.load() + sender_lost_.load()};
}

std::string FlowExporter::start_text() const
{
    return std::string("IPFIX: ") + (settings_.packets ? "paquetes a " : "flujos a ") + settings_.destination.text();
}

std::string FlowExporter::end_text() const
{
    const Totals done = totals();
    std::string text = std::string(done.lost > 0 ? "❌ " : "") + "IPFIX: " + std::to_string(done.records)
        + (settings_.packets ? (done.records == 1 ? " registro" : " registros") : (done.records == 1 ? " flujo" : " flujos"))
        + " en " + std::to_string(done.messages) + (done.messages == 1 ? " mensaje" : " mensajes") + " a "
        + settings_.destination.text();
    if (done.early > 0)
        text += "; " + std::to_string(done.early) + " enviados antes de tiempo (tabla de flujos llena)";
    if (done.not_taken > 0)
        text += "; " + std::to_string(done.not_taken) + " paquetes sin exportar (el exportador no daba abasto)";
    if (done.lost > 0)
        text += "; " + std::to_string(done.lost) + " registros no llegaron al colector";
    return text;
}

bool FlowExporter::incomplete() const
{
    return totals().lost > 0;
}

std::uint64_t FlowExporter::clock_ns() const
{
    if (!settings_.live || latest_ns_ == 0)
        return latest_ns_;
    // The source's clock (a remote sensor's may differ from ours), moved on by the time that has
    // passed here since its latest packet: a quiet link still ends its flows.
    const auto quiet = std::chrono::steady_clock::now() - latest_seen_;
    return latest_ns_ + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(quiet).count());
}

void FlowExporter::keep(const FlowRecord& flow)
{
    if (flows_ready_.size() >= kBacklogRecords) {
        overflowed();
        return;
    }
    flows_ready_.push_back(flow);
}

// The collector takes less than comes: what finds no room waits nowhere, and is counted.
void FlowExporter::overflowed()
{
    lost_.fetch_add(1, std::memory_order_relaxed);
    if (std::exchange(said_overflow_, true) || !say_)
        return;
    say_("IPFIX: el colector " + settings_.destination.text() + " no toma los registros a tiempo: los que no caben en la cola ("
         + std::to_string(kBacklogRecords) + ") se pierden y se cuentan");
}

void FlowExporter::meter(const std::vector<Observation>& batch)
{
    for (const Observation& packet : batch) {
        if (packet.time_ns > latest_ns_) {
            latest_ns_ = packet.time_ns;
            latest_seen_ = std::chrono::steady_clock::now();
        }
        if (settings_.packets) {
            if (packets_ready_.size() >= kBacklogRecords)
                overflowed();
            else
                packets_ready_.push_back(packet);
            continue;
        }
        table_->add(packet, ended_);
    }
    for (const FlowRecord& flow : ended_)
        keep(flow);
    ended_.clear();
}

// Encodes what is ready while the collector takes it; a message goes out when full, and the last
// one as soon as nothing more is ready.
void FlowExporter::pump()
{
    const bool udp = settings_.destination.transport == Destination::Transport::udp;
    for (;;) {
        if (sender_->take_new_session())
            encoder_->restart_session();
        if (!sender_->can_take()) {
            // A connection that broke takes the message under way with it (counted lost), so
            // that the next connection begins with templates.
            if (!sender_->connected())
                encoder_->flush();
            break;
        }
        const bool ready = settings_.packets ? !packets_ready_.empty() : !flows_ready_.empty();
        if (!ready) {
            encoder_->flush();
            break;
        }
        if (udp && encoder_->pending_records() == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now - templates_sent_ >= kTemplateRefresh) {
                encoder_->add_templates();
                templates_sent_ = now;
            }
        }
        if (settings_.packets) {
            encoder_->add_packet(packets_ready_.front());
            packets_ready_.pop_front();
        } else {
            encoder_->add_flow(flows_ready_.front());
            flows_ready_.pop_front();
        }
    }
    records_.store(sender_->records_sent());
    messages_.store(sender_->messages_sent());
    sender_lost_.store(sender_->records_lost());
    early_.store(table_->evicted());
}

void FlowExporter::wait_for_work(std::chrono::milliseconds longest)
{
    auto timeout = longest;
    if (const auto due = sender_->due()) {
        const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
        timeout = std::clamp(until + std::chrono::milliseconds(1), std::chrono::milliseconds(0), timeout);
    }
    pollfd watched[2] = {{wakeup_.fd(), POLLIN, 0}, {sender_->fd(), sender_->events(), 0}};
    const int ready = ::poll(watched, watched[1].fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    if (ready > 0) {
        if (watched[0].revents)
            wakeup_.clear();
        if (watched[1].fd >= 0 && watched[1].revents)
            sender_->handle(watched[1].revents);
    }
    sender_->tick(std::chrono::steady_clock::now());
}

void FlowExporter::run()
{
    std::vector<Observation> batch;
    batch.reserve(kBatch);
    try {
        while (!stopping_.load()) {
            batch.clear();
            handover_.take(batch, kBatch);
            meter(batch);
            if (!settings_.packets) {
                table_->expire(clock_ns(), ended_);
                for (const FlowRecord& flow : ended_)
                    keep(flow);
                ended_.clear();
            }
            pump();
            if (batch.size() < kBatch) {
                wait_for_work(std::chrono::milliseconds(1000));
                // Woken by the first packet after the hand-over ran dry: more are let come before
                // they are taken, rather than the capture waking this thread every few packets
                // (a file is read far faster than that is worth). Flows end on timeouts of
                // seconds, and a live capture's hand-over holds far more than a millisecond.
                if (!stopping_.load())
                    std::this_thread::sleep_for(kGather);
            }
        }
        // The capture has ended: what it handed over is all there is.
        for (;;) {
            batch.clear();
            if (handover_.take(batch, kBatch) == 0)
                break;
            meter(batch);
        }
        handover_.close();
        table_->expire_all(ended_);
        for (const FlowRecord& flow : ended_)
            keep(flow);
        ended_.clear();
        early_.store(table_->evicted());
        const auto deadline = std::chrono::steady_clock::now() + patience_;
        sender_->hurry();
        for (;;) {
            pump();
            const bool ready = settings_.packets ? !packets_ready_.empty() : !flows_ready_.empty();
            if (!ready && sender_->idle())
                break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            wait_for_work(std::min(left, std::chrono::milliseconds(100)));
        }
    } catch (const std::exception& failure) {
        if (say_)
            say_(std::string("❌ ") + failure.what());
    }
    // Whatever the way out: a capture still handing packets over never waits for this thread.
    handover_.close();
    // What the collector never took.
    sender_->abandon();
    std::size_t left = flows_ready_.size() + packets_ready_.size() + encoder_->pending_records() + table_->size();
    left += handover_.size();
    lost_.fetch_add(left, std::memory_order_relaxed);
    flows_ready_.clear();
    packets_ready_.clear();
    records_.store(sender_->records_sent());
    messages_.store(sender_->messages_sent());
    sender_lost_.store(sender_->records_lost());
}

}  // namespace vantrel::ipfix
