// What the window does when memory runs short: how much room is left, read from the kernel's
// figures, and the capture pausing itself under a real memory limit of a control group; what the
// table does when the disk under its rows fills, and when it holds all the rows it can list.

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include "headless.h"
#include "memory_headroom.h"
#include "row_store.h"
#include "small_tmpfs.h"
#include "unique_fd.h"
#include "window_fixture.h"

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

bool write_text(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

QByteArray read_text(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

// The kernel's files as a machine writes them, under `root`: proc/meminfo (8000 MiB available),
// proc/self/cgroup, and each "path=contents" of `files` under cgroup/.
bool write_kernel_files(const QString& root, const QByteArray& self_cgroup, const QStringList& files)
{
    const QString proc = root + QStringLiteral("/proc");
    const QString cgroup = root + QStringLiteral("/cgroup");
    if (!QDir().mkpath(proc + QStringLiteral("/self")) || !QDir().mkpath(cgroup))
        return false;
    if (!write_text(proc + QStringLiteral("/meminfo"),
                    "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    8192000 kB\n")
        || !write_text(proc + QStringLiteral("/self/cgroup"), self_cgroup))
        return false;
    for (const QString& file : files) {
        const QString path = cgroup + '/' + file.section('=', 0, 0);
        if (!QDir().mkpath(QFileInfo(path).path()) || !write_text(path, file.section('=', 1).toLatin1()))
            return false;
    }
    return true;
}

vantrel::MemorySources sources_under(const QString& root)
{
    return {(root + QStringLiteral("/proc")).toStdString(), (root + QStringLiteral("/cgroup")).toStdString()};
}

// How a look at the memory figures ended in a child process that may not search `blocked`.
struct ChildLook {
    QString skip;            // why the look could not be arranged here
    bool exited = false;     // the child ended normally, not by a signal (std::terminate aborts)
    QString ended_by;        // the signal that ended it
    qint64 headroom = -2;    // what it read; -1: nothing
};

ChildLook skipped(const QString& why)
{
    ChildLook look;
    look.skip = why;
    return look;
}

// Runs memory_headroom() in a child that has dropped root's right to enter any folder (as the
// program runs in a confined session), so that `blocked`, searchable by its owner alone, stays shut.
ChildLook look_without_search_rights(const QString& root, const QString& blocked)
{
    enum : int { kLooked = 0, kCannotDrop = 70, kStillSearchable = 71 };
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        return skipped(QStringLiteral("no pipe: %1").arg(qt_error_string(errno)));
    const vantrel::MemorySources sources = sources_under(root);
    const QByteArray blocked_path = blocked.toLocal8Bit();
    const pid_t child = fork();
    if (child < 0) {
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return skipped(QStringLiteral("cannot fork: %1").arg(qt_error_string(errno)));
    }
    if (child == 0) {
        close(pipe_ends[0]);
        // A fatal signal ends the child at once: not the test framework's handler, which would
        // report it as the parent's and go on in the child.
        for (int fatal : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE})
            std::signal(fatal, SIG_DFL);
        constexpr uid_t kNobody = 65534;
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(kCannotDrop);
        if (access(blocked_path.constData(), X_OK) == 0)
            _exit(kStillSearchable);
        // As in the window's redraw, where nothing catches an exception: it ends the process.
        const auto look = [&sources]() noexcept { return vantrel::memory_headroom(sources); };
        const std::optional<std::uint64_t> room = look();
        char text[32];
        const int length = std::snprintf(text, sizeof text, "%lld", room ? static_cast<long long>(*room) : -1LL);
        const bool written = write(pipe_ends[1], text, static_cast<std::size_t>(length)) == length;
        _exit(written ? kLooked : 1);
    }
    close(pipe_ends[1]);
    QByteArray said;
    char buffer[64];
    for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            said.append(buffer, got);
        else if (errno != EINTR)
            break;
    }
    close(pipe_ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ChildLook look;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotDrop)
        look.skip = QStringLiteral("cannot drop to an unprivileged user");
    else if (WIFEXITED(status) && WEXITSTATUS(status) == kStillSearchable)
        look.skip = QStringLiteral("this user may still search a folder of mode 000");
    look.exited = WIFEXITED(status) && WEXITSTATUS(status) == kLooked;
    if (WIFSIGNALED(status))
        look.ended_by = QString::fromLocal8Bit(strsignal(WTERMSIG(status)));
    bool number = false;
    look.headroom = said.toLongLong(&number);
    if (!number)
        look.headroom = -2;
    return look;
}

// A child memory group of the test's own, entered for the life of the object (cgroup v1 or v2).
// Leaving moves the process back and removes the group on every path out of the test.
class MemoryGroup {
public:
    explicit MemoryGroup(std::uint64_t room)
    {
        const QStringList lines = QString::fromLatin1(read_text(QStringLiteral("/proc/self/cgroup"))).split('\n');
        for (const QString& line : lines) {
            const QStringList parts = line.split(':');
            if (parts.size() < 3)
                continue;
            const QString path = parts.mid(2).join(':');
            if (parts[1].split(',').contains(QStringLiteral("memory")) && QDir(QStringLiteral("/sys/fs/cgroup/memory")).exists()) {
                parent_ = QStringLiteral("/sys/fs/cgroup/memory") + path;
                limit_file_ = QStringLiteral("memory.limit_in_bytes");
                usage_file_ = QStringLiteral("memory.usage_in_bytes");
            } else if (parts[0] == QLatin1String("0") && parts[1].isEmpty()
                       && QFile::exists(QStringLiteral("/sys/fs/cgroup/cgroup.controllers")) && parent_.isEmpty()) {
                parent_ = QStringLiteral("/sys/fs/cgroup") + path;
                limit_file_ = QStringLiteral("memory.max");
                usage_file_ = QStringLiteral("memory.current");
            }
        }
        if (parent_.isEmpty()) {
            reason_ = QStringLiteral("no memory control group is mounted");
            return;
        }
        group_ = QDir(parent_).filePath(QStringLiteral("vantrel-test-%1").arg(getpid()));
        if (!QDir().mkdir(group_)) {
            reason_ = QStringLiteral("cannot create a memory group under %1").arg(parent_);
            group_.clear();
            return;
        }
        if (!write_text(group_ + QStringLiteral("/cgroup.procs"), QByteArray::number(getpid()))) {
            reason_ = QStringLiteral("cannot enter a memory group of our own");
            return;
        }
        entered_ = true;
        const std::uint64_t usage = read_text(group_ + '/' + usage_file_).toULongLong();
        if (!write_text(group_ + '/' + limit_file_, QByteArray::number(qulonglong(usage + room)))) {
            reason_ = QStringLiteral("cannot set a memory limit (%1)").arg(limit_file_);
            return;
        }
        ok_ = true;
    }

    ~MemoryGroup()
    {
        if (entered_)
            write_text(parent_ + QStringLiteral("/cgroup.procs"), QByteArray::number(getpid()));
        if (!group_.isEmpty())
            QDir().rmdir(group_);
    }

    bool ok() const { return ok_; }
    const QString& reason() const { return reason_; }
    std::uint64_t room() const
    {
        return read_text(group_ + '/' + limit_file_).toULongLong() - read_text(group_ + '/' + usage_file_).toULongLong();
    }

private:
    QString parent_;
    QString group_;
    QString limit_file_;
    QString usage_file_;
    QString reason_;
    bool entered_ = false;
    bool ok_ = false;
};

// How a piece of work ended in a child process: what it said on its pipe, or the signal that
// ended it (a fault in the child is then a failure of the test, not the end of the test run).
struct ChildRun {
    QString skip;          // why no child could be started
    bool exited = false;   // it ended normally with status 0
    QString ended_by;      // the signal that ended it
    QByteArray said;
};

ChildRun run_in_child(const std::function<QByteArray()>& work)
{
    ChildRun run;
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        run.skip = QStringLiteral("no pipe: %1").arg(qt_error_string(errno));
        return run;
    }
    vantrel::UniqueFd reader(pipe_ends[0]);
    vantrel::UniqueFd writer(pipe_ends[1]);
    const pid_t child = fork();
    if (child < 0) {
        run.skip = QStringLiteral("cannot fork: %1").arg(qt_error_string(errno));
        return run;
    }
    if (child == 0) {
        reader.reset();
        for (int fatal : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE})
            std::signal(fatal, SIG_DFL);
        const QByteArray said = work();
        qsizetype done = 0;
        while (done < said.size()) {
            const ssize_t n = write(writer.get(), said.constData() + done, static_cast<std::size_t>(said.size() - done));
            if (n <= 0 && errno != EINTR)
                _exit(1);
            done += n > 0 ? n : 0;
        }
        _exit(0);
    }
    writer.reset();
    char buffer[4096];
    for (ssize_t got; (got = read(reader.get(), buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            run.said.append(buffer, got);
        else if (errno != EINTR)
            break;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    run.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (WIFSIGNALED(status))
        run.ended_by = QString::fromLocal8Bit(strsignal(WTERMSIG(status)));
    return run;
}

// A small btrfs of our own, in an image file on a loop device mounted on `folder` (root only),
// unmounted again on every way out (the loop device goes with it). Copy-on-write: a block of a
// file reserved with fallocate still needs new room when it is written again.
class LoopBtrfs {
public:
    LoopBtrfs(const QString& image, const QString& folder, qint64 bytes) : folder_(QFile::encodeName(folder))
    {
        const QString mkfs = QStandardPaths::findExecutable(QStringLiteral("mkfs.btrfs"),
                                                            {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
        if (mkfs.isEmpty()) {
            skip_reason_ = QStringLiteral("mkfs.btrfs is not installed (btrfs-progs)");
            return;
        }
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(bytes)) {
            failure_ = QStringLiteral("cannot make the image %1: %2").arg(image, file.errorString());
            return;
        }
        file.close();
        QString said;
        if (!run(mkfs, {QStringLiteral("-q"), image}, &said)) {
            failure_ = QStringLiteral("mkfs.btrfs failed: %1").arg(said);
            return;
        }
        if (!run(QStringLiteral("mount"), {"-t", "btrfs", "-o", "loop", image, folder}, &said)) {
            // No loop device in this container, no btrfs in this kernel, no right to mount.
            skip_reason_ = QStringLiteral("cannot mount a btrfs on a loop device: %1").arg(said.trimmed());
            return;
        }
        mounted_ = true;
    }
    ~LoopBtrfs()
    {
        if (mounted_ && ::umount(folder_.constData()) != 0)
            ::umount2(folder_.constData(), MNT_DETACH);
    }
    LoopBtrfs(const LoopBtrfs&) = delete;
    LoopBtrfs& operator=(const LoopBtrfs&) = delete;

    bool mounted() const { return mounted_; }
    const QString& skip_reason() const { return skip_reason_; }
    const QString& failure() const { return failure_; }

private:
    static bool run(const QString& program, const QStringList& arguments, QString* said)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        const bool ended = process.waitForFinished(120'000);
        *said = QString::fromLocal8Bit(process.readAll());
        if (!ended) {
            process.kill();
            process.waitForFinished();
            *said += QStringLiteral(" (no end after two minutes)");
        }
        return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QByteArray folder_;
    bool mounted_ = false;
    QString skip_reason_;
    QString failure_;
};

// Writes zeros into a new file `path` until the file system takes no more.
void fill_up(const QString& path)
{
    vantrel::UniqueFd file(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file)
        return;
    const std::vector<char> zeros(1 << 20, 0);
    for (std::size_t chunk : {zeros.size(), std::size_t{4096}}) {
        while (::write(file.get(), zeros.data(), chunk) == static_cast<ssize_t>(chunk)) {
        }
    }
    ::fsync(file.get());
}

// A row whose every field follows from its number.
vantrel::TrafficRow numbered_row(std::uint64_t i)
{
    return {static_cast<std::int64_t>(i * 1000003), static_cast<std::uint32_t>(i * 2654435761u),
            static_cast<std::uint32_t>(~i),         static_cast<std::uint16_t>(i),
            static_cast<std::uint16_t>(i >> 16),     static_cast<std::uint16_t>(i * 7),
            static_cast<std::uint8_t>(i >> 3),       static_cast<std::uint8_t>(i & 3)};
}

}  // namespace

class TestMemory final : public QObject {
    Q_OBJECT

private slots:
    // The kernel's files as each kind of machine writes them, under a folder of the test's own.
    void headroom_data()
    {
        QTest::addColumn<QByteArray>("self_cgroup");
        QTest::addColumn<QStringList>("files");  // path=contents, under the fake cgroup folder
        QTest::addColumn<qint64>("expected");    // -1: nothing readable

        const QByteArray v1 = "4:memory:/app/run\n1:cpu,cpuacct:/app\n0::/\n";
        const QString unlimited = QStringLiteral("9223372036854771712\n");
        QTest::newRow("no limit: available memory") << QByteArray("0::/\n") << QStringList{} << qint64(8000 * kMiB);
        QTest::newRow("v1 limit below available memory")
            << v1
            << QStringList{"memory/memory.limit_in_bytes=" + unlimited, "memory/app/memory.limit_in_bytes=" + unlimited,
                           "memory/app/run/memory.limit_in_bytes=1073741824\n",
                           "memory/app/run/memory.stat=cache 5\nhierarchical_memory_limit 1073741824\ntotal_inactive_file 104857600\n",
                           "memory/app/run/memory.usage_in_bytes=943718400\n"}
            << qint64(1024 * kMiB - (900 - 100) * kMiB);
        QTest::newRow("v1 without a limit")
            << v1
            << QStringList{"memory/app/run/memory.limit_in_bytes=" + unlimited,
                           "memory/app/run/memory.stat=hierarchical_memory_limit 9223372036854771712\ntotal_inactive_file 0\n",
                           "memory/app/run/memory.usage_in_bytes=943718400\n"}
            << qint64(8000 * kMiB);
        // The parent's limit bounds the parent's usage, which its other groups share.
        QTest::newRow("v1 limit on a parent, mostly used by the group's siblings")
            << v1
            << QStringList{"memory/app/memory.limit_in_bytes=1073741824\n", "memory/app/memory.usage_in_bytes=996147200\n",
                           "memory/app/memory.stat=hierarchical_memory_limit 1073741824\ntotal_inactive_file 0\n",
                           "memory/app/run/memory.limit_in_bytes=" + unlimited, "memory/app/run/memory.usage_in_bytes=52428800\n",
                           "memory/app/run/memory.stat=hierarchical_memory_limit 1073741824\ntotal_inactive_file 0\n"}
            << qint64((1024 - 950) * kMiB);
        QTest::newRow("v1 tighter limit on the group than on its parent, file cache counts as room")
            << v1
            << QStringList{"memory/app/memory.limit_in_bytes=2147483648\n", "memory/app/memory.usage_in_bytes=1073741824\n",
                           "memory/app/run/memory.limit_in_bytes=524288000\n", "memory/app/run/memory.usage_in_bytes=471859200\n",
                           "memory/app/run/memory.stat=hierarchical_memory_limit 524288000\ntotal_inactive_file 20971520\n"}
            << qint64((500 - 450 + 20) * kMiB);
        QTest::newRow("v1 group seen as the root, limited above it, as in a container")
            << v1
            << QStringList{"memory/memory.limit_in_bytes=" + unlimited,
                           "memory/memory.stat=hierarchical_memory_limit 536870912\ntotal_inactive_file 0\n",
                           "memory/memory.usage_in_bytes=536870912\n"}
            << qint64(0);
        QTest::newRow("v2 limit on a parent of the group")
            << QByteArray("0::/user/app\n")
            << QStringList{"cgroup.controllers=cpu memory\n", "user/memory.max=2147483648\n",
                           "user/memory.current=1073741824\n", "user/memory.stat=anon 1\ninactive_file 0\n",
                           "user/app/memory.max=max\n", "user/app/memory.current=1073741824\n"}
            << qint64(1024 * kMiB);
        QTest::newRow("v2 tighter limit on the group itself, file cache counts as room")
            << QByteArray("0::/user/app\n")
            << QStringList{"cgroup.controllers=cpu memory\n", "user/memory.max=2147483648\n",
                           "user/memory.current=1073741824\n", "user/app/memory.max=1258291200\n",
                           "user/app/memory.current=1153433600\n", "user/app/memory.stat=inactive_file 52428800\n"}
            << qint64((1200 - 1100 + 50) * kMiB);
        QTest::newRow("v2 beside v1 (the unified mount) without memory files")
            << QByteArray("0::/user/app\n") << QStringList{"unified/user/app/cgroup.procs=1\n"} << qint64(8000 * kMiB);
    }

    void headroom()
    {
        QFETCH(QByteArray, self_cgroup);
        QFETCH(QStringList, files);
        QFETCH(qint64, expected);
        QTemporaryDir root;
        QVERIFY(write_kernel_files(root.path(), self_cgroup, files));

        const std::optional<std::uint64_t> room = vantrel::memory_headroom(sources_under(root.path()));
        QCOMPARE(room ? qint64(*room) : qint64(-1), expected);
    }

    // A confined session (AppArmor, SELinux, some containers) may forbid looking into the control
    // group folders: the guard then goes by what it can read, and never ends the program.
    void unsearchable_cgroup_folder_data()
    {
        QTest::addColumn<QByteArray>("self_cgroup");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("blocked");  // under the fake cgroup folder; "" is that folder
        QTest::newRow("v2 mount") << QByteArray("0::/user/app\n")
                                  << QStringList{"cgroup.controllers=memory\n", "user/app/memory.max=1073741824\n"}
                                  << QString();
        QTest::newRow("v1 level above the group")
            << QByteArray("4:memory:/app/run\n")
            << QStringList{"memory/app/run/memory.limit_in_bytes=1073741824\n", "memory/app/run/memory.usage_in_bytes=1\n",
                           "memory/app/run/memory.stat=total_inactive_file 0\n"}
            << QStringLiteral("memory/app");
    }

    void unsearchable_cgroup_folder()
    {
        QFETCH(QByteArray, self_cgroup);
        QFETCH(QStringList, files);
        QFETCH(QString, blocked);
        QTemporaryDir root;
        QVERIFY(write_kernel_files(root.path(), self_cgroup, files));
        const QString shut = QDir::cleanPath(root.filePath(QStringLiteral("cgroup/") + blocked));
        const auto open_to_all = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                               | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                               | QFileDevice::ExeOther;
        QVERIFY(QFile::setPermissions(root.path(), open_to_all));
        QVERIFY(QFile::setPermissions(shut, QFileDevice::Permissions()));
        // Open again on every way out, or the folder could not be removed.
        const auto reopen = qScopeGuard([&] { QFile::setPermissions(shut, open_to_all); });

        const ChildLook look = look_without_search_rights(root.path(), shut);
        if (!look.skip.isEmpty())
            QSKIP(qPrintable(look.skip));
        QVERIFY2(look.exited, qPrintable(QStringLiteral("the look at the memory figures ended the process (%1)")
                                             .arg(look.ended_by)));
        QCOMPARE(look.headroom, qint64(8000 * kMiB));
    }

    void nothing_readable_gives_no_figure()
    {
        QTemporaryDir root;
        QVERIFY(!vantrel::memory_headroom({root.filePath("proc").toStdString(), root.filePath("cgroup").toStdString()}));
    }

    // Under a real limit the capture pauses itself before the limit is reached, says why in the
    // status bar, and the analyst keeps the table, the filter and the report.
    void capture_pauses_itself_before_memory_runs_out()
    {
        if (geteuid() != 0)
            QSKIP("needs root to create a memory control group");
        QTemporaryDir dir;
        // Rows in anonymous memory, as when the cache folder cannot be used: in the file they
        // would be page cache, which the kernel reclaims rather than running out.
        const QByteArray cache_before = qgetenv("XDG_CACHE_HOME");
        const auto restore_cache = qScopeGuard([&] { qputenv("XDG_CACHE_HOME", cache_before); });
        QVERIFY(write_text(dir.filePath(QStringLiteral("not-a-folder")), "x"));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(dir.filePath(QStringLiteral("not-a-folder"))));
        auto w = make_quiet_window(dir);
        QCOMPARE(w->traffic->store().folder(), QString());
        MemoryGroup group(VantrelAnalyzer::kMemoryReserveBytes + 160 * kMiB);
        if (!group.ok())
            QSKIP(qPrintable(group.reason()));

        int fed = 0;
        while (!w->worker->is_paused.load() && group.room() > 48 * kMiB) {
            for (int i = 0; i < 2000; ++i, ++fed)
                w->agregar_datos(make_record(frames::numbered_source(fed), QStringLiteral("LAN"),
                                             frames::numbered_source(fed + 7), QStringLiteral("UDP"), 64,
                                             QStringLiteral("Linux/Android")));
            QTest::qWait(1);
        }
        QTRY_VERIFY2(w->worker->is_paused.load(),
                     qPrintable(QStringLiteral("not paused with %1 MiB left").arg(group.room() / kMiB)));
        qInfo("paused after %d rows with %llu MiB left under the limit", fed,
              static_cast<unsigned long long>(group.room() / kMiB));
        QVERIFY(group.room() > 48 * kMiB);
        QCOMPARE(w->btn_pausa->text(), QStringLiteral("REANUDAR"));
        QVERIFY(!w->label_memoria->isHidden());
        QVERIFY2(w->label_memoria->text().startsWith(QStringLiteral("Captura pausada: memoria casi agotada")),
                 qPrintable(w->label_memoria->text()));
        QCOMPARE(w->traffic->row_count(), static_cast<std::uint64_t>(fed));

        const QString cwd = QDir::currentPath();
        QDir::setCurrent(dir.path());
        w->exportar_pdf();
        QDir::setCurrent(cwd);
        QVERIFY2(w->status->currentMessage().startsWith(QStringLiteral("✅ PDF GENERADO EXITOSAMENTE")),
                 qPrintable(w->status->currentMessage()));

        // Resuming is the analyst's call; the notice goes with the pause.
        QTest::mouseClick(w->btn_pausa, Qt::LeftButton);
        QCOMPARE(w->btn_pausa->text(), QStringLiteral("PAUSAR"));
        QVERIFY(w->label_memoria->isHidden());
    }

    // The rows live in a file in the cache folder: before its file system fills, the capture
    // pauses itself and says where, and what was captured stays.
    void capture_pauses_itself_before_the_disk_fills()
    {
        if (geteuid() != 0)
            QSKIP("needs root to mount a small file system");
        QTemporaryDir cache;
        const SmallTmpfs disk(cache.path(), "size=128m,mode=0700");
        if (!disk.skip_reason().isEmpty())
            QSKIP(qPrintable(disk.skip_reason()));
        QVERIFY2(disk.mounted(), qPrintable(disk.failure()));
        const QByteArray cache_before = qgetenv("XDG_CACHE_HOME");
        const auto restore_cache = qScopeGuard([&] { qputenv("XDG_CACHE_HOME", cache_before); });
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.path()));

        QTemporaryDir dir;
        auto w = make_quiet_window(dir);
        const QString folder = w->traffic->store().folder();
        QVERIFY2(folder.startsWith(cache.path()), qPrintable(folder));
        QVERIFY(!w->worker->is_paused.load());
        // The guard looks at each redraw, at most four times a second: rows keep coming until it has.
        QElapsedTimer clock;
        clock.start();
        while (!w->worker->is_paused.load() && clock.elapsed() < 60000) {
            w->agregar_datos(make_record(QStringLiteral("10.0.0.1"), QStringLiteral("LAN"), QStringLiteral("10.0.0.2"),
                                         QStringLiteral("UDP"), 64, QStringLiteral("Linux/Android")));
            QTest::qWait(10);
        }
        QVERIFY(w->worker->is_paused.load());
        QCOMPARE(w->btn_pausa->text(), QStringLiteral("REANUDAR"));
        QVERIFY(!w->label_memoria->isHidden());
        QVERIFY2(w->label_memoria->text().startsWith(QStringLiteral("Captura pausada: disco casi lleno en %1 (quedan ").arg(folder)),
                 qPrintable(w->label_memoria->text()));
        QCOMPARE(w->traffic->text(0, 0), QStringLiteral("10.0.0.1"));
        QTest::mouseClick(w->btn_pausa, Qt::LeftButton);
        QVERIFY(w->label_memoria->isHidden());
    }

    // The disk under the rows fills while the table grows (a -w file on the same disk, another
    // program): on every file system the store then leaves the file and keeps the rows in memory,
    // and no row is lost or wrong. On btrfs a block reserved in advance still needs room when its
    // pages are written again, so rows written into a mapping of the file ended the program with
    // SIGBUS there. The rows are appended in a child process, where a fault is a failure of this test.
    void rows_survive_a_full_file_system_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("btrfs") << QStringLiteral("btrfs");
        QTest::newRow("tmpfs") << QStringLiteral("tmpfs");
    }

    void rows_survive_a_full_file_system()
    {
        QFETCH(QString, kind);
        if (geteuid() != 0)
            QSKIP("needs root to mount a small file system");
        constexpr std::uint64_t kBlock = vantrel::RowStore::kBlockRows;
        QTemporaryDir dir;
        const QString disk = dir.filePath(QStringLiteral("disk"));
        QVERIFY(QDir().mkpath(disk));
        std::unique_ptr<LoopBtrfs> btrfs;
        std::unique_ptr<SmallTmpfs> tmpfs;
        if (kind == QLatin1String("btrfs")) {
            btrfs = std::make_unique<LoopBtrfs>(dir.filePath(QStringLiteral("btrfs.img")), disk, 320 * qint64(kMiB));
            if (!btrfs->skip_reason().isEmpty())
                QSKIP(qPrintable(btrfs->skip_reason()));
            QVERIFY2(btrfs->mounted(), qPrintable(btrfs->failure()));
        } else {
            // Room for the first block and a part of the second.
            tmpfs = std::make_unique<SmallTmpfs>(disk, "size=40m,mode=0700");
            if (!tmpfs->skip_reason().isEmpty())
                QSKIP(qPrintable(tmpfs->skip_reason()));
            QVERIFY2(tmpfs->mounted(), qPrintable(tmpfs->failure()));
        }
        const QString folder = disk + QStringLiteral("/cache");

        const ChildRun run = run_in_child([&]() -> QByteArray {
            vantrel::RowStore store(folder);
            const QString kept_in = store.folder();
            const auto append_up_to = [&store](std::uint64_t rows) {
                while (store.size() < rows)
                    store.append(numbered_row(store.size()));
            };
            // A block and a half while there is room, written back as the kernel does in time; the
            // last page written is partly filled, and is written again once the disk is full.
            append_up_to(kBlock + kBlock / 2 + 100);
            if (const vantrel::UniqueFd mount(::open(QFile::encodeName(disk).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                mount)
                ::syncfs(mount.get());
            fill_up(disk + QStringLiteral("/filler"));
            // Then well past the room left.
            append_up_to(4 * kBlock + 10);
            for (std::size_t block = 0; block < store.block_count(); ++block)
                store.release(block);
            std::uint64_t wrong = 0;
            for (std::uint64_t i = 0; i < store.size(); ++i) {
                const vantrel::TrafficRow expected = numbered_row(i);
                wrong += std::memcmp(&store[i], &expected, sizeof expected) != 0;
            }
            return (QStringList{kept_in, QString::number(store.size()), QString::number(wrong), store.folder(),
                                store.fallback_reason()})
                .join('\n')
                .toUtf8();
        });
        if (!run.skip.isEmpty())
            QSKIP(qPrintable(run.skip));
        QVERIFY2(run.exited, qPrintable(QStringLiteral("the rows' store ended the process (%1)").arg(run.ended_by)));
        const QStringList said = QString::fromUtf8(run.said).split('\n');
        QCOMPARE(said.size(), 5);
        QCOMPARE(said[0], folder);                                  // in the file at first
        QCOMPARE(said[1], QString::number(4 * kBlock + 10));        // every row taken
        QCOMPARE(said[2], QStringLiteral("0"));                     // and read back as written
        QCOMPARE(said[3], QString());                               // in memory once the disk was full
        QCOMPARE(said[4], QStringLiteral("%1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(ENOSPC))));
    }

    // The table holds as many rows as its 32-bit row lists can number: at that limit the capture
    // pauses itself and says so, the rows kept stay right, and resuming pauses again. The limit
    // is lowered here as only a test may.
    void capture_pauses_itself_when_the_table_is_full_data()
    {
        QTest::addColumn<quint64>("limit");
        QTest::addColumn<QString>("said");
        QTest::newRow("3 rows") << quint64(3) << QStringLiteral("Captura pausada: la tabla llegó a su máximo de 3 filas");
        QTest::newRow("12,345 rows") << quint64(12345)
                                     << QStringLiteral("Captura pausada: la tabla llegó a su máximo de 12.345 filas");
    }

    void capture_pauses_itself_when_the_table_is_full()
    {
        QFETCH(quint64, limit);
        QFETCH(QString, said);
        QTemporaryDir dir;
        auto w = make_quiet_window(dir);
        w->traffic->set_row_limit(limit);
        const auto feed = [&](std::uint64_t i) {
            w->agregar_datos(make_record(frames::numbered_source(static_cast<int>(i)), QStringLiteral("LAN"),
                                         QStringLiteral("10.9.9.9"), i == 1 ? QStringLiteral("ICMP") : QStringLiteral("UDP"),
                                         64, QStringLiteral("Linux/Android")));
        };
        for (std::uint64_t i = 0; i < limit; ++i)
            feed(i);
        QVERIFY(!w->worker->is_paused.load());
        QVERIFY(w->label_memoria->isHidden());
        feed(limit);
        feed(limit + 1);
        QVERIFY(w->worker->is_paused.load());
        QCOMPARE(w->btn_pausa->text(), QStringLiteral("REANUDAR"));
        QVERIFY(!w->label_memoria->isHidden());
        QCOMPARE(w->label_memoria->text(), said);
        QCOMPARE(w->traffic->row_count(), limit);
        QCOMPARE(w->counter[1], std::make_pair(QStringLiteral("UDP"), quint64(limit - 1)));
        QCOMPARE(w->traffic->text(limit - 1, 0), frames::numbered_source(static_cast<int>(limit - 1)));
        w->search_bar->setText(QStringLiteral("icmp"));
        QTRY_VERIFY(!w->traffic->filtering());
        QCOMPARE(w->traffic->rowCount(), 1);
        QCOMPARE(w->traffic->table_row(0), std::uint64_t{1});

        // Resuming takes no more rows: the capture pauses again at the next record.
        QTest::mouseClick(w->btn_pausa, Qt::LeftButton);
        QVERIFY(w->label_memoria->isHidden());
        feed(limit + 2);
        QVERIFY(w->worker->is_paused.load());
        QCOMPARE(w->label_memoria->text(), said);
        QCOMPARE(w->traffic->row_count(), limit);
    }

    // The run without a window makes a fresh table every few thousand rows and writes each row
    // out as it comes: its tables keep their rows in memory, never in a file of the cache folder,
    // so a full or failing disk there cannot touch them.
    void run_without_a_window_keeps_no_rows_on_disk()
    {
        QTemporaryDir cache;
        QTemporaryDir dir;
        const QByteArray cache_before = qgetenv("XDG_CACHE_HOME");
        const auto restore_cache = qScopeGuard([&] { qputenv("XDG_CACHE_HOME", cache_before); });
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.path()));

        std::ostringstream err;
        SnifferWorker::Options options;
        options.geo_base_url = QStringLiteral("http://127.0.0.1:9");
        options.geo_socket.clear();
        SnifferWorker::Source source;
        source.kind = SnifferWorker::Source::Kind::file;
        source.location = QStringLiteral(VANTREL_CAPTURES_DIR "/afs.pcap");
        HeadlessExport run(dir.filePath(QStringLiteral("out.csv")), vantrel::ExportFormat::csv, options, source, err);
        QSignalSpy done(&run, &HeadlessExport::done);
        QVERIFY(run.start());
        QVERIFY(done.wait(60000));
        QCOMPARE(run.status(), 0);
        QVERIFY(run.rows() > 0);
        QCOMPARE(QDir(cache.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{});
    }
};

QTEST_MAIN(TestMemory)
#include "test_memory.moc"
