// Country lookup against a local service that misbehaves in the ways the real one, or the
// network in between, can: see geo_server.py for what each address gets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <optional>
#include <string>

#include <curl/curl.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <pcap/pcap.h>

#include "frames.h"
#include "geo_client.h"
#include "http_get.h"
#include "lookup_backoff.h"
#include "port_process.h"
#include "sniffer_worker.h"

namespace {

// The client's 400 ms budget plus room for a loaded machine.
constexpr qint64 kLookupBoundMs = 750;

// The stand-in of the public service (geo_server.py), on a free port.
class GeoServer : public PortProcess {
public:
    // The script path goes first because the interpreter runs its first plain argument;
    // extra_arguments such as --cert and --key come after it and so reach the script, not Python.
    bool start(const QStringList& extra_arguments = {})
    {
        return PortProcess::start(QStringLiteral(VANTREL_PYTHON),
                                  QStringList{QStringLiteral(VANTREL_TESTS_DIR "/geo_server.py")} + extra_arguments);
    }
};

// Both counters read -1 when the server could not be asked.
struct ServerCounts {
    // Keyed by address text. An address the service was not asked for has no key, which
    // requests_for reads as 0.
    QJsonObject requests;
    int connections = -1;
    // Keeping -1 apart from 0 lets a test tell "could not ask" from "was not asked". Callers check
    // that their baseline is >= 0, since two failed readings would otherwise compare equal and
    // pass for "nothing was sent".
    int requests_for(const QString& address) const
    {
        return connections < 0 ? -1 : requests.value(address).toInt(0);
    }
};

// Goes through http_get and not through a worker, so reading the counts leaves the requests_sent()
// under test unchanged. ca_file matters for an https base URL.
ServerCounts server_counts(const QString& base_url, const std::string& ca_file = {})
{
    const std::optional<std::string> body = http_get((base_url + QStringLiteral("/counts")).toStdString(), ca_file);
    if (!body)
        return {};
    // A body that is not a JSON object yields an empty object here, so connections falls back to
    // -1 and the reading counts as failed.
    const QJsonObject document = QJsonDocument::fromJson(QByteArray::fromStdString(*body)).object();
    return {document.value(QLatin1String("requests")).toObject(),
            document.value(QLatin1String("connections")).toInt(-1)};
}

QString base_url_for(const char* scheme, quint16 port)
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(QLatin1String(scheme)).arg(port);
}

// Lets the next reading of the peak resident size start from the current one, where the kernel
// allows it, so that an earlier peak cannot hide a later one.
void reset_peak_rss()
{
    // The temporary stream is flushed and closed at the end of this statement, so the request has
    // reached the kernel before the caller reads the peak.
    std::ofstream(std::string("/proc/self/clear_refs")) << "5";
}

long peak_rss_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // From a line such as "VmHWM:   51234 kB", substr(6) drops the label, and stol skips the
        // blanks and stops at the unit, giving 51234.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    // Reached when the status file or the line is absent; the caller insists on a positive reading
    // before it measures any growth.
    return -1;
}

}  // namespace

// Qt Test runs the private slots, feeding each one from the slot of the same name with _data where
// there is one. Every test builds its own SnifferWorker, so caches and request counters start
// empty, whereas the plain HTTP server and its counts live for the whole run. That is why tests on
// the shared server compare its counts with a baseline taken beforehand.
class GeoLookupTest final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void answers_data();
    void answers();
    void local_prefixes_are_not_sent_data();
    void local_prefixes_are_not_sent();
    void cache_is_consulted_first_data();
    void cache_is_consulted_first();
    void refused_connection_fails_fast();
    void huge_body_is_not_buffered();
    void untrusted_certificate_fails();
    void rate_limit_holds_requests_until_window_ends_data();
    void rate_limit_holds_requests_until_window_ends();
    void connection_is_reused();
    void proxy_variables_are_ignored_data();
    void proxy_variables_are_ignored();
    void hung_service_does_not_stall_the_capture();
    void autonomous_system_data();
    void autonomous_system();
    void autonomous_system_follows_each_source();

private:
    // Records the worker makes of `frames`, fed as a capture would feed them.
    static QList<PacketRecord> records_of(SnifferWorker& worker, const QList<QByteArray>& frames);

    // Valid once initTestCase has filled base_url_; before that the worker would be given an empty
    // address.
    SnifferWorker::Options options() const { return {base_url_, QString()}; }

    GeoServer server_;
    QString base_url_;
};

void GeoLookupTest::initTestCase()
{
    // A proxy from the environment would carry the lookups off this machine.
    qputenv("no_proxy", "*");
    // libcurl honours either spelling, and * exempts every host from the proxy. Both are set
    // before the first transfer; the proxy test takes them away for its own duration.
    qputenv("NO_PROXY", "*");
    // When this check fails, Qt Test skips the test functions, so none of them runs against an
    // empty base_url_.
    QVERIFY2(server_.start(), "geo_server.py did not start");
    base_url_ = base_url_for("http", server_.port());
}

void GeoLookupTest::cleanupTestCase()
{
    server_.stop();
}

void GeoLookupTest::answers_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("geo");
    QTest::addColumn<bool>("cached");
    // Requests sent by two lookups of the same address in a row: a failed one is not asked again at once.
    QTest::addColumn<int>("requests");

    const QString unknown = QStringLiteral("??");
    QTest::newRow("country code") << "198.51.100.1" << "DE" << true << 1;
    // The service knows the address but no country for it: the cell stays empty, as answered.
    QTest::newRow("empty country code") << "198.51.100.2" << QStringLiteral("") << true << 1;
    QTest::newRow("lower-case country code") << "198.51.100.12" << unknown << true << 1;
    QTest::newRow("the program's own LAN") << "198.51.100.13" << unknown << true << 1;
    QTest::newRow("markup and a direction mark") << "198.51.100.14" << unknown << true << 1;
    QTest::newRow("object without country code") << "198.51.100.3" << unknown << true << 1;
    QTest::newRow("numeric country code") << "198.51.100.4" << unknown << true << 1;
    QTest::newRow("null country code") << "198.51.100.5" << unknown << true << 1;
    QTest::newRow("object as country code") << "198.51.100.6" << unknown << true << 1;
    QTest::newRow("not JSON") << "198.51.100.7" << unknown << false << 1;
    QTest::newRow("JSON array") << "198.51.100.8" << unknown << false << 1;
    // The status does not decide, the body does: an object sent with 500 or 429 is read and cached
    // like any other, while 429 without a body is a failure.
    QTest::newRow("status 500 with a code") << "198.51.100.9" << "BR" << true << 1;
    QTest::newRow("status 429 with an object") << "198.51.100.10" << unknown << true << 1;
    QTest::newRow("status 429 without body") << "198.51.100.11" << unknown << false << 1;
    QTest::newRow("answer after 2 s") << "203.0.113.1" << unknown << false << 1;
    // The steady trickle means the transfer is not idle for long, so a limit on silence alone
    // would not end it; the budget has to cover the lookup as a whole.
    QTest::newRow("one byte every 100 ms") << "203.0.113.2" << unknown << false << 1;
    QTest::newRow("10 MB body") << "203.0.113.3" << unknown << false << 1;
    QTest::newRow("invalid UTF-8") << "203.0.113.4" << unknown << false << 1;
    QTest::newRow("connection closed mid-body") << "203.0.113.5" << unknown << false << 1;
    // The limit is inclusive: 65536 bytes are still parsed, 65537 are refused, and a refused body
    // is not cached.
    QTest::newRow("body of exactly 64 KiB") << "203.0.113.6" << "FR" << true << 1;
    QTest::newRow("body one byte over 64 KiB") << "203.0.113.7" << unknown << false << 1;
    // This range and link-local 169.254 are not public, yet the worker does ask about them; the
    // prefixes it answers by itself are in local_prefixes_are_not_sent_data.
    QTest::newRow("shared address space") << "100.64.0.1" << "US" << true << 1;
    QTest::newRow("link-local") << "169.254.1.1" << "NL" << true << 1;
    // IPv6 text goes into the path as it is: the service sees exactly the address.
    QTest::newRow("ipv6") << "2001:db8:85a3::8a2e:370:7334" << "ZZ" << true << 1;
    QTest::newRow("ipv6 ending in ::") << "2a02:2e0:3fe:1001:302::" << "ZZ" << true << 1;
    QTest::newRow("ipv4-mapped public") << "::ffff:8.8.8.8" << "ZZ" << true << 1;
}

void GeoLookupTest::answers()
{
    QFETCH(QString, address);
    QFETCH(QString, geo);
    QFETCH(bool, cached);
    QFETCH(int, requests);

    SnifferWorker worker(options());
    const int seen_before = server_counts(base_url_).requests_for(address);
    QVERIFY(seen_before >= 0);

    // The second pass is answered from the cache when cached is true. Otherwise it must be turned
    // down without a request, so that both kinds of row end with the same single request.
    for (int lookup = 0; lookup < 2; ++lookup) {
        QElapsedTimer timer;
        timer.start();
        const QString answer = worker.get_geo(address);
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(answer, geo);
        QVERIFY2(elapsed < kLookupBoundMs, qPrintable(QStringLiteral("lookup took %1 ms").arg(elapsed)));
        QCOMPARE(worker.cache_geo.contains(address), cached);
        if (cached)
            QCOMPARE(worker.cache_geo.value(address), geo);
        // None of these answers names an autonomous system: nothing is kept for one.
        QVERIFY(worker.cache_as.isEmpty());
    }
    // The client counts what it sent and the server what arrived. Checking both also catches a
    // request repeated below the client's own count.
    QCOMPARE(worker.geo_client().requests_sent(), static_cast<std::size_t>(requests));
    QCOMPARE(server_counts(base_url_).requests_for(address) - seen_before, requests);
}

void GeoLookupTest::local_prefixes_are_not_sent_data()
{
    QTest::addColumn<QString>("address");

    QTest::newRow("192.168") << "192.168.1.10";
    QTest::newRow("192 documentation") << "192.0.2.1";
    QTest::newRow("10") << "10.0.0.1";
    QTest::newRow("172 private") << "172.16.5.4";
    QTest::newRow("172 public") << "172.217.1.1";
    QTest::newRow("127") << "127.0.0.1";
    QTest::newRow("ipv6 loopback") << "::1";
    QTest::newRow("ipv6 link-local") << "fe80::1:2";
    QTest::newRow("ipv6 unique local") << "fd00:1234::1";
    QTest::newRow("ipv4-mapped private") << "::ffff:192.168.1.10";
}

void GeoLookupTest::local_prefixes_are_not_sent()
{
    QFETCH(QString, address);

    SnifferWorker worker(options());
    const int seen_before = server_counts(base_url_).requests_for(address);
    QVERIFY(seen_before >= 0);

    QCOMPARE(worker.get_geo(address), QStringLiteral("LAN"));
    // LAN is worked out from the address each time and not stored, so the cache holds nothing for
    // local sources.
    QVERIFY(!worker.cache_geo.contains(address));
    QCOMPARE(worker.geo_client().requests_sent(), std::size_t{0});
    // Had the server gone away, this would read -1 and fail, instead of passing as "nothing sent".
    QCOMPARE(server_counts(base_url_).requests_for(address), seen_before);
}

void GeoLookupTest::cache_is_consulted_first_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("stored");

    // The stored values differ from what a lookup would give, DE for this address and LAN for the
    // next, so the result shows where it came from.
    QTest::newRow("public address") << "198.51.100.1" << "JP";
    QTest::newRow("local address") << "10.0.0.1" << "QQ";
}

void GeoLookupTest::cache_is_consulted_first()
{
    QFETCH(QString, address);
    QFETCH(QString, stored);

    SnifferWorker worker(options());
    worker.cache_geo.insert(address, stored);
    const int seen_before = server_counts(base_url_).requests_for(address);
    QVERIFY(seen_before >= 0);

    QCOMPARE(worker.get_geo(address), stored);
    QCOMPARE(worker.geo_client().requests_sent(), std::size_t{0});
    QCOMPARE(server_counts(base_url_).requests_for(address), seen_before);
}

void GeoLookupTest::refused_connection_fails_fast()
{
    // A port bound but never listened on refuses connections, and nobody else can take it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    // A failed QVERIFY returns from the function, so the guard closes the socket on every way out.
    // It also keeps the port bound until the lookups are over.
    const auto close_fd = qScopeGuard([fd] { ::close(fd); });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from the initialisation, so the kernel picks a free port. getsockname
    // then reports it in network byte order, hence the ntohs further down.
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    socklen_t length = sizeof address;
    QVERIFY(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);

    SnifferWorker worker({base_url_for("http", ntohs(address.sin_port)), QString()});
    for (const QString& ip : {QStringLiteral("198.51.100.1"), QStringLiteral("198.51.100.2")}) {
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(worker.get_geo(ip), QStringLiteral("??"));
        QVERIFY2(timer.elapsed() < kLookupBoundMs, qPrintable(QStringLiteral("lookup took %1 ms").arg(timer.elapsed())));
        QVERIFY(!worker.cache_geo.contains(ip));
    }
    // The second address is asked for as well: one refused connection must not hold back lookups
    // of other addresses.
    QCOMPARE(worker.geo_client().requests_sent(), std::size_t{2});
}

void GeoLookupTest::huge_body_is_not_buffered()
{
    SnifferWorker worker(options());
    // Connection and buffers are set up by a first, ordinary lookup so they don't count.
    QCOMPARE(worker.get_geo(QStringLiteral("198.51.100.1")), QStringLiteral("DE"));

    const QString ip = QStringLiteral("203.0.113.3");
    reset_peak_rss();
    const long peak_before = peak_rss_kib();
    QVERIFY(peak_before > 0);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(worker.get_geo(ip), QStringLiteral("??"));
    const qint64 elapsed = timer.elapsed();
    // The peak cannot fall between the two readings, so the difference is what the lookup added at
    // its highest. The limit of 2048 KiB is 32 times the 64 KiB kept, yet only about a fifth of
    // the body.
    const long growth_kib = peak_rss_kib() - peak_before;

    QVERIFY2(elapsed < kLookupBoundMs, qPrintable(QStringLiteral("lookup took %1 ms").arg(elapsed)));
    // The body is 10 MB; keeping the first 64 KiB must not cost megabytes.
    QVERIFY2(growth_kib < 2048, qPrintable(QStringLiteral("peak RSS grew by %1 KiB").arg(growth_kib)));
    QVERIFY(!worker.cache_geo.contains(ip));
}

void GeoLookupTest::untrusted_certificate_fails()
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        QSKIP("openssl is not installed; no certificate to serve HTTPS with");

    // Declared before tls_server, so it is destroyed after it and the certificate files outlive
    // the server that was started with them.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    QProcess make_cert;
    // The subjectAltName entry lets the certificate match the IP address in the URL; without it
    // the trusted request at the end could fail on the name. -nodes leaves the key unencrypted, so
    // the server needs no passphrase.
    make_cert.start(openssl, {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                              QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-subj"),
                              QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                              QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-days"),
                              QStringLiteral("1"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert});
    // Also false when openssl could not be started, so the exit code below is read only for a
    // process that ran to its end.
    QVERIFY(make_cert.waitForFinished(30000));
    QCOMPARE(make_cert.exitCode(), 0);

    GeoServer tls_server;
    QVERIFY2(tls_server.start({QStringLiteral("--cert"), cert, QStringLiteral("--key"), key}),
             "geo_server.py did not start with TLS");
    const QString base = base_url_for("https", tls_server.port());

    SnifferWorker worker({base, QString()});
    const QString ip = QStringLiteral("198.51.100.1");
    for (const QString& asked : {ip, QStringLiteral("198.51.100.2")}) {
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(worker.get_geo(asked), QStringLiteral("??"));
        QVERIFY2(timer.elapsed() < kLookupBoundMs, qPrintable(QStringLiteral("lookup took %1 ms").arg(timer.elapsed())));
        QVERIFY(!worker.cache_geo.contains(asked));
    }
    QCOMPARE(worker.geo_client().requests_sent(), std::size_t{2});

    // Trusting the certificate, the same server answers: the lookups failed on trust alone.
    const std::optional<std::string> trusted =
        http_get((base + QStringLiteral("/json/") + ip).toStdString(), cert.toStdString());
    QVERIFY(trusted);
    QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(*trusted)).object().value(QLatin1String("countryCode")).toString(),
             QStringLiteral("DE"));
    // The worker asked for this address too, but its attempt ended in the TLS handshake, before
    // any HTTP request. The one request counted is the trusted one just above.
    QCOMPARE(server_counts(base, cert.toStdString()).requests_for(ip), 1);
}

void GeoLookupTest::rate_limit_holds_requests_until_window_ends_data()
{
    // An answer that exhausts the quota (X-Rl: 0) and still carries a country.
    QTest::addColumn<QString>("limiting");
    QTest::addColumn<QString>("limiting_geo");
    // Seconds that lookups are held after it: the announced window, at most a minute.
    QTest::addColumn<int>("hold");

    // The one row that shows a hold both taking effect and ending. The 60-second rows are checked
    // as still closed after about a second, since waiting them out would take too long.
    QTest::newRow("one-second window") << "203.0.113.8" << "CA" << 1;
    QTest::newRow("window beyond the clock's range") << "203.0.113.9" << "MX" << 60;
    // 3600 seconds announced, 60 held: the cap keeps a long or absurd window from switching
    // lookups off for as long as the service says.
    QTest::newRow("an hour's window") << "203.0.113.10" << "PE" << 60;
    QTest::newRow("no window given") << "203.0.113.11" << "CL" << 60;
    QTest::newRow("window already over") << "203.0.113.12" << "AR" << 0;
}

void GeoLookupTest::rate_limit_holds_requests_until_window_ends()
{
    QFETCH(QString, limiting);
    QFETCH(QString, limiting_geo);
    QFETCH(int, hold);

    SnifferWorker worker(options());
    const QString other = QStringLiteral("198.51.100.1");
    const int other_before = server_counts(base_url_).requests_for(other);
    QVERIFY(other_before >= 0);

    QCOMPARE(worker.get_geo(limiting), limiting_geo);
    QCOMPARE(worker.geo_client().requests_sent(), std::size_t{1});
    QElapsedTimer window;
    window.start();
    const auto held = worker.geo_client().rate_limit_hold();
    // The 500 ms below the target allow for time spent since the answer arrived: hold 1 accepts
    // more than 500 and up to 1000 ms, and hold 0 accepts anything above -500 and up to 0 ms.
    QVERIFY2(held <= std::chrono::seconds(hold) && held > std::chrono::seconds(hold) - std::chrono::milliseconds(500),
             qPrintable(QStringLiteral("held for %1 ms").arg(std::chrono::duration_cast<std::chrono::milliseconds>(held).count())));

    QCOMPARE(worker.get_geo(limiting), limiting_geo);  // cached: the hold does not hide known countries
    // True for holds of 0 and 1, which are over by the last lookup of this test; false for the
    // 60-second ones.
    const bool reopens = hold <= 1;
    if (hold > 0) {
        QCOMPARE(worker.get_geo(other), QStringLiteral("??"));
        QVERIFY(!worker.cache_geo.contains(other));
        QCOMPARE(worker.geo_client().requests_sent(), std::size_t{1});
        // Past this point the one-second hold may have run out by itself, and a refused lookup
        // would no longer say anything about the hold.
        QVERIFY2(window.elapsed() < 1000, "the checks above outlasted the one-second window");
        QCOMPARE(server_counts(base_url_).requests_for(other), other_before);
        // Sleeps until 1100 ms after the window began, so 30 ms already spent leave 1070. qMax
        // stops a negative remainder from turning into a huge unsigned sleep.
        QThread::msleep(static_cast<unsigned long>(qMax<qint64>(0, 1100 - window.elapsed())));
    }

    const int sent = reopens ? 1 : 0;
    // The lookup turned down during the hold must not count as a failed one: otherwise this
    // address would be held back like the failures in answers() and would not give DE right after
    // the window.
    QCOMPARE(worker.get_geo(other), reopens ? QStringLiteral("DE") : QStringLiteral("??"));
    QCOMPARE(worker.geo_client().requests_sent(), std::size_t{1} + sent);
    QCOMPARE(worker.cache_geo.contains(other), reopens);
    QCOMPARE(server_counts(base_url_).requests_for(other), other_before + sent);
}

void GeoLookupTest::connection_is_reused()
{
    SnifferWorker worker(options());
    const int connections_before = server_counts(base_url_).connections;
    QVERIFY(connections_before >= 0);

    // Three different addresses, so the cache cannot answer and each lookup really uses the
    // connection.
    QCOMPARE(worker.get_geo(QStringLiteral("198.51.100.1")), QStringLiteral("DE"));
    QCOMPARE(worker.get_geo(QStringLiteral("100.64.0.1")), QStringLiteral("US"));
    QCOMPARE(worker.get_geo(QStringLiteral("169.254.1.1")), QStringLiteral("NL"));
    QCOMPARE(worker.geo_client().requests_sent(), std::size_t{3});
    // The single new connection is the worker's own; the two readings of the counts must not show
    // up in the difference.
    QCOMPARE(server_counts(base_url_).connections - connections_before, 1);
}

void GeoLookupTest::proxy_variables_are_ignored_data()
{
    QTest::addColumn<QByteArray>("variable");

    // libcurl reads these for plain HTTP (not HTTP_PROXY, which it ignores for CGI's sake).
    QTest::newRow("http_proxy") << QByteArray("http_proxy");
    QTest::newRow("all_proxy") << QByteArray("all_proxy");
    QTest::newRow("ALL_PROXY") << QByteArray("ALL_PROXY");
}

void GeoLookupTest::proxy_variables_are_ignored()
{
    QFETCH(QByteArray, variable);

    // A proxy that accepts and never answers: a lookup sent through it would time out.
    QTcpServer proxy;
    QVERIFY(proxy.listen(QHostAddress::LocalHost));
    // The test's own no_proxy would hide the variable; it comes back on every way out.
    const auto restore = qScopeGuard([variable] {
        qunsetenv(variable.constData());
        qputenv("no_proxy", "*");
        qputenv("NO_PROXY", "*");
    });
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");
    qputenv(variable.constData(), QStringLiteral("http://127.0.0.1:%1").arg(proxy.serverPort()).toLatin1());

    // Built after the environment is changed, so the test holds whether the variables are read
    // when the client is set up or when it transfers.
    SnifferWorker worker(options());
    QCOMPARE(worker.get_geo(QStringLiteral("198.51.100.1")), QStringLiteral("DE"));
    // get_geo blocks this thread, but the kernel would complete a connection to the listening port
    // and queue it, so it would still be found here afterwards.
    QVERIFY2(!proxy.waitForNewConnection(100), "the lookup went to the proxy");
}


// A service that accepts connections and never answers: after a few time-outs the worker stops
// asking, packets from thousands of sources keep flowing with "??", and once the service answers
// again the countries come back.
void GeoLookupTest::hung_service_does_not_stall_the_capture()
{
    SnifferWorker worker(options());
    QVERIFY(http_get((base_url_ + QStringLiteral("/hang")).toStdString()));
    // A failed check returns early, and without this guard the shared server would stay silent for
    // the tests that follow.
    auto answer_again = qScopeGuard([this] { http_get((base_url_ + QStringLiteral("/answer")).toStdString()); });

    QList<PacketRecord> records;
    connect(&worker, &SnifferWorker::packet_captured, this, [&records](const PacketRecord& r) { records << r; });
    constexpr int kSources = 2000;
    const auto source = [](int i) { return QStringLiteral("45.1.%1.%2").arg(i / 250).arg(i % 250 + 1).toLatin1(); };
    const auto feed = [&worker](const QByteArray& src) {
        const QByteArray frame = frames::ethernet(frames::ipv4_packet(src.constData(), "10.0.0.1", 17, 64, frames::udp_header()));
        pcap_pkthdr header{};
        // Equal lengths mark the frame as captured whole, with nothing cut off by a snapshot
        // limit.
        header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
        worker.process_pkt(&header, reinterpret_cast<const u_char*>(frame.constData()));
    };
    const auto service_paused = [&worker] {
        return worker.lookup_backoff().service_paused(vantrel::LookupBackoff::Clock::now());
    };

    int next = 0;
    // Each packet comes from a new source, since an address that just failed is not asked for
    // again at once. The cap of 20 ends the loop if the pause never comes, after roughly 8 s at
    // 400 ms each.
    while (!service_paused() && next < 20)
        feed(source(next++));
    QVERIFY2(service_paused(), "the service was never treated as unavailable");
    QCOMPARE(worker.geo_client().requests_sent(), std::size_t{3});  // three time-outs in a row

    QElapsedTimer flowing;
    flowing.start();
    for (int i = 0; i < 10 * kSources; ++i) {
        feed(source(i % kSources));
        // Records are handed over after every 1000th packet, as during a running capture, and not
        // as one batch of 20000.
        if (i % 1000 == 999)
            worker.deliver_records(SnifferWorker::kHandoverRecords);
    }
    worker.deliver_records(SnifferWorker::kHandoverRecords);
    // The packets that ran into the time-outs count too: with three of them the total is 20003, so
    // a failed lookup costs no record.
    QCOMPARE(records.size(), next + 10 * kSources);
    QVERIFY(std::all_of(records.cbegin(), records.cend(), [](const PacketRecord& r) { return r.geo == QLatin1String("??"); }));
    // Asking for each would take 0.4 s a packet; a probe now and then is all that is allowed.
    QVERIFY2(worker.geo_client().requests_sent() <= 3 + 1 + static_cast<std::size_t>(flowing.elapsed() / 1000),
             qPrintable(QStringLiteral("%1 requests in %2 ms").arg(worker.geo_client().requests_sent()).arg(flowing.elapsed())));
    QVERIFY2(flowing.elapsed() < 10000, qPrintable(QStringLiteral("%1 ms for the packets").arg(flowing.elapsed())));

    // From here on switching the service back is a step of the test with its result checked, so
    // the guard has nothing left to do.
    answer_again.dismiss();
    QVERIFY(http_get((base_url_ + QStringLiteral("/answer")).toStdString()));
    records.clear();
    // Repeated by the macro below until it returns true. Failed lookups are not cached, so the
    // size reaches 2000 only once every source has its country; sources still held back get
    // another chance in the next round.
    const auto all_known = [&] {
        for (int i = 0; i < kSources; ++i)
            feed(source(i));
        worker.deliver_records(SnifferWorker::kHandoverRecords);
        return worker.cache_geo.size() == kSources;
    };
    QTRY_VERIFY_WITH_TIMEOUT(all_known(), 30000);
    QCOMPARE(records.last().geo, QStringLiteral("ZZ"));
}

QList<PacketRecord> GeoLookupTest::records_of(SnifferWorker& worker, const QList<QByteArray>& frames)
{
    QList<PacketRecord> records;
    const QMetaObject::Connection taken = connect(&worker, &SnifferWorker::packet_captured,
                                                  [&records](const PacketRecord& r) { records << r; });
    for (const QByteArray& frame : frames) {
        pcap_pkthdr header{};
        header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
        worker.process_pkt(&header, reinterpret_cast<const u_char*>(frame.constData()));
    }
    worker.deliver_records(SnifferWorker::kHandoverRecords);
    // The lambda writes to the local list, and the connection would otherwise last as long as the
    // worker, so a later record would land in a destroyed list. It has to come after
    // deliver_records, which brings in the last ones.
    disconnect(taken);
    return records;
}

// The autonomous system comes in the same answer as the country, is kept per address beside it,
// and reaches every record of that source; what is no AS from outside leaves it empty, and the
// country is read as ever whatever the "as" member holds.
void GeoLookupTest::autonomous_system_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("geo");
    QTest::addColumn<QString>("asn");
    QTest::addColumn<int>("requests");  // of the three packets from the address

    // A null QString compares equal to an empty one, so these rows do not depend on which of the
    // two a record holds.
    const QString none;
    const QString google = QStringLiteral("AS15169 Google LLC");
    QTest::newRow("AS and name") << "198.51.100.20" << "US" << google << 1;
    QTest::newRow("AS without a name") << "198.51.100.21" << "US" << "AS64496" << 1;
    QTest::newRow("name beyond ASCII") << "198.51.100.22" << "BR" << "AS27699 TELEFÔNICA BRASIL S.A" << 1;
    // "AS15169 " is 8 characters, and 192 more make exactly 200, the longest text accepted; the
    // row with 201 is refused outright, not shortened.
    QTest::newRow("exactly 200 characters") << "198.51.100.30" << "US" << "AS15169 " + QString(192, u'x') << 1;
    // Country and AS are judged separately: refusing one does not discard the other from the same
    // answer.
    QTest::newRow("country refused, AS kept") << "198.51.100.35" << "??" << "AS3320 Deutsche Telekom AG" << 1;
    // The public service without the member, or a local one from before it.
    QTest::newRow("no as member") << "198.51.100.1" << "DE" << none << 1;
    QTest::newRow("number") << "198.51.100.23" << "US" << none << 1;
    QTest::newRow("null") << "198.51.100.24" << "US" << none << 1;
    QTest::newRow("object") << "198.51.100.36" << "US" << none << 1;
    QTest::newRow("empty text") << "198.51.100.25" << "US" << none << 1;
    QTest::newRow("name without AS") << "198.51.100.26" << "US" << none << 1;
    QTest::newRow("space before the number") << "198.51.100.34" << "US" << none << 1;
    QTest::newRow("space without a name") << "198.51.100.33" << "US" << none << 1;
    // AS numbers have 32 bits, so 4294967295 is the highest that can be valid.
    QTest::newRow("number beyond 32 bits") << "198.51.100.32" << "US" << none << 1;
    // A control, direction or separator character rejects the whole text; it is not stripped out
    // with the rest kept.
    QTest::newRow("line feed") << "198.51.100.27" << "US" << none << 1;
    QTest::newRow("bell") << "198.51.100.28" << "US" << none << 1;
    QTest::newRow("right-to-left override") << "198.51.100.29" << "US" << none << 1;
    QTest::newRow("line separator") << "198.51.100.37" << "US" << none << 1;
    QTest::newRow("201 characters") << "198.51.100.31" << "US" << none << 1;
    // The failed answer is not cached, and still the second and third packet cause no further
    // request.
    QTest::newRow("not JSON") << "198.51.100.7" << "??" << none << 1;
    QTest::newRow("LAN") << "10.0.0.1" << "LAN" << none << 0;
    QTest::newRow("ipv6") << "2001:db8::20" << "US" << google << 1;
}

void GeoLookupTest::autonomous_system()
{
    QFETCH(QString, address);
    QFETCH(QString, geo);
    QFETCH(QString, asn);
    QFETCH(int, requests);

    // A colon occurs in IPv6 text and not in dotted IPv4, so it selects both the worker's option
    // and the kind of frame.
    const bool ipv6 = address.contains(u':');
    SnifferWorker::Options asking = options();
    asking.ipv6 = ipv6;
    SnifferWorker worker(asking);
    const int seen_before = server_counts(base_url_).requests_for(address);
    QVERIFY(seen_before >= 0);

    const QByteArray source = address.toLatin1();
    // 0x86dd is the EtherType of IPv6, and 17 is the protocol number of UDP, which must agree with
    // the header that follows it.
    const QByteArray frame = ipv6
        ? frames::ethernet(frames::ipv6_packet(source.constData(), "2001:db8::1", 17, 64, frames::udp_header()), 0x86dd)
        : frames::ethernet(frames::ipv4_packet(source.constData(), "192.0.2.1", 17, 64, frames::udp_header()));
    const QList<PacketRecord> records = records_of(worker, {frame, frame, frame});
    QCOMPARE(records.size(), 3);
    for (const PacketRecord& record : records) {
        // Compares text, so the table has to give IPv6 addresses in the form the worker writes
        // them, such as 2001:db8::20 and not the long form.
        QCOMPARE(record.src, address);
        QCOMPARE(record.geo, geo);
        QCOMPARE(record.asn, asn);
    }
    // Kept only when known.
    QCOMPARE(worker.cache_as.contains(address), !asn.isEmpty());
    // For a missing key value() returns an empty string, so this also holds for the rows without
    // an AS.
    QCOMPARE(worker.cache_as.value(address), asn);
    // One question per address, whatever its answer held.
    QCOMPARE(worker.geo_client().requests_sent(), static_cast<std::size_t>(requests));
    QCOMPARE(server_counts(base_url_).requests_for(address) - seen_before, requests);
}

// Sources with and without an AS in turn, each the other's destination: every record carries its
// own source's AS, each asked for once.
void GeoLookupTest::autonomous_system_follows_each_source()
{
    SnifferWorker worker(options());
    const QString known = QStringLiteral("198.51.100.20"), unnamed = QStringLiteral("198.51.100.1");
    const int known_before = server_counts(base_url_).requests_for(known);
    const int unnamed_before = server_counts(base_url_).requests_for(unnamed);
    QVERIFY(known_before >= 0 && unnamed_before >= 0);

    const QByteArray from_known =
        frames::ethernet(frames::ipv4_packet("198.51.100.20", "198.51.100.1", 6, 64, frames::tcp_header(1024)));
    const QByteArray from_unnamed =
        frames::ethernet(frames::ipv4_packet("198.51.100.1", "198.51.100.20", 6, 64, frames::tcp_header(1024)));
    // The alternation matters: an AS carried over from the previous packet, or taken from the
    // destination, would show up in the very next record.
    const QList<PacketRecord> records = records_of(worker, {from_known, from_unnamed, from_known, from_unnamed});
    QCOMPARE(records.size(), 4);
    for (qsizetype i = 0; i < records.size(); ++i) {
        const bool from_known_source = i % 2 == 0;
        QCOMPARE(records.at(i).src, from_known_source ? known : unnamed);
        QCOMPARE(records.at(i).geo, from_known_source ? QStringLiteral("US") : QStringLiteral("DE"));
        QCOMPARE(records.at(i).asn, from_known_source ? QStringLiteral("AS15169 Google LLC") : QString());
    }
    // Only the source with an AS has an entry; the other is known by its country alone.
    QCOMPARE(worker.cache_as.size(), 1);
    // The third and fourth packet are answered from the caches. An empty AS must not be taken for
    // "not asked yet", or the second source would cause another request.
    QCOMPARE(worker.geo_client().requests_sent(), std::size_t{2});
    QCOMPARE(server_counts(base_url_).requests_for(known) - known_before, 1);
    QCOMPARE(server_counts(base_url_).requests_for(unnamed) - unnamed_before, 1);
}

// Supplies main() and runs the class above. The moc output is included afterwards because a
// Q_OBJECT class defined in a .cpp file needs its generated code in the same translation unit.
QTEST_MAIN(GeoLookupTest)
#include "test_geo.moc"
