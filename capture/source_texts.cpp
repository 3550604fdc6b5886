/*
 * Builds the Spanish sentences that tell the analyst what a capture source is, that it is waiting,
 * why it could not start and how it ended. The methods read only the source and the helper's path
 * kept at construction, plus what the caller passes in, and change neither. Most of them switch on
 * the source's kind, and the kinds that break out of the switch share the file wording after it. A
 * live capture's trouble goes through helper_failure, which turns to no_permission when rights are
 * lacking; open_failed goes there directly. Sentences about a source that failed to start or broke
 * off begin with ❌.
 */
#include "source_texts.h"

#include <cerrno>
#include <optional>
#include <utility>

#include <pcap/pcap.h>

#include "capture_helper.h"
#include "dissector.h"
#include "stream_source.h"

namespace {

using Kind = CaptureSource::Kind;

// Reads the bytes as UTF-8. Bytes that are not valid UTF-8 become replacement characters instead
// of an error, so words from a remote side always give a text that can be shown.
QString text_of(const std::string& bytes)
{
    return QString::fromStdString(bytes);
}

// The filter as the analyst wrote it, after a source's words.
QString add_filter(const QString& text, const QString& filter)
{
    if (filter.isEmpty())
        return text;
    const QString note = QStringLiteral("filtro: %1").arg(filter);
    // The parts are joined, not substituted into a pattern, so a percent sign in the source's name
    // stays as it is. With no name the note stands alone: filter "udp" gives "filtro: udp", and
    // after "archivo x.pcap" it gives "archivo x.pcap · filtro: udp".
    return text.isEmpty() ? note : text + QStringLiteral(" · ") + note;
}

}  // namespace

// The helper's path serves only the commands that no_permission suggests; nothing here runs it.
SourceTexts::SourceTexts(const Source& source, QString capture_helper)
    : source_(source), capture_helper_(std::move(capture_helper))
{
}

QString SourceTexts::describe(const Source& source)
{
    QString name;
    switch (source.kind) {
    case Kind::live:
        // The default device has no name to show, so the result is empty unless a filter adds its
        // note.
        name = source.location.isEmpty() ? QString() : QStringLiteral("interfaz %1").arg(source.location);
        break;
    case Kind::file:
        name = source.is_standard_input() ? QStringLiteral("entrada estándar")
                                          : QStringLiteral("archivo %1").arg(source.location);
        break;
    case Kind::ssh: name = QStringLiteral("ssh %1").arg(source.location); break;
    case Kind::pcap_over_ip: name = QStringLiteral("PCAP-over-IP %1").arg(source.location); break;
    case Kind::ipfix: name = QStringLiteral("IPFIX %1").arg(source.location); break;
    }
    return add_filter(name, source.filter);
}

QString SourceTexts::with_filter(const QString& text) const
{
    return add_filter(text, source_.filter);
}

QString SourceTexts::name_of_input() const
{
    return source_.is_standard_input() ? QStringLiteral("la entrada estándar") : source_.location;
}

// The source must already be open for its description to be of use: live, SSH and PCAP-over-IP
// take their place name from it, while a file is named by the location the analyst gave.
QString SourceTexts::listening(const vantrel::StreamSource& open) const
{
    const QString where = text_of(open.describe());
    switch (source_.kind) {
    case Kind::live: return with_filter(QStringLiteral("Capturando en %1").arg(where));
    case Kind::pcap_over_ip: return with_filter(QStringLiteral("Conectado a %1, esperando paquetes").arg(where));
    case Kind::ssh: return with_filter(QStringLiteral("ssh %1 en marcha, esperando paquetes").arg(where));
    case Kind::file:
    case Kind::ipfix: break;
    }
    return with_filter(source_.is_standard_input()
                           ? QStringLiteral("Leyendo la entrada estándar, esperando paquetes")
                           : QStringLiteral("Abierto %1, esperando paquetes").arg(source_.location));
}

QString SourceTexts::refused(const std::string& why) const
{
    return QStringLiteral("❌ %1: %2").arg(describe(source_), text_of(why));
}

// For an expression refused without any link type being involved. Both texts go into a single arg
// call because it substitutes in one pass: with chained calls, a filter containing "%2" would have
// the reason written into it.
QString SourceTexts::bad_filter(const std::string& why) const
{
    return QStringLiteral("❌ Filtro no válido «%1»: %2").arg(source_.filter, text_of(why));
}

QString SourceTexts::bad_filter_for_link(int link_type, const std::string& why) const
{
    return QStringLiteral("❌ El filtro «%1» no vale para el tipo de enlace %2: %3")
        .arg(source_.filter, link_name(link_type), text_of(why));
}

// For a source that never opened, so the reason is the source's own error and not that of a
// stream.
QString SourceTexts::open_failed(const vantrel::StreamSource& source) const
{
    const QString why = text_of(source.error());
    switch (source_.kind) {
    case Kind::live: {
        // Tested before the helper is consulted, since without a device there is neither a name to
        // show nor an error number to judge.
        if (source.no_device())
            return QStringLiteral("❌ No se pudo iniciar la captura: no hay interfaz de captura (%1)").arg(why);
        const QString device = text_of(source.describe());
        const int error_number = source.helper()->error_number();
        // Only these two errors mean missing rights and earn the advice on groups and
        // capabilities; any other error is reported as it stands.
        if (error_number == EACCES || error_number == EPERM)
            return no_permission(device, why);
        return QStringLiteral("❌ No se pudo iniciar la captura en %1: %2").arg(device, why);
    }
    case Kind::pcap_over_ip:
        return QStringLiteral("❌ No se pudo conectar con el sensor PCAP-over-IP %1: %2").arg(text_of(source.describe()), why);
    case Kind::ssh: return QStringLiteral("❌ No se pudo iniciar ssh: %1").arg(why);
    case Kind::file:
    case Kind::ipfix: break;
    }
    return QStringLiteral("❌ No se pudo abrir %1: %2").arg(name_of_input(), why);
}

// For a source that opened but whose stream could not be read as a capture. A live capture's
// explanation comes from the helper, with the stream error only as a fallback.
QString SourceTexts::not_a_capture(const vantrel::StreamSource& source, const std::string& stream_error,
                                   const std::string& far_side_words, bool spoke) const
{
    const QString error = text_of(stream_error);
    const QString far_side = text_of(far_side_words);
    const QString where = text_of(source.describe());
    switch (source_.kind) {
    case Kind::live: return helper_failure(*source.helper(), where, false, error);
    case Kind::ssh:
        // When the far side did send something, the stream error leads and ssh's words follow as a
        // supplement. When it sent nothing, ssh's words replace the stream error, which would only
        // say that no data came.
        if (spoke)
            return QStringLiteral("❌ SSH %1 no envía una captura: %2").arg(where, error)
                + (far_side.isEmpty() ? QString() : QStringLiteral(" · ssh: ") + far_side);
        // ssh or tcpdump said why (a refused key, an unknown host key, no tcpdump, no rights).
        return QStringLiteral("❌ SSH %1: %2").arg(where, far_side.isEmpty() ? error : far_side);
    case Kind::pcap_over_ip:
        return QStringLiteral("❌ El sensor PCAP-over-IP %1 no envía una captura: %2").arg(where, error);
    case Kind::file:
    case Kind::ipfix: break;
    }
    const QString input = source_.is_standard_input() ? QStringLiteral("La entrada estándar") : source_.location;
    return QStringLiteral("❌ %1 no es una captura pcap ni pcapng: %2").arg(input, error);
}

// `cut` separates a stream broken off midway from one that reached its end; the stream error is
// used only when it is set.
QString SourceTexts::ended(const vantrel::StreamSource& source, bool cut, const std::string& stream_error,
                           const std::string& far_side_words) const
{
    const QString why = text_of(stream_error);
    const QString far_side = text_of(far_side_words);
    const QString where = text_of(source.describe());
    switch (source_.kind) {
    case Kind::live: return helper_failure(*source.helper(), where, true, cut ? why : QString());
    case Kind::ssh: {
        const int status = source.exit_status();
        // A clean end needs both a whole stream and status 0. What the far side wrote is still
        // appended, as it can hold the remote program's closing words.
        if (!cut && status == 0)
            return far_side.isEmpty() ? QStringLiteral("Captura remota terminada en %1").arg(where)
                                      : QStringLiteral("Captura remota terminada en %1: %2").arg(where, far_side);
        QString text = QStringLiteral("❌ SSH %1 terminó").arg(where);
        // A negative status stands for no exit status to show, so the parenthesis is left out.
        // Status 255 with the words "Connection refused" gives "(estado 255): Connection refused".
        if (status >= 0)
            text += QStringLiteral(" (estado %1)").arg(status);
        // The far side's words take precedence over the stream error, which merely reports the
        // consequence. Without either, the sentence ends after the status.
        if (!far_side.isEmpty())
            text += QStringLiteral(": ") + far_side;
        else if (cut)
            text += QStringLiteral(": ") + why;
        return text;
    }
    case Kind::pcap_over_ip:
        return cut ? QStringLiteral("❌ Conexión con el sensor %1 cortada: %2").arg(where, why)
                   : QStringLiteral("Conexión cerrada por el sensor %1").arg(where);
    case Kind::file:
    case Kind::ipfix: break;
    }
    if (source_.is_standard_input())
        return cut ? QStringLiteral("❌ Entrada estándar cortada: %1").arg(why) : QStringLiteral("Fin de la entrada estándar");
    return cut ? QStringLiteral("❌ Archivo cortado: %1 (%2)").arg(source_.location, why)
               : QStringLiteral("Fin del archivo %1").arg(source_.location);
}

QString SourceTexts::link_name(int link)
{
    // libpcap returns null for a number it has no name for. Link type 1 gives "EN10MB (1)"; an
    // unknown 9999 gives just "9999".
    const char* known = pcap_datalink_val_to_name(link);
    return known ? QStringLiteral("%1 (%2)").arg(QString::fromLatin1(known)).arg(link) : QString::number(link);
}

QString SourceTexts::unread_link(int link_type)
{
    // Probes the dissector with an empty frame: only the outcome for an unsupported link matters,
    // and any other one, such as a complaint about the missing bytes, counts as readable. An empty
    // result means there is nothing to tell.
    if (vantrel::dissect_frame(link_type, {}).outcome != vantrel::Dissect::unsupported_link)
        return {};
    return QStringLiteral("El tipo de enlace %1 no se descodifica: sus paquetes no dan filas").arg(link_name(link_type));
}

// Unlike bad_filter_for_link, this is a notice without ❌: only the packets of this link type are
// dropped.
QString SourceTexts::filter_unfit(int link_type, const std::string& why) const
{
    return QStringLiteral("El filtro «%1» no vale para el tipo de enlace %2 (%3): sus paquetes se descartan")
        .arg(source_.filter, link_name(link_type), text_of(why));
}

// Each note starts with "; " so that the result can be appended to a finished sentence; an empty
// map adds nothing. The notes follow the map's order, by ascending link type.
QString SourceTexts::passed_over_notes(const std::map<int, std::uint64_t>& passed_over)
{
    QString notes;
    for (const auto& [link, count] : passed_over)
        notes += QStringLiteral("; %1 paquetes de interfaces de tipo de enlace %2, distinto del de la primera, no se leen")
                     .arg(count)
                     .arg(link_name(link));
    return notes;
}

QString SourceTexts::no_permission(const QString& device, const QString& reason) const
{
    const QString ask = QStringLiteral("❌ Sin permisos de captura en %1 (%2). Pida que le añadan al grupo vantrel "
                                       "(sudo adduser USUARIO vantrel) y vuelva a iniciar la sesión; ")
                            .arg(device, reason);
    const QString& helper = capture_helper_;
    using Why = vantrel::UnsafeLocation::Why;
    // The advice depends on where the helper lies: setcap is suggested on the file itself only if
    // this check finds no objection to its location.
    const std::optional<vantrel::UnsafeLocation> unsafe = vantrel::unsafe_capability_location(helper.toStdString());
    if (!unsafe) {
        // The arg call binds to the second literal alone and fills all three %1 with the helper's
        // path; the text already in `ask` is not scanned again.
        return ask + QStringLiteral("en una compilación propia, dé el permiso solo al programa de captura: "
                                    "sudo chgrp vantrel %1 && sudo chmod 0750 %1 && sudo setcap cap_net_raw=ep %1")
                         .arg(helper);
    }
    // The capability would belong to whoever may change the file: never suggested there.
    const QString at_fault = text_of(unsafe->path);
    // The last branch takes every reason not named before it, so a new value of Why would be
    // worded as a file others can change unless it gets its own branch.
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

// `started` chooses between "detenida" and "no se pudo iniciar", but only for the failures worded
// through `ended`; the others have a fixed sentence whatever its value.
QString SourceTexts::helper_failure(const vantrel::CaptureHelper& helper, const QString& device, bool started,
                                    const QString& stream_error) const
{
    using Failure = vantrel::CaptureHelper::Failure;
    const QString reason = text_of(helper.reason());
    const auto ended = [&](const QString& why) {
        return started ? QStringLiteral("❌ Captura detenida en %1: %2").arg(device, why)
                       : QStringLiteral("❌ No se pudo iniciar la captura en %1: %2").arg(device, why);
    };
    switch (helper.failure()) {
    case Failure::no_permission: return no_permission(device, reason);
    case Failure::no_device:
        // The helper's reason is preferred; the device's name fills the parenthesis when there is
        // none.
        return QStringLiteral("❌ No se pudo iniciar la captura: no hay interfaz de captura (%1)")
            .arg(reason.isEmpty() ? device : reason);
    case Failure::stopped: return QStringLiteral("❌ Captura detenida en %1: %2").arg(device, reason);
    case Failure::bad_filter:
        return QStringLiteral("❌ El filtro «%1» no vale en %2: %3").arg(source_.filter, device, reason);
    case Failure::cannot_run:
    case Failure::failed: return ended(reason);
    case Failure::none: break;
    }
    // The helper ended without saying why (killed, or it crashed), or its stream was unreadable.
    QString why = QStringLiteral("el programa de captura terminó (%1)")
                      .arg(text_of(helper.exit_description().empty() ? std::string("sigue en marcha")
                                                                     : helper.exit_description()));
    // Added last because the helper's exit usually explains the broken stream, not the other way
    // round.
    if (!stream_error.isEmpty())
        why += QStringLiteral(": ") + stream_error;
    return ended(why);
}

QString SourceTexts::collector_listening(const std::string& where) const
{
    return with_filter(QStringLiteral("Escuchando IPFIX en %1, esperando exportadores").arg(text_of(where)));
}

QString SourceTexts::collector_failed(const std::string& where, const std::string& why) const
{
    return QStringLiteral("❌ No se puede escuchar IPFIX en %1: %2").arg(text_of(where), text_of(why));
}

QString SourceTexts::collector_filter_refused(const std::string& why) const
{
    return QStringLiteral("❌ El filtro «%1» no vale para los registros IPFIX (se aplica a direcciones, puertos y "
                          "protocolo de cada registro): %2")
        .arg(source_.filter, text_of(why));
}

QString SourceTexts::collector_small_buffer(int granted_bytes)
{
    // The kernel reports twice the room it grants to data.
    return QStringLiteral("Búfer de recepción IPFIX de %1 KiB (se pidieron 8 MiB; el sistema lo limita con "
                          "net.core.rmem_max): una ráfaga puede perder datagramas")
        .arg(granted_bytes / 2 / 1024);
}

QString SourceTexts::collector_malformed(const std::string& exporter)
{
    return QStringLiteral("Se descartan mensajes IPFIX mal formados (el primero, de %1)").arg(text_of(exporter));
}

QString SourceTexts::collector_totals(const std::string& where, std::uint64_t records, std::uint64_t malformed,
                                      std::uint64_t unknown, std::uint64_t dropped)
{
    // The count is turned into text so that both values fit one arg call; chained, a "%2" inside
    // the address would be replaced by the number of records.
    QString text = QStringLiteral("IPFIX en %1: %2 registros").arg(text_of(where), QString::number(records));
    // Each loss is mentioned only if it happened: 1200 records with 3 malformed messages read
    // "1200 registros; 3 mensajes mal formados descartados".
    if (dropped > 0)
        text += QStringLiteral("; %1 datagramas perdidos por el kernel (búfer de recepción lleno)").arg(dropped);
    if (malformed > 0)
        text += QStringLiteral("; %1 mensajes mal formados descartados").arg(malformed);
    if (unknown > 0)
        text += QStringLiteral("; %1 conjuntos de datos sin plantilla descartados").arg(unknown);
    return text;
}
