#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QCoreApplication>
#include <QProcess>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include "netns.h"
#include "sniffer_worker.h"

namespace {

NetnsPair* g_net = nullptr;

const QString kPython = QStringLiteral(VANTREL_PYTHON);

// Traffic from the peer to the capture side: one of each kind the table tells apart.
void send_mixed_traffic()
{
    const QString target = QString::fromLatin1(NetnsPair::kCaptureAddress);
    g_net->on_peer(kPython, {"-c", QStringLiteral("import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                                                  "s.sendto(b'vantrel', ('%1', 40000))").arg(target)});
    g_net->on_peer(kPython, {"-c", QStringLiteral("import socket; s=socket.socket(); s.settimeout(1)\n"
                                                  "try: s.connect(('%1', 40001))\nexcept OSError: pass").arg(target)});
    g_net->on_peer(QStringLiteral("ping"), {"-c", "1", "-W", "1", target});
}

}  // namespace

class TestLiveCapture final : public QObject {
    Q_OBJECT

private slots:
    void records_of_live_traffic()
    {
        // Default device: the capture side's default route goes through its veth.
        SnifferWorker worker({{}, {}, QStringLiteral("http://127.0.0.1:9"), {}});
        // Taken on this thread from the hand-over, as the window takes them.
        QList<PacketRecord> records;
        connect(&worker, &SnifferWorker::packet_captured, this, [&](const PacketRecord& r) { records << r; });
        connect(&worker, &SnifferWorker::records_waiting, this,
                [&] { worker.deliver_records(SnifferWorker::kHandoverRecords); });
        QSignalSpy failures(&worker, &SnifferWorker::capture_failed);
        worker.start();

        QSet<QString> seen;
        QElapsedTimer clock;
        clock.start();
        while (seen.size() < 3 && clock.elapsed() < 20000) {
            send_mixed_traffic();
            QTest::qWait(100);
            for (const PacketRecord& r : records) {
                if (r.src == QLatin1String(NetnsPair::kPeerAddress) && r.dst == QLatin1String(NetnsPair::kCaptureAddress)
                    && r.ttl == 64 && r.geo == QLatin1String("LAN")) {
                    seen.insert(r.proto);
                }
            }
        }
        QVERIFY(worker.isRunning());
        QCOMPARE(seen, (QSet<QString>{"UDP", "TCP", "ICMP"}));

        QElapsedTimer stop;
        stop.start();
        worker.stop_capture();
        QVERIFY(worker.wait(2000));
        QCOMPARE(failures.size(), 0);
        qInfo("capture loop stopped %lld ms after the request", stop.elapsed());
    }

    void stop_wakes_an_idle_capture()
    {
        SnifferWorker worker({g_net->capture_interface(), {}, QStringLiteral("http://127.0.0.1:9"), {}});
        QSignalSpy failures(&worker, &SnifferWorker::capture_failed);
        worker.start();
        QTest::qWait(500);  // the loop is now blocked on a quiet interface
        QVERIFY(worker.isRunning());

        QElapsedTimer stop;
        stop.start();
        worker.stop_capture();
        QVERIFY(worker.wait(1000));
        QVERIFY(stop.elapsed() < 500);
        QCOMPARE(failures.size(), 0);
    }

    // While nobody takes records the capture thread waits and the kernel's buffer overflows: what
    // the kernel drops is counted, and with what arrived accounts for every packet sent.
    void kernel_drops_are_counted_when_the_window_falls_behind()
    {
        SnifferWorker worker({g_net->capture_interface(), {}, QStringLiteral("http://127.0.0.1:9"), {}});
        QSignalSpy drops(&worker, &SnifferWorker::capture_drops);
        worker.start();
        QTest::qWait(300);

        // Frames for another host on the link: the capture side's kernel ignores them, so only
        // the capture sees them (no replies, an exact count).
        constexpr int kSent = 300000;
        const QString flood = QStringLiteral(
            "import socket,struct\n"
            "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\n"
            "s.bind(('%1',0))\n"
            "ip=struct.pack('!BBHHHBBH4s4s',0x45,0,28,0,0,64,17,0,socket.inet_aton('%2'),socket.inet_aton('%3'))\n"
            "f=bytes.fromhex('020000000099020000000001')+b'\\x08\\x00'+ip+struct.pack('!HHHH',5000,5001,8,0)\n"
            "for i in range(%4): s.send(f)\n")
                                  .arg(g_net->peer_interface(), QLatin1String(NetnsPair::kPeerAddress),
                                       QLatin1String("10.231.0.99"))
                                  .arg(kSent);
        QVERIFY(g_net->on_peer(kPython, {"-c", flood}, 60000));
        QCOMPARE(worker.records_pending(), SnifferWorker::kHandoverRecords);

        qint64 flood_records = 0;
        connect(&worker, &SnifferWorker::packet_captured, this, [&](const PacketRecord& r) {
            flood_records += r.dst == QLatin1String("10.231.0.99") ? 1 : 0;
        });
        const auto dropped = [&] { return drops.isEmpty() ? quint64{0} : drops.last().at(0).value<quint64>(); };
        QElapsedTimer clock;
        clock.start();
        while (flood_records + qint64(dropped()) < kSent && clock.elapsed() < 15000) {
            worker.deliver_records(SnifferWorker::kHandoverRecords);
            QTest::qWait(5);
        }
        qInfo("%d frames sent: %lld records, %llu dropped by the kernel", kSent, flood_records,
              static_cast<unsigned long long>(dropped()));
        QVERIFY(dropped() > 0);
        QVERIFY(flood_records < kSent);
        QVERIFY(flood_records + qint64(dropped()) >= kSent);
        worker.stop_capture();
        QVERIFY(worker.wait(2000));
    }

    // A user without capture rights is told how to grant them.
    void missing_rights_say_how_to_grant_them()
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--unprivileged-capture")});
        QVERIFY(child.waitForFinished(10000));
        const QString message = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
        QCOMPARE(child.exitCode(), 0);
        QVERIFY2(message.startsWith(QStringLiteral("❌ Sin permisos de captura en lo")), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("setcap cap_net_raw,cap_net_admin=eip ")), qPrintable(message));
    }

    // Must run last: it removes the capture interface.
    void interface_gone_ends_the_capture_with_a_reason()
    {
        SnifferWorker worker({g_net->capture_interface(), {}, QStringLiteral("http://127.0.0.1:9"), {}});
        QSignalSpy failures(&worker, &SnifferWorker::capture_failed);
        worker.start();
        QTest::qWait(500);
        QVERIFY(worker.isRunning());

        QVERIFY(g_net->remove_capture_interface());
        QVERIFY(worker.wait(5000));
        QCOMPARE(failures.size(), 1);
        const QString message = failures.at(0).at(0).toString();
        QVERIFY2(message.startsWith(QStringLiteral("❌ Captura detenida en %1").arg(g_net->capture_interface())),
                 qPrintable(message));
    }
};

// Child mode: drop to an unprivileged user, try to capture, print what the analyst would read.
int unprivileged_capture(int argc, char** argv)
{
    constexpr uid_t kNobody = 65534;
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
        return 2;
    QCoreApplication app(argc, argv);
    SnifferWorker worker({QStringLiteral("lo"), {}, QStringLiteral("http://127.0.0.1:9"), {}});
    QString message;
    QObject::connect(&worker, &SnifferWorker::capture_failed, &worker, [&](const QString& m) { message = m; },
                     Qt::DirectConnection);
    worker.start();
    if (!worker.wait(5000))
        return 3;
    std::printf("%s\n", message.toUtf8().constData());
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--unprivileged-capture") == 0)
        return unprivileged_capture(argc, argv);
    if (geteuid() != 0) {
        std::puts("SKIP: live capture needs root (network namespaces and capture rights)");
        return 77;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()) {
        std::puts("SKIP: iproute2 is not installed");
        return 77;
    }
    // Root in an unprivileged container cannot create namespaces: that is a missing ability, not a failure.
    if (const QString why = NetnsPair::cannot_create_namespace(); !why.isEmpty()) {
        std::printf("SKIP: cannot create a network namespace (%s)\n", why.toLocal8Bit().constData());
        return 77;
    }
    NetnsPair net;
    if (!net.ok()) {
        std::printf("FAIL: could not set up the test network namespaces: %s\n", net.error().toLocal8Bit().constData());
        return 1;
    }
    if (!net.enter_capture_side()) {
        std::printf("FAIL: could not enter the capture namespace: %s\n", std::strerror(errno));
        return 1;
    }
    g_net = &net;
    QCoreApplication app(argc, argv);
    TestLiveCapture test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_live_capture.moc"
