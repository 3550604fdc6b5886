// The command ssh hands the far side of a remote capture, run as sshd runs it: by the remote
// user's login shell, with -c. Every shell Debian packages must hand tcpdump the same arguments,
// the filter byte for byte, whatever it holds, and act on none of it.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "stream_source.h"

namespace {

// The session's own addresses as the stand-in for sshd gives them.
constexpr const char* kConnection = "10.9.9.1 50000 10.9.9.2 22";
constexpr const char* kSessionRule =
    "not (tcp and ((src host 10.9.9.1 and src port 50000 and dst host 10.9.9.2 and dst port 22) or "
    "(src host 10.9.9.2 and src port 22 and dst host 10.9.9.1 and dst port 50000)))";

QString find_program(const QString& name)
{
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
}

bool write_executable(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size()
        && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QByteArray every_byte_but_nul()
{
    QByteArray bytes;
    for (int b = 1; b < 256; ++b)
        bytes += static_cast<char>(b);
    return bytes;
}

}  // namespace

class TestRemoteCommand final : public QObject {
    Q_OBJECT

private slots:
    void login_shell_hands_tcpdump_the_filter_data()
    {
        QTest::addColumn<QString>("shell");  // the login shell, as installed
        QTest::addColumn<QString>("sh");     // what "sh" is there; empty: the system's
        QTest::addColumn<QByteArray>("iface");
        QTest::addColumn<QByteArray>("filter");

        struct Case {
            const char* name;
            QByteArray iface;
            QByteArray filter;
        };
        QByteArray long_filter = "host 10.0.0.1";
        while (long_filter.size() < 4000)
            long_filter += " or host 10.0.0." + QByteArray::number(long_filter.size() % 250);
        const QList<Case> cases = {
            {"no filter", "eth0", {}},
            {"no filter, no interface", {}, {}},
            {"plain", "eth0", "udp port 53"},
            {"interface of dots, dashes and underscores", "br-lan.100_x", "tcp"},
            {"no interface", {}, "icmp or arp"},
            {"quotes", "eth0", "host 10.0.0.1 and not (ether host \"a\" or 'b') '' \"\" ' \""},
            {"backslashes", "eth0", "a\\b \\\\ \\' \\\" \\n \\t \\c \\0101 \\\\\\\\ \\134 \\"},
            {"variables", "eth0", "$HOME ${PATH} $1 $@ $$ $? $! $0 $argv $status %1"},
            {"backquotes", "eth0", "`touch pwned` `id`"},
            {"command substitution", "eth0", "$(touch pwned) $((1+1)) (touch pwned)"},
            {"history", "eth0", "! !! !$ !-1 !tcp ^tcp^udp !#"},
            {"separators and redirections", "eth0", "; touch pwned | tee pwned > pwned & < x && y || z ;"},
            {"line break inside", "eth0", "udp\nor tcp\r\nor icmp"},
            {"globs and braces", "eth0", "* ? [a-z] ~ ~root {a,b} #comment"},
            {"printf directives", "eth0", "%s %d %% %b %n %c"},
            {"UTF-8", "eth0", "host ñandú or «€» or 😀"},
            {"bytes that are no UTF-8", "eth0", "\xff\xfe\x80 \xc3"},
            {"every byte but NUL", "eth0", every_byte_but_nul()},
            {"longer than a csh word", "eth0", long_filter},
        };
        const QList<std::pair<const char*, const char*>> login_shells = {
            {"dash", "dash"}, {"bash", "bash"}, {"zsh", "zsh"},   {"ksh93", "ksh93"},
            {"mksh", "mksh"}, {"tcsh", "tcsh"}, {"csh", "bsd-csh"}, {"fish", "fish"},
        };
        for (const auto& [label, shell] : login_shells)
            for (const Case& c : cases)
                QTest::addRow("%s: %s", label, c.name) << shell << QString() << c.iface << c.filter;
        // Where sh is another shell, under the most particular login shell.
        for (const char* sh : {"bash", "mksh", "ksh93"})
            for (const Case& c : cases)
                QTest::addRow("fish, sh is %s: %s", sh, c.name) << "fish" << sh << c.iface << c.filter;
    }

    void login_shell_hands_tcpdump_the_filter()
    {
        QFETCH(QString, shell);
        QFETCH(QString, sh);
        QFETCH(QByteArray, iface);
        QFETCH(QByteArray, filter);
        const QString shell_path = find_program(shell);
        if (shell_path.isEmpty())
            QSKIP(qPrintable(shell + QStringLiteral(" is not installed (scripts/install-deps --test installs it)")));
        const QString sh_path = sh.isEmpty() ? QString() : find_program(sh);
        if (!sh.isEmpty() && sh_path.isEmpty())
            QSKIP(qPrintable(sh + QStringLiteral(" is not installed (scripts/install-deps --test installs it)")));

        // bin: tcpdump's stand-in (and sh, when it is another shell); home: the shell's start-up
        // files and state; work: where the shell runs, which nothing may write to.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const char* folder : {"bin", "home", "work"})
            QVERIFY(QDir(dir.path()).mkdir(QString::fromLatin1(folder)));
        const QString arguments = dir.filePath(QStringLiteral("arguments"));
        QVERIFY(write_executable(dir.filePath(QStringLiteral("bin/tcpdump")),
                                 "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + QFile::encodeName(arguments) + "'\n"));
        if (!sh_path.isEmpty())
            QVERIFY(QFile::link(sh_path, dir.filePath(QStringLiteral("bin/sh"))));

        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), dir.filePath(QStringLiteral("bin")) + QStringLiteral(":/usr/bin:/bin"));
        environment.insert(QStringLiteral("SSH_CONNECTION"), QString::fromLatin1(kConnection));
        environment.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("home/.config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("home/.local/share")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("home/.cache")));
        environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));

        // As sshd runs it: the login shell, -c, the command ssh sent. The session's input stays
        // open, as a live session's does, so that the command ends with tcpdump.
        const std::string command = vantrel::ssh_remote_command(iface.toStdString(), filter.toStdString());
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(dir.filePath(QStringLiteral("work")));
        process.start(shell_path, {QStringLiteral("-c"), QString::fromStdString(command)});
        QVERIFY2(process.waitForFinished(60000), "the command did not end with tcpdump");
        process.closeWriteChannel();
        const QByteArray said = process.readAllStandardError();
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, said.constData());

        QFile file(arguments);
        QVERIFY2(file.open(QIODevice::ReadOnly), said.constData());
        QList<QByteArray> got = file.readAll().split('\0');
        QCOMPARE(got.takeLast(), QByteArray());  // after the last argument's end
        QList<QByteArray> expected = {"-U", "-n", "-w", "-"};
        if (!iface.isEmpty())
            expected << "-i" << iface;
        expected << (filter.isEmpty() ? QByteArray(kSessionRule) : "(" + QByteArray(kSessionRule) + ") and (" + filter + ")");
        QCOMPARE(got, expected);
        QCOMPARE(QDir(dir.filePath(QStringLiteral("work"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
    }
};

QTEST_GUILESS_MAIN(TestRemoteCommand)
#include "test_remote_command.moc"
