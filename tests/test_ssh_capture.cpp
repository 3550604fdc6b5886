// Remote capture over SSH against a real OpenSSH server with tcpdump, in a network namespace of
// its own, reached through a veth pair from the test's namespace with keys the test makes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include "table_texts.h"
#include "frames.h"
#include "netns.h"
#include "port_process.h"
#include "vantrel_analyzer.h"

namespace {

NetnsPair* g_net = nullptr;
const QString kPython = QStringLiteral(VANTREL_PYTHON);
constexpr int kTimeoutMs = 60000;
constexpr const char* kProbeSource = "198.18.0.1";

using Kind = SnifferWorker::Source::Kind;

bool run(const QString& program, const QStringList& args, QString* output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    const bool done = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return done;
}

bool can_connect(const char* address, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
}

// Frames put on the server's wire from inside its namespace (for a host that is not there).
bool send_frames(const QList<QByteArray>& frames)
{
    return g_net->send_frames_from_peer(kPython, frames);
}

}  // namespace

class TestSshCapture final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        const auto keygen = [&](const QString& name) {
            return run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "vantrel-test", "-f", dir_.filePath(name)});
        };
        QVERIFY(keygen("host_key") && keygen("client_key") && keygen("stranger_key"));
        QFile::copy(dir_.filePath("client_key.pub"), dir_.filePath("authorized_keys"));
        // sshd reads authorized_keys as the user who logs in; the private keys stay root's (0600).
        QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                               | QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup
                                               | QFileDevice::ExeGroup);
        QFile host_pub(dir_.filePath("host_key.pub"));
        QVERIFY(host_pub.open(QIODevice::ReadOnly));
        const QByteArray host_line = QByteArray(NetnsPair::kPeerAddress) + " " + host_pub.readAll();
        QFile known(dir_.filePath("known_hosts"));
        QVERIFY(known.open(QIODevice::WriteOnly) && known.write(host_line) > 0);
        known.close();
        QFile empty(dir_.filePath("empty_known_hosts"));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();

        // An account without capture rights on the far side (the same key lets it in; "*" is no
        // password, and unlike useradd's default not a locked account, which sshd refuses).
        if (run("useradd", {"--no-create-home", "--home-dir", "/nonexistent", "--shell", "/bin/sh", "--password", "*",
                                unprivileged_user()}))
            made_user_ = true;
        // An account with root's rights whose login shell is fish, which reads single quotes its
        // own way; its home (for fish's own files) is the test's folder. One left by a run that
        // was killed before its clean-up goes first.
        QFile accounts(QStringLiteral("/etc/passwd"));
        if (accounts.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : accounts.readAll().split('\n')) {
                const QList<QByteArray> fields = line.split(':');
                if (fields.size() > 2 && fields[0].startsWith("vtrfish") && fields[2] == "0")
                    run("userdel", {"--force", QString::fromLatin1(fields[0])});
            }
        }
        const QString fish = QStandardPaths::findExecutable(QStringLiteral("fish"), {"/usr/bin", "/bin"});
        if (!fish.isEmpty() && QDir(dir_.path()).mkdir(QStringLiteral("fish-home"))
            && run("useradd", {"--non-unique", "--uid", "0", "--gid", "0", "--no-user-group", "--no-create-home",
                               "--home-dir", dir_.filePath(QStringLiteral("fish-home")), "--shell", fish, "--password", "*",
                               fish_user()}))
            made_fish_user_ = true;

        // sshd's privilege separation wants this folder; made only if missing, removed then.
        if (!QDir("/run/sshd").exists())
            made_run_sshd_ = QDir().mkpath("/run/sshd");
        sshd_.process().setProcessChannelMode(QProcess::MergedChannels);
        sshd_.process().setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        sshd_.process().start("ip", {"netns", "exec", g_net->peer_namespace(), "/usr/sbin/sshd", "-D", "-e", "-f", "/dev/null",
                                     "-o", QStringLiteral("ListenAddress=%1:22").arg(NetnsPair::kPeerAddress),
                                     "-o", "HostKey=" + dir_.filePath("host_key"),
                                     "-o", "AuthorizedKeysFile=" + dir_.filePath("authorized_keys"),
                                     "-o", "StrictModes=no", "-o", "UsePAM=no", "-o", "PidFile=none",
                                     "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no",
                                     "-o", "PermitRootLogin=prohibit-password"});
        QVERIFY(sshd_.process().waitForStarted(10000));
        QTRY_VERIFY2_WITH_TIMEOUT(can_connect(NetnsPair::kPeerAddress, 22) || sshd_.process().state() == QProcess::NotRunning,
                                  "sshd does not listen", kTimeoutMs);
        QVERIFY2(sshd_.process().state() == QProcess::Running, sshd_.process().readAll().constData());
    }

    void cleanupTestCase()
    {
        sshd_.process().kill();
        sshd_.process().waitForFinished(5000);
        if (made_run_sshd_)
            QDir("/run/sshd").removeRecursively();
        remove_user();
    }

    // Frames on the remote wire become rows in order, with the fields a saved capture of the same
    // frames gives; the SSH session's own packets never do, while another TCP flow between the
    // same two hosts does. With -f, the remote tcpdump keeps what the same filter keeps of the
    // saved capture here, whatever the filter holds that a shell would act on.
    void remote_frames_become_rows_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<int>("rows");  // of the seven frames
        QTest::addColumn<QString>("user");  // on the far side
        const QString filter = QStringLiteral("udp || (icmp && ip[8]>=255)\n|| ip proto 47 and !tcp");
        QTest::newRow("no filter") << QString() << 6 << QStringLiteral("root");
        QTest::newRow("filter") << filter << 3 << QStringLiteral("root");
        QTest::newRow("filter, login shell fish") << filter << 3 << fish_user();
    }

    void remote_frames_become_rows()
    {
        QFETCH(QString, filter);
        QFETCH(int, rows);
        QFETCH(QString, user);
        if (user == fish_user() && !made_fish_user_)
            QSKIP("fish is not installed, or useradd could not make an account whose login shell it is");
        const QString client = QString::fromLatin1(NetnsPair::kCaptureAddress);
        const QString server = QString::fromLatin1(NetnsPair::kPeerAddress);
        QList<QByteArray> sent;
        sent << frames::ethernet(frames::ipv4_packet("203.0.113.5", "10.231.0.50", 6, 57, frames::tcp_header(64240)))
             << frames::ethernet(frames::ipv4_packet("198.51.100.7", "10.231.0.50", 6, 63, frames::tcp_header(65535)))
             << frames::ethernet(frames::ipv4_packet("10.231.0.60", "8.8.8.8", 17, 128, frames::udp_header()))
             << frames::ethernet(frames::ipv4_packet("172.20.0.1", "10.231.0.50", 1, 255, frames::icmp_echo()))
             << frames::ethernet(QByteArray(40, '\x60'), 0x86dd)  // IPv6: no row
             << frames::ethernet(frames::ipv4_packet("192.168.7.7", "10.231.0.50", 47, 100, QByteArray(4, '\0')))
             // Between the SSH client and server, but not the session (ports 40000 and 443).
             << frames::ethernet(frames::ipv4_packet(NetnsPair::kCaptureAddress, NetnsPair::kPeerAddress, 6, 64,
                                                     frames::tcp_header(1000)));
        const QString reference = dir_.filePath("reference.pcap");
        QVERIFY(frames::write_capture(reference, DLT_EN10MB, sent));
        SnifferWorker::Source local;
        local.kind = Kind::file;
        local.location = reference;
        local.filter = filter;
        VantrelAnalyzer saved(options(), local);
        QTRY_VERIFY_WITH_TIMEOUT(saved.worker->isFinished() && table_row_count(&saved) == rows, kTimeoutMs);
        const QList<QStringList> expected = table_rows(&saved);

        auto w = window(QStringLiteral("%1@%2").arg(user, server), known_hosts(), filter);
        const QString named = QStringLiteral("ssh %1@%2").arg(user, server) + (filter.isEmpty() ? QString() : " · filtro: " + filter);
        QCOMPARE(w->windowTitle(), QStringLiteral("VANTREL NETWORK SCANNER PRO v1.3 — %1").arg(named));
        QCOMPARE(w->label_fuente->text(), QStringLiteral("Fuente: %1").arg(named));
        // Until tcpdump listens on the far side, probe frames go unseen. A capture that ended
        // instead (the far side refused the command) says why at once.
        const QByteArray probe = frames::ethernet(frames::ipv4_packet(kProbeSource, "10.231.0.50", 17, 64, frames::udp_header()));
        QTRY_VERIFY_WITH_TIMEOUT((send_frames({probe}), table_row_count(w.get()) > 0 || w->worker->isFinished()), kTimeoutMs);
        QVERIFY2(table_row_count(w.get()) > 0, qPrintable(w->status->currentMessage()));
        QVERIFY(send_frames(sent));
        // Probes still on their way come first; after them, exactly the frames, in order.
        const auto after_probes = [&] {
            QList<QStringList> rows = table_rows(w.get());
            while (!rows.isEmpty() && rows.first().first() == QLatin1String(kProbeSource))
                rows.removeFirst();
            return rows;
        };
        QTRY_COMPARE_WITH_TIMEOUT(after_probes().size(), expected.size(), kTimeoutMs);
        QCOMPARE(after_probes(), expected);

        // The session itself keeps talking (keep-alives, the stream): none of it is a row.
        for (const QStringList& row : table_rows(w.get())) {
            const bool session = (row[0] == client && row[2] == server) || (row[0] == server && row[2] == client);
            QVERIFY2(!session || (filter.isEmpty() && row == expected.last()), qPrintable(row.join(' ')));
        }
        // The count follows the rows at the next frame.
        QTRY_COMPARE_WITH_TIMEOUT(w->status->currentMessage(),
                                  QStringLiteral("Sesión Activa | Tráfico capturado: %1").arg(table_row_count(w.get())),
                                  kTimeoutMs);
        QVERIFY(w->worker->isRunning());
        QVERIFY(remote_tcpdumps() > 0);
        w->worker->stop_capture();
        QVERIFY(w->worker->wait(10000));
        // The far side's tcpdump ends with the session, although no packet comes to end it.
        QTRY_COMPARE_WITH_TIMEOUT(remote_tcpdumps(), 0, kTimeoutMs);
    }

    // A far side with nothing to capture: its tcpdump never writes, so nothing but the session's
    // end can stop it. The far side's loopback carries no packet (sshd talks over the veth).
    void silent_far_side_ends_with_the_session()
    {
        const QString server = QString::fromLatin1(NetnsPair::kPeerAddress);
        auto w = window(QStringLiteral("root@%1:lo").arg(server), known_hosts());
        QTRY_VERIFY_WITH_TIMEOUT(remote_tcpdumps() > 0, kTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(w->status->currentMessage().contains(QStringLiteral("esperando paquetes")), kTimeoutMs);
        QCOMPARE(table_row_count(w.get()), 0);
        w->worker->stop_capture();
        QVERIFY(w->worker->wait(10000));
        QTRY_COMPARE_WITH_TIMEOUT(remote_tcpdumps(), 0, kTimeoutMs);
    }

    // ssh's and tcpdump's own words reach the status line; the window stays.
    void failures_say_why_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("ssh");
        QTest::addColumn<QString>("words");
        const QString host = QString::fromLatin1(NetnsPair::kPeerAddress);
        QTest::newRow("wrong key") << "root@" + host << ssh_options("stranger_key", "known_hosts")
                                   << "Permission denied (publickey)";
        QTest::newRow("unknown host key") << "root@" + host << ssh_options("client_key", "empty_known_hosts")
                                          << "Host key verification failed.";
        QTest::newRow("refused port") << "root@" + host << ssh_options("client_key", "known_hosts") + QStringList{"-p", "2"}
                                      << "Connection refused";
        QTest::newRow("no such interface") << "root@" + host + ":nosuch0" << ssh_options("client_key", "known_hosts")
                                           << "nosuch0";
        QTest::newRow("no capture rights there") << unprivileged_user() + "@" + host << ssh_options("client_key", "known_hosts")
                                                 << "tcpdump: ";
    }

    void failures_say_why()
    {
        QFETCH(QString, target);
        if (target.startsWith(unprivileged_user()) && !made_user_)
            QSKIP("useradd could not make an account without capture rights");
        QFETCH(QStringList, ssh);
        QFETCH(QString, words);
        auto w = window(target, ssh);
        QTRY_VERIFY_WITH_TIMEOUT(w->worker->isFinished() && w->status->currentMessage().startsWith(QStringLiteral("❌")),
                                 kTimeoutMs);
        const QString message = w->status->currentMessage();
        qInfo("%s", qPrintable(message));
        QVERIFY2(message.startsWith(QStringLiteral("❌ SSH %1").arg(target)), qPrintable(message));
        QVERIFY2(message.contains(words), qPrintable(message));
        QVERIFY2(message.endsWith(QStringLiteral(" | Tráfico capturado: 0")), qPrintable(message));
        QCOMPARE(table_row_count(w.get()), 0);
    }

public:
    ~TestSshCapture() override { remove_user(); }

private:
    // tcpdump processes in the far side's network namespace (sshd's).
    int remote_tcpdumps()
    {
        const auto namespace_of = [](const QString& pid) {
            const QString link = QFile::symLinkTarget(QStringLiteral("/proc/%1/ns/net").arg(pid));
            return link.mid(link.lastIndexOf(QLatin1Char('/')) + 1);  // net:[inode]
        };
        const QString far_side = namespace_of(QString::number(sshd_.process().processId()));
        int count = 0;
        for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (pid.toInt() > 0 && cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().startsWith(QByteArray("tcpdump\0-U", 11))
                && !far_side.isEmpty() && namespace_of(pid) == far_side)
                ++count;
        }
        return count;
    }

    void remove_user()
    {
        if (std::exchange(made_user_, false))
            run("userdel", {unprivileged_user()});
        // Its user id is root's, always in use: userdel wants --force, which takes only the entry.
        if (std::exchange(made_fish_user_, false))
            run("userdel", {"--force", fish_user()});
    }

    static QString unprivileged_user() { return QStringLiteral("vtrssh%1").arg(getpid() % 100000); }
    static QString fish_user() { return QStringLiteral("vtrfish%1").arg(getpid() % 100000); }

    QStringList ssh_options(const QString& key, const QString& known) const
    {
        return {"-F", "/dev/null", "-i", dir_.filePath(key), "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
                "-o", "UserKnownHostsFile=" + dir_.filePath(known), "-o", "GlobalKnownHostsFile=/dev/null"};
    }
    QStringList known_hosts() const { return ssh_options("client_key", "known_hosts"); }

    static SnifferWorker::Options options()
    {
        SnifferWorker::Options o;
        o.geo_base_url = QStringLiteral("http://127.0.0.1:9");
        return o;
    }

    std::unique_ptr<VantrelAnalyzer> window(const QString& target, const QStringList& ssh, const QString& filter = {}) const
    {
        SnifferWorker::Source source;
        source.kind = Kind::ssh;
        source.location = target;
        source.ssh_options = ssh;
        source.filter = filter;
        return std::make_unique<VantrelAnalyzer>(options(), source);
    }

    QTemporaryDir dir_;
    PortProcess sshd_;
    bool made_run_sshd_ = false;
    bool made_user_ = false;
    bool made_fish_user_ = false;
};

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        std::puts("SKIP: the SSH capture test needs root (network namespaces, sshd)");
        return 77;
    }
    for (const char* tool : {"ip", "ssh", "ssh-keygen", "tcpdump"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool), {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}).isEmpty()) {
            std::printf("SKIP: %s is not installed\n", tool);
            return 77;
        }
    }
    if (!QFile::exists("/usr/sbin/sshd")) {
        std::puts("SKIP: openssh-server (/usr/sbin/sshd) is not installed");
        return 77;
    }
    std::optional<NetnsPair> net;
    if (const int status = enter_test_network(net); status != 0)
        return status;
    g_net = &*net;
    QApplication app(argc, argv);
    TestSshCapture test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_ssh_capture.moc"
