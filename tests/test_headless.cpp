// The real program without a window (--export), as a shell would run it: stopped while its
// reader does not read, started without a standard output, given names that are not UTF-8.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <pcap/pcap.h>

#include "frames.h"
#include "unique_fd.h"

namespace {

// The records of a saved capture (pcap or pcapng) that libpcap reads whole, up to an end without
// error; -1 when it is no capture or is cut.
int whole_records(const std::string& path)
{
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle = pcap_open_offline(path.c_str(), error);
    if (!handle)
        return -1;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int count = 0, rc = 0;
    while ((rc = pcap_next_ex(handle, &header, &data)) == 1)
        ++count;
    pcap_close(handle);
    return rc == PCAP_ERROR_BREAK ? count : -1;
}

// Everything `fd` gives until its end.
QByteArray read_all(int fd)
{
    QByteArray bytes;
    char block[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, block, sizeof block)) > 0)
        bytes.append(block, n);
    return bytes;
}

QByteArray read_file(const std::string& path)
{
    const vantrel::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd ? read_all(fd.get()) : QByteArray();
}

bool write_file(const std::string& path, const QByteArray& bytes)
{
    vantrel::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    return fd && ::write(fd.get(), bytes.constData(), std::size_t(bytes.size())) == bytes.size();
}

// The names in a folder, as bytes.
QList<QByteArray> names_in(const std::string& folder)
{
    QList<QByteArray> names;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
    while (const dirent* entry = listing ? ::readdir(listing.get()) : nullptr) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names << QByteArray(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The program with its standard output on a pipe that this side holds and does not read, and
// its standard error in a file. Killed and reaped on every way out.
class Program {
public:
    Program(const std::string& directory, const std::vector<std::string>& args, const std::string& err_path)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        output_.reset(ends[0]);
        write_end_.reset(ends[1]);
        const vantrel::UniqueFd& write_end = write_end_;
        vantrel::UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!err)
            return;
        std::vector<std::string> argv_storage{VANTREL_PROGRAM};
        argv_storage.insert(argv_storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : argv_storage)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls until exec.
            if (::dup2(write_end.get(), STDOUT_FILENO) < 0 || ::dup2(err.get(), STDERR_FILENO) < 0
                || ::chdir(directory.c_str()) != 0)
                ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Program()
    {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    int output() const { return output_.get(); }

    // The pipe has no room for another write (seen through this side's own write end).
    bool output_full() const
    {
        pollfd room{write_end_.get(), POLLOUT, 0};
        return write_end_ && ::poll(&room, 1, 0) == 0;
    }

    // Waits for the end for at most `ms`; true once it ended, with its wait status.
    bool wait_for_end(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (!ended_) {
            const pid_t got = ::waitpid(pid_, &status_, WNOHANG);
            if (got == pid_) {
                ended_ = true;
                break;
            }
            if (got < 0 || clock.elapsed() > ms)
                return false;
            ::poll(nullptr, 0, 10);
        }
        return true;
    }
    int status() const { return status_; }

    // What the pipe held at the end (the program gone: to its end).
    QByteArray read_output()
    {
        write_end_.reset();
        return read_all(output_.get());
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
    vantrel::UniqueFd output_;
    vantrel::UniqueFd write_end_;  // kept to see whether the pipe is full; closed before reading it to its end
};

// The real program through sh, for what QProcess cannot arrange (a closed descriptor, names of
// any bytes): `script` runs with the program as $0, in `directory`.
void start_through_sh(QProcess& program, const QString& directory, const QString& script)
{
    program.setWorkingDirectory(directory);
    program.start(QStringLiteral("/bin/sh"), {"-c", script, QStringLiteral(VANTREL_PROGRAM)});
}

QList<QByteArray> packets(int count)
{
    QList<QByteArray> frames;
    for (int i = 0; i < count; ++i)
        frames << frames::ethernet(frames::ipv4_packet("8.8.8.8", "10.255.0.9", 17, 64, frames::udp_header()));
    return frames;
}

// One packet from each of `count` public sources, 8.8.4.1 on: each one a country to look up.
QList<QByteArray> packets_from_public_sources(int count)
{
    QList<QByteArray> frames;
    for (int i = 1; i <= count; ++i) {
        const QByteArray source = QByteArrayLiteral("8.8.4.") + QByteArray::number(i);
        frames << frames::ethernet(frames::ipv4_packet(source.constData(), "10.255.0.9", 17, 64, frames::udp_header()));
    }
    return frames;
}

// A Unix socket at `path`, as a geolocation service's place can be found.
vantrel::UniqueFd unix_socket_at(const std::string& path, bool listening)
{
    vantrel::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof address.sun_path)
        return {};
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || (listening && ::listen(fd.get(), 64) != 0))
        return {};
    return fd;
}

// A geolocation service that gives every request the same JSON answer (by default that of an
// address it knows no country of), and counts them. Serves on a thread of its own until it goes.
class LocalService {
public:
    explicit LocalService(const std::string& path, std::string body = "{\"status\":\"fail\"}")
        : listener_(unix_socket_at(path, true)),
          answer_("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
                  + "\r\nConnection: close\r\n\r\n" + body),
          thread_([this] { serve(); })
    {
    }
    ~LocalService()
    {
        stop_.store(true);
        thread_.join();
    }
    bool listening() const { return bool(listener_); }
    int requests() const { return requests_.load(); }

private:
    void serve()
    {
        while (listener_ && !stop_.load()) {
            // Woken now and then to see whether it is to stop.
            pollfd waiting{listener_.get(), POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0)
                continue;
            const vantrel::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::string request;
            char block[4096];
            ssize_t n = 0;
            while (client && request.find("\r\n\r\n") == std::string::npos
                   && (n = ::read(client.get(), block, sizeof block)) > 0)
                request.append(block, std::size_t(n));
            if (request.find("\r\n\r\n") == std::string::npos)
                continue;
            ++requests_;
            [[maybe_unused]] const ssize_t sent = ::write(client.get(), answer_.data(), answer_.size());
        }
    }

    vantrel::UniqueFd listener_;
    const std::string answer_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace

class TestHeadless final : public QObject {
    Q_OBJECT

private slots:
    void stop_signal_ends_a_blocked_export_data()
    {
        QTest::addColumn<int>("signal_number");
        QTest::addColumn<QString>("saved");
        QTest::newRow("SIGINT, pcap") << SIGINT << "saved.pcap";
        QTest::newRow("SIGTERM, pcapng") << SIGTERM << "saved.pcapng";
    }

    // Its standard output a pipe nobody reads: a stop signal still ends the run at once, the
    // saved capture closed whole, the pipe holding whole rows only, and the run said cut short.
    void stop_signal_ends_a_blocked_export()
    {
        QFETCH(int, signal_number);
        QFETCH(QString, saved);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string base = QFile::encodeName(dir.path()).toStdString();
        // Far more rows than a pipe holds, and more than the program takes in while it waits.
        constexpr int kPackets = 150000;
        QVERIFY(frames::write_numbered_capture(dir.filePath("many.pcap"), kPackets));
        const std::string saved_path = base + "/" + saved.toStdString();
        Program program(base, {"-r", "many.pcap", "-w", saved.toStdString(), "--export", "-", "--geo-socket", base + "/none.sock"},
                        base + "/err.txt");
        QVERIFY(program.started());

        // The program waits for room once the pipe is full.
        QTRY_VERIFY_WITH_TIMEOUT(program.output_full() || program.wait_for_end(0), 60000);
        QVERIFY2(!program.wait_for_end(0), read_file(base + "/err.txt").constData());

        QVERIFY(::kill(program.pid(), signal_number) == 0);
        QElapsedTimer clock;
        clock.start();
        // A failure bound, not the expected time (which is well under a second).
        QVERIFY2(program.wait_for_end(10000), "the stop signal did not end the run");
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        const QByteArray said = read_file(base + "/err.txt");
        QVERIFY2(WIFEXITED(program.status()), said.constData());
        QCOMPARE(WEXITSTATUS(program.status()), 1);
        QVERIFY2(said.contains("--export -: interrumpido") && !said.contains("Tabla exportada"), said.constData());
        QVERIFY2(said.contains("Guardado en "), said.constData());

        // The saved capture read to its end by libpcap, every record whole.
        const int records = whole_records(saved_path);
        QVERIFY2(records > 0, said.constData());
        // The pipe: whole rows only, each one a JSON object.
        const QByteArray rows = program.read_output();
        QVERIFY(rows.endsWith('\n'));
        const QList<QByteArray> lines = rows.chopped(1).split('\n');
        for (const QByteArray& line : lines)
            QVERIFY2(QJsonDocument::fromJson(line).isObject(), line.constData());
        // A full pipe holds hundreds of rows; the saved capture at least those.
        QVERIFY(lines.size() > 100);
        QVERIFY(lines.size() <= records);
        // Stopped while the capture was still being read.
        QVERIFY(records < kPackets);
    }

    void standard_output_must_be_open_data()
    {
        QTest::addColumn<QString>("redirection");  // of the shell, before the program starts
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("said");
        QTest::newRow("open") << "" << 0 << "vantrel: Tabla exportada: salida estándar (10 filas)\n";
        QTest::newRow("closed") << "exec >&-;" << 1
                                << "vantrel: --export -: la salida estándar está cerrada (el programa se inició sin ella)\n";
        // The system's words for the error follow (in the locale's language).
        QTest::newRow("read only") << "exec 1</dev/null;" << 1 << "vantrel: --export -: ";
        QTest::newRow("full device") << "exec >/dev/full;" << 1 << "vantrel: --export -: ";
    }

    // "--export -" writes to standard output: one that is closed or takes nothing is said, and
    // the run fails rather than report rows it wrote nowhere.
    void standard_output_must_be_open()
    {
        QFETCH(QString, redirection);
        QFETCH(int, status);
        QFETCH(QString, said);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(frames::write_capture(dir.filePath("ten.pcap"), DLT_EN10MB, packets(10)));
        QProcess program;
        start_through_sh(program, dir.path(),
                         redirection + QStringLiteral(" exec \"$0\" -r ten.pcap --export - --geo-socket none.sock"));
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        const QString err = QString::fromUtf8(program.readAllStandardError());
        QVERIFY2(err.contains(said), qPrintable(err));
        QCOMPARE(program.exitCode(), status);
        if (status != 0) {
            QVERIFY2(!err.contains(QLatin1String("Tabla exportada")), qPrintable(err));
            QCOMPARE(program.readAllStandardOutput(), QByteArray());
        } else {
            QCOMPARE(program.readAllStandardOutput().count('\n'), 10);
        }
    }

    void export_name_keeps_its_bytes_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("new file") << false;
        QTest::newRow("existing file") << true;
    }

    // A name that is not UTF-8 names that very file, as -w does: created with those bytes, or
    // refused when it exists, and said with those bytes.
    void export_name_keeps_its_bytes()
    {
        QFETCH(bool, exists);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string base = QFile::encodeName(dir.path()).toStdString();
        const std::string name = "fil\xff.csv";
        const auto remove_it = qScopeGuard([&] { ::unlink((base + "/" + name).c_str()); });
        QVERIFY(frames::write_capture(dir.filePath("ten.pcap"), DLT_EN10MB, packets(10)));
        const QByteArray earlier = "an earlier file\n";
        if (exists)
            QVERIFY(write_file(base + "/" + name, earlier));

        QProcess program;
        start_through_sh(program, dir.path(),
                         QStringLiteral("exec \"$0\" -r ten.pcap --export \"$(printf 'fil\\377.csv')\" --geo-socket none.sock"));
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        const QByteArray err = program.readAllStandardError();
        // Nothing made under another name.
        QCOMPARE(names_in(base), (QList<QByteArray>{QByteArray::fromStdString(name), "ten.pcap"}));
        const QByteArray kept = read_file(base + "/" + name);
        if (exists) {
            QCOMPARE(program.exitCode(), 1);
            QCOMPARE(err, QByteArray::fromStdString("vantrel: --export " + name + ": ya existe y no se sustituye\n"));
            QCOMPARE(kept, earlier);
        } else {
            QVERIFY2(program.exitCode() == 0, err.constData());
            QVERIFY2(err.endsWith(QByteArray::fromStdString("vantrel: Tabla exportada: " + name + " (10 filas)\n")),
                     err.constData());
            QVERIFY(kept.startsWith("HORA,"));
            QCOMPARE(kept.count('\n'), 11);
        }
    }

    void failed_saving_fails_the_run_data()
    {
        QTest::addColumn<QString>("output");
        QTest::newRow("JSON Lines") << "rows.jsonl";
        QTest::newRow("CSV") << "x.csv";
    }

    // -w that saves nothing is a failed write: the run says so and does not end with status 0,
    // whatever became of the table, whose rows are kept.
    void failed_saving_fails_the_run()
    {
        QFETCH(QString, output);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(frames::write_capture(dir.filePath("ten.pcap"), DLT_EN10MB, packets(10)));
        QProcess program;
        program.setWorkingDirectory(dir.path());
        program.start(QStringLiteral(VANTREL_PROGRAM),
                      {"-r", "ten.pcap", "-w", "no-such-folder/x.pcap", "--export", output, "--geo-socket", "none.sock"});
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        const QByteArray err = program.readAllStandardError();
        QVERIFY2(err.contains("❌ No se puede guardar en no-such-folder/x.pcap"), err.constData());
        QVERIFY2(program.exitCode() == 1, err.constData());
        const QByteArray rows = read_file(QFile::encodeName(dir.filePath(output)).toStdString());
        QCOMPARE(rows.count('\n'), output.endsWith(QLatin1String(".csv")) ? 11 : 10);
    }

    void failed_run_leaves_no_output_data()
    {
        QTest::addColumn<QString>("input");  // what the failed run reads
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("said");
        QTest::newRow("missing input, CSV") << "missing" << "o.csv" << "❌ No se pudo abrir in.pcap";
        QTest::newRow("missing input, JSON Lines") << "missing" << "o.jsonl" << "❌ No se pudo abrir in.pcap";
        QTest::newRow("not a capture, CSV") << "text" << "o.csv" << "no es una captura pcap ni pcapng";
        QTest::newRow("not a capture, NDJSON") << "text" << "o.ndjson" << "no es una captura pcap ni pcapng";
        QTest::newRow("-w refused too, CSV") << "missing -w" << "o.csv" << "❌ No se pudo abrir in.pcap";
    }

    // A run that fails before its first row leaves no file at the name (no header alone, no
    // empty file) for the corrected rerun to be refused on: that one runs and writes its rows.
    void failed_run_leaves_no_output()
    {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QFETCH(QString, said);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string base = QFile::encodeName(dir.path()).toStdString();
        if (input == QLatin1String("text"))
            QVERIFY(write_file(base + "/in.pcap", "hola\n"));
        const bool saving = input.endsWith(QLatin1String("-w"));
        const QStringList args{"-r", "in.pcap", "--export", output, "--geo-socket", "none.sock"};

        QProcess program;
        program.setWorkingDirectory(dir.path());
        program.start(QStringLiteral(VANTREL_PROGRAM), saving ? args + QStringList{"-w", "no-such-folder/x.pcap"} : args);
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QByteArray err = program.readAllStandardError();
        QVERIFY2(err.contains(said.toUtf8()), err.constData());
        QVERIFY2(program.exitCode() == 1, err.constData());
        QVERIFY2(!names_in(base).contains(output.toUtf8()), err.constData());

        // Corrected: the same command on a capture.
        ::unlink((base + "/in.pcap").c_str());
        QVERIFY(frames::write_capture(dir.filePath("in.pcap"), DLT_EN10MB, packets(10)));
        program.start(QStringLiteral(VANTREL_PROGRAM), saving ? args + QStringList{"-w", "x.pcap"} : args);
        QVERIFY(program.waitForFinished(60000));
        err = program.readAllStandardError();
        QVERIFY2(program.exitCode() == 0, err.constData());
        QVERIFY2(err.endsWith("vantrel: Tabla exportada: " + output.toUtf8() + " (10 filas)\n"), err.constData());
        const QByteArray rows = read_file(base + "/" + output.toStdString());
        QCOMPARE(rows.count('\n'), output.endsWith(QLatin1String(".csv")) ? 11 : 10);
    }

    // The file the run made is removed only while its name still holds it: a file put in its
    // place meanwhile (in a folder others may write in too) is someone else's and stays.
    void failed_run_keeps_a_file_put_in_its_place()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string base = QFile::encodeName(dir.path()).toStdString();
        QProcess program;
        program.setWorkingDirectory(dir.path());
        program.start(QStringLiteral(VANTREL_PROGRAM), {"-r", "-", "--export", "o.csv", "--geo-socket", "none.sock"});
        const auto end_program = qScopeGuard([&program] {
            program.kill();
            program.waitForFinished(10000);
        });
        QVERIFY(program.waitForStarted(10000));
        // Made before anything is read: the input waits on this side.
        QTRY_VERIFY_WITH_TIMEOUT(names_in(base).contains("o.csv"), 30000);
        const QByteArray other = "someone else's file\n";
        QVERIFY(write_file(base + "/other", other));
        QVERIFY(::rename((base + "/other").c_str(), (base + "/o.csv").c_str()) == 0);

        program.write("hola, no es una captura\n");
        program.closeWriteChannel();
        QVERIFY(program.waitForFinished(60000));
        const QByteArray err = program.readAllStandardError();
        QVERIFY2(program.exitCode() == 1, err.constData());
        QVERIFY2(err.contains("no es una captura pcap ni pcapng"), err.constData());
        QCOMPARE(read_file(base + "/o.csv"), other);
    }

    void unanswered_countries_are_said_once_data()
    {
        QTest::addColumn<QString>("service");  // what is at the socket's path
        QTest::addColumn<bool>("said");
        QTest::newRow("nothing") << "nothing" << true;
        QTest::newRow("a socket nobody listens on") << "refusing" << true;
        QTest::newRow("a service that never answers") << "silent" << true;
        QTest::newRow("a service that knows no country") << "answering" << false;
    }

    // Rows without a country because the geolocation service does not answer: standard error
    // says so once, naming where it was asked, before the run's last words. A service that
    // answers, without a country, is not said to be missing.
    void unanswered_countries_are_said_once()
    {
        QFETCH(QString, service);
        QFETCH(bool, said);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string base = QFile::encodeName(dir.path()).toStdString();
        constexpr int kSources = 20;
        QVERIFY(frames::write_capture(dir.filePath("public.pcap"), DLT_EN10MB, packets_from_public_sources(kSources)));
        const std::string socket_path = base + "/geod.sock";
        vantrel::UniqueFd socket;
        std::optional<LocalService> answering;
        if (service == QLatin1String("refusing") || service == QLatin1String("silent")) {
            socket = unix_socket_at(socket_path, service == QLatin1String("silent"));
            QVERIFY(socket);
            if (service == QLatin1String("refusing"))
                socket.reset();  // the file stays, nobody behind it
        } else if (service == QLatin1String("answering")) {
            answering.emplace(socket_path);
            QVERIFY(answering->listening());
        }

        QProcess program;
        program.setWorkingDirectory(dir.path());
        program.start(QStringLiteral(VANTREL_PROGRAM),
                      {"-r", "public.pcap", "--export", "-", "--geo-socket", QString::fromStdString(socket_path)});
        QVERIFY(program.waitForFinished(60000));
        const QByteArray err = program.readAllStandardError();
        QVERIFY2(program.exitCode() == 0, err.constData());
        const QList<QByteArray> lines = program.readAllStandardOutput().split('\n');
        QCOMPARE(lines.size(), kSources + 1);
        for (int i = 0; i < kSources; ++i)
            QCOMPARE(QJsonDocument::fromJson(lines.at(i)).object().value("country").toString(), QStringLiteral("??"));

        const QByteArray message = "vantrel: Sin países («??»): el servicio de geolocalización no responde en el socket "
            + QByteArray::fromStdString(socket_path) + "; --geo-socket PATH pregunta a otro\n";
        QCOMPARE(err.count("no responde"), said ? 1 : 0);
        if (said) {
            QVERIFY2(err.contains(message), err.constData());
            QVERIFY2(err.indexOf(message) < err.indexOf("vantrel: Tabla exportada:"), err.constData());
        }
        // Each source asked once by the capture, and the service once more, no more, here.
        if (answering)
            QCOMPARE(answering->requests(), kSources + 1);
    }

    void source_as_is_written_last_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QByteArray>("answer");  // what the service says of every address
        QTest::addColumn<QByteArray>("as");      // what each row then holds
        const QByteArray named = "{\"countryCode\":\"US\",\"as\":\"AS15169 Google LLC\"}";
        // A service from before the member, or the public one without it.
        const QByteArray without = "{\"countryCode\":\"US\"}";
        QTest::newRow("CSV, named") << "out.csv" << named << QByteArray("AS15169 Google LLC");
        QTest::newRow("CSV, no member") << "out.csv" << without << QByteArray();
        QTest::newRow("JSON Lines, named") << "-" << named << QByteArray("AS15169 Google LLC");
        QTest::newRow("JSON Lines, no member") << "-" << without << QByteArray();
    }

    // The autonomous system the service names for a source ends each row the run without a window
    // writes, after the earlier columns as they were; each source is asked once, for both.
    void source_as_is_written_last()
    {
        QFETCH(QString, output);
        QFETCH(QByteArray, answer);
        QFETCH(QByteArray, as);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string base = QFile::encodeName(dir.path()).toStdString();
        constexpr int kSources = 3;
        QVERIFY(frames::write_capture(dir.filePath("public.pcap"), DLT_EN10MB, packets_from_public_sources(kSources)));
        const std::string socket_path = base + "/geod.sock";
        LocalService service(socket_path, answer.toStdString());
        QVERIFY(service.listening());

        QProcess program;
        program.setWorkingDirectory(dir.path());
        program.start(QStringLiteral(VANTREL_PROGRAM),
                      {"-r", "public.pcap", "--export", output, "--geo-socket", QString::fromStdString(socket_path)});
        QVERIFY(program.waitForFinished(60000));
        const QByteArray err = program.readAllStandardError();
        QVERIFY2(program.exitCode() == 0, err.constData());

        QByteArray expected;
        const bool csv = output.endsWith(QLatin1String(".csv"));
        if (csv)
            expected = "HORA,ORIGEN,GEO,DESTINO,PROTO,TTL,SISTEMA,ASN\r\n";
        for (int i = 1; i <= kSources; ++i) {
            const QByteArray source = "8.8.4." + QByteArray::number(i);
            if (csv)
                expected += "1970-01-01T00:00:00.000000Z," + source + ",US,10.255.0.9,UDP,64,Linux/Android," + as + "\r\n";
            else
                expected += "{\"time\":\"1970-01-01T00:00:00.000000Z\",\"source\":\"" + source
                    + "\",\"country\":\"US\",\"destination\":\"10.255.0.9\",\"protocol\":\"UDP\",\"ttl\":64,\"system\":\"Linux/Android\","
                      "\"as\":\""
                    + as + "\"}\n";
        }
        QCOMPARE(csv ? read_file(base + "/out.csv") : program.readAllStandardOutput(), expected);
        QCOMPARE(service.requests(), kSources);
    }
};

QTEST_APPLESS_MAIN(TestHeadless)
#include "test_headless.moc"
