#include "startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <QApplication>
#include <QLibraryInfo>
#include <QSocketNotifier>

#include <curl/curl.h>
#include <hpdf.h>
#include <pcap/pcap.h>

#include "command_line.h"
#include "flow_exporter.h"
#include "headless.h"
#include "stream_source.h"
#include "unique_fd.h"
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

void reopen_closed_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one.
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd)
            ::close(null);
        if (fd == STDIN_FILENO)
            vantrel::StreamSource::set_standard_input_closed(true);
    }
}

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

// SIGINT and SIGTERM reach the event loop through a pipe: the handler only writes one byte.
int g_signal_pipe = -1;

void on_stop_signal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signal_pipe, &byte, 1);
    errno = saved;
}

// A reader of standard output that went away is a failed write, said and handled, not the end
// of the process. A handler rather than SIG_IGN: programs started later get the default back.
void on_broken_pipe(int) {}

void set_stop_signals(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

SnifferWorker::Source capture_source(const CommandLine& line)
{
    using Kind = SnifferWorker::Source::Kind;
    SnifferWorker::Source source;
    switch (line.source) {
    case CommandLine::Source::live: source.kind = Kind::live; break;
    case CommandLine::Source::file: source.kind = Kind::file; break;
    case CommandLine::Source::ssh: source.kind = Kind::ssh; break;
    case CommandLine::Source::pcap_over_ip: source.kind = Kind::pcap_over_ip; break;
    case CommandLine::Source::ipfix: source.kind = Kind::ipfix; break;
    }
    source.location = native_text(line.source == CommandLine::Source::live ? line.interface : line.location);
    source.write_path = native_text(line.write_path);
    source.filter = native_text(line.filter);
    return source;
}

// The environment's value of `name`, when it is set and not empty.
std::optional<std::string> environment(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

// Why no window can be opened, when it is known before Qt tries: no platform chosen
// (QT_QPA_PLATFORM, -platform), no display named (-display) and none in the environment.
std::optional<std::string> missing_display(const CommandLine& line)
{
    if (environment("QT_QPA_PLATFORM") || qt_option_given(line, "platform") || qt_option_given(line, "display")
        || environment("DISPLAY") || environment("WAYLAND_DISPLAY"))
        return std::nullopt;
    return "no hay pantalla (DISPLAY y WAYLAND_DISPLAY vacíos); sin ventana, use --export FILE (o --export -)";
}

// While the application is made: Qt's platform is opened then, and a display named but not
// reachable (an X server gone, a Wayland socket of another session) is a fatal message of Qt's
// that suggests reinstalling. Said instead as what it is, with a failure status rather than
// abort(); Qt's warnings before it (which display it tried) go out as usual.
QtMessageHandler g_previous_messages = nullptr;

void on_message_while_opening_display(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        if (g_previous_messages)
            g_previous_messages(type, context, text);
        return;
    }
    std::string tried;
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        if (const std::optional<std::string> value = environment(name))
            tried += (tried.empty() ? "" : ", ") + std::string(name) + "=" + *value;
    }
    std::fprintf(stderr, "vantrel: no se pudo abrir la pantalla%s%s%s; sin ventana, use --export FILE (o --export -)\n",
                 tried.empty() ? "" : " (", tried.c_str(), tried.empty() ? "" : ")");
    std::fflush(stderr);
    // Nothing of ours is open yet that needs closing: the window and its capture come after.
    ::_exit(1);
}

// No window: the rows go to a file or to standard output until the source ends or a stop
// signal comes.
int run_headless(const CommandLine& line, int qt_argc, char** qt_argv, SnifferWorker::Options options,
                 vantrel::UniqueFd signal_read, vantrel::UniqueFd signal_write, std::ostream& err)
{
    QCoreApplication app(qt_argc, qt_argv);
    const QString path = native_text(line.export_path);
    HeadlessExport run(path, *vantrel::export_format_for(path), std::move(options), capture_source(line), err);
    QObject::connect(&run, &HeadlessExport::done, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    std::optional<QSocketNotifier> stop_signals;
    if (signal_write) {
        g_signal_pipe = signal_write.get();
        stop_signals.emplace(signal_read.get(), QSocketNotifier::Read);
        QObject::connect(&*stop_signals, &QSocketNotifier::activated, &run, [&run, &stop_signals] {
            stop_signals->setEnabled(false);
            // A second signal while the capture ends ends the program at once.
            set_stop_signals(SIG_DFL);
            run.stop();
        });
        set_stop_signals(&on_stop_signal);
    }
    struct sigaction broken_pipe {};
    broken_pipe.sa_handler = &on_broken_pipe;
    sigemptyset(&broken_pipe.sa_mask);
    ::sigaction(SIGPIPE, &broken_pipe, nullptr);
    if (!run.start())
        return 1;
    const int status = app.exec();
    set_stop_signals(SIG_DFL);
    return status;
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
    if (line->version) {
        out << version_text() << std::flush;
        return 0;
    }

    for (const Facility& facility : facilities) {
        if (const std::optional<std::string> failure = facility.check()) {
            out << "❌ ERROR: Falta una librería: " << *failure << std::endl;
            return 0;
        }
    }

    // Without a display Qt would abort, and blame its installation; the run without a window
    // needs none.
    if (line->export_path.empty()) {
        if (const std::optional<std::string> missing = missing_display(*line)) {
            err << "vantrel: " << *missing << std::endl;
            return 1;
        }
    }

    // The collector's name is looked up now, so that a mistake is said before anything starts.
    std::shared_ptr<vantrel::ipfix::FlowExporter> exporter;
    if (!line->ipfix.empty()) {
        std::string why;
        vantrel::ipfix::FlowExporter::Settings settings;
        settings.destination = *vantrel::ipfix::parse_destination(line->ipfix, &why);
        settings.packets = line->ipfix_packets;
        settings.ipv6 = line->ipv6;
        settings.active = std::chrono::seconds(line->ipfix_active_s);
        settings.idle = std::chrono::seconds(line->ipfix_idle_s);
        // A file's flows end on the times of its packets only, however fast it is read.
        settings.live = line->source != CommandLine::Source::file;
        exporter = std::make_shared<vantrel::ipfix::FlowExporter>(std::move(settings), nullptr);
        if (!exporter->open(&why)) {
            err << "vantrel: --ipfix " << line->ipfix << ": " << why << std::endl;
            return 1;
        }
    }

    std::this_thread::sleep_for(wait);

    // Qt gets its own arguments only; it may take some out of the list, which lives as long as it.
    std::vector<char*> qt_argv = line->qt_arguments;
    int qt_argc = static_cast<int>(qt_argv.size());
    qt_argv.push_back(nullptr);
    SnifferWorker::Options options;
    if (!line->geo_socket.empty())
        options.geo_socket = native_text(line->geo_socket);
    options.ipv6 = line->ipv6;
    options.ipfix = exporter;

    // A stop signal closes the window, as the analyst would: the capture ends the same way.
    vantrel::UniqueFd signal_read, signal_write;
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            signal_read.reset(fds[0]);
            signal_write.reset(fds[1]);
        }
    }

    if (!line->export_path.empty())
        return run_headless(*line, qt_argc, qt_argv.data(), std::move(options), std::move(signal_read),
                            std::move(signal_write), err);

    g_previous_messages = qInstallMessageHandler(&on_message_while_opening_display);
    QApplication app(qt_argc, qt_argv.data());
    qInstallMessageHandler(g_previous_messages);
    std::optional<QSocketNotifier> stop_signals;
    VantrelAnalyzer window(std::move(options), capture_source(*line));
    QString saving;
    QObject::connect(window.worker.get(), &SnifferWorker::capture_saving, &app,
                     [&saving](const QString& message) { saving = message; });
    QString exported;
    QObject::connect(window.worker.get(), &SnifferWorker::export_status, &app,
                     [&exported](const QString& message) { exported = message; });
    if (signal_write) {
        g_signal_pipe = signal_write.get();
        stop_signals.emplace(signal_read.get(), QSocketNotifier::Read);
        QObject::connect(&*stop_signals, &QSocketNotifier::activated, &window, [&window] { window.close(); });
        set_stop_signals(&on_stop_signal);
    }
    window.show();
    const int status = app.exec();
    // A second signal while the capture ends ends the program at once.
    set_stop_signals(SIG_DFL);

    // The capture loop has no end of its own: wake it and let the thread finish before the
    // window and the application go away.
    window.worker->stop_capture();
    window.worker->wait();
    // The file saved with -w is complete now; the window is gone, so the console says how.
    QCoreApplication::sendPostedEvents(&app);
    if (!line->write_path.empty() && !saving.isEmpty())
        err << saving.toStdString() << std::endl;
    if (exporter && !exported.isEmpty())
        err << "vantrel: " << exported.toStdString() << std::endl;
    return status;
}
