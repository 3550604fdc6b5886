#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "capture_helper.h"
#include "frames.h"
#include "pcapng_blocks.h"
#include "netns.h"
#include "sniffer_worker.h"
#include "worker_sources.h"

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
// capture sees them (no replies, an exact count). Frame i comes from 10.x.y.z, i in its last three
// bytes (a local source: no lookup), and its time-to-live counts 1 to 255 in turn.
QString flood_script(int count)
{
    return QStringLiteral(
               "import socket,struct\n"
               "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\n"
               "s.bind(('%1',0))\n"
               "head=bytes.fromhex('020000000099020000000001')+b'\\x08\\x00'\n"
               "to=socket.inet_aton('%2')\n"
               "f=[head+struct.pack('!BBHHHBBHI4s',0x45,0,28,0,0,i%255+1,17,0,0x0A000000|i,to)+struct.pack('!HHHH',5000,5001,8,0)"
               " for i in range(%3)]\n"
               "for frame in f: s.send(frame)\n")
        .arg(g_net->peer_interface(), QLatin1String(kFloodTarget))
        .arg(count);
}

// The number a flood frame carries in its source address; -1 for any other record.
int flood_index(const PacketRecord& r)
{
    if (r.dst != QLatin1String(kFloodTarget) || !r.src.startsWith(QLatin1String("10.")))
        return -1;
    const QStringList bytes = r.src.split(QLatin1Char('.'));
    return bytes.size() == 4 ? (bytes[1].toInt() << 16) | (bytes[2].toInt() << 8) | bytes[3].toInt() : -1;
}

// The capture helper this process started.
pid_t capture_helper_pid()
{
    return child_named("vantrel-capture");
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
        SnifferWorker worker({QStringLiteral("http://127.0.0.1:9"), {}});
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
        QVERIFY(worker.wait(30000));
        QCOMPARE(failures.size(), 0);
        qInfo("capture loop stopped %lld ms after the request", stop.elapsed());
    }

    void stop_wakes_an_idle_capture()
    {
        SnifferWorker worker({QStringLiteral("http://127.0.0.1:9"), {}}, live_source(g_net->capture_interface()));
        QSignalSpy failures(&worker, &SnifferWorker::capture_failed);
        worker.start();
        QTest::qWait(500);  // the loop is now blocked on a quiet interface
        QVERIFY(worker.isRunning());

        QElapsedTimer stop;
        stop.start();
        worker.stop_capture();
        // Nothing arrives on the quiet interface: a loop that the request did not wake would
        // never end. The bound is only there to tell a wake-up from a poll on a long clock, and
        // leaves a busy machine its time.
        QVERIFY(worker.wait(30000));
        QVERIFY2(stop.elapsed() < 5000, qPrintable(QStringLiteral("stopped after %1 ms").arg(stop.elapsed())));
        QCOMPARE(failures.size(), 0);
    }

    // While the window takes nothing, a burst waits for it instead of being dropped: every frame
    // the kernel did not drop becomes a record, once, in the order sent. (Whether the helper keeps
    // up with the kernel at all is the live benchmark's figure: a slow build may drop some.)
    // With a bound on what may wait (a run without a window), the capture falls behind at the
    // bound instead, and the kernel drops and counts the rest: still nothing lost unsaid, in order.
    void a_burst_the_window_does_not_take_waits_in_order_data()
    {
        QTest::addColumn<qulonglong>("overflow_limit");
        QTest::newRow("no bound: the burst waits") << 0ull;
        QTest::newRow("a bound: the kernel drops past it") << 1000ull;
    }

    void a_burst_the_window_does_not_take_waits_in_order()
    {
        QFETCH(qulonglong, overflow_limit);
        SnifferWorker::Options options{QStringLiteral("http://127.0.0.1:9"), {}};
        options.overflow_limit = overflow_limit;
        SnifferWorker worker(options, live_source(g_net->capture_interface()));
        QSignalSpy drops(&worker, &SnifferWorker::capture_drops);
        QSignalSpy failures(&worker, &SnifferWorker::capture_failed);
        worker.start();
        QVERIFY(wait_for_capture(worker));

        constexpr int kSent = 300000;
        QVERIFY(g_net->on_peer(kPython, {"-c", flood_script(kSent)}, 60000));
        QTRY_COMPARE_WITH_TIMEOUT(worker.records_pending(), SnifferWorker::kHandoverRecords, 10000);

        int flood_records = 0;
        int out_of_order = 0;
        int last = -1;
        connect(&worker, &SnifferWorker::packet_captured, this, [&](const PacketRecord& r) {
            const int index = flood_index(r);
            if (index < 0)
                return;
            out_of_order += index > last && r.ttl == index % 255 + 1 ? 0 : 1;
            last = index;
            ++flood_records;
        });
        const auto dropped = [&] { return drops.isEmpty() ? qint64{0} : qint64(drops.last().at(0).value<quint64>()); };
        QElapsedTimer clock;
        clock.start();
        while (flood_records + dropped() < kSent && clock.elapsed() < 60000) {
            worker.deliver_records(SnifferWorker::kHandoverRecords);
            QCoreApplication::processEvents();
        }
        qInfo("%d frames sent: %d records, %lld dropped by the kernel, %d out of order", kSent, flood_records,
              dropped(), out_of_order);
        QCOMPARE(out_of_order, 0);
        // The kernel's count may also hold a few other frames dropped meanwhile.
        QVERIFY(flood_records + dropped() >= kSent);
        QVERIFY(flood_records <= kSent);
        // Held at most: the hand-over, the bound, and what the pipe and the kernel's ring keep.
        if (overflow_limit > 0)
            QVERIFY(dropped() > 0 && flood_records < kSent);
        QVERIFY(failures.isEmpty());
        worker.stop_capture();
        QVERIFY(worker.wait(30000));
    }

    // The program without a window on the live capture: every frame sent is a line of the file, in
    // order; SIGINT ends it with status 0, the file whole and the kernel's drops said.
    void headless_export_until_sigint()
    {
        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("live.jsonl"));
        QProcess program;
        program.start(QStringLiteral(VANTREL_PROGRAM), {"--export", out, "--geo-socket", dir.filePath("none.sock")});
        const auto end_program = qScopeGuard([&program] {
            program.kill();
            program.waitForFinished(10000);
        });
        QVERIFY(program.waitForStarted(10000));
        // Lines as JSON objects; false on a line that is not one.
        QList<QJsonObject> lines;
        const auto read = [&] {
            lines.clear();
            QFile file(out);
            if (!file.open(QIODevice::ReadOnly))
                return true;
            for (const QByteArray& line : file.readAll().split('\n')) {
                if (line.isEmpty())
                    continue;
                const QJsonDocument document = QJsonDocument::fromJson(line);
                if (!document.isObject())
                    return false;
                lines << document.object();
            }
            return true;
        };
        const auto from_peer = [&] {
            for (const QJsonObject& line : lines) {
                if (line.value("source").toString() == QLatin1String(NetnsPair::kPeerAddress))
                    return true;
            }
            return false;
        };
        QElapsedTimer clock;
        clock.start();
        while (!(read() && from_peer()) && clock.elapsed() < 30000) {
            send_mixed_traffic();
            QTest::qWait(100);
        }
        QVERIFY2(from_peer(), program.readAllStandardError().constData());

        constexpr int kSent = 20000;
        QVERIFY(g_net->on_peer(kPython, {"-c", flood_script(kSent)}, 60000));
        const auto flood = [&] {
            QList<int> indexes;
            for (const QJsonObject& line : lines) {
                PacketRecord r;
                r.src = line.value("source").toString();
                r.dst = line.value("destination").toString();
                r.ttl = line.value("ttl").toInt(-1);
                if (const int index = flood_index(r); index >= 0 && r.ttl == index % 255 + 1)
                    indexes << index;
            }
            return indexes;
        };
        QTRY_VERIFY_WITH_TIMEOUT(read() && flood().size() >= kSent, 30000);

        QVERIFY(::kill(static_cast<pid_t>(program.processId()), SIGINT) == 0);
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        const QByteArray said = program.readAllStandardError();
        QVERIFY2(program.exitCode() == 0, said.constData());
        QVERIFY2(said.contains("perdidos por el kernel: ") && said.contains("Tabla exportada: "), said.constData());
        QVERIFY(read());
        QList<int> expected(kSent);
        std::iota(expected.begin(), expected.end(), 0);
        QCOMPARE(flood(), expected);
        for (const QJsonObject& line : lines)
            QVERIFY(line.value("time").toString().endsWith(QLatin1Char('Z')) && line.value("ttl").isDouble());
    }

    // -f on a live capture: the kernel keeps what passes, and nothing else ever becomes a record;
    // the status line says where the capture listens, with the filter, before any row. -w to a
    // pcapng file keeps the interface, the filter and, at the end, the packets and the drops.
    void live_filter_keeps_only_what_passes()
    {
        QTemporaryDir dir;
        SnifferWorker::Source source = live_source(g_net->capture_interface());
        source.filter = QStringLiteral("udp and dst port 5001 || icmp[icmptype] == 13");
        source.write_path = dir.filePath(QStringLiteral("live.pcapng"));
        SnifferWorker worker({QStringLiteral("http://127.0.0.1:9"), {}}, source);
        QList<PacketRecord> records;
        connect(&worker, &SnifferWorker::packet_captured, this, [&](const PacketRecord& r) {
            if (r.dst == QLatin1String(kFloodTarget))
                records << r;
        });
        connect(&worker, &SnifferWorker::records_waiting, this,
                [&] { worker.deliver_records(SnifferWorker::kHandoverRecords); });
        QSignalSpy waiting(&worker, &SnifferWorker::capture_waiting);
        QSignalSpy failures(&worker, &SnifferWorker::capture_failed);
        worker.start();

        // To a host that is not there, one of each: TCP and UDP to port 5001, UDP to 5002, an
        // echo request and a time-stamp request; the last UDP and the time-stamp request pass.
        const auto frame = [](const char* from, int protocol, const QByteArray& payload) {
            QByteArray ethernet = QByteArray::fromHex("020000000099020000000001");
            return ethernet + QByteArray::fromHex("0800") + frames::ipv4_packet(from, kFloodTarget, protocol, 64, payload);
        };
        QByteArray udp_5002 = frames::udp_header(), udp_5001 = frames::udp_header();
        udp_5002[3] = char(0x8a), udp_5002[2] = char(0x13);  // 0x138a = 5002
        udp_5001[3] = char(0x89), udp_5001[2] = char(0x13);  // 0x1389 = 5001
        QByteArray tcp_5001 = frames::tcp_header(1000);
        tcp_5001[2] = char(0x13), tcp_5001[3] = char(0x89);
        const QList<QByteArray> batch = {
            frame("10.0.0.1", 6, tcp_5001), frame("10.0.0.2", 17, udp_5002), frame("10.0.0.3", 1, frames::icmp_echo()),
            frame("10.0.0.4", 1, QByteArray::fromHex("0d000000000100010000000000000000000000")), frame("10.0.0.5", 17, udp_5001)};

        // Until the helper's filter is set, nothing is sent that could be taken for a leak.
        QTRY_VERIFY_WITH_TIMEOUT(!waiting.isEmpty() || !failures.isEmpty(), 20000);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.value(0).value(0).toString()));
        QCOMPARE(waiting.first().first().toString(),
                 QStringLiteral("Capturando en %1 · filtro: %2").arg(g_net->capture_interface(), source.filter));
        for (int round = 1; round <= 3; ++round) {
            QVERIFY(g_net->send_frames_from_peer(kPython, batch));
            QTRY_COMPARE_WITH_TIMEOUT(records.size(), 2 * round, 20000);
        }
        QStringList sources;
        for (const PacketRecord& r : records)
            sources << r.src;
        QCOMPARE(sources, QStringList({"10.0.0.4", "10.0.0.5", "10.0.0.4", "10.0.0.5", "10.0.0.4", "10.0.0.5"}));
        worker.stop_capture();
        QVERIFY(worker.wait(30000));

        const PcapngFacts facts = read_pcapng_facts(source.write_path);
        QVERIFY(facts.valid && facts.statistics_last);
        QCOMPARE(facts.packets, 6);
        QCOMPARE(facts.link_type, DLT_EN10MB);
        QCOMPARE(QString::fromUtf8(facts.interface_options.value(2)), g_net->capture_interface());
        QCOMPARE(facts.interface_options.value(11), QByteArray(1, '\0') + source.filter.toUtf8());
        QCOMPARE(option_u64(facts.statistics_options.value(4)), quint64(6));
        QVERIFY(facts.statistics_options.contains(5));  // the kernel's drops, none on a quiet link
        QVERIFY(!facts.statistics_options.contains(6));  // the kernel filtered, not this process
    }

    // The helper cannot read (stopped): the kernel's ring overflows, and what it drops reaches the
    // window and, with what arrived, accounts for every frame sent.
    void kernel_drops_reach_the_window()
    {
        SnifferWorker worker({QStringLiteral("http://127.0.0.1:9")}, live_source(g_net->capture_interface()));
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
        QVERIFY(worker.wait(30000));
    }

    // A user without capture rights is told how to get them; setcap on the helper is suggested
    // only where the helper and every folder above it are root's alone, and otherwise why not.
    void missing_rights_say_how_to_grant_them_data()
    {
        QTest::addColumn<QString>("folder_mode");
        QTest::addColumn<uint>("owner");
        QTest::addColumn<QString>("why_not");  // empty: setcap is suggested; %1 the helper, %2 its folder
        QTest::newRow("in a folder of root's") << "0755" << 0u << "";
        QTest::newRow("in a folder others may write to") << "0777" << 0u << "otros usuarios pueden cambiar %2";
        QTest::newRow("owned by another user") << "0755" << 65534u << "%1 no es de root";
    }

    void missing_rights_say_how_to_grant_them()
    {
        QFETCH(QString, folder_mode);
        QFETCH(uint, owner);
        QFETCH(QString, why_not);
        // Under /run, a folder of root's on any Debian machine (and in a chroot).
        QTemporaryDir folder(QStringLiteral("/run/vantrel-rights-XXXXXX"));
        QVERIFY(folder.isValid());
        const QString helper = folder.filePath(QStringLiteral("vantrel-capture"));
        QVERIFY(QFile::copy(QStringLiteral(VANTREL_CAPTURE_HELPER_FILE), helper));
        QCOMPARE(::chmod(qPrintable(helper), 0750), 0);
        if (vantrel::unsafe_capability_location(helper.toStdString()))
            QSKIP("/run is not a folder that only root may change");
        QCOMPARE(::chmod(qPrintable(folder.path()), folder_mode.toUInt(nullptr, 8)), 0);
        QCOMPARE(::chown(qPrintable(helper), owner, 0), 0);

        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--unprivileged-capture"), helper});
        QVERIFY(child.waitForFinished(10000));
        const QString message = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
        QCOMPARE(child.exitCode(), 0);
        QVERIFY2(message.startsWith(QStringLiteral("❌ Sin permisos de captura en lo")), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("sudo adduser USUARIO vantrel")), qPrintable(message));
        const QString setcap_here = QStringLiteral("sudo setcap cap_net_raw=ep %1").arg(helper);
        if (why_not.isEmpty()) {
            QVERIFY2(message.contains(setcap_here), qPrintable(message));
        } else {
            QVERIFY2(!message.contains(setcap_here), qPrintable(message));
            const QString why = QString(why_not).replace(QLatin1String("%1"), helper).replace(QLatin1String("%2"), folder.path());
            QVERIFY2(message.endsWith(QStringLiteral("Sin setcap en %1: %2").arg(helper, why)),
                     qPrintable(message));
            QVERIFY2(message.contains(QStringLiteral("-DVANTREL_CAPTURE_HELPER=/usr/local/lib/vantrel/vantrel-capture")),
                     qPrintable(message));
        }
    }

    // Must run last: it removes the capture interface.
    void interface_gone_ends_the_capture_with_a_reason()
    {
        SnifferWorker worker({QStringLiteral("http://127.0.0.1:9"), {}}, live_source(g_net->capture_interface()));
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

// Child mode: drop to an unprivileged user, try to capture through `helper`, print what the
// analyst would read.
int unprivileged_capture(int argc, char** argv, const QString& helper)
{
    constexpr uid_t kNobody = 65534;
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
        return 2;
    QCoreApplication app(argc, argv);
    SnifferWorker worker({QStringLiteral("http://127.0.0.1:9"), {}, helper}, live_source(QStringLiteral("lo")));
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
    if (argc == 3 && std::strcmp(argv[1], "--unprivileged-capture") == 0)
        return unprivileged_capture(argc, argv, QString::fromLocal8Bit(argv[2]));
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
