#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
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

constexpr const char* kFloodTarget = "10.231.0.99";

// Frames for another host on the link: the capture side's kernel ignores them, so only the
// capture sees them (no replies, an exact count). Their time-to-live counts 1 to 255 in turn.
QString flood_script(int count)
{
    return QStringLiteral(
               "import socket,struct\n"
               "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\n"
               "s.bind(('%1',0))\n"
               "f=[bytes.fromhex('020000000099020000000001')+b'\\x08\\x00'+struct.pack('!BBHHHBBH4s4s',0x45,0,28,0,0,t,17,0,"
               "socket.inet_aton('%2'),socket.inet_aton('%3'))+struct.pack('!HHHH',5000,5001,8,0) for t in range(1,256)]\n"
               "for i in range(%4): s.send(f[i%255])\n")
        .arg(g_net->peer_interface(), QLatin1String(NetnsPair::kPeerAddress), QLatin1String(kFloodTarget))
        .arg(count);
}

// The capture helper this process started: a child of one of its threads.
pid_t capture_helper_pid()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& pid : children.readAll().split(' ')) {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(pid.trimmed())));
            if (!pid.trimmed().isEmpty() && comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "vantrel-capture")
                return pid.trimmed().toInt();
        }
    }
    return -1;
}

// True once the capture runs: the helper has started and a frame sent now shows as a record.
bool wait_for_capture(SnifferWorker& worker)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000) {
        if (capture_helper_pid() > 0 && worker.isRunning()) {
            // A ping from the peer proves the capture is reading.
            const std::size_t before = worker.records_pending();
            QSignalSpy waiting(&worker, &SnifferWorker::records_waiting);
            send_mixed_traffic();
            if (QTest::qWaitFor([&] { return !waiting.isEmpty() || worker.records_pending() > before; }, 2000)) {
                worker.deliver_records(SnifferWorker::kHandoverRecords);
                return true;
            }
        }
        QTest::qWait(20);
    }
    return false;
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

    // While the window takes nothing, a burst waits for it instead of being dropped: every frame
    // becomes a record, in the order sent (the time-to-live counts 1 to 255 over and over).
    void a_burst_the_window_does_not_take_waits_in_order()
    {
        SnifferWorker worker({g_net->capture_interface(), {}, QStringLiteral("http://127.0.0.1:9"), {}});
        QSignalSpy drops(&worker, &SnifferWorker::capture_drops);
        QSignalSpy failures(&worker, &SnifferWorker::capture_failed);
        worker.start();
        QVERIFY(wait_for_capture(worker));

        constexpr int kSent = 300000;
        QVERIFY(g_net->on_peer(kPython, {"-c", flood_script(kSent)}, 60000));
        QTRY_COMPARE_WITH_TIMEOUT(worker.records_pending(), SnifferWorker::kHandoverRecords, 10000);

        int flood_records = 0;
        int out_of_order = 0;
        connect(&worker, &SnifferWorker::packet_captured, this, [&](const PacketRecord& r) {
            if (r.dst != QLatin1String(kFloodTarget))
                return;
            out_of_order += r.ttl == flood_records % 255 + 1 ? 0 : 1;
            ++flood_records;
        });
        QElapsedTimer clock;
        clock.start();
        while (flood_records < kSent && clock.elapsed() < 60000) {
            worker.deliver_records(SnifferWorker::kHandoverRecords);
            QCoreApplication::processEvents();
        }
        qInfo("%d frames sent: %d records, %d out of order", kSent, flood_records, out_of_order);
        QCOMPARE(flood_records, kSent);
        QCOMPARE(out_of_order, 0);
        QVERIFY(drops.isEmpty());
        QVERIFY(failures.isEmpty());
        worker.stop_capture();
        QVERIFY(worker.wait(2000));
    }

    // The helper cannot read (stopped): the kernel's ring overflows, and what it drops reaches the
    // window and, with what arrived, accounts for every frame sent.
    void kernel_drops_reach_the_window()
    {
        SnifferWorker worker({g_net->capture_interface(), {}, QStringLiteral("http://127.0.0.1:9")});
        QSignalSpy drops(&worker, &SnifferWorker::capture_drops);
        qint64 flood_records = 0;
        connect(&worker, &SnifferWorker::packet_captured, this, [&](const PacketRecord& r) {
            flood_records += r.dst == QLatin1String(kFloodTarget) ? 1 : 0;
        });
        connect(&worker, &SnifferWorker::records_waiting, this,
                [&] { worker.deliver_records(SnifferWorker::kHandoverRecords); });
        worker.start();
        QVERIFY(wait_for_capture(worker));
        const pid_t helper = capture_helper_pid();
        QVERIFY(helper > 0);

        constexpr int kSent = 300000;
        QCOMPARE(kill(helper, SIGSTOP), 0);
        const bool sent = g_net->on_peer(kPython, {"-c", flood_script(kSent)}, 60000);
        QCOMPARE(kill(helper, SIGCONT), 0);
        QVERIFY(sent);

        const auto dropped = [&] { return drops.isEmpty() ? quint64{0} : drops.last().at(0).value<quint64>(); };
        QTRY_VERIFY_WITH_TIMEOUT(flood_records + qint64(dropped()) >= kSent, 20000);
        qInfo("%d frames sent: %lld records, %llu dropped by the kernel", kSent, flood_records,
              static_cast<unsigned long long>(dropped()));
        QVERIFY(dropped() > 0);
        QVERIFY(flood_records < kSent);
        // The kernel's count also holds the few other frames dropped meanwhile.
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
        QVERIFY2(message.contains(QStringLiteral("setcap cap_net_raw=ep ")), qPrintable(message));
    }

    // Must run last: it removes the capture interface.
    void interface_gone_ends_the_capture_with_a_reason()
    {
        SnifferWorker worker({g_net->capture_interface(), {}, QStringLiteral("http://127.0.0.1:9"), {}});
        QSignalSpy failures(&worker, &SnifferWorker::capture_failed);
        QSignalSpy ends(&worker, &SnifferWorker::capture_ended);
        worker.start();
        QTest::qWait(500);
        QVERIFY(worker.isRunning());

        QVERIFY(g_net->remove_capture_interface());
        QVERIFY(worker.wait(5000));
        QCOMPARE(failures.size(), 0);
        QCOMPARE(ends.size(), 1);
        const QString message = ends.at(0).at(0).toString();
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
    std::optional<NetnsPair> net;
    if (const int status = enter_test_network(net); status != 0)
        return status;
    g_net = &*net;
    QCoreApplication app(argc, argv);
    TestLiveCapture test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_live_capture.moc"
