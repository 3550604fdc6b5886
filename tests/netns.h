#pragma once

// Two network namespaces of our own joined by a veth pair: the capture side, whose default
// route goes through the peer, and the peer that sends traffic. Needs root and iproute2.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <QProcess>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class NetnsPair {
public:
    static constexpr const char* kCaptureAddress = "10.231.0.1";
    static constexpr const char* kPeerAddress = "10.231.0.2";

    NetnsPair()
        : capture_ns_(QStringLiteral("vtr-cap-%1").arg(getpid())),
          peer_ns_(QStringLiteral("vtr-peer-%1").arg(getpid())),
          capture_if_(QStringLiteral("vtrc%1").arg(getpid() % 100000)),
          peer_if_(QStringLiteral("vtrp%1").arg(getpid() % 100000))
    {
        ok_ = ip({"netns", "add", capture_ns_}) && ip({"netns", "add", peer_ns_})
            && ip({"link", "add", capture_if_, "type", "veth", "peer", "name", peer_if_})
            && ip({"link", "set", capture_if_, "netns", capture_ns_}) && ip({"link", "set", peer_if_, "netns", peer_ns_})
            && ip({"-n", capture_ns_, "addr", "add", QStringLiteral("%1/24").arg(kCaptureAddress), "dev", capture_if_})
            && ip({"-n", peer_ns_, "addr", "add", QStringLiteral("%1/24").arg(kPeerAddress), "dev", peer_if_})
            && ip({"-n", capture_ns_, "link", "set", "lo", "up"}) && ip({"-n", peer_ns_, "link", "set", "lo", "up"})
            && ip({"-n", capture_ns_, "link", "set", capture_if_, "up"})
            && ip({"-n", peer_ns_, "link", "set", peer_if_, "up"})
            && ip({"-n", capture_ns_, "route", "add", "default", "via", kPeerAddress});
    }

    ~NetnsPair()
    {
        ip({"netns", "del", capture_ns_});
        ip({"netns", "del", peer_ns_});
        // A set-up that stopped before moving the pair leaves it in the starting namespace.
        ip({"link", "del", capture_if_});
    }

    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    bool ok() const { return ok_; }
    // The failing command and what ip said, when the set-up failed.
    const QString& error() const { return error_; }

    // Empty when this process may create a network namespace; otherwise why not (ip's own words).
    static QString cannot_create_namespace()
    {
        const QString probe = QStringLiteral("vtr-probe-%1").arg(getpid());
        QString why;
        if (!run_ip({"netns", "add", probe}, &why))
            return why;
        // Entering it remounts / (fails in a chroot whose root is not a mount point).
        const bool entered = run_ip({"-n", probe, "link", "set", "lo", "up"}, &why);
        run_ip({"netns", "del", probe}, nullptr);
        return entered ? QString() : why;
    }
    const QString& capture_interface() const { return capture_if_; }
    const QString& capture_namespace() const { return capture_ns_; }
    const QString& peer_namespace() const { return peer_ns_; }
    const QString& peer_interface() const { return peer_if_; }

    // Moves the calling thread, and every thread it starts afterwards, into the capture side.
    bool enter_capture_side() const
    {
        const int fd = open(QStringLiteral("/var/run/netns/%1").arg(capture_ns_).toLocal8Bit().constData(), O_RDONLY);
        if (fd < 0)
            return false;
        const bool entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return entered;
    }

    // Runs a command on the peer side and waits for it.
    bool on_peer(const QString& program, const QStringList& args, int timeout_ms = 10000) const
    {
        QProcess process;
        process.start(QStringLiteral("ip"), QStringList{"netns", "exec", peer_ns_, program} + args);
        return process.waitForFinished(timeout_ms) && process.exitStatus() == QProcess::NormalExit;
    }

    // Frames put on the wire from the peer's side, as they are (for hosts that are not there),
    // with `python`'s raw packet socket.
    bool send_frames_from_peer(const QString& python, const QList<QByteArray>& frames) const
    {
        QStringList hex;
        for (const QByteArray& frame : frames)
            hex << QStringLiteral("'%1'").arg(QString::fromLatin1(frame.toHex()));
        const QString code = QStringLiteral(
                                 "import socket\n"
                                 "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\n"
                                 "s.bind(('%1',0))\n"
                                 "for f in [%2]: s.send(bytes.fromhex(f))\n")
                                 .arg(peer_if_, hex.join(','));
        return on_peer(python, {"-c", code});
    }

    bool remove_capture_interface() const { return ip({"-n", capture_ns_, "link", "del", capture_if_}); }

    // Keeps the first failure's command and message for error().
    bool ip(const QStringList& args) const
    {
        QString why;
        const bool done = run_ip(args, &why);
        if (!done && error_.isEmpty())
            error_ = why;
        return done;
    }

private:
    static bool run_ip(const QStringList& args, QString* why)
    {
        QProcess process;
        process.start(QStringLiteral("ip"), args);
        const bool finished = process.waitForFinished(10000);
        if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
            return true;
        if (why) {
            const QString said = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
            *why = QStringLiteral("ip %1: %2").arg(args.join(QLatin1Char(' ')),
                                                    said.isEmpty() ? process.errorString() : said);
        }
        return false;
    }

    QString capture_ns_;
    QString peer_ns_;
    QString capture_if_;
    QString peer_if_;
    bool ok_ = false;
    mutable QString error_;
};

// For a test program's main(), once its own checks have passed: sets up the pair in `net` and
// moves this thread into its capture side. 0 when the test can go on; otherwise it has said why
// and returns the exit status: 77 (skipped) when namespaces cannot be made here, as for root in an
// unprivileged container (a missing ability, not a failure), 1 when the set-up failed.
inline int enter_test_network(std::optional<NetnsPair>& net)
{
    if (const QString why = NetnsPair::cannot_create_namespace(); !why.isEmpty()) {
        std::printf("SKIP: cannot create a network namespace (%s)\n", why.toLocal8Bit().constData());
        return 77;
    }
    net.emplace();
    if (!net->ok()) {
        std::printf("FAIL: could not set up the test network namespaces: %s\n", net->error().toLocal8Bit().constData());
        return 1;
    }
    if (!net->enter_capture_side()) {
        std::printf("FAIL: could not enter the capture namespace: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
