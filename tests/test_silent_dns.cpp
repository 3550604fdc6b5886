// Lookups against a base address whose host name the name server never answers for: libcurl's
// resolver thread waits in getaddrinfo for about ten seconds, and neither a lookup nor the end of
// the capture may wait with it. silent_dns.py runs this test inside a network namespace whose
// /etc/resolv.conf names 127.0.0.1; the test holds port 53 there and reads no query.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include <curl/curl.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "worker_sources.h"
#include "frames.h"
#include "geo_client.h"
#include "sniffer_worker.h"

namespace {

constexpr const char* kPreparedMarker = "vantrel silent name server";
const QString kUnresolvableBase = QStringLiteral("http://geo.vantrel.test:29480");
// The client's 400 ms budget plus room for a loaded machine (and a sanitizer build).
constexpr qint64 kLookupBoundMs = 750;

struct FdClose {
    void operator()(const int* fd) const noexcept
    {
        ::close(*fd);
        delete fd;
    }
};
using Fd = std::unique_ptr<int, FdClose>;

// Asks the system resolver on a thread of its own, which is left behind: it shows whether the
// name server really stays silent while the tests run.
struct ResolverProbe {
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    QElapsedTimer started;

    void start()
    {
        started.start();
        std::thread([done = finished] {
            addrinfo* result = nullptr;
            if (::getaddrinfo("geo.vantrel.test", "29480", nullptr, &result) == 0)
                ::freeaddrinfo(result);
            done->store(true);
        }).detach();
    }
};

}  // namespace

class SilentDnsTest final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void lookup_ends_within_the_time_out();
    void stop_right_after_a_lookup_ends_promptly();
    void stop_while_a_sensor_name_is_resolved();
    void name_server_stayed_silent();

private:
    Fd silent_name_server_;
    ResolverProbe probe_;
};

void SilentDnsTest::initTestCase()
{
    QFile resolv_conf(QStringLiteral("/etc/resolv.conf"));
    if (!resolv_conf.open(QIODevice::ReadOnly) || !resolv_conf.readAll().contains(kPreparedMarker))
        QSKIP("runs inside the network namespace that silent_dns.py prepares");

    // Without an asynchronous resolver libcurl cannot give up on a name at all.
    QVERIFY(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS);

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    QVERIFY(fd >= 0);
    silent_name_server_.reset(new int(fd));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVERIFY2(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "port 53 is taken");
    probe_.start();
}

void SilentDnsTest::lookup_ends_within_the_time_out()
{
    SnifferWorker worker({kUnresolvableBase, QString()});
    // The second lookup (of another source: a failed one waits before it is asked again) starts
    // while the first one's resolver thread is still waiting.
    for (const QString& ip : {QStringLiteral("198.51.100.1"), QStringLiteral("198.51.100.2")}) {
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(worker.get_geo(ip), QStringLiteral("??"));
        const qint64 elapsed = timer.elapsed();
        QVERIFY2(elapsed < kLookupBoundMs, qPrintable(QStringLiteral("lookup took %1 ms").arg(elapsed)));
        QVERIFY(!worker.cache_geo.contains(ip));
    }
    QCOMPARE(worker.geo_client().requests_sent(), std::size_t{2});
}

// Closing the window stops the capture thread in the middle of such a lookup.
void SilentDnsTest::stop_right_after_a_lookup_ends_promptly()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("public.pcap"));
    QList<QByteArray> packets;
    for (const char* source : {"198.51.100.1", "198.51.100.2", "198.51.100.3"})
        packets << frames::ethernet(frames::ipv4_packet(source, "10.0.0.1", 17, 64, frames::udp_header()));
    QVERIFY(frames::write_capture(path, DLT_EN10MB, packets));

    auto worker = std::make_unique<SnifferWorker>(SnifferWorker::Options{kUnresolvableBase, QString()},
                                                  file_source(path));
    worker->start();
    QThread::msleep(150);  // the first lookup is under way: it would take 400 ms

    QElapsedTimer timer;
    timer.start();
    worker->stop_capture();
    QVERIFY(worker->wait(30000));
    // The one lookup in flight was ended; no other was started.
    QCOMPARE(worker->geo_client().requests_sent(), std::size_t{1});
    worker.reset();  // the client's handle goes too
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed < kLookupBoundMs, qPrintable(QStringLiteral("stopping took %1 ms").arg(elapsed)));
}

// Closing the window while the name of a PCAP-over-IP sensor is being resolved: the capture ends
// at once, without waiting for the name server.
void SilentDnsTest::stop_while_a_sensor_name_is_resolved()
{
    const int server = *silent_name_server_;
    bool asked = false;  // the queries read are gone: the answer is kept
    const auto asked_for_the_sensor = [server, &asked] {
        char query[512];
        for (ssize_t n; !asked && (n = ::recv(server, query, sizeof query, MSG_DONTWAIT)) > 0;)
            asked = QByteArray(query, static_cast<int>(n)).contains("\x06sensor\x07vantrel\x04test");
        return asked;
    };
    SnifferWorker::Source source;
    source.kind = SnifferWorker::Source::Kind::pcap_over_ip;
    source.location = QStringLiteral("sensor.vantrel.test:57012");
    auto worker = std::make_unique<SnifferWorker>(SnifferWorker::Options{kUnresolvableBase, QString()},
                                                  source);
    QSignalSpy ends(worker.get(), &SnifferWorker::capture_ended);
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(asked_for_the_sensor(), 10000);

    QElapsedTimer timer;
    timer.start();
    worker->stop_capture();
    QVERIFY(worker->wait(30000));
    worker.reset();
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed < kLookupBoundMs, qPrintable(QStringLiteral("stopping took %1 ms").arg(elapsed)));
    QCOMPARE(ends.size(), 0);  // a stop, not a failure to report
}

// The bounds above mean something only if resolution itself hung all along.
void SilentDnsTest::name_server_stayed_silent()
{
    QTest::qWait(static_cast<int>(qMax<qint64>(0, 1000 - probe_.started.elapsed())));
    QVERIFY2(!probe_.finished->load(), "getaddrinfo returned: the name server was not silent");
}

QTEST_MAIN(SilentDnsTest)
#include "test_silent_dns.moc"
