/*
 * Checks three parts of start-up: the facility tests that run before anything else, the choice of
 * ids to keep, and the actual change of ids in a process. Fake facilities write their names into a
 * shared list, so the order of the tests and the point where they stop can be compared with each
 * row. The id choice is checked as a plain table of inputs and results. The real change is made in
 * a forked child, which sends its final ids back through a pipe and leaves the test process with
 * its own.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include <QElapsedTimer>
#include <QTest>

#include "no_capabilities.h"
#include "startup.h"

namespace {

// An empty optional from the check means the facility is usable. The lambda keeps the bare
// pointers, so the name and the list must outlive the returned Facility.
Facility available(const char* name, QStringList* tested)
{
    return {name, [name, tested]() -> std::optional<std::string> {
                tested->append(QString::fromLatin1(name));
                return std::nullopt;
            }};
}

// The returned text ends up in the printed line: "pdf" gives "pdf: not found".
Facility missing(const char* name, QStringList* tested)
{
    return {name, [name, tested]() -> std::optional<std::string> {
                tested->append(QString::fromLatin1(name));
                return std::string(name) + ": not found";
            }};
}

}  // namespace

// QTest columns and QFETCH carry values through QVariant, which needs these types declared as
// metatypes, at global scope.
Q_DECLARE_METATYPE(IdSet)
Q_DECLARE_METATYPE(IdentityDrop)

class TestStartup final : public QObject {
    Q_OBJECT

private slots:
    void first_unavailable_facility_ends_at_once_data()
    {
        QTest::addColumn<QStringList>("unavailable");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("tested");
        const QStringList all = {"capture", "widgets", "core", "pdf", "http"};
        QTest::newRow("capture") << QStringList{"capture"} << "capture" << QStringList{"capture"};
        // Two are missing, but only the first is reported and http is never tested: "tested" ends
        // with the first unavailable name.
        QTest::newRow("capture and http") << QStringList{"capture", "http"} << "capture" << QStringList{"capture"};
        QTest::newRow("pdf only") << QStringList{"pdf"} << "pdf" << QStringList{"capture", "widgets", "core", "pdf"};
        QTest::newRow("http only") << QStringList{"http"} << "http" << all;
    }

    void first_unavailable_facility_ends_at_once()
    {
        QFETCH(QStringList, unavailable);
        QFETCH(QString, line);
        QFETCH(QStringList, tested);
        QStringList tested_now;
        std::vector<Facility> facilities;
        for (const char* name : {"capture", "widgets", "core", "pdf", "http"}) {
            facilities.push_back(unavailable.contains(QLatin1String(name)) ? missing(name, &tested_now)
                                                                           : available(name, &tested_now));
        }
        std::ostringstream out;
        // A writable array, because argv holds char* and a string literal could not be bound to
        // it.
        char arg0[] = "vantrel";
        char* argv[] = {arg0, nullptr};

        QElapsedTimer clock;
        clock.start();
        const int status = run_vantrel(1, argv, facilities, out);

        QCOMPARE(status, 0);
        QVERIFY2(clock.elapsed() < 1000, "the wait must not happen when a facility is missing");
        // The whole output is compared, so a second error line or any other text also fails.
        QCOMPARE(QString::fromStdString(out.str()),
                 QStringLiteral("❌ ERROR: Falta una librería: %1: not found\n").arg(line));
        QCOMPARE(tested_now, tested);
    }

    // Capture, Qt Widgets, Qt Core, the PDF writer and the HTTP client, tested in that order.
    void real_facilities_are_available_in_order()
    {
        QStringList names;
        for (const Facility& facility : default_facilities()) {
            const std::optional<std::string> failure = facility.check();
            // The conditional avoids reading an empty optional, since the message sits beside the
            // condition.
            QVERIFY2(!failure, failure ? failure->c_str() : "");
            names << QString::fromStdString(facility.name);
        }
        QCOMPARE(names, (QStringList{"libpcap", "Qt Widgets", "Qt Core", "libharu", "libcurl"}));
    }

    // The ids the start-up leaves: root keeps its own; otherwise one id for all three, never one
    // more privileged than the effective id (a launcher that set only the effective id does not
    // get root back from the real one).
    void identity_drop_data()
    {
        QTest::addColumn<IdSet>("uids");
        QTest::addColumn<IdSet>("gids");
        QTest::addColumn<IdentityDrop>("expected");
        // The order within an IdSet is real, effective, saved; an IdentityDrop holds keep, uid,
        // gid.
        const IdSet user{1000, 1000, 1000}, group{1000, 1000, 1000};
        QTest::newRow("root") << IdSet{0, 0, 0} << IdSet{0, 0, 0} << IdentityDrop{true, 0, 0};
        QTest::newRow("root with another saved id") << IdSet{0, 0, 1000} << IdSet{0, 0, 0} << IdentityDrop{true, 0, 0};
        QTest::newRow("a user") << user << group << IdentityDrop{false, 1000, 1000};
        QTest::newRow("set-user-id root") << IdSet{1000, 0, 0} << group << IdentityDrop{false, 1000, 1000};
        QTest::newRow("set-user-id and set-group-id root") << IdSet{1000, 0, 0} << IdSet{1000, 0, 0}
                                                           << IdentityDrop{false, 1000, 1000};
        QTest::newRow("root saved behind a user") << IdSet{1000, 1000, 0} << IdSet{1000, 1000, 0}
                                                  << IdentityDrop{false, 1000, 1000};
        QTest::newRow("only the effective id set") << IdSet{0, 1000, 0} << IdSet{0, 1000, 0}
                                                   << IdentityDrop{false, 1000, 1000};
        // User and group are decided separately: the effective uid gives 1000, while a group set
        // that is all 0 stays 0.
        QTest::newRow("only the effective user id set") << IdSet{0, 1000, 0} << IdSet{0, 0, 0}
                                                        << IdentityDrop{false, 1000, 0};
        // With no root id involved the effective ids win over the real ones: 1001 over 1000, and
        // 1002 for the group.
        QTest::newRow("set-user-id to another user") << IdSet{1000, 1001, 1001} << IdSet{1000, 1002, 1002}
                                                     << IdentityDrop{false, 1001, 1002};
        QTest::newRow("real root, effective and saved a user") << IdSet{0, 1000, 1000} << IdSet{0, 1000, 1000}
                                                               << IdentityDrop{false, 1000, 1000};
    }

    void identity_drop()
    {
        QFETCH(IdSet, uids);
        QFETCH(IdSet, gids);
        QFETCH(IdentityDrop, expected);
        const IdentityDrop drop = plan_identity_drop(uids, gids);
        QVERIFY2(drop == expected, qPrintable(QStringLiteral("keep %1, uid %2, gid %3")
                                                  .arg(drop.keep).arg(drop.uid).arg(drop.gid)));
    }

    // The drop itself, in a child started as root with only its effective ids set to a user's:
    // afterwards every id is that user's, none root's.
    void a_process_with_only_its_effective_ids_set_stays_that_user()
    {
        if (geteuid() != 0)
            QSKIP("needs root to set the effective ids of a child");
        int report[2];
        QVERIFY(pipe(report) == 0);
        // The child leaves through _exit on each path, so it never returns into the test runner or
        // flushes buffers copied from the parent.
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::close(report[0]);
            uid_t ids[6] = {};
            // The group goes first: once the effective uid is 65534 the process loses the
            // privilege setresgid needs. Real and saved ids stay 0, which is what
            // give_up_capabilities() must clear; a true result from it counts as failure.
            if (setresgid(0, 65534, 0) != 0 || setresuid(0, 65534, 0) != 0 || give_up_capabilities()
                || getresuid(&ids[0], &ids[1], &ids[2]) != 0 || getresgid(&ids[3], &ids[4], &ids[5]) != 0)
                _exit(2);
            // Exit code 2 means that setting, dropping or reading the ids failed, 3 that the write
            // was incomplete.
            _exit(write(report[1], ids, sizeof ids) == sizeof ids ? 0 : 3);
        }
        ::close(report[1]);
        uid_t ids[6] = {};
        // The parent has already closed its write end, so a child that exits without writing gives
        // end of file here instead of a read that blocks forever.
        const ssize_t got = read(report[0], ids, sizeof ids);
        ::close(report[0]);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        // The message shows the raw wait status, not the exit code: on Linux exit code 2 appears
        // as 512.
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
        QCOMPARE(got, static_cast<ssize_t>(sizeof ids));
        // Three user ids, then three group ids, each in the order real, effective, saved.
        for (const uid_t id : ids)
            QCOMPARE(id, uid_t{65534});
    }
};

// This main creates no application object, so the slots cannot count on one being there.
QTEST_APPLESS_MAIN(TestStartup)
#include "test_startup.moc"
