#include "sniffer_worker.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <pcap/pcap.h>

#include "capture_helper.h"
#include "dissector.h"
#include "geo_client.h"
#include "lookup_backoff.h"
#include "os_guess.h"
#include "pcap_session.h"
#include "pcap_stream.h"

namespace {

QString dotted(std::uint32_t address)
{
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xffu,
                                (address >> 16) & 0xffu, (address >> 8) & 0xffu, address & 0xffu);
    return QString::fromLatin1(text, n);
}

QString protocol_label(vantrel::Transport transport)
{
    switch (transport) {
    case vantrel::Transport::tcp: return QStringLiteral("TCP");
    case vantrel::Transport::udp: return QStringLiteral("UDP");
    case vantrel::Transport::icmp: return QStringLiteral("ICMP");
    case vantrel::Transport::none: break;
    }
    return QStringLiteral("IP");
}

// A failed lookup that took this long held up the capture as a time-out does.
constexpr std::chrono::milliseconds kSlowLookup{vantrel::GeoClient::kTimeoutMs / 2};

bool has_local_prefix(const QString& ip)
{
    return ip.startsWith(QLatin1String("192.")) || ip.startsWith(QLatin1String("10."))
        || ip.startsWith(QLatin1String("172.")) || ip.startsWith(QLatin1String("127."));
}

}  // namespace

SnifferWorker::SnifferWorker() : SnifferWorker(Options{}) {}

SnifferWorker::SnifferWorker(Options options)
    : QThread(nullptr),
      options_(std::move(options)),
      link_type_(DLT_EN10MB),
      session_(std::make_unique<vantrel::PcapSession>()),
      stream_(std::make_unique<vantrel::PcapStream>()),
      geo_(std::make_unique<vantrel::GeoClient>(options_.geo_base_url.toStdString(),
                                                options_.geo_socket.toStdString())),
      backoff_(std::make_unique<vantrel::LookupBackoff>())
{
    // A lookup in flight must not hold up the end of the program.
    geo_->set_cancel_check(
        [](void* session) { return static_cast<vantrel::PcapSession*>(session)->stop_requested(); },
        session_.get());
}

SnifferWorker::~SnifferWorker()
{
    stop_capture();
    wait();
}

void SnifferWorker::stop_capture()
{
    handover_.close();  // a capture thread waiting for room must not hold up the end
    session_->stop();
    stream_->stop();
}

std::size_t SnifferWorker::deliver_records(std::size_t max)
{
    // A fresh vector if a slot of packet_captured ever delivers again from inside this call.
    std::vector<PacketRecord> batch = std::exchange(delivery_, {});
    handover_.take(batch, max);
    for (const PacketRecord& record : batch)
        emit packet_captured(record);
    const std::size_t delivered = batch.size();
    batch.clear();
    delivery_ = std::move(batch);
    return delivered;
}

void SnifferWorker::run()
{
    if (options_.savefile.isEmpty())
        run_live();
    else
        run_savefile();
}

QString SnifferWorker::no_permission_text(const QString& device, const QString& reason) const
{
    return QStringLiteral("❌ Sin permisos de captura en %1 (%2). Pida que le añadan al grupo vantrel "
                          "(sudo adduser USUARIO vantrel) y vuelva a iniciar la sesión; en una compilación "
                          "propia, dé el permiso solo al programa de captura: sudo chgrp vantrel %3 && "
                          "sudo chmod 0750 %3 && sudo setcap cap_net_raw=ep %3")
        .arg(device, reason, options_.capture_helper);
}

QString SnifferWorker::helper_failure_text(const vantrel::CaptureHelper& helper, const QString& device,
                                           bool started, const QString& stream_error) const
{
    using Failure = vantrel::CaptureHelper::Failure;
    const QString reason = QString::fromStdString(helper.reason());
    switch (helper.failure()) {
    case Failure::no_permission:
        return no_permission_text(device, reason);
    case Failure::no_device:
        return QStringLiteral("❌ No se pudo iniciar la captura: no hay interfaz de captura (%1)")
            .arg(reason.isEmpty() ? device : reason);
    case Failure::stopped:
        return QStringLiteral("❌ Captura detenida en %1: %2").arg(device, reason);
    case Failure::cannot_run:
    case Failure::failed:
        return started ? QStringLiteral("❌ Captura detenida en %1: %2").arg(device, reason)
                       : QStringLiteral("❌ No se pudo iniciar la captura en %1: %2").arg(device, reason);
    case Failure::none:
        break;
    }
    // The helper ended without saying why (killed, or it crashed), or its stream was unreadable.
    QString why = QStringLiteral("el programa de captura terminó (%1)")
                      .arg(QString::fromStdString(helper.exit_description().empty() ? std::string("sigue en marcha")
                                                                                    : helper.exit_description()));
    if (!stream_error.isEmpty())
        why += QStringLiteral(": ") + stream_error;
    return started ? QStringLiteral("❌ Captura detenida en %1: %2").arg(device, why)
                   : QStringLiteral("❌ No se pudo iniciar la captura en %1: %2").arg(device, why);
}

// A live capture: the helper opens the device with the one capability needed for it, gives that
// up, and sends the packets here as a pcap stream. This process never holds a capability.
void SnifferWorker::run_live()
{
    std::string error;
    std::string device = options_.device.toStdString();
    if (device.empty())
        device = vantrel::default_capture_device(&error);
    const QString device_text = QString::fromStdString(device);
    if (device.empty()) {
        emit capture_failed(QStringLiteral("❌ No se pudo iniciar la captura: no hay interfaz de captura (%1)")
                                .arg(QString::fromStdString(error)));
        return;
    }
    if (stream_->stop_requested())
        return;

    vantrel::CaptureHelper helper;
    if (!helper.start(options_.capture_helper.toStdString(), device)) {
        const QString reason = QString::fromStdString(helper.reason());
        if (helper.error_number() == EACCES || helper.error_number() == EPERM)
            emit capture_failed(no_permission_text(device_text, reason));
        else
            emit capture_failed(QStringLiteral("❌ No se pudo iniciar la captura en %1: %2").arg(device_text, reason));
        return;
    }
    const auto on_drops = [this](std::uint64_t dropped) { emit capture_drops(dropped); };
    stream_->watch(helper.status_fd(), [&helper, &on_drops] { return helper.read_status(on_drops); });
    // Records the window could not take yet move on while the stream is quiet, too.
    stream_->set_wait_hook([this] {
        move_overflow();
        constexpr int kOverflowRetryMs = 2;
        return overflow_.empty() ? -1 : kOverflowRetryMs;
    });
    overflow_allowed_ = true;

    using Open = vantrel::PcapStream::Open;
    using End = vantrel::PcapStream::End;
    const Open opened = stream_->open(helper.take_stream(), device);
    if (opened != Open::ok) {
        helper.finish(on_drops, opened == Open::stopped);
        if (opened == Open::failed && !stream_->stop_requested())
            emit capture_failed(helper_failure_text(helper, device_text, false, QString::fromStdString(stream_->error())));
        return;
    }
    link_type_ = stream_->link_type();
    const End end = stream_->loop(&SnifferWorker::on_packet, reinterpret_cast<u_char*>(this));
    helper.finish(on_drops, end == End::stopped);
    overflow_.clear();
    if (end != End::stopped && !stream_->stop_requested())
        emit capture_failed(helper_failure_text(helper, device_text, true,
                                                end == End::error ? QString::fromStdString(stream_->error()) : QString()));
}

void SnifferWorker::run_savefile()
{
    using Open = vantrel::PcapSession::Open;
    const Open opened = session_->open_offline(options_.savefile.toStdString());
    const QString device = QString::fromStdString(session_->device());
    if (opened != Open::ok) {
        if (!session_->stop_requested())
            emit capture_failed(QStringLiteral("❌ No se pudo iniciar la captura en %1: %2")
                                    .arg(device, QString::fromStdString(session_->error())));
        return;
    }
    link_type_ = session_->link_type();
    if (session_->loop(&SnifferWorker::on_packet, reinterpret_cast<u_char*>(this))
        == vantrel::PcapSession::End::error) {
        emit capture_failed(QStringLiteral("❌ Captura detenida en %1: %2")
                                .arg(device, QString::fromStdString(session_->error())));
    }
}

void SnifferWorker::queue_record(PacketRecord&& record)
{
    using Push = vantrel::BoundedHandover<PacketRecord>::Push;
    if (!overflow_allowed_) {
        if (handover_.push(std::move(record)) == Push::queued_wake)
            emit records_waiting();
        return;
    }
    if (!overflow_.empty())
        move_overflow();
    if (overflow_.empty()) {
        const Push pushed = handover_.try_push(std::move(record));
        if (pushed == Push::queued_wake)
            emit records_waiting();
        if (pushed != Push::full)
            return;
    }
    overflow_.push_back(std::move(record));
}

void SnifferWorker::move_overflow()
{
    using Push = vantrel::BoundedHandover<PacketRecord>::Push;
    while (!overflow_.empty()) {
        const Push pushed = handover_.try_push(std::move(overflow_.front()));
        if (pushed == Push::full)
            return;
        if (pushed == Push::queued_wake)
            emit records_waiting();
        overflow_.pop_front();
    }
}

void SnifferWorker::on_packet(unsigned char* self, const pcap_pkthdr* header, const unsigned char* bytes)
{
    reinterpret_cast<SnifferWorker*>(self)->process_pkt(header, bytes);
}

void SnifferWorker::process_pkt(const pcap_pkthdr* header, const unsigned char* bytes)
{
    if (is_paused.load(std::memory_order_relaxed))
        return;
    try {
        const vantrel::DissectResult packet =
            vantrel::dissect_frame(link_type_, {bytes, header->caplen});
        if (packet.outcome != vantrel::Dissect::ok)
            return;
        const vantrel::Ipv4Info& ip = packet.ip;
        const int window = ip.transport == vantrel::Transport::tcp ? ip.tcp_window : 0;

        const CachedAddress& source = address_slot(ip.src);
        QString src = source.text;
        QString geo = source.geo;
        const bool geo_final = source.geo_final;
        QString dst = address_slot(ip.dst).text;  // may take the source's slot: read that first
        const QString os = detectar_os(ip.ttl, window);
        // The country comes last, for a packet that got through everything else.
        if (!geo_final) {
            geo = get_geo(src);
            if (has_local_prefix(src) || cache_geo.contains(src)) {
                CachedAddress& slot = address_slot(ip.src);
                slot.geo = geo;
                slot.geo_final = true;
            }
        }
        queue_record(PacketRecord{std::move(src), std::move(dst), protocol_label(ip.transport), ip.ttl, os,
                                  std::move(geo)});
    } catch (...) {
        // A packet we cannot handle is dropped; the capture goes on.
    }
}

SnifferWorker::CachedAddress& SnifferWorker::address_slot(std::uint32_t address)
{
    CachedAddress& slot = address_texts_[(address * 2654435761u) >> 22];
    if (slot.text.isEmpty() || slot.address != address) {
        slot.address = address;
        slot.text = dotted(address);
        slot.geo.clear();
        slot.geo_final = false;
    }
    return slot;
}

QString SnifferWorker::get_geo(const QString& ip)
{
    if (const auto cached = cache_geo.constFind(ip); cached != cache_geo.constEnd())
        return *cached;
    if (has_local_prefix(ip))
        return QStringLiteral("LAN");

    // A failure is not stored: the source is asked again, but only once its wait is over, and
    // nobody is asked while the service counts as unavailable.
    using Clock = vantrel::LookupBackoff::Clock;
    using Outcome = vantrel::GeoClient::Outcome;
    try {
        const std::string address = ip.toStdString();
        const Clock::time_point asked = Clock::now();
        if (!backoff_->may_ask(address, asked))
            return QStringLiteral("??");
        const std::optional<std::string> body = geo_->fetch(address);
        if (!body) {
            const Outcome outcome = geo_->last_outcome();
            if (outcome != Outcome::held_back && outcome != Outcome::cancelled) {
                const Clock::time_point now = Clock::now();
                backoff_->failed(address, outcome == Outcome::timed_out || now - asked >= kSlowLookup, now);
            }
            return QStringLiteral("??");
        }
        QJsonParseError parse_error{};
        const QJsonDocument document = QJsonDocument::fromJson(
            QByteArray(body->data(), static_cast<qsizetype>(body->size())), &parse_error);
        if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
            backoff_->failed(address, false, Clock::now());
            return QStringLiteral("??");
        }
        backoff_->answered(address);
        const QJsonValue code = document.object().value(QLatin1String("countryCode"));
        const QString geo = code.isString() ? code.toString() : QStringLiteral("??");
        cache_geo.insert(ip, geo);
        return geo;
    } catch (...) {
        return QStringLiteral("??");
    }
}
