#pragma once

#include <signal.h>
#include <sys/prctl.h>

#include <QProcess>
#include <QString>
#include <QStringList>

// A local service started for a test or a benchmark on a port it chooses and prints as its first
// line: vantrel-geod, or the Python stand-in of the public service. It ends with its owner, and
// with the owner's process if that dies first (the stand-in also ends when its input closes).
class PortProcess {
public:
    PortProcess() = default;
    PortProcess(const PortProcess&) = delete;
    PortProcess& operator=(const PortProcess&) = delete;
    ~PortProcess() { stop(); }

    bool start(const QString& program, const QStringList& arguments = {})
    {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process_.start(program, arguments);
        if (!process_.waitForStarted(10000))
            return false;
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(10000))
                return false;
        }
        bool ok = false;
        port_ = process_.readLine().trimmed().toUShort(&ok);
        return ok && port_ != 0;
    }

    void stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.closeWriteChannel();
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    QProcess& process() { return process_; }
    quint16 port() const { return port_; }
    QString base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

private:
    QProcess process_;
    quint16 port_ = 0;
};
