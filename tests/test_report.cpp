/*
 * Fills a window with made-up traffic rows, exports its PDF report and checks the file through
 * poppler's command-line tools, or byte for byte against a fresh rendering. A test moves the
 * process into a temporary folder, since the report lands in the current directory, then builds
 * the window, adds rows, sets the clock and exports. The clock has to be set before the export,
 * because its first reading names the file and its second gives the date line. Reading back turns
 * word boxes into lines with positions, which the tests compare with the expected layout. The last
 * test makes the folder unwritable or full and checks that the earlier report survives.
 */
#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <utility>
#include <unistd.h>
#include <sys/stat.h>

#include <sys/mount.h>

#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTest>

#include <QStandardPaths>

#include "audit_report.h"
#include "traffic_model.h"
#include "window_fixture.h"

namespace {

// Runs its action when the scope ends, however it ends.
template <typename Action>
class ScopeExit {
public:
    explicit ScopeExit(Action action) : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }
    // A copy would run the action a second time when it was destroyed, so copying is ruled out.
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Action action_;
};

// One printed line put together from the words of a row; x is the left edge of its leftmost word.
struct PdfLine {
    double baseline;  // PDF user space, origin at the bottom
    double x;
    QString text;
};

// Gives the program's standard output, or an empty string if it cannot start, takes over 20
// seconds or exits with an error. Callers see such a failure as text in which nothing matches.
QString run(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(20000) || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Lines of text as poppler reads them back, with the baseline of each.
QList<PdfLine> read_lines(const QString& pdf, double* page_height)
{
    const QString html = run(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), pdf, QStringLiteral("-")});
    // The first page's height is needed to turn poppler's coordinates, which count down from the
    // top, into PDF ones. Without a page the result is empty and page_height keeps the caller's
    // value.
    const QRegularExpression page_re(QStringLiteral(R"re(<page width="([\d.]+)" height="([\d.]+)")re"));
    const auto page = page_re.match(html);
    if (!page.hasMatch())
        return {};
    *page_height = page.captured(2).toDouble();

    const QRegularExpression word_re(
        QStringLiteral(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re"));
    // A QMap iterates in ascending key order and yMax grows downwards, so the lines come out from
    // the top of the page to the bottom. Rounding lets words whose boxes differ by a fraction of a
    // point share a row.
    QMap<int, QList<QPair<double, QString>>> by_row;  // keyed by the word box bottom, rounded
    QMap<int, double> bottoms;
    for (auto it = word_re.globalMatch(html); it.hasNext();) {
        const auto m = it.next();
        const int key = qRound(m.captured(4).toDouble());
        by_row[key].append({m.captured(1).toDouble(), m.captured(5)});
        bottoms[key] = m.captured(4).toDouble();
    }
    QList<PdfLine> lines;
    for (auto it = by_row.begin(); it != by_row.end(); ++it) {
        auto words = it.value();
        // Pairs compare by x first, which puts the words in reading order from left to right,
        // whatever order poppler listed them in.
        std::sort(words.begin(), words.end());
        QStringList texts;
        for (const auto& word : words)
            texts << word.second;
        QString text = texts.join(QLatin1Char(' '));
        // The ampersand is decoded last: done first, a literal "&gt;" in the report, which arrives
        // as "&amp;gt;", would be decoded twice and end up as ">".
        text.replace(QStringLiteral("&gt;"), QStringLiteral(">")).replace(QStringLiteral("&lt;"), QStringLiteral("<"))
            .replace(QStringLiteral("&quot;"), QStringLiteral("\"")).replace(QStringLiteral("&amp;"), QStringLiteral("&"));
        // A word box reaches about two points below the baseline at 10 points.
        lines.append({*page_height - bottoms[it.key()] + 2.0, words.first().first, text});
    }
    return lines;
}

// A moment in December 2026, on the 15th unless another day is given.
LocalTimestamp at(int h, int m, int s, int micro, int day = 15)
{
    return {2026, 12, day, h, m, s, micro};
}

// Hands out the readings in order, one per call, and repeats the last once they run out, so a
// single reading serves an export that asks twice. The list must hold at least one reading, or the
// index would be -1.
void use_clock(VantrelAnalyzer& w, QList<LocalTimestamp> readings)
{
    w.report_clock = [readings, i = 0]() mutable { return readings.at(std::min<int>(i++, readings.size() - 1)); };
}

// Numbering starts at 0 on each call, so a second call repeats addresses already in the table;
// tests that count lines rely on such repeats staying separate rows.
void add_rows(VantrelAnalyzer& w, int count)
{
    for (int i = 0; i < count; ++i)
        w.agregar_datos(make_record(QStringLiteral("10.0.0.%1").arg(i), QStringLiteral("LAN"), QStringLiteral("192.0.2.%1").arg(i),
                                    QStringLiteral("TCP"), 64, QStringLiteral("Linux/Android")));
}

}  // namespace

// The windows share fixture_dir_, while each test writes its reports to a temporary folder of its
// own, so one test's file is never taken for another's.
class TestReport final : public QObject {
    Q_OBJECT

    QTemporaryDir fixture_dir_;
    QString start_dir_;

private slots:
    void initTestCase()
    {
        // A skip here, before the first test, makes Qt Test skip the whole class rather than fail
        // each test on an empty reading.
        if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
            QSKIP("pdftotext (poppler-utils) is needed to read reports back");
        start_dir_ = QDir::currentPath();
    }

    // Runs after each test, also one that returned early from a failed check, so the next does not
    // start in a folder that has been deleted.
    void cleanup() { QDir::setCurrent(start_dir_); }

    void rows_reported_data()
    {
        // The last two cases sit on either side of the limit: 40 rows are printed in full, and the
        // 41st is left out.
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("reported");
        QTest::newRow("empty table") << 0 << 0;
        QTest::newRow("one row") << 1 << 1;
        QTest::newRow("forty rows") << 40 << 40;
        QTest::newRow("forty-one rows") << 41 << 40;
    }

    void rows_reported()
    {
        QFETCH(int, rows);
        QFETCH(int, reported);
        QTemporaryDir work;
        QDir::setCurrent(work.path());
        auto w = make_quiet_window(fixture_dir_);
        add_rows(*w, rows);
        // Row 2 exists only from three rows up. Its edited column 5 must show up as the OS text in
        // the third printed row.
        if (rows > 2) {
            w->traffic->set_text(2, 5, QStringLiteral("Editado"));
            w->search_bar->setText(QStringLiteral("10.0.0.1"));  // hidden rows are reported all the same
        }
        // The readings differ by a second to tell their uses apart: 21:05:07 must appear in the
        // file name and 21:05:08 in the date line.
        use_clock(*w, {at(21, 5, 7, 0), at(21, 5, 8, 0)});

        w->exportar_pdf();

        const QString fname = QStringLiteral("Vantrel_Report_210507.pdf");
        QCOMPARE(w->status->currentMessage(), QStringLiteral("✅ PDF GENERADO EXITOSAMENTE: ") + fname);
        QVERIFY(QFile::exists(work.filePath(fname)));
        const QString info = run(QStringLiteral("pdfinfo"), {work.filePath(fname)});
        QVERIFY2(info.contains(QRegularExpression(QStringLiteral("Pages:\\s+1\\n"))), qPrintable(info));
        QVERIFY2(info.contains(QStringLiteral("595 x 841 pts (A4)")), qPrintable(info));

        double height = 0;
        const QList<PdfLine> lines = read_lines(work.filePath(fname), &height);
        // The title and the date line come before the rows, so an empty table still gives two
        // lines.
        QCOMPARE(lines.size(), 2 + reported);
        QCOMPARE(lines[0].text, QStringLiteral("REPORTE DE AUDITORÍA DE RED - VANTREL PRO"));
        QVERIFY(qAbs(lines[0].baseline - 800) < 2.5);
        QCOMPARE(lines[1].text, QStringLiteral("Fecha del reporte: 2026-12-15 21:05:08"));
        QVERIFY(qAbs(lines[1].baseline - 785) < 2.5);
        for (int i = 0; i < reported; ++i) {
            const PdfLine& line = lines[2 + i];
            const QString os = i == 2 ? QStringLiteral("Editado") : QStringLiteral("Linux/Android");
            QCOMPARE(line.text, QStringLiteral("[LAN] 10.0.0.%1 -> 192.0.2.%1 | OS: %2").arg(i).arg(os));
            // Rows are 15 points apart from 750 down: row 1 is due at 735 and row 39, the last
            // that can be printed, at 750 - 585 = 165. The tolerance is far below the spacing, so
            // a row in its neighbour's place fails.
            QVERIFY2(qAbs(line.baseline - (750 - 15 * i)) < 2.5, qPrintable(QString::number(line.baseline)));
            QVERIFY(qAbs(line.x - 50) < 1.5);
        }
    }

    // The file is exactly the report of these rows' current texts, byte for byte: the rows are
    // read in table order, edited cells and hidden rows included, and nothing else goes in.
    void report_bytes_are_those_of_the_rows()
    {
        QTemporaryDir work;
        QDir::setCurrent(work.path());
        auto w = make_quiet_window(fixture_dir_);
        // Five rows more than a report holds, so the comparison also shows that the surplus leaves
        // no trace in the file.
        add_rows(*w, 45);
        w->traffic->set_text(1, 1, QStringLiteral("XX"));
        w->search_bar->setText(QStringLiteral("10.0.0.3"));
        use_clock(*w, {at(8, 0, 0, 0), at(8, 0, 1, 12)});
        w->exportar_pdf();

        QStringList lines;
        for (int i = 0; i < 40; ++i)
            lines << QStringLiteral("[%1] 10.0.0.%2 -> 192.0.2.%2 | OS: Linux/Android").arg(i == 1 ? "XX" : "LAN").arg(i);
        QString error;
        // Equality of bytes holds only while rendering depends on nothing but its arguments; a
        // creation time or random identifier in the PDF would break this test.
        const std::optional<QByteArray> expected =
            render_audit_report(QStringLiteral("2026-12-15 08:00:01.000012"), lines, &error);
        QVERIFY2(expected, qPrintable(error));
        QFile written(work.filePath(QStringLiteral("Vantrel_Report_080000.pdf")));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), *expected);
    }

    // IPv6 addresses of the widest text Helvetica can give them, with the widest country and
    // system: each line stays one line, whole, inside the page.
    void ipv6_lines_fit_the_page()
    {
        QTemporaryDir work;
        QDir::setCurrent(work.path());
        auto w = make_quiet_window(fixture_dir_);
        const QString widest = QStringLiteral("2008:8888:dddd:bbbb:eeee:aaaa:8888:4444");
        const QString mapped = QStringLiteral("::ffff:255.255.255.255");
        w->agregar_datos(make_record(widest, QStringLiteral("LAN"), widest, QStringLiteral("TCP"), 64, QStringLiteral("Linux/Android")));
        w->agregar_datos(make_record(mapped, QStringLiteral("??"), widest, QStringLiteral("UDP"), 64, QStringLiteral("macOS/iOS")));
        w->agregar_datos(make_record(QStringLiteral("10.0.0.1"), QStringLiteral("LAN"), mapped, QStringLiteral("UDP"), 64, QStringLiteral("Windows")));
        use_clock(*w, {at(10, 0, 0, 0), at(10, 0, 0, 0)});
        w->exportar_pdf();

        const QString pdf = work.filePath(QStringLiteral("Vantrel_Report_100000.pdf"));
        double height = 0;
        const QList<PdfLine> lines = read_lines(pdf, &height);
        // Title, date and three rows; an address line that wrapped would add a sixth.
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines[2].text, QStringLiteral("[LAN] %1 -> %1 | OS: Linux/Android").arg(widest));
        QCOMPARE(lines[3].text, QStringLiteral("[??] %1 -> %2 | OS: macOS/iOS").arg(mapped, widest));
        QCOMPARE(lines[4].text, QStringLiteral("[LAN] 10.0.0.1 -> %1 | OS: Windows").arg(mapped));

        // The right end of the widest line, with a margin to spare on an A4 page.
        const QString html = run(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), pdf, QStringLiteral("-")});
        const QRegularExpression page(QStringLiteral(R"re(<page width="([\d.]+)")re"));
        const double width = page.match(html).captured(1).toDouble();
        QCOMPARE(qRound(width), 595);
        const QRegularExpression word(QStringLiteral(R"re(<word xMin="[\d.]+" yMin="[\d.]+" xMax="([\d.]+)" yMax="[\d.]+">Linux/Android</word>)re"));
        const QRegularExpressionMatch end = word.match(html);
        QVERIFY2(end.hasMatch(), qPrintable(html.right(2000)));
        const double right = end.captured(1).toDouble();
        // The lower bound shows that the line measured really is a wide one, and the upper bound
        // keeps it at least 10 points from the right edge, that is below about 585.
        QVERIFY2(right > 500 && right < width - 10, qPrintable(QString::number(right)));
    }

    void rule_is_drawn_across_the_page()
    {
        // This tool is checked for separately, so that its absence skips one test and not the
        // class.
        if (QStandardPaths::findExecutable(QStringLiteral("pdftocairo")).isEmpty())
            QSKIP("pdftocairo (poppler-utils) is needed to read the drawing back");
        QTemporaryDir work;
        QDir::setCurrent(work.path());
        auto w = make_quiet_window(fixture_dir_);
        use_clock(*w, {at(9, 5, 7, 0)});
        w->exportar_pdf();
        const QString svg = run(QStringLiteral("pdftocairo"),
                                {QStringLiteral("-svg"), work.filePath(QStringLiteral("Vantrel_Report_090507.pdf")), QStringLiteral("-")});
        // One stroked path from (50, 775) to (550, 775) in the page's own coordinates.
        const QRegularExpression rule(QStringLiteral(
            R"re(<path [^>]*stroke-width[^>]*d="M 50 775 L 550 775 ?" transform="matrix\(1,0,0,-1,0,841\)"/>)re"));
        // The matrix in the pattern flips the y axis: 775 in PDF space is drawn at 841 - 775 = 66
        // points from the top of the picture.
        QVERIFY2(svg.contains(rule), qPrintable(svg.right(1500)));
    }

    void date_line_data()
    {
        // Microseconds are printed with six digits, 42 as .000042, and left out altogether when
        // they are zero.
        QTest::addColumn<LocalTimestamp>("second_reading");
        QTest::addColumn<QString>("expected");
        QTest::newRow("whole second") << at(7, 8, 9, 0) << "Fecha del reporte: 2026-12-15 07:08:09";
        QTest::newRow("microseconds") << at(7, 8, 9, 42) << "Fecha del reporte: 2026-12-15 07:08:09.000042";
        QTest::newRow("next day") << LocalTimestamp{2027, 1, 1, 0, 0, 0, 5} << "Fecha del reporte: 2027-01-01 00:00:00.000005";
    }

    void date_line()
    {
        QFETCH(LocalTimestamp, second_reading);
        QFETCH(QString, expected);
        QTemporaryDir work;
        QDir::setCurrent(work.path());
        auto w = make_quiet_window(fixture_dir_);
        // The first reading is the last microsecond of the year. The name must still say 235959,
        // cut off rather than rounded up, while the date line follows the second reading, even
        // into 2027.
        use_clock(*w, {at(23, 59, 59, 999999, 31), second_reading});
        w->exportar_pdf();
        const QString fname = QStringLiteral("Vantrel_Report_235959.pdf");
        QCOMPARE(w->status->currentMessage(), QStringLiteral("✅ PDF GENERADO EXITOSAMENTE: ") + fname);
        double height = 0;
        const auto lines = read_lines(work.filePath(fname), &height);
        QVERIFY(lines.size() >= 2);
        QCOMPARE(lines[1].text, expected);
    }

    void cell_text_in_the_fonts_encoding()
    {
        QTemporaryDir work;
        QDir::setCurrent(work.path());
        auto w = make_quiet_window(fixture_dir_);
        w->agregar_datos(make_record(QStringLiteral("10.0.0.1"), QStringLiteral("ÍÑ"), QStringLiteral("10.0.0.2"),
                                     QStringLiteral("UDP"), 64, QStringLiteral("Año€✓")));
        use_clock(*w, {at(1, 2, 3, 0)});
        w->exportar_pdf();
        double height = 0;
        const auto lines = read_lines(work.filePath(QStringLiteral("Vantrel_Report_010203.pdf")), &height);
        QCOMPARE(lines.size(), 3);
        // The euro sign and the accented capitals survive, whereas the check mark, which the
        // font's encoding lacks, becomes a question mark instead of spoiling the line or the
        // export.
        QCOMPARE(lines[2].text, QStringLiteral("[ÍÑ] 10.0.0.1 -> 10.0.0.2 | OS: Año€?"));
    }

    void records_just_received_are_reported()
    {
        QTemporaryDir work;
        QDir::setCurrent(work.path());
        auto w = make_quiet_window(fixture_dir_);
        add_rows(*w, 3);
        w->search_bar->setText(QStringLiteral("10.0.0.1"));  // rows hidden by the filter are reported too
        // These rows arrive while a filter is already set, and the export follows at once, with no
        // return to the event loop in the test.
        add_rows(*w, 2);
        use_clock(*w, {at(12, 0, 1, 0)});
        w->exportar_pdf();
        double height = 0;
        QCOMPARE(read_lines(work.filePath(QStringLiteral("Vantrel_Report_120001.pdf")), &height).size(), 2 + 5);
    }

    void same_name_replaces_the_earlier_report()
    {
        QTemporaryDir work;
        QDir::setCurrent(work.path());
        auto w = make_quiet_window(fixture_dir_);
        use_clock(*w, {at(12, 0, 0, 0)});
        w->exportar_pdf();
        add_rows(*w, 3);
        // With this mask a new file gets 0666 less 027, which is 0640, the mode checked below. The
        // mask belongs to the whole process, so it is put back before any check can return early.
        const mode_t umask_before = ::umask(027);
        w->exportar_pdf();
        ::umask(umask_before);
        // Hidden files are listed as well, so a temporary file left beside the report would fail
        // this.
        QCOMPARE(QDir(work.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Vantrel_Report_120000.pdf"});
        // A report is created as any new file is: readable by the group here, whoever runs the program.
        QCOMPARE(QFileInfo(work.filePath(QStringLiteral("Vantrel_Report_120000.pdf"))).permissions(),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup);
        double height = 0;
        // Two heading lines and the three rows added between the exports: the content is that of
        // the second report.
        QCOMPARE(read_lines(work.filePath(QStringLiteral("Vantrel_Report_120000.pdf")), &height).size(), 5);
    }

    void failed_write_is_not_confirmed_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("read-only directory") << "read-only";
        QTest::newRow("full disk") << "full";
    }

    // Puts an earlier report in place, makes the folder fail, exports under the same name and
    // expects an error message and the old file unchanged. Root gets a small tmpfs of its own;
    // other users get a folder without write permission, which covers the read-only case alone.
    void failed_write_is_not_confirmed()
    {
        QFETCH(QString, fault);
        QTemporaryDir work;
        const QString fname = QStringLiteral("Vantrel_Report_120000.pdf");
        const QByteArray earlier = "an earlier report";
        bool mounted = false;
        bool locked = false;
        // Every way out (a failed QVERIFY returns early) leaves the folder unmounted and writable again.
        const ScopeExit restore([&] {
            // Leaving comes first, because a file system that holds the current directory is busy
            // and cannot be unmounted. This runs before the temporary folder is deleted, as work
            // was declared earlier and so is destroyed later.
            QDir::setCurrent(start_dir_);
            const QByteArray path = work.path().toLocal8Bit();
            // If something still keeps the mount busy, a lazy detach takes it out of the tree at
            // once.
            if (mounted && umount(path.constData()) != 0)
                umount2(path.constData(), MNT_DETACH);
            if (locked)
                QFile::setPermissions(work.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        });

        if (geteuid() == 0) {
            // Root writes through permission bits: a small file system of our own makes the fault real.
            const QByteArray path = work.path().toLocal8Bit();
            if (mount("tmpfs", path.constData(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
                // Root without CAP_SYS_ADMIN (an unprivileged container) cannot mount: nothing to test here.
                if (errno == EPERM || errno == EACCES)
                    QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs: %1").arg(QString::fromLocal8Bit(strerror(errno)))));
                QFAIL(strerror(errno));
            }
            // Set straight after the mount, so that a failed check from here on still gets it
            // unmounted.
            mounted = true;
            QFile file(work.filePath(fname));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(earlier);
            file.close();
            if (fault == QLatin1String("read-only")) {
                // The remount comes after the earlier report is written, which would be impossible
                // on a read-only file system.
                QVERIFY(mount("tmpfs", path.constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k") == 0);
            } else {
                const int fd = ::open(work.filePath(QStringLiteral("filler")).toLocal8Bit().constData(),
                                      O_WRONLY | O_CREAT, 0644);
                QVERIFY(fd >= 0);
                const QByteArray block(4096, 'x');
                // At most 16 blocks of 4096 bytes fit in 64k, so the loop soon ends with a failed
                // write.
                while (::write(fd, block.constData(), block.size()) > 0) {
                }
                // Saved before the close, which may change errno. ENOSPC then proves that the disk
                // is full and that the writes did not stop for another reason.
                const int filled = errno;
                ::close(fd);
                QCOMPARE(filled, ENOSPC);
            }
        } else {
            if (fault == QLatin1String("full"))
                QSKIP("filling a file system of our own needs root");
            QFile file(work.filePath(fname));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(earlier);
            file.close();
            // Without write permission on the folder no file can be created, renamed or removed in
            // it, yet the earlier report itself could still be overwritten in place; comparing its
            // content below would reveal that. The execute bit stays so that the folder can be
            // entered.
            QFile::setPermissions(work.path(), QFile::ReadOwner | QFile::ExeOwner);
            locked = true;
        }

        QDir::setCurrent(work.path());
        auto w = make_quiet_window(fixture_dir_);
        add_rows(*w, 5);
        use_clock(*w, {at(12, 0, 0, 0)});
        w->exportar_pdf();
        // Has to precede the unmount at the end, which would fail as busy from inside the folder.
        QDir::setCurrent(start_dir_);

        const QString message = w->status->currentMessage();
        QVERIFY2(!message.contains(QStringLiteral("EXITOSAMENTE")), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("No se pudo escribir el informe ") + fname), qPrintable(message));
        QFile kept(work.filePath(fname));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), earlier);
        // An open file would also keep the file system busy.
        kept.close();
        QStringList left = QDir(work.path()).entryList(QDir::Files);
        // The filler is the test's own; apart from it, just the earlier report may be listed.
        left.removeAll(QStringLiteral("filler"));
        QCOMPARE(left, QStringList{fname});

        if (mounted) {
            // Unmounted here and not left to the scope's end, so that a failure is reported;
            // clearing the flag then keeps the clean-up from unmounting again.
            QVERIFY2(umount(work.path().toLocal8Bit().constData()) == 0, strerror(errno));
            mounted = false;
        }
    }
};

// The tests create a real window with widgets, so they need the application object this macro sets
// up, not a console-only one.
QTEST_MAIN(TestReport)
#include "test_report.moc"
