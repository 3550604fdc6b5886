// The local geolocation service, run as a real process on a free port: its answers to good and
// bad requests, and the capture worker taking its countries from it.


#include <csignal>
#include <cstddef>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include "frames.h"
#include "geo_client.h"
#include "port_process.h"
#include "sniffer_worker.h"

namespace {

using GeodProcess = PortProcess;

// The message of a refusal that the HTTP library answers itself, before the service sees the request.
constexpr const char* kLibrary = "(refused by the HTTP library)";

struct Reply {
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// Sends raw bytes on a connection of their own and reads one answer, up to the length its head
// announces; status 0 when none came within two seconds.
Reply exchange(quint16 port, const QByteArray& request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(2000))
        return {};
    socket.write(request);
    socket.waitForBytesWritten(2000);

    QByteArray received;
    qsizetype head_end = -1;
    qsizetype length = -1;
    while (head_end < 0 || received.size() < head_end + 4 + length) {
        if (!socket.waitForReadyRead(2000))
            break;
        received += socket.readAll();
        if (head_end < 0 && (head_end = received.indexOf("\r\n\r\n")) >= 0) {
            length = 0;
            for (const QByteArray& line : received.left(head_end).split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
        }
    }
    if (head_end < 0)
        return {};
    Reply reply;
    reply.head = received.left(head_end);
    reply.body = received.mid(head_end + 4, length);
    const QList<QByteArray> status_line = reply.head.left(reply.head.indexOf("\r\n")).split(' ');
    reply.status = status_line.size() >= 2 && status_line.at(0).startsWith("HTTP/1.") ? status_line.at(1).toInt() : 0;
    return reply;
}

// The service on a free port of 127.0.0.1, answering from `database` (the snapshot by default).
bool start_tcp(PortProcess& service, const QString& database = QStringLiteral(VANTREL_GEODB_FILE),
               const QString& port = QStringLiteral("0"))
{
    return service.start(QStringLiteral(VANTREL_GEOD),
                         {QStringLiteral("--port"), port, QStringLiteral("--database"), database});
}

QByteArray get(const QByteArray& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

QByteArray request(const QByteArray& method, const QByteArray& target, const QByteArray& extra_head = {},
                   const QByteArray& body = {})
{
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_head + "\r\n" + body;
}

void handle(SnifferWorker& worker, const char* source)
{
    const QByteArray frame = frames::ethernet(frames::ipv4_packet(source, "10.0.0.1", 17, 64, frames::udp_header()));
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    worker.process_pkt(&header, reinterpret_cast<const u_char*>(frame.constData()));
}

}  // namespace

class GeoServiceTest final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void contract_data();
    void contract();
    void worker_takes_countries_from_the_service();
    void stop_signal_ends_the_service_data();
    void stop_signal_ends_the_service();
    void missing_database_is_reported();
    void second_service_on_the_port_is_refused();

private:
    GeodProcess service_;
};

void GeoServiceTest::initTestCase()
{
    QVERIFY2(start_tcp(service_), "vantrel-geod did not start");
}

void GeoServiceTest::contract_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    // Empty: the answer must have no countryCode at all.
    QTest::addColumn<QString>("country");
    QTest::addColumn<QString>("message");

    // Countries checked in the database snapshot of geo/data (see its SOURCE).
    QTest::newRow("US") << get("/json/8.8.8.8") << 200 << "US" << "";
    QTest::newRow("NL") << get("/json/193.0.6.139") << 200 << "NL" << "";
    QTest::newRow("AU") << get("/json/202.12.29.205") << 200 << "AU" << "";
    QTest::newRow("BR") << get("/json/200.160.2.3") << 200 << "BR" << "";
    QTest::newRow("JP") << get("/json/133.11.0.1") << 200 << "JP" << "";
    QTest::newRow("CH") << get("/json/130.59.31.248") << 200 << "CH" << "";
    QTest::newRow("172 outside the private block") << get("/json/172.217.1.1") << 200 << "US" << "";
    QTest::newRow("next to shared address space") << get("/json/100.128.0.1") << 200 << "US" << "";
    QTest::newRow("query string ignored") << get("/json/8.8.8.8?fields=countryCode") << 200 << "US" << "";
    QTest::newRow("percent-encoded digit") << get("/json/%38.8.8.8") << 200 << "US" << "";
    QTest::newRow("HTTP/1.0 without Host") << QByteArray("GET /json/8.8.8.8 HTTP/1.0\r\n\r\n") << 200 << "US" << "";
    QTest::newRow("public, no country known") << get("/json/41.88.240.141") << 200 << ""
                                              << "no country known for this address";

    const char* const private_range = "private range";
    QTest::newRow("10/8") << get("/json/10.0.0.1") << 200 << "" << private_range;
    QTest::newRow("172.16/12 first") << get("/json/172.16.0.0") << 200 << "" << private_range;
    QTest::newRow("172.16/12 last") << get("/json/172.31.255.255") << 200 << "" << private_range;
    QTest::newRow("192.168/16") << get("/json/192.168.1.1") << 200 << "" << private_range;

    const char* const reserved_range = "reserved range";
    QTest::newRow("this network") << get("/json/0.0.0.0") << 200 << "" << reserved_range;
    QTest::newRow("loopback") << get("/json/127.0.0.1") << 200 << "" << reserved_range;
    QTest::newRow("shared address space") << get("/json/100.64.0.1") << 200 << "" << reserved_range;
    QTest::newRow("shared address space last") << get("/json/100.127.255.255") << 200 << "" << reserved_range;
    QTest::newRow("link-local") << get("/json/169.254.1.1") << 200 << "" << reserved_range;
    QTest::newRow("documentation 1") << get("/json/192.0.2.1") << 200 << "" << reserved_range;
    QTest::newRow("documentation 2") << get("/json/198.51.100.1") << 200 << "" << reserved_range;
    QTest::newRow("documentation 3") << get("/json/203.0.113.1") << 200 << "" << reserved_range;
    QTest::newRow("benchmarking") << get("/json/198.19.255.255") << 200 << "" << reserved_range;
    QTest::newRow("multicast") << get("/json/224.0.0.1") << 200 << "" << reserved_range;
    QTest::newRow("former class E") << get("/json/240.0.0.1") << 200 << "" << reserved_range;
    QTest::newRow("broadcast") << get("/json/255.255.255.255") << 200 << "" << reserved_range;

    const char* const invalid = "invalid query";
    const QList<QByteArray> not_dotted{
        "08.8.8.8", "8.8.8.08", "0.0.0.00", "256.1.1.1", "1.1.1.256", "1.1.1.999", "1234.1.1.1",
        "8.8.8", "8.8.8.8.8", "", "8.8.8.8.", ".8.8.8.8", "8..8.8", "8.8.8.8a", "%208.8.8.8", "8.8.8.8%20",
        "8.8.8.8%00", "8.8.8.8%0A", "+8.8.8.8", "-1.2.3.4", "0x8.8.8.8", "134744072", "::1", "2001:db8::1",
        "::ffff:8.8.8.8", "%5B::1%5D", "example.com", "8.8.8.8/extra", "%FF%FE"};
    for (const QByteArray& address : not_dotted)
        QTest::addRow("not dotted: \"%s\"", address.constData()) << get("/json/" + address) << 400 << "" << invalid;

    QTest::newRow("root") << get("/") << 404 << "" << "not found";
    QTest::newRow("no address part") << get("/json") << 404 << "" << "not found";
    QTest::newRow("upper-case path") << get("/JSON/8.8.8.8") << 404 << "" << "not found";
    QTest::newRow("other path") << get("/counts") << 404 << "" << "not found";

    QTest::newRow("POST") << request("POST", "/json/8.8.8.8", "Content-Length: 0\r\n") << 405 << ""
                          << "method not allowed";
    QTest::newRow("PUT") << request("PUT", "/json/8.8.8.8", "Content-Length: 2\r\n", "{}") << 405 << ""
                         << "method not allowed";
    QTest::newRow("DELETE") << request("DELETE", "/json/8.8.8.8") << 405 << "" << "method not allowed";
    QTest::newRow("OPTIONS") << request("OPTIONS", "/json/8.8.8.8") << 405 << "" << "method not allowed";
    // Methods the HTTP library does not know at all end at its request-line check.
    QTest::newRow("TRACE") << request("TRACE", "/json/8.8.8.8") << 400 << "" << "bad request";
    QTest::newRow("unknown method") << request("BREW", "/json/8.8.8.8") << 400 << "" << "bad request";

    // Requests the HTTP library cannot read as a request at all are refused by the library itself,
    // without a JSON body (status 0: the connection is closed without an answer).
    QTest::newRow("not HTTP") << QByteArray("hello\r\n\r\n") << 0 << "" << kLibrary;
    static const char tls_hello_start[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n";
    QTest::newRow("binary") << QByteArray(tls_hello_start, sizeof tls_hello_start - 1) << 0 << "" << kLibrary;
    QTest::newRow("no version") << QByteArray("GET /json/8.8.8.8\r\n\r\n") << 400 << "" << kLibrary;
    QTest::newRow("unknown version") << QByteArray("GET /json/8.8.8.8 HTTP/9.9\r\n\r\n") << 505 << "" << kLibrary;
    // A lone line feed may end a line (RFC 9112, section 2.2).
    QTest::newRow("bare line feeds") << QByteArray("GET /json/8.8.8.8 HTTP/1.1\nHost: a\n\n") << 200 << "US" << "";
    QTest::newRow("request target of 9000 bytes") << get("/json/" + QByteArray(9000, '1')) << 414 << ""
                                                  << "request target too long";
    QTest::newRow("header line of 9000 bytes") << request("GET", "/json/8.8.8.8", "X-Pad: " + QByteArray(9000, 'a') + "\r\n")
                                               << 400 << "" << "bad request";
    QTest::newRow("GET with a body") << request("GET", "/json/8.8.8.8", "Content-Length: 5\r\n", "hello") << 400 << ""
                                     << "a GET request carries no body";
    QTest::newRow("GET with a chunked body")
        << request("GET", "/json/8.8.8.8", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n") << 400 << ""
        << "a GET request carries no body";
    QTest::newRow("GET with a 100 kB body")
        << request("GET", "/json/8.8.8.8", "Content-Length: 100000\r\n", QByteArray(100000, 'x')) << 413 << ""
        << "request too large";
    QTest::newRow("body length past 64 bits")
        << request("GET", "/json/8.8.8.8", "Content-Length: 99999999999999999999999\r\n") << 413 << "" << kLibrary;
    QTest::newRow("POST with a 100 kB body")
        << request("POST", "/json/8.8.8.8", "Content-Length: 100000\r\n", QByteArray(100000, 'x')) << 413 << ""
        << "request too large";
}

void GeoServiceTest::contract()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QString, country);
    QFETCH(QString, message);

    const Reply reply = exchange(service_.port(), request);
    QCOMPARE(reply.status, status);
    if (message == QLatin1String(kLibrary)) {
        QCOMPARE(service_.process().state(), QProcess::Running);
        return;
    }
    QVERIFY2(reply.head.toLower().contains("\r\ncontent-type: application/json"), reply.head.constData());

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &error);
    QVERIFY2(error.error == QJsonParseError::NoError && document.isObject(), reply.body.constData());
    const QJsonObject answer = document.object();
    if (country.isEmpty()) {
        QVERIFY2(!answer.contains(QLatin1String("countryCode")), reply.body.constData());
        QCOMPARE(answer.value(QLatin1String("status")).toString(), QStringLiteral("fail"));
        QCOMPARE(answer.value(QLatin1String("message")).toString(), message);
    } else {
        QCOMPARE(answer.value(QLatin1String("countryCode")).toString(), country);
        QCOMPARE(answer.value(QLatin1String("status")).toString(), QStringLiteral("success"));
    }
    if (status == 200)
        QVERIFY(answer.value(QLatin1String("query")).isString());
    QCOMPARE(service_.process().state(), QProcess::Running);
}

// The program's worker against the real service: countries in the records, each public source
// asked once, local sources never.
void GeoServiceTest::worker_takes_countries_from_the_service()
{
    SnifferWorker worker({QString(), QString(), service_.base_url(), QString()});
    QList<PacketRecord> records;
    connect(&worker, &SnifferWorker::packet_captured, this, [&records](const PacketRecord& r) { records << r; });

    const QList<QPair<const char*, const char*>> packets{
        {"8.8.8.8", "US"},     {"193.0.6.139", "NL"},   {"8.8.8.8", "US"},         {"10.1.2.3", "LAN"},
        {"100.64.0.1", "??"},  {"193.0.6.139", "NL"},   {"202.12.29.205", "AU"},   {"10.1.2.3", "LAN"},
        {"100.64.0.1", "??"},  {"41.88.240.141", "??"}, {"41.88.240.141", "??"},   {"8.8.8.8", "US"},
    };
    for (const auto& packet : packets)
        handle(worker, packet.first);
    QCOMPARE(worker.deliver_records(SnifferWorker::kHandoverRecords), static_cast<std::size_t>(packets.size()));

    QCOMPARE(records.size(), packets.size());
    for (qsizetype i = 0; i < packets.size(); ++i) {
        QCOMPARE(records.at(i).src, QString::fromLatin1(packets.at(i).first));
        QCOMPARE(records.at(i).geo, QString::fromLatin1(packets.at(i).second));
    }
    // Five public sources; the reserved and the unknown one are settled as "??" like the rest.
    QCOMPARE(worker.geo_client().requests_sent(), std::size_t{5});
    QCOMPARE(worker.cache_geo.size(), 5);
}

void GeoServiceTest::stop_signal_ends_the_service_data()
{
    QTest::addColumn<int>("signal_number");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

// `make run` stops the service it started with a signal; an idle client connection must not keep
// it running.
void GeoServiceTest::stop_signal_ends_the_service()
{
    QFETCH(int, signal_number);

    GeodProcess service;
    QVERIFY(start_tcp(service));
    QTcpSocket idle;
    idle.connectToHost(QHostAddress::LocalHost, service.port());
    QVERIFY(idle.waitForConnected(2000));
    idle.write(get("/json/8.8.8.8").replace("Connection: close", "Connection: keep-alive"));
    QVERIFY(idle.waitForReadyRead(2000));

    QVERIFY(::kill(static_cast<pid_t>(service.process().processId()), signal_number) == 0);
    QVERIFY2(service.process().waitForFinished(5000), "the service outlived its stop signal");
    QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.process().exitCode(), 0);
}

void GeoServiceTest::missing_database_is_reported()
{
    QProcess service;
    service.start(QStringLiteral(VANTREL_GEOD), {QStringLiteral("--database"), QStringLiteral("no-such-database.mmdb"),
                                                 QStringLiteral("--port"), QStringLiteral("0")});
    QVERIFY(service.waitForFinished(10000));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 1);
    QVERIFY(service.readAllStandardOutput().isEmpty());  // no port: nobody may think it is listening
    const QByteArray error = service.readAllStandardError();
    QVERIFY2(error.contains("cannot open the country database") && error.contains("no-such-database.mmdb"),
             error.constData());
}

// Two services sharing a port would each take part of the connections; the second must fail.
void GeoServiceTest::second_service_on_the_port_is_refused()
{
    QProcess second;
    second.start(QStringLiteral(VANTREL_GEOD), {QStringLiteral("--port"), QString::number(service_.port()),
                                                QStringLiteral("--database"), QStringLiteral(VANTREL_GEODB_FILE)});
    const auto stop_second = qScopeGuard([&second] {
        second.kill();
        second.waitForFinished(5000);
    });
    QVERIFY2(second.waitForFinished(10000), "a second service started on the same port");
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(second.readAllStandardError().contains("cannot listen"));
    QCOMPARE(exchange(service_.port(), get("/json/8.8.8.8")).status, 200);
}

QTEST_MAIN(GeoServiceTest)
#include "test_geod.moc"
