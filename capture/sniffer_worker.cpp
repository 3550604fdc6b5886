#include "sniffer_worker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <pcap/pcap.h>

#include "capture_filter.h"
#include "capture_helper.h"
#include "dissector.h"
#include "geo_client.h"
#include "lookup_backoff.h"
#include "os_guess.h"
#include "pcap_stream.h"
#include "pcap_writer.h"
#include "stream_source.h"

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

QString link_name(int link)
{
    const char* known = pcap_datalink_val_to_name(link);
    return known ? QStringLiteral("%1 (%2)").arg(QString::fromLatin1(known)).arg(link) : QString::number(link);
}

// The length of the valid UTF-8 sequence at the start of `bytes` (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view bytes, char32_t& code)
{
    const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char first = byte(0);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (first < 0x80) {
        code = first;
        return 1;
    } else if ((first & 0xe0) == 0xc0) {
        length = 2, code = first & 0x1f, minimum = 0x80;
    } else if ((first & 0xf0) == 0xe0) {
        length = 3, code = first & 0x0f, minimum = 0x800;
    } else if ((first & 0xf8) == 0xf0) {
        length = 4, code = first & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        code = code << 6 | (byte(i) & 0x3f);
    }
    if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

}  // namespace

QString native_text(const std::string& bytes)
{
    QString text;
    text.reserve(static_cast<qsizetype>(bytes.size()));
    std::string_view rest(bytes);
    while (!rest.empty()) {
        char32_t code = 0;
        const std::size_t length = utf8_sequence(rest, code);
        if (length == 0) {
            text += QChar(static_cast<char16_t>(0xdc00 + static_cast<unsigned char>(rest.front())));
            rest.remove_prefix(1);
            continue;
        }
        text += QString::fromUcs4(&code, 1);
        rest.remove_prefix(length);
    }
    return text;
}

std::string native_bytes(const QString& text)
{
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(text.size()));
    qsizetype start = 0;
    const auto flush = [&](qsizetype end) {
        if (end > start)
            bytes += text.mid(start, end - start).toStdString();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text.at(i).unicode();
        const bool lone = unit >= 0xdc80 && unit <= 0xdcff && (i == 0 || !text.at(i - 1).isHighSurrogate());
        if (!lone)
            continue;
        flush(i);
        bytes += static_cast<char>(unit - 0xdc00);
        start = i + 1;
    }
    flush(text.size());
    return bytes;
}

SnifferWorker::SnifferWorker() : SnifferWorker(Options{}) {}

SnifferWorker::SnifferWorker(Options options) : SnifferWorker(std::move(options), Source{}) {}

SnifferWorker::SnifferWorker(Options options, Source source)
    : QThread(nullptr),
      options_(std::move(options)),
      named_(std::move(source)),
      link_type_(DLT_EN10MB),
      stream_(std::make_unique<vantrel::PcapStream>()),
      geo_(std::make_unique<vantrel::GeoClient>(options_.geo_base_url.toStdString(),
                                                native_bytes(options_.geo_socket))),
      backoff_(std::make_unique<vantrel::LookupBackoff>()),
      writer_(std::make_unique<vantrel::PcapWriter>()),
      filter_(std::make_unique<vantrel::CaptureFilter>())
{
    // Made here, on the thread that may stop it; opened by run().
    const std::string location = native_bytes(named_.location);
    switch (named_.kind) {
    case Source::Kind::live: break;
    case Source::Kind::file: source_ = vantrel::StreamSource::file(location); break;
    case Source::Kind::ssh: {
        if (const std::optional<vantrel::SshTarget> target = vantrel::parse_ssh_target(location, &source_error_)) {
            vantrel::SshSettings settings;
            for (const QString& option : named_.ssh_options)
                settings.extra_options.push_back(option.toStdString());
            if (!named_.ssh_program.isEmpty())
                settings.program = native_bytes(named_.ssh_program);
            source_ = vantrel::StreamSource::ssh(*target, std::move(settings), native_bytes(named_.filter));
        }
        break;
    }
    case Source::Kind::pcap_over_ip: {
        if (const std::optional<vantrel::HostPort> address =
                vantrel::parse_host_port(location, vantrel::kPcapOverIpPort, &source_error_))
            source_ = vantrel::StreamSource::pcap_over_ip(*address);
        break;
    }
    }

    // A lookup in flight must not hold up the end of the program.
    geo_->set_cancel_check(
        [](void* stream) { return static_cast<vantrel::PcapStream*>(stream)->stop_requested(); }, stream_.get());
}

SnifferWorker::~SnifferWorker()
{
    stop_capture();
    wait();
}

void SnifferWorker::stop_capture()
{
    handover_.close();  // a capture thread waiting for room must not hold up the end
    stream_->stop();
    if (source_)
        source_->stop();  // an ssh start or a connection that is still under way
}

QString SnifferWorker::describe_source(const Source& source)
{
    QString name;
    switch (source.kind) {
    case Source::Kind::live:
        name = source.location.isEmpty() ? QString() : QStringLiteral("interfaz %1").arg(source.location);
        break;
    case Source::Kind::file:
        name = source.is_standard_input() ? QStringLiteral("entrada estándar") : QStringLiteral("archivo %1").arg(source.location);
        break;
    case Source::Kind::ssh: name = QStringLiteral("ssh %1").arg(source.location); break;
    case Source::Kind::pcap_over_ip: name = QStringLiteral("PCAP-over-IP %1").arg(source.location); break;
    }
    if (source.filter.isEmpty())
        return name;
    const QString filter = QStringLiteral("filtro: %1").arg(source.filter);
    return name.isEmpty() ? filter : name + QStringLiteral(" · ") + filter;
}

QString SnifferWorker::filter_note() const
{
    return named_.filter.isEmpty() ? QString() : QStringLiteral(" · filtro: %1").arg(named_.filter);
}

// One place for what every source says while it listens: where, and through which filter.
QString SnifferWorker::listening_text(const QString& where) const
{
    QString text;
    switch (named_.kind) {
    case Source::Kind::live: text = QStringLiteral("Capturando en %1").arg(where); break;
    case Source::Kind::pcap_over_ip: text = QStringLiteral("Conectado a %1, esperando paquetes").arg(where); break;
    case Source::Kind::ssh: text = QStringLiteral("ssh %1 en marcha, esperando paquetes").arg(where); break;
    case Source::Kind::file:
        text = named_.is_standard_input() ? QStringLiteral("Leyendo la entrada estándar, esperando paquetes")
                                          : QStringLiteral("Abierto %1, esperando paquetes").arg(named_.location);
        break;
    }
    return text + filter_note();
}

// The command line checks the filter before the window opens; a caller that did not learns here,
// before anything starts, that it is none.
bool SnifferWorker::filter_usable()
{
    if (named_.filter.isEmpty())
        return true;
    const std::optional<std::string> why = vantrel::CaptureFilter::check(native_bytes(named_.filter));
    if (!why)
        return true;
    const QString text = QStringLiteral("❌ Filtro no válido «%1»: %2").arg(named_.filter, QString::fromStdString(*why));
    if (named_.kind == Source::Kind::live)
        emit capture_failed(text);
    else
        emit capture_ended(text);
    return false;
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
    if (!filter_usable())
        return;
    if (named_.kind == Source::Kind::live)
        run_live();
    else
        run_named();
}

QString SnifferWorker::no_permission_text(const QString& device, const QString& reason) const
{
    const QString ask = QStringLiteral("❌ Sin permisos de captura en %1 (%2). Pida que le añadan al grupo vantrel "
                                       "(sudo adduser USUARIO vantrel) y vuelva a iniciar la sesión; ")
                            .arg(device, reason);
    const QString& helper = options_.capture_helper;
    using Why = vantrel::UnsafeLocation::Why;
    const std::optional<vantrel::UnsafeLocation> unsafe = vantrel::unsafe_capability_location(helper.toStdString());
    if (!unsafe) {
        return ask + QStringLiteral("en una compilación propia, dé el permiso solo al programa de captura: "
                                    "sudo chgrp vantrel %1 && sudo chmod 0750 %1 && sudo setcap cap_net_raw=ep %1")
                         .arg(helper);
    }
    // The capability would belong to whoever may change the file: never suggested there.
    const QString at_fault = QString::fromStdString(unsafe->path);
    const QString why = unsafe->why == Why::missing      ? QStringLiteral("%1 no existe").arg(at_fault)
        : unsafe->why == Why::not_a_file                 ? QStringLiteral("%1 no es un archivo").arg(at_fault)
        : unsafe->why == Why::not_roots                  ? QStringLiteral("%1 no es de root").arg(at_fault)
                                                         : QStringLiteral("otros usuarios pueden cambiar %1").arg(at_fault);
    return ask + QStringLiteral("en una compilación propia, instale el programa de captura en una carpeta de root "
                                "(sudo install -D -o root -g vantrel -m 0750 %1 /usr/local/lib/vantrel/vantrel-capture "
                                "&& sudo setcap cap_net_raw=ep /usr/local/lib/vantrel/vantrel-capture) y compile con "
                                "-DVANTREL_CAPTURE_HELPER=/usr/local/lib/vantrel/vantrel-capture. Sin setcap en %1: %2")
                     .arg(helper, why);
}

QString SnifferWorker::helper_failure_text(const vantrel::CaptureHelper& helper, const QString& device,
                                           bool started, const QString& stream_error) const
{
    using Failure = vantrel::CaptureHelper::Failure;
    const QString reason = QString::fromStdString(helper.reason());
    const auto ended = [&](const QString& why) {
        return started ? QStringLiteral("❌ Captura detenida en %1: %2").arg(device, why)
                       : QStringLiteral("❌ No se pudo iniciar la captura en %1: %2").arg(device, why);
    };
    switch (helper.failure()) {
    case Failure::no_permission:
        return no_permission_text(device, reason);
    case Failure::no_device:
        return QStringLiteral("❌ No se pudo iniciar la captura: no hay interfaz de captura (%1)")
            .arg(reason.isEmpty() ? device : reason);
    case Failure::stopped:
        return QStringLiteral("❌ Captura detenida en %1: %2").arg(device, reason);
    case Failure::bad_filter:
        return QStringLiteral("❌ El filtro «%1» no vale en %2: %3").arg(named_.filter, device, reason);
    case Failure::cannot_run:
    case Failure::failed:
        return ended(reason);
    case Failure::none:
        break;
    }
    // The helper ended without saying why (killed, or it crashed), or its stream was unreadable.
    QString why = QStringLiteral("el programa de captura terminó (%1)")
                      .arg(QString::fromStdString(helper.exit_description().empty() ? std::string("sigue en marcha")
                                                                                    : helper.exit_description()));
    if (!stream_error.isEmpty())
        why += QStringLiteral(": ") + stream_error;
    return ended(why);
}

// A live capture: the helper opens the device with the one capability needed for it, gives that
// up, and sends the packets here as a pcap stream. This process never holds a capability.
void SnifferWorker::run_live()
{
    std::string error;
    std::string device = native_bytes(named_.location);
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
    if (!helper.start(options_.capture_helper.toStdString(), device, native_bytes(named_.filter))) {
        const QString reason = QString::fromStdString(helper.reason());
        if (helper.error_number() == EACCES || helper.error_number() == EPERM)
            emit capture_failed(no_permission_text(device_text, reason));
        else
            emit capture_failed(QStringLiteral("❌ No se pudo iniciar la captura en %1: %2").arg(device_text, reason));
        return;
    }
    const auto on_drops = [this](std::uint64_t dropped) {
        kernel_drops_ = dropped;
        emit capture_drops(dropped);
    };
    stream_->watch(helper.status_fd(), [&helper, &on_drops] { return helper.read_status(on_drops); });
    // Records the window could not take yet move on while the stream is quiet, too.
    stream_->set_wait_hook([this] {
        flush_writer();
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
    const std::string listening = helper.interface().empty() ? device : helper.interface();
    emit capture_waiting(listening_text(QString::fromStdString(listening)));
    open_writer(stream_->handle(), listening);
    const End end = stream_->loop(&SnifferWorker::on_packet, reinterpret_cast<u_char*>(this));
    close_writer();
    helper.finish(on_drops, end == End::stopped);
    if (end == End::stopped || stream_->stop_requested()) {
        overflow_.clear();
        return;
    }
    // The capture is over, not the program: what it captured still reaches the table, and its
    // end words stay in the status line after the last of it is drawn.
    while (!overflow_.empty()) {
        hand_over(std::move(overflow_.front()));
        overflow_.pop_front();
    }
    emit capture_ended(helper_failure_text(helper, device_text, true,
                                           end == End::error ? QString::fromStdString(stream_->error()) : QString()));
}

// A saved capture, standard input, SSH or PCAP-over-IP: a pcap stream read to its end, waiting
// for room in the hand-over rather than for memory (nothing is lost by waiting: a file waits, and
// a pipe or a connection holds the sender back).
void SnifferWorker::run_named()
{
    if (!source_) {
        // The command line checks these names; a caller that did not gets the same words.
        emit capture_ended(
            QStringLiteral("❌ %1: %2").arg(describe_source(named_), QString::fromStdString(source_error_)));
        return;
    }
    if (!source_->open()) {
        source_->finish();
        if (source_->stop_requested() || stream_->stop_requested())
            return;
        const QString why = QString::fromStdString(source_->error());
        switch (named_.kind) {
        case Source::Kind::pcap_over_ip:
            emit capture_ended(QStringLiteral("❌ No se pudo conectar con el sensor PCAP-over-IP %1: %2")
                                   .arg(QString::fromStdString(source_->describe()), why));
            break;
        case Source::Kind::ssh:
            emit capture_ended(QStringLiteral("❌ No se pudo iniciar ssh: %1").arg(why));
            break;
        default:
            emit capture_ended(QStringLiteral("❌ No se pudo abrir %1: %2")
                                   .arg(named_.is_standard_input() ? QStringLiteral("la entrada estándar")
                                                                              : named_.location,
                                        why));
            break;
        }
        return;
    }
    emit capture_waiting(listening_text(QString::fromStdString(source_->describe())));
    // What ssh and tcpdump say is kept while the stream is read; the file on disk follows the
    // stream each time the reader waits for more.
    if (source_->stderr_fd() >= 0)
        stream_->watch(source_->stderr_fd(), [this] { return source_->read_stderr(); });
    stream_->set_wait_hook([this] {
        flush_writer();
        return -1;
    });

    using Open = vantrel::PcapStream::Open;
    using End = vantrel::PcapStream::End;
    const Open opened = stream_->open(source_->take_stream(), source_->describe());
    if (opened != Open::ok) {
        // Bytes that are no capture (a remote start-up file writing to standard output): ssh is
        // not waited for, and what it said so far goes beside the stream's error.
        const bool spoke = stream_->received_any();
        const std::string far_side = source_->finish(spoke);
        if (opened == Open::failed && !stream_->stop_requested())
            emit capture_ended(named_failure(QString::fromStdString(stream_->error()), far_side, spoke));
        return;
    }
    link_type_ = stream_->link_type();
    // The remote tcpdump has filtered already; any other stream is filtered as it is read, for
    // the link type it turned out to carry.
    if (named_.kind != Source::Kind::ssh && !filter_->compile(native_bytes(named_.filter), link_type_)) {
        source_->finish(true);
        emit capture_ended(QStringLiteral("❌ El filtro «%1» no vale para el tipo de enlace %2: %3")
                               .arg(named_.filter, link_name(link_type_), QString::fromStdString(filter_->error())));
        return;
    }
    open_writer(stream_->handle(), source_->describe());
    const End end = stream_->loop(&SnifferWorker::on_packet, reinterpret_cast<u_char*>(this));
    close_writer();
    const std::string far_side = source_->finish();
    if (end == End::stopped || stream_->stop_requested())
        return;
    emit capture_ended(named_end(end == End::error, QString::fromStdString(stream_->error()), far_side) + link_notes());
}

// What of the stream gave no rows because of its link layer, said plainly.
QString SnifferWorker::link_notes() const
{
    const auto name = &link_name;
    QString notes;
    if (vantrel::dissect_frame(link_type_, {}).outcome == vantrel::Dissect::unsupported_link)
        notes += QStringLiteral("; el tipo de enlace %1 no se descodifica: sus paquetes no dan filas").arg(name(link_type_));
    for (const auto& [link, count] : stream_->passed_over())
        notes += QStringLiteral("; %1 paquetes de interfaces de tipo de enlace %2, distinto del de la primera, no se leen")
                     .arg(count)
                     .arg(name(link));
    return notes;
}

// The stream never became a capture: its first bytes are not a pcap or pcapng header.
QString SnifferWorker::named_failure(const QString& stream_error, const std::string& far_side_words,
                                    bool stream_spoke) const
{
    const QString far_side = QString::fromStdString(far_side_words);
    const QString where = QString::fromStdString(source_->describe());
    switch (named_.kind) {
    case Source::Kind::ssh:
        if (stream_spoke)
            return QStringLiteral("❌ SSH %1 no envía una captura: %2").arg(where, stream_error)
                + (far_side.isEmpty() ? QString() : QStringLiteral(" · ssh: ") + far_side);
        // ssh or tcpdump said why (a refused key, an unknown host key, no tcpdump, no rights).
        return QStringLiteral("❌ SSH %1: %2").arg(where, far_side.isEmpty() ? stream_error : far_side);
    case Source::Kind::pcap_over_ip:
        return QStringLiteral("❌ El sensor PCAP-over-IP %1 no envía una captura: %2").arg(where, stream_error);
    default:
        return QStringLiteral("❌ %1 no es una captura pcap ni pcapng: %2")
            .arg(named_.is_standard_input() ? QStringLiteral("La entrada estándar") : named_.location,
                 stream_error);
    }
}

// cut: the stream broke off (cut short, connection reset) rather than ended.
QString SnifferWorker::named_end(bool cut, const QString& why, const std::string& far_side_words) const
{
    const QString far_side = QString::fromStdString(far_side_words);
    const QString where = QString::fromStdString(source_->describe());
    switch (named_.kind) {
    case Source::Kind::ssh: {
        const int status = source_->exit_status();
        if (!cut && status == 0)
            return far_side.isEmpty() ? QStringLiteral("Captura remota terminada en %1").arg(where)
                                      : QStringLiteral("Captura remota terminada en %1: %2").arg(where, far_side);
        QString text = QStringLiteral("❌ SSH %1 terminó").arg(where);
        if (status >= 0)
            text += QStringLiteral(" (estado %1)").arg(status);
        if (!far_side.isEmpty())
            text += QStringLiteral(": ") + far_side;
        else if (cut)
            text += QStringLiteral(": ") + why;
        return text;
    }
    case Source::Kind::pcap_over_ip:
        return cut ? QStringLiteral("❌ Conexión con el sensor %1 cortada: %2").arg(where, why)
                   : QStringLiteral("Conexión cerrada por el sensor %1").arg(where);
    default:
        if (named_.is_standard_input())
            return cut ? QStringLiteral("❌ Entrada estándar cortada: %1").arg(why)
                       : QStringLiteral("Fin de la entrada estándar");
        return cut ? QStringLiteral("❌ Archivo cortado: %1 (%2)").arg(named_.location, why)
                   : QStringLiteral("Fin del archivo %1").arg(named_.location);
    }
}

void SnifferWorker::open_writer(pcap_t* format, const std::string& interface_name)
{
    if (named_.write_path.isEmpty() || !format)
        return;
    const QString path = named_.write_path;
    const vantrel::PcapWriter::Interface interface{interface_name, native_bytes(named_.filter)};
    switch (writer_->open(native_bytes(path), format, stream_->nanosecond_source(), stream_->declared_snapshot(),
                          interface)) {
    case vantrel::PcapWriter::Open::ok:
        emit capture_saving(QStringLiteral("Guardando en %1").arg(path));
        break;
    case vantrel::PcapWriter::Open::exists:
        emit capture_saving(QStringLiteral("❌ No se guarda: %1 ya existe y no se sustituye").arg(path));
        break;
    case vantrel::PcapWriter::Open::failed:
        emit capture_saving(QStringLiteral("❌ No se puede guardar en %1: %2")
                                .arg(path, QString::fromStdString(writer_->error())));
        break;
    }
}

// The file stopped growing: what it holds, or that it was removed for holding nothing.
QString SnifferWorker::saving_stopped_text() const
{
    const QString why = QString::fromStdString(writer_->error());
    if (writer_->removed())
        return QStringLiteral("❌ No se pudo guardar en %1: %2 (el archivo, sin ningún paquete, se ha borrado)")
            .arg(named_.write_path, why);
    return QStringLiteral("❌ Se dejó de guardar en %1 tras %2 paquetes: %3")
        .arg(named_.write_path, QString::number(writer_->records_on_disk()), why);
}

void SnifferWorker::flush_writer()
{
    if (writer_->is_open() && !writer_->flush())
        emit capture_saving(saving_stopped_text());
}

void SnifferWorker::close_writer()
{
    if (!writer_->is_open())
        return;
    vantrel::PcapWriter::Statistics statistics;
    statistics.received = packets_received_;
    if (named_.kind == Source::Kind::live)
        statistics.dropped = kernel_drops_;
    if (filter_->active())
        statistics.accepted = packets_accepted_;
    writer_->set_statistics(statistics);
    if (writer_->close()) {
        emit capture_saving(QStringLiteral("Guardado en %1: %2 paquetes")
                                .arg(named_.write_path, QString::number(writer_->records_on_disk())));
    } else {
        emit capture_saving(saving_stopped_text());
    }
}

void SnifferWorker::queue_record(PacketRecord&& record)
{
    using Push = vantrel::BoundedHandover<PacketRecord>::Push;
    if (!overflow_allowed_) {
        hand_over(std::move(record));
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

// Waits for room in the hand-over; the first record after the window found it empty wakes it.
void SnifferWorker::hand_over(PacketRecord&& record)
{
    if (handover_.push(std::move(record)) == vantrel::BoundedHandover<PacketRecord>::Push::queued_wake)
        emit records_waiting();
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
    auto* worker = reinterpret_cast<SnifferWorker*>(self);
    ++worker->packets_received_;
    if (!worker->filter_->matches(header, bytes))
        return;
    ++worker->packets_accepted_;
    // Saved as received, whatever the packet holds and whether the view is paused or not.
    if (worker->writer_->is_open()) {
        worker->writer_->write(header, bytes);
        if (worker->writer_->flush_due())
            worker->flush_writer();
    }
    worker->process_pkt(header, bytes);
}

void SnifferWorker::process_pkt(const pcap_pkthdr* header, const unsigned char* bytes)
{
    if (is_paused.load(std::memory_order_relaxed))
        return;
    try {
        const vantrel::DissectResult packet =
            vantrel::dissect_frame(link_type_, {bytes, header->caplen}, options_.ipv6);
        if (packet.outcome != vantrel::Dissect::ok)
            return;
        const vantrel::IpInfo& ip = packet.ip;
        const int window = ip.transport == vantrel::Transport::tcp ? ip.tcp_window : 0;
        const bool ipv6 = ip.version == 6;

        QString src, dst, geo;
        bool geo_final = false;
        if (ipv6) {
            src = ipv6_texts_.text(ip.src6);
            dst = ipv6_texts_.text(ip.dst6);
        } else {
            const CachedAddress& source = address_slot(ip.src);
            src = source.text;
            geo = source.geo;
            geo_final = source.geo_final;
            dst = address_slot(ip.dst).text;  // may take the source's slot: read that first
        }
        const QString os = detectar_os(ip.ttl, window);
        // The country comes last, for a packet that got through everything else.
        if (!geo_final) {
            geo = get_geo(src);
            if (!ipv6 && (has_local_prefix(src) || cache_geo.contains(src))) {
                CachedAddress& slot = address_slot(ip.src);
                slot.geo = geo;
                slot.geo_final = true;
            }
        }
        const qint64 time_us = qint64{header->ts.tv_sec} * 1'000'000 + header->ts.tv_usec;
        queue_record(PacketRecord{std::move(src), std::move(dst), protocol_label(ip.transport), ip.ttl, os,
                                  std::move(geo), time_us});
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
        // Two capital letters or nothing: the cell shows no other text from outside.
        QString geo = code.toString();
        if (geo.size() != 2 || !std::all_of(geo.cbegin(), geo.cend(), [](QChar c) { return c >= u'A' && c <= u'Z'; }))
            geo = QStringLiteral("??");
        cache_geo.insert(ip, geo);
        return geo;
    } catch (...) {
        return QStringLiteral("??");
    }
}
