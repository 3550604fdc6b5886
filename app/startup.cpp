#include "startup.h"

#include <string_view>
#include <thread>

#include <QApplication>
#include <QLibraryInfo>

#include <curl/curl.h>
#include <hpdf.h>
#include <pcap/pcap.h>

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

std::optional<std::string> take_geo_socket(int& argc, char** argv)
{
    std::optional<std::string> socket;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--geo-socket" && i + 1 < argc) {
            socket = argv[++i];
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return socket;
}

int run_vantrel(int argc, char** argv, const std::vector<Facility>& facilities, std::ostream& out,
                std::chrono::milliseconds wait)
{
    SnifferWorker::Options worker_options;
    if (const std::optional<std::string> geo_socket = take_geo_socket(argc, argv))
        worker_options.geo_socket = QString::fromStdString(*geo_socket);

    for (const Facility& facility : facilities) {
        if (const std::optional<std::string> failure = facility.check()) {
            out << "❌ ERROR: Falta una librería: " << *failure << std::endl;
            return 0;
        }
    }

    std::this_thread::sleep_for(wait);

    QApplication app(argc, argv);
    VantrelAnalyzer window(std::move(worker_options));
    window.show();
    const int status = app.exec();

    // The capture loop has no end of its own: wake it and let the thread finish before the
    // window and the application go away.
    window.worker->stop_capture();
    window.worker->wait();
    return status;
}
