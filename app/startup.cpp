#include "startup.h"

#include <thread>

#include <QApplication>
#include <QLibraryInfo>

#include <curl/curl.h>
#include <hpdf.h>
#include <pcap/pcap.h>

#include "command_line.h"
#include "vantrel_analyzer.h"

namespace {

std::optional<std::string> check_qt(const char* module)
{
    if (QLibraryInfo::version().majorVersion() != QT_VERSION_MAJOR)
        return std::string(module) + ": se esperaba Qt " + QT_VERSION_STR + " y se encontró "
            + QLibraryInfo::version().toString().toStdString();
    return std::nullopt;
}

}  // namespace

std::vector<Facility> default_facilities()
{
    return {
        {"libpcap",
         [] () -> std::optional<std::string> {
             char errbuf[PCAP_ERRBUF_SIZE] = {};
             if (pcap_init(PCAP_CHAR_ENC_UTF_8, errbuf) != 0)
                 return std::string("libpcap: ") + errbuf;
             return std::nullopt;
         }},
        {"Qt Widgets", [] { return check_qt("Qt Widgets"); }},
        {"Qt Core", [] { return check_qt("Qt Core"); }},
        {"libharu",
         [] () -> std::optional<std::string> {
             HPDF_Doc doc = HPDF_New(nullptr, nullptr);
             if (!doc)
                 return std::string("libharu: no se pudo crear un documento PDF");
             HPDF_Free(doc);
             return std::nullopt;
         }},
        {"libcurl",
         [] () -> std::optional<std::string> {
             if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
                 return std::string("libcurl: ") + curl_easy_strerror(rc);
             return std::nullopt;
         }},
    };
}

namespace {

SnifferWorker::Source capture_source(const CommandLine& line)
{
    using Kind = SnifferWorker::Source::Kind;
    SnifferWorker::Source source;
    switch (line.source) {
    case CommandLine::Source::live: source.kind = Kind::live; break;
    case CommandLine::Source::file: source.kind = Kind::file; break;
    case CommandLine::Source::ssh: source.kind = Kind::ssh; break;
    case CommandLine::Source::pcap_over_ip: source.kind = Kind::pcap_over_ip; break;
    }
    source.location = QString::fromLocal8Bit(line.location.c_str());
    source.write_path = QString::fromLocal8Bit(line.write_path.c_str());
    return source;
}

}  // namespace

int run_vantrel(int argc, char** argv, const std::vector<Facility>& facilities, std::ostream& out,
                std::chrono::milliseconds wait, std::ostream& err)
{
    std::string bad_option;
    std::optional<CommandLine> line = parse_command_line(argc, argv, &bad_option);
    if (!line) {
        err << bad_option << std::endl;
        return 2;
    }
    if (line->help) {
        out << usage_text() << std::flush;
        return 0;
    }

    for (const Facility& facility : facilities) {
        if (const std::optional<std::string> failure = facility.check()) {
            out << "❌ ERROR: Falta una librería: " << *failure << std::endl;
            return 0;
        }
    }

    std::this_thread::sleep_for(wait);

    // Qt gets its own arguments only; it may take some out of the list, which lives as long as it.
    std::vector<char*> qt_argv = line->qt_arguments;
    int qt_argc = static_cast<int>(qt_argv.size());
    qt_argv.push_back(nullptr);
    QApplication app(qt_argc, qt_argv.data());
    SnifferWorker::Options options;
    options.device = QString::fromLocal8Bit(line->interface.c_str());
    if (!line->geo_socket.empty())
        options.geo_socket = QString::fromLocal8Bit(line->geo_socket.c_str());
    VantrelAnalyzer window(std::move(options), capture_source(*line));
    window.show();
    const int status = app.exec();

    // The capture loop has no end of its own: wake it and let the thread finish before the
    // window and the application go away.
    window.worker->stop_capture();
    window.worker->wait();
    return status;
}
