#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <QString>

#include "capture_source.h"

namespace vantrel {
class CaptureHelper;
class StreamSource;
}  // namespace vantrel

// What the status line says of a source, in one place: its name, where it listens, why it could
// not start, and how it ended. Every text is for the analyst; the source's own words (the
// helper's reason, ssh's and tcpdump's stderr, libpcap's) are kept in them.
class SourceTexts {
public:
    using Source = CaptureSource;

    // `capture_helper`: the program a live capture runs, named in the advice on capture rights.
    SourceTexts(const Source& source, QString capture_helper);

    // The source as the analyst named it ("archivo x.pcap", "ssh root@sensor:eth0", ...), with
    // its filter ("archivo x.pcap · filtro: udp"); empty for the default capture device without one.
    static QString describe(const Source& source);

    // From the moment the source is open until its first row.
    QString listening(const vantrel::StreamSource& open) const;
    // The name of the source was refused (the command line checks it first; a caller that did not
    // gets the same words).
    QString refused(const std::string& why) const;
    // The filter does not compile at all, or not for the link type the stream turned out to carry.
    QString bad_filter(const std::string& why) const;
    QString bad_filter_for_link(int link_type, const std::string& why) const;
    // The source could not be opened (no device, no rights, no such file, no connection).
    QString open_failed(const vantrel::StreamSource& source) const;
    // The source opened, but its stream never became a capture; `spoke`: some bytes came.
    QString not_a_capture(const vantrel::StreamSource& source, const std::string& stream_error,
                          const std::string& far_side, bool spoke) const;
    // The capture has ended on its own; `cut`: the stream broke off rather than ended.
    QString ended(const vantrel::StreamSource& source, bool cut, const std::string& stream_error,
                  const std::string& far_side) const;
    // A link type as the analyst reads it: libpcap's name and its number.
    static QString link_name(int link_type);
    // That the packets of a link type give no rows, said when it is first met (empty: they do).
    static QString unread_link(int link_type);
    // The filter is none for a link type the stream turned out to carry as well: its packets are dropped.
    QString filter_unfit(int link_type, const std::string& why) const;
    // Packets of a pcapng stream that were passed over, by link type, for the end words (empty: none).
    // The collector of IPFIX records: listening, or why it cannot; a filter it cannot apply; a
    // receive buffer smaller than asked for.
    QString collector_listening(const std::string& where) const;
    QString collector_failed(const std::string& where, const std::string& why) const;
    QString collector_filter_refused(const std::string& why) const;
    static QString collector_small_buffer(int granted_bytes);
    static QString collector_malformed(const std::string& exporter);
    // At the end: the records received and what was dropped.
    static QString collector_totals(const std::string& where, std::uint64_t records, std::uint64_t malformed,
                                    std::uint64_t unknown, std::uint64_t dropped);
    static QString passed_over_notes(const std::map<int, std::uint64_t>& passed_over);

private:
    QString with_filter(const QString& text) const;
    QString no_permission(const QString& device, const QString& reason) const;
    QString helper_failure(const vantrel::CaptureHelper& helper, const QString& device, bool started,
                           const QString& stream_error) const;
    QString name_of_input() const;

    const Source& source_;
    QString capture_helper_;
};
