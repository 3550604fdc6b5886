// The one owner of a child process (the capture helper's and ssh's): what the child gets from us
// (arguments, environment, descriptors, folder), how a failed start is said, and that it is always
// ended and reaped, by a deadline if it will not end when asked.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "child_process.h"

using vantrel::ChildProcess;
using vantrel::UniqueFd;

namespace {

// What the child writes on standard output until it closes it (or, with `one_line`, until its
// first line ends), or until the deadline.
std::string read_output(const UniqueFd& fd, bool one_line = false, int timeout_ms = 30000)
{
    std::string text;
    QDeadlineTimer deadline(timeout_ms);
    char buffer[4096];
    fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    while (!deadline.hasExpired()) {
        const ssize_t got = read(fd.get(), buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            if (one_line && text.find('\n') != std::string::npos)
                break;
            continue;
        }
        if (got == 0)
            break;
        if (errno != EAGAIN && errno != EINTR)
            break;
        QTest::qWait(2);
    }
    return text;
}

ChildProcess::Launch shell(const std::string& script)
{
    ChildProcess::Launch launch;
    launch.argv = {"/bin/sh", "-c", script};
    return launch;
}

// Starts `argv` with standard output on a pipe; the pipe's read end is returned.
UniqueFd start_with_output(ChildProcess& child, ChildProcess::Launch launch)
{
    UniqueFd read_end, write_end;
    if (!vantrel::open_pipe(read_end, write_end))
        return {};
    launch.descriptors.emplace_back(STDOUT_FILENO, write_end.get());
    if (!child.start(launch))
        return {};
    return read_end;
}

}  // namespace

class TestChildProcess : public QObject {
    Q_OBJECT

private slots:
    void child_gets_only_what_it_is_given_data()
    {
        QTest::addColumn<QStringList>("argv");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QString>("expected");

        QTest::newRow("no environment at all") << QStringList{"/usr/bin/env"} << QStringList{} << QString() << QString();
        QTest::newRow("exactly the environment given")
            << QStringList{"/usr/bin/env"} << QStringList{"A=1", "B=two words"} << QString() << "A=1\nB=two words\n";
        // ls's own listing handle is 3: nothing of this process beyond 0, 1 and 2.
        QTest::newRow("only the descriptors given")
            << QStringList{"/bin/ls", "/proc/self/fd"} << QStringList{} << QString() << "0\n1\n2\n3\n";
        QTest::newRow("the folder asked for") << QStringList{"/bin/pwd"} << QStringList{} << "/" << "/\n";
        QTest::newRow("arguments arrive as they are, one word each")
            << QStringList{"/usr/bin/printf", "[%s]", "a b", "$(x)", "'\"", ""} << QStringList{} << QString()
            << "[a b][$(x)]['\"][]";
    }

    void child_gets_only_what_it_is_given()
    {
        QFETCH(QStringList, argv);
        QFETCH(QStringList, environment);
        QFETCH(QString, directory);
        QFETCH(QString, expected);

        // A descriptor of ours left inheritable on purpose: it must not reach the child.
        const UniqueFd leak(open("/dev/null", O_RDONLY));
        QVERIFY(leak.get() >= 0);
        ChildProcess::Launch launch;
        for (const QString& arg : argv)
            launch.argv.push_back(arg.toStdString());
        for (const QString& entry : environment)
            launch.environment.push_back(entry.toStdString());
        launch.working_directory = directory.toStdString();
        ChildProcess child;
        UniqueFd output = start_with_output(child, launch);
        QVERIFY2(output.get() >= 0, child.error().c_str());
        QCOMPARE(QString::fromStdString(read_output(output)), expected);
        QVERIFY(child.wait(30000));
        QCOMPARE(child.exit_code(), 0);
        QCOMPARE(QString::fromStdString(child.exit_description()), QStringLiteral("exit status 0"));
    }

    void a_failed_start_is_said_at_once_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<int>("error_number");
        QTest::newRow("missing") << "/nonexistent/vantrel-capture" << ENOENT;
        QTest::newRow("not executable") << "not-executable" << EACCES;
        QTest::newRow("a folder") << "/tmp" << EACCES;
        QTest::newRow("not an absolute path: never looked up in PATH") << "sh" << ENOENT;
        QTest::newRow("empty") << "" << ENOENT;
    }

    void a_failed_start_is_said_at_once()
    {
        QFETCH(QString, program);
        QFETCH(int, error_number);
        QTemporaryDir dir;
        if (program == QLatin1String("not-executable")) {
            // A script that would run, but is not marked executable.
            program = dir.filePath(program);
            QFile script(program);
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\nexit 0\n");
            script.close();
            QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        }
        ChildProcess child;
        ChildProcess::Launch launch;
        launch.argv = {program.toStdString()};
        QVERIFY(!child.start(launch));
        QCOMPARE(child.error_number(), error_number);
        QVERIFY2(child.error().find(program.toStdString()) != std::string::npos, child.error().c_str());
        QVERIFY(!child.running());
    }

    void how_it_ended_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("description");
        QTest::newRow("its own status") << "exit 3" << 3 << "exit status 3";
        QTest::newRow("ended when asked") << "echo ready; exec sleep 1000" << 128 + SIGTERM << "signal 15";
        // SIGTERM stays ignored across exec: only the deadline's SIGKILL ends it.
        QTest::newRow("forced once the deadline passes") << "trap '' TERM; echo ready; exec sleep 1000" << 128 + SIGKILL
                                                         << "signal 9";
    }

    void how_it_ended()
    {
        QFETCH(QString, script);
        QFETCH(int, exit_code);
        QFETCH(QString, description);
        ChildProcess child;
        UniqueFd output = start_with_output(child, shell(script.toStdString()));
        QVERIFY2(output.get() >= 0, child.error().c_str());
        if (script.contains(QLatin1String("ready"))) {
            // Its traps are set once it speaks.
            QCOMPARE(read_output(output, true), std::string("ready\n"));
            QVERIFY(!child.wait(0));
            child.end(200);
        } else {
            QVERIFY(child.wait(30000));
        }
        QVERIFY(!child.running());
        QCOMPARE(child.exit_code(), exit_code);
        QCOMPARE(QString::fromStdString(child.exit_description()), description);
    }

    // ssh must not outlive the capture thread that reads it, even if that thread leaves without
    // ending it; the owner is kept on this thread to reap it.
    void child_ends_with_the_thread_that_started_it()
    {
        ChildProcess child;
        bool started = false;
        std::thread starter([&] {
            ChildProcess::Launch launch;
            launch.argv = {"/bin/sleep", "1000"};
            launch.end_with_parent_thread = true;
            started = child.start(launch);
        });
        starter.join();
        QVERIFY2(started, child.error().c_str());
        QVERIFY(child.wait(60000));
        QCOMPARE(child.exit_code(), 128 + SIGTERM);
    }

    // Going away ends and reaps the child: no process is left behind.
    void owner_going_away_ends_the_child()
    {
        pid_t pid = -1;
        {
            ChildProcess child;
            UniqueFd output = start_with_output(child, shell("echo ready; exec sleep 1000"));
            QVERIFY2(output.get() >= 0, child.error().c_str());
            QCOMPARE(read_output(output, true), std::string("ready\n"));
            pid = child.pid();
        }
        // Reaped: the number no longer names a child of ours.
        QCOMPARE(kill(pid, 0) == 0 ? 0 : errno, ESRCH);
    }
};

QTEST_GUILESS_MAIN(TestChildProcess)
#include "test_child_process.moc"
