// The table's rows as CSV and JSON Lines: the encodings themselves, the run without a window
// over every capture of the repository, and the window's own export.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include "headless.h"
#include "table_export.h"
#include "table_texts.h"
#include "traffic_model.h"
#include "small_tmpfs.h"
#include "unique_fd.h"
#include "window_fixture.h"

namespace {

using vantrel::ExportFormat;

// A loopback URL, passed where the workers built here take their service address, so a request
// made with it stays on this machine.
const QString kNoService = QStringLiteral("http://127.0.0.1:9");

// RFC 4180 read back: fields split at commas outside quotes, records at CRLF outside quotes.
// Sets *ok to false on anything else (a bare LF or CR between records, a stray quote).
QList<QStringList> parse_csv(const QByteArray& bytes, bool* ok)
{
    *ok = true;
    // Parsing runs on UTF-16 units, not bytes. Bytes that are not valid UTF-8 become U+FFFD here,
    // and a character outside the BMP passes through as its two surrogates, copied one after the
    // other.
    const QString text = QString::fromUtf8(bytes);
    QList<QStringList> records;
    QStringList fields;
    QString field;
    // quoted is true between the opening and closing quote. was_quoted stays true after the
    // closing quote until the field ends, so only a comma or CRLF may follow it: in "a"b the b
    // meets was_quoted and the parse fails.
    bool quoted = false, was_quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            // A doubled quote has to be recognised before a single one, which would close the
            // field. In "say ""hi""" the first pair yields one quote, and of the last three the
            // first two yield another and the third closes.
            if (c == u'"' && i + 1 < text.size() && text.at(i + 1) == u'"') {
                field += u'"';
                ++i;
            } else if (c == u'"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == u'"' && field.isEmpty() && !was_quoted) {
            // A quote opens a field only while nothing has been collected for it. In a"b the field
            // already holds a, so the quote falls through to the error branch.
            quoted = was_quoted = true;
        } else if (c == u',') {
            fields << field;
            field.clear();
            was_quoted = false;
        } else if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') {
            fields << field;
            records << fields;
            fields.clear();
            field.clear();
            was_quoted = false;
            // Steps over the LF of the pair; the loop's own increment then moves past it. Left in
            // place, the LF would be read as a bare line feed and rejected.
            ++i;
        } else if (c == u'"' || c == u'\r' || c == u'\n' || was_quoted) {
            *ok = false;
            // The first violation drops the records already read as well, so a failed parse at
            // this point gives an empty list.
            return {};
        } else {
            field += c;
        }
    }
    // A record is complete only at its CRLF, so text or fields left over mean an unterminated last
    // line. The complete records are still returned in that case, which is why callers must look
    // at *ok. Empty input is accepted as zero records.
    if (quoted || !field.isEmpty() || !fields.isEmpty())
        *ok = false;
    return records;
}

// The capture time as QDateTime writes it: an independent reading of the same number.
QString iso_time(qint64 time_us)
{
    // Both operations round toward zero, so for times before 1970 they land on the wrong side of
    // the second and are corrected below.
    qint64 ms = time_us / 1000, us = time_us % 1'000'000;
    // Turns the remainder into a count from the start of the second. For -1, ms is 0 and us is -1:
    // us becomes 999999 and ms drops to -1, giving 23:59:59.999999. For -1000 the division by 1000
    // was exact, so ms is already -1 and must not drop again.
    if (us < 0) {
        us += 1'000'000;
        if (time_us % 1000 != 0)
            --ms;
    }
    // The date format leaves the fraction out, and it is added from us, padded to six digits: 250
    // becomes .000250Z.
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
        + QStringLiteral(".%1Z").arg(us, 6, 10, QLatin1Char('0'));
}

// The columns of a CSV file, and the keys of a JSON line in the order they are written.
const QStringList kCsvHeader{"HORA", "ORIGEN", "GEO", "DESTINO", "PROTO", "TTL", "SISTEMA", "ASN"};
// The order matters beyond this list: keys_in_order checks against it and read_rows builds its row
// from it, which puts the ttl at index 5, the same place as in the CSV.
const char* const kJsonKeys[] = {"time", "source", "country", "destination", "protocol", "ttl", "system", "as"};

// Whether the keys of a JSON line come in the order they are written in. A quote inside a value
// is escaped, so "key": can only be a key.
bool keys_in_order(const QByteArray& line)
{
    // Starts below any valid position, so the first key may stand anywhere from index 0 on.
    qsizetype last = -1;
    for (const char* key : kJsonKeys) {
        const qsizetype at = line.indexOf('"' + QByteArray(key) + "\":");
        // Also catches a missing key: indexOf then gives -1, which is not greater than last,
        // whatever last is.
        if (at <= last)
            return false;
        last = at;
    }
    return true;
}

// One exported row as its eight texts, whatever the encoding: time first, then the six cells,
// then the source's autonomous system. A JSON ttl of null reads as the cell of a row without one.
QList<QStringList> read_rows(const QString& path, ExportFormat format, QString* problem)
{
    // *problem is written only on failure, so callers pass an empty string and test whether it is
    // still empty. A JSON Lines file without content gives zero rows and no problem, while an
    // empty CSV is a problem because its header is missing.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = file.errorString();
        return {};
    }
    const QByteArray bytes = file.readAll();
    QList<QStringList> rows;
    if (format == ExportFormat::csv) {
        bool ok = false;
        rows = parse_csv(bytes, &ok);
        // takeFirst removes the header in the same step that compares it, so only data rows are
        // returned. The emptiness test has to come first, as takeFirst needs an element to take.
        if (!ok || rows.isEmpty() || rows.takeFirst() != kCsvHeader) {
            *problem = QStringLiteral("not RFC 4180 with the header row");
            return {};
        }
        return rows;
    }
    // Each record ends in a line feed, the last one too. A file that stops without one was cut in
    // the middle of a row.
    if (!bytes.isEmpty() && !bytes.endsWith('\n')) {
        *problem = QStringLiteral("last line without its end");
        return {};
    }
    for (const QByteArray& line : bytes.split('\n')) {
        // Splitting at line feeds leaves an empty piece after the last one. Two rows of text split
        // into three pieces, the third empty.
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        const QJsonObject object = document.object();
        // Eight members together with all eight expected keys leave no room for an extra one. The
        // order is checked on the raw line because QJsonObject does not keep it. A ttl written as
        // text, as an edited cell can give, counts as a problem here.
        if (error.error != QJsonParseError::NoError || !document.isObject() || object.size() != 8
            || !(object.value(QLatin1String("ttl")).isDouble() || object.value(QLatin1String("ttl")).isNull())
            || !object.value(QLatin1String("as")).isString()
            || !keys_in_order(line)) {
            *problem = QStringLiteral("not a JSON object of eight members in order with a numeric ttl: ")
                + QString::fromUtf8(line);
            return {};
        }
        QStringList row;
        for (const char* key : kJsonKeys)
            row << object.value(QLatin1String(key)).toVariant().toString();
        // A null turns into an empty string above, so the words the table shows are put in its
        // place. The row can then be compared directly with model_row.
        if (object.value(QLatin1String("ttl")).isNull())
            row[5] = QStringLiteral("sin TTL");
        rows << row;
    }
    return rows;
}

// Every record a worker makes of a saved capture, in order.
QList<PacketRecord> records_of(const QString& capture)
{
    SnifferWorker worker({{}, {}, kNoService, {}}, {SnifferWorker::Source::Kind::file, capture, {}, {}, {}, {}});
    QList<PacketRecord> records;
    // The worker is also the context object, and it was created in this thread, so the lambda runs
    // here and records needs no lock.
    QObject::connect(&worker, &SnifferWorker::packet_captured, &worker, [&](const PacketRecord& r) { records << r; });
    worker.start();
    // Each wait that times out after 5 ms is followed by one batch of at most kHandoverRecords, so
    // records are taken over while the worker is still reading.
    while (!worker.wait(5))
        worker.deliver_records(SnifferWorker::kHandoverRecords);
    // Records may still be queued when the thread ends. Without draining until a call hands over
    // nothing, the tail of the capture could be lost from the list.
    while (worker.deliver_records(SnifferWorker::kHandoverRecords) > 0) {
    }
    return records;
}

// A status of -1 means the run did not start or did not finish in time, so callers can tell it
// from an exit status by testing for 0 or more. The rows and messages are filled in either way.
struct HeadlessOutcome {
    int status = -1;
    std::uint64_t rows = 0;
    std::string said;
};

// The run without a window, in this process: a saved capture into `out`.
HeadlessOutcome export_headless(const QString& capture, const QString& out)
{
    // The run writes its messages here. Declared first, so it is destroyed after the run that
    // refers to it.
    std::ostringstream err;
    // The format is dereferenced without a check, so `out` must have an ending that
    // export_format_for knows.
    HeadlessExport run(out, *vantrel::export_format_for(out), {{}, {}, kNoService, {}},
                       {SnifferWorker::Source::Kind::file, capture, {}, {}, {}, {}}, err);
    QSignalSpy done(&run, &HeadlessExport::done);
    HeadlessOutcome outcome;
    // The wait spins this thread's event loop for up to 60 seconds until done is emitted. If start
    // refuses, the wait is skipped; in both failures the status keeps its -1.
    if (run.start() && done.wait(60000))
        outcome.status = run.status();
    outcome.rows = run.rows();
    outcome.said = err.str();
    return outcome;
}

// The expected row, built in the shape read_rows returns: time, the model's cells, then the
// autonomous system. The time comes from iso_time and not from the exporter's own formatting, so
// an error there can't hide on both sides of a comparison.
QStringList model_row(const TrafficModel& model, std::uint64_t row)
{
    QStringList texts{iso_time(model.store()[row].time_us)};
    for (int column = 0; column < TrafficModel::kColumns; ++column)
        texts << model.text(row, column);
    return texts << model.source_as(row);
}

// The path of the program to run, taken from a macro that the build defines as a string literal.
QString program()
{
    return QStringLiteral(VANTREL_PROGRAM);
}

// A user id that is neither root nor the test's (the usual "nobody").
constexpr uid_t kOtherUser = 65534;

// What a name in a folder is, read without following a link, and what it holds: a regular
// file's bytes or a link's target.
struct Entry {
    // False for a name that isn't there. Two missing names therefore compare equal, which lets a
    // test compare a path before and after without knowing whether it exists.
    bool present = false;
    mode_t mode = 0;
    // Changes when a file is replaced by another of the same name, even if the bytes are the same.
    ino_t inode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    // The device number that a device node stands for (st_rdev), not the disk the entry lies on.
    dev_t device = 0;
    QByteArray holds;

    // Compares every field, so equal means the same file with the same owner, permissions and
    // content, not merely the same bytes. Times aren't recorded, so reading a file to fill an
    // Entry doesn't make it differ.
    bool operator==(const Entry&) const = default;
};

Entry entry_at(const QString& path)
{
    Entry entry;
    struct stat st {};
    const QByteArray name = QFile::encodeName(path);
    // Any failure of lstat gives the default entry, a missing parent folder included. Asking for
    // rows.csv/inside when rows.csv is a file or absent is thus harmless.
    if (::lstat(name.constData(), &st) != 0)
        return entry;
    entry = {true, st.st_mode, st.st_ino, st.st_uid, st.st_gid, st.st_rdev, {}};
    if (S_ISLNK(st.st_mode)) {
        // readlink adds no terminating null and returns the length, so the array is built from
        // that size. A failure returns -1 and leaves the content empty.
        char target[4096];
        const ssize_t size = ::readlink(name.constData(), target, sizeof target);
        entry.holds = QByteArray(target, size > 0 ? size : 0);
    } else if (S_ISREG(st.st_mode)) {
        // Only regular files are opened. Opening a FIFO for reading would block until someone
        // opened it for writing, and the test would hang.
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            entry.holds = file.readAll();
    }
    return entry;
}

// Found by QCOMPARE to show an entry that differs.
char* toString(const Entry& entry)
{
    // The mode is shown in octal, as chmod takes it. The text returned is allocated by
    // QTest::toString, and QtTest frees it after printing.
    return QTest::toString(QStringLiteral("present %1 mode %2 inode %3 owner %4:%5 device %6 holds \"%7\"")
                               .arg(entry.present)
                               .arg(entry.mode, 0, 8)
                               .arg(entry.inode)
                               .arg(entry.owner)
                               .arg(entry.group)
                               .arg(entry.device)
                               .arg(QString::fromUtf8(entry.holds)));
}

// The process's umask, read without changing it.
mode_t current_umask()
{
    // The umask call can report the mask only by setting a new one, so the value is read from
    // /proc. The line "Umask: 0022" loses its first six characters and its blanks, and 0022 is
    // read in base 8, which is 18.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:"))
                return static_cast<mode_t>(line.mid(6).trimmed().toUInt(nullptr, 8));
        }
    }
    // The customary mask, used when /proc can't be read or has no such line.
    return 022;
}

// Everything in a folder, hidden names included: what an export may have left behind.
QStringList everything_in(const QString& folder)
{
    // System is needed for FIFOs, sockets, device nodes and dangling links, which QDir otherwise
    // leaves out; Hidden is needed for names that begin with a dot. Sorting by name makes two
    // listings comparable.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The window's export into `out`, waited for; what the status bar then says.
QString export_from_window(VantrelAnalyzer& w, const QString& out)
{
    // Answers in place of the save dialog, so the export starts without anyone at the screen. The
    // second member is false: all rows, not only those the filter shows.
    w.ask_table_export = [out] { return VantrelAnalyzer::TableExportChoice{out, false}; };
    w.exportar_tabla();
    QDeadlineTimer deadline(30'000);
    // qWait runs the event loop, so the window can go on with the export while the test waits.
    while (w.exporting() && !deadline.hasExpired())
        QTest::qWait(10);
    // On a timeout the text matches no expected message, so the caller's comparison fails and
    // names the cause instead of hanging.
    return w.exporting() ? QStringLiteral("(still exporting after 30 s)") : w.status->currentMessage();
}

// The whole message the status bar shows when an export fails. Comparing with all of it also
// proves that nothing was confirmed.
QString refused(const QString& out, const char* why)
{
    return QStringLiteral("❌ No se pudo exportar la tabla a %1: %2").arg(out, QString::fromUtf8(why));
}

}  // namespace

// A slot whose name has a _data counterpart runs once for each row that counterpart adds, and
// fetches the columns by name. The windows and the capture table share one temporary folder, while
// exports go to folders made inside each test, so their listings hold only what that test put
// there.
class TestExport final : public QObject {
    Q_OBJECT

    QTemporaryDir fixture_dir_;

private slots:
    void format_follows_the_name_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("format");  // -1: refused
        QTest::newRow("csv") << "a.csv" << int(ExportFormat::csv);
        QTest::newRow("CSV capitals") << "/tmp/A.CSV" << int(ExportFormat::csv);
        QTest::newRow("jsonl") << "x/y.jsonl" << int(ExportFormat::json_lines);
        QTest::newRow("ndjson") << "y.NDJSON" << int(ExportFormat::json_lines);
        // Standard output has no ending to go by and gets JSON Lines.
        QTest::newRow("standard output") << "-" << int(ExportFormat::json_lines);
        QTest::newRow("json") << "y.json" << -1;
        QTest::newRow("no ending") << "rows" << -1;
        // The ending needs a name in front of it, so a hidden file called .csv isn't taken for a
        // CSV file.
        QTest::newRow("ending alone") << ".csv" << -1;
        QTest::newRow("csv inside") << "a.csv.gz" << -1;
    }

    void format_follows_the_name()
    {
        QFETCH(QString, name);
        QFETCH(int, format);
        const std::optional<ExportFormat> found = vantrel::export_format_for(name);
        // An absent format is mapped to -1, the value the data rows use for a refused name.
        QCOMPARE(found ? int(*found) : -1, format);
    }

    void capture_time_data()
    {
        QTest::addColumn<qint64>("time_us");
        QTest::addColumn<QString>("text");
        QTest::newRow("epoch") << qint64(0) << "1970-01-01T00:00:00.000000Z";
        QTest::newRow("one microsecond") << qint64(1) << "1970-01-01T00:00:00.000001Z";
        // A plain division would place this in 1970: -1 / 1'000'000 is 0. The second has to be
        // rounded down, with the fraction counted up from it.
        QTest::newRow("before the epoch") << qint64(-1) << "1969-12-31T23:59:59.999999Z";
        // The first number is midnight of 29 February 2000 in microseconds. The second adds 3723
        // seconds, which are 1 h 2 min 3 s, and 250 microseconds, whose leading zeros must
        // survive.
        QTest::newRow("leap day") << qint64(951'782'400'000'000) + 3'723'000'250 << "2000-02-29T01:02:03.000250Z";
        QTest::newRow("last of a year") << qint64(1'704'067'199'999'999) << "2023-12-31T23:59:59.999999Z";
        // 4'102'444'800 seconds don't fit in a signed 32-bit number, whose largest value is
        // 2'147'483'647.
        QTest::newRow("past 2038") << qint64(4'102'444'800'000'000) << "2100-01-01T00:00:00.000000Z";
        QTest::newRow("five-digit year") << qint64(253'402'300'800'000'001) << "10000-01-01T00:00:00.000001Z";
    }

    void capture_time()
    {
        QFETCH(qint64, time_us);
        QFETCH(QString, text);
        std::string out;
        vantrel::append_capture_time(out, time_us);
        QCOMPARE(QString::fromStdString(out), text);
        // The test's own reading is held to the same literals as the exporter, because other tests
        // rely on iso_time for their expected rows.
        QCOMPARE(iso_time(time_us), text);
    }

    // Texts a cell can hold once edited, each read back unchanged from both encodings.
    void odd_texts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("csv_field");
        QTest::addColumn<QString>("read_back");  // what a valid encoding can carry
        QTest::newRow("plain") << "10.0.0.1" << QByteArray("10.0.0.1") << "10.0.0.1";
        QTest::newRow("empty") << "" << QByteArray("") << "";
        QTest::newRow("comma") << "a,b" << QByteArray("\"a,b\"") << "a,b";
        QTest::newRow("quotes") << "say \"hi\"" << QByteArray("\"say \"\"hi\"\"\"") << "say \"hi\"";
        // Four quotes: the opening one, the doubled pair that stands for the text, and the closing
        // one.
        QTest::newRow("quote alone") << "\"" << QByteArray("\"\"\"\"") << "\"";
        QTest::newRow("line feed") << "a\nb" << QByteArray("\"a\nb\"") << "a\nb";
        QTest::newRow("CRLF") << "a\r\nb" << QByteArray("\"a\r\nb\"") << "a\r\nb";
        // Blanks alone don't cause quoting; in these rows only a comma, a quote or a line break
        // does.
        QTest::newRow("spaces kept") << " x " << QByteArray(" x ") << " x ";
        QTest::newRow("backslash and tab") << "C:\\a\tb" << QByteArray("C:\\a\tb") << "C:\\a\tb";
        QTest::newRow("control") << QString(QChar(1)) << QByteArray("\x01") << QString(QChar(1));
        QTest::newRow("accents") << "España ñ" << QByteArray("España ñ") << "España ñ";
        QTest::newRow("outside the BMP") << "🔍" << QByteArray("🔍") << "🔍";
        // Half of a surrogate pair has no UTF-8 form, so the replacement character U+FFFD is
        // written, the three bytes EF BF BD. This is why read_back is a column of its own: here it
        // differs from the text.
        QTest::newRow("lone surrogate") << QString(QChar(0xd800)) << QByteArray("\xef\xbf\xbd") << QString(QChar(0xfffd));
        // Written exactly as the cell holds it, with no prefix or quotes added.
        QTest::newRow("formula") << "=1+1" << QByteArray("=1+1") << "=1+1";
    }

    void odd_texts()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, csv_field);
        QFETCH(QString, read_back);
        // The odd text goes into each text cell and the autonomous system. The TTL stays 64
        // because JSON encodes that cell by rules of its own, tested separately.
        const QString cells[6] = {text, text, text, text, QStringLiteral("64"), text};
        std::string csv;
        vantrel::append_export_header(ExportFormat::csv, csv);
        vantrel::append_export_row(ExportFormat::csv, csv, 0, cells, text);
        const QByteArray expected_line = "1970-01-01T00:00:00.000000Z," + csv_field + ',' + csv_field + ',' + csv_field + ','
            + csv_field + ",64," + csv_field + ',' + csv_field + "\r\n";
        QCOMPARE(QByteArray::fromStdString(csv), "HORA,ORIGEN,GEO,DESTINO,PROTO,TTL,SISTEMA,ASN\r\n" + expected_line);
        bool ok = false;
        const QList<QStringList> rows = parse_csv(QByteArray::fromStdString(csv), &ok);
        QVERIFY(ok);
        // The header and one row. A line break inside a quoted text must not count as the end of a
        // record, which the line feed and CRLF rows check.
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(0), kCsvHeader);
        QCOMPARE(rows.at(1), (QStringList{"1970-01-01T00:00:00.000000Z", read_back, read_back, read_back, read_back, "64",
                                          read_back, read_back}));
        // The same quoting for other CSV files written alike.
        std::string field;
        vantrel::append_csv_field(field, text);
        QCOMPARE(QByteArray::fromStdString(field), csv_field);

        std::string json;
        vantrel::append_export_row(ExportFormat::json_lines, json, 0, cells, text);
        QVERIFY(json.ends_with('\n'));
        // One line feed in all, the one that ends the row. A text with a line feed has to carry it
        // escaped, or its row would be spread over two lines and neither would parse.
        QCOMPARE(std::count(json.begin(), json.end(), '\n'), 1);
        QJsonParseError error{};
        const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QVERIFY2(keys_in_order(QByteArray::fromStdString(json)), json.c_str());
        for (const char* key : {"source", "country", "destination", "protocol", "system", "as"})
            QCOMPARE(object.value(QLatin1String(key)).toString(), read_back);
        // The default of -1 is what a ttl written as the string "64" would give, so this also
        // proves that it is a number.
        QCOMPARE(object.value(QLatin1String("ttl")).toInt(-1), 64);
    }

    // The TTL is a number in JSON; a cell edited into something that is no number keeps its text.
    void ttl_in_json_data()
    {
        QTest::addColumn<QString>("cell");
        // The comma closes each expected member, so that a longer number can't match by its
        // beginning: "ttl":25 would be found inside "ttl":255, but "ttl":25, is not.
        QTest::addColumn<QByteArray>("member");
        QTest::newRow("zero") << "0" << QByteArray("\"ttl\":0,");
        QTest::newRow("255") << "255" << QByteArray("\"ttl\":255,");
        // JSON allows no leading zero in a number. Written bare, 064 would make the whole line
        // invalid, so it stays text.
        QTest::newRow("leading zero") << "064" << QByteArray("\"ttl\":\"064\",");
        QTest::newRow("word") << "alto" << QByteArray("\"ttl\":\"alto\",");
        QTest::newRow("empty") << "" << QByteArray("\"ttl\":\"\",");
        QTest::newRow("minus alone") << "-" << QByteArray("\"ttl\":\"-\",");
        QTest::newRow("negative") << "-3" << QByteArray("\"ttl\":-3,");
        // JSON would accept 1e3 as a number, yet the cell is kept as text, so that what the
        // analyst typed isn't read back as 1000.
        QTest::newRow("exponent") << "1e3" << QByteArray("\"ttl\":\"1e3\",");
    }

    void ttl_in_json()
    {
        QFETCH(QString, cell);
        QFETCH(QByteArray, member);
        const QString cells[6] = {"a", "b", "c", "d", cell, "f"};
        std::string json;
        vantrel::append_export_row(ExportFormat::json_lines, json, 0, cells, QString());
        QVERIFY2(QByteArray::fromStdString(json).contains(member), json.c_str());
        QJsonParseError error{};
        QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
        // The search above sees only one member. Parsing shows that the whole line is still valid
        // around it.
        QCOMPARE(error.error, QJsonParseError::NoError);
    }

    // A row that came without a TTL: its CSV cell is the table's "sin TTL", its JSON ttl null, as
    // long as the cell says so; edited, the cell is written as any edited TTL is.
    void rows_without_ttl_data()
    {
        QTest::addColumn<int>("ttl");
        QTest::addColumn<QString>("edit");  // empty: the TTL cell as the record made it
        QTest::addColumn<QString>("cell");
        QTest::addColumn<QByteArray>("member");
        QTest::newRow("none") << PacketRecord::kNoTtl << "" << "sin TTL" << QByteArray("\"ttl\":null,");
        QTest::newRow("none, edited to a number") << PacketRecord::kNoTtl << "7" << "7" << QByteArray("\"ttl\":7,");
        QTest::newRow("none, edited to a word") << PacketRecord::kNoTtl << "alto" << "alto" << QByteArray("\"ttl\":\"alto\",");
        QTest::newRow("zero") << 0 << "" << "0" << QByteArray("\"ttl\":0,");
        QTest::newRow("64") << 64 << "" << "64" << QByteArray("\"ttl\":64,");
        // Only kNoTtl stands for a missing TTL. Another value outside the usual range is written
        // as the number it is.
        QTest::newRow("out of range") << -2 << "" << "-2" << QByteArray("\"ttl\":-2,");
        // The words alone don't make a null: this record came with a TTL, so the edited cell is
        // written as text.
        QTest::newRow("a ttl edited into the words") << 64 << "sin TTL" << "sin TTL" << QByteArray("\"ttl\":\"sin TTL\",");
    }

    void rows_without_ttl()
    {
        QFETCH(int, ttl);
        QFETCH(QString, edit);
        QFETCH(QString, cell);
        QFETCH(QByteArray, member);
        TrafficModel table(vantrel::kMemoryOnly);
        // Rows with TTLs of 64 and 128 stand on both sides of the tested one, so a null or an edit
        // applied to the wrong row shows up.
        table.append(make_record("10.0.0.1", "LAN", "10.0.0.2", "UDP", 64, "Linux/Android"));
        table.append(make_record("192.0.2.1", "US", "10.0.0.2", "UDP", ttl, "??"));
        table.append(make_record("10.0.0.1", "LAN", "10.0.0.2", "UDP", 128, "Windows"));
        // Column 4 of the model is the TTL. The time isn't one of its columns, so the same cell is
        // field 5 of an exported row.
        if (!edit.isEmpty())
            table.set_text(1, 4, edit);

        std::string csv;
        vantrel::append_export_header(ExportFormat::csv, csv);
        std::string json;
        for (std::uint64_t row = 0; row < 3; ++row) {
            vantrel::append_model_row(ExportFormat::csv, csv, table, row);
            vantrel::append_model_row(ExportFormat::json_lines, json, table, row);
        }
        bool ok = false;
        const QList<QStringList> rows = parse_csv(QByteArray::fromStdString(csv), &ok);
        QVERIFY(ok);
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows.at(1).at(5), QStringLiteral("64"));
        QCOMPARE(rows.at(2).at(5), cell);
        QCOMPARE(rows.at(2), model_row(table, 1));
        QCOMPARE(rows.at(3).at(5), QStringLiteral("128"));

        const QList<QByteArray> lines = QByteArray::fromStdString(json).split('\n');
        // Three rows, and the empty piece after the last line feed.
        QCOMPARE(lines.size(), 4);
        QVERIFY2(lines.at(1).contains(member), lines.at(1).constData());
        QVERIFY2(lines.at(0).contains("\"ttl\":64,"), lines.at(0).constData());
        QVERIFY2(lines.at(2).contains("\"ttl\":128,"), lines.at(2).constData());
        QJsonParseError error{};
        const QJsonObject object = QJsonDocument::fromJson(lines.at(1), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QVERIFY2(keys_in_order(lines.at(1)), lines.at(1).constData());
        // Null exactly when the data row expects it. A missing member would read as undefined,
        // which is not null, and fail in the row that expects one.
        QCOMPARE(object.value(QLatin1String("ttl")).isNull(), member.contains("null"));
        QCOMPARE(object.value(QLatin1String("system")).toString(), QStringLiteral("??"));
    }

    // The source's autonomous system is the last column and the last key, after the earlier ones
    // exactly as they were written before it; unknown, it is an empty field and an empty string.
    void source_as_comes_last_data()
    {
        QTest::addColumn<QString>("as");
        QTest::addColumn<QByteArray>("csv_field");
        QTest::addColumn<QByteArray>("json_value");
        QTest::newRow("named") << "AS15169 Google LLC" << QByteArray("AS15169 Google LLC")
                               << QByteArray("\"AS15169 Google LLC\"");
        QTest::newRow("unknown") << "" << QByteArray("") << QByteArray("\"\"");
        QTest::newRow("comma and quotes") << "AS64500 \"Acme, Inc.\"" << QByteArray("\"AS64500 \"\"Acme, Inc.\"\"\"")
                                          << QByteArray("\"AS64500 \\\"Acme, Inc.\\\"\"");
        QTest::newRow("accents") << "AS27699 TELEFÔNICA BRASIL S.A" << QByteArray("AS27699 TELEFÔNICA BRASIL S.A")
                                 << QByteArray("\"AS27699 TELEFÔNICA BRASIL S.A\"");
    }

    void source_as_comes_last()
    {
        QFETCH(QString, as);
        QFETCH(QByteArray, csv_field);
        QFETCH(QByteArray, json_value);
        const QString cells[6] = {"10.0.0.1", "US", "192.0.2.7", "TCP", "64", "Linux/Android"};
        const qint64 time_us = 1'400'443'065'266'000;

        std::string csv;
        vantrel::append_export_header(ExportFormat::csv, csv);
        vantrel::append_export_row(ExportFormat::csv, csv, time_us, cells, as);
        QCOMPARE(QByteArray::fromStdString(csv),
                 "HORA,ORIGEN,GEO,DESTINO,PROTO,TTL,SISTEMA,ASN\r\n"
                 "2014-05-18T19:57:45.266000Z,10.0.0.1,US,192.0.2.7,TCP,64,Linux/Android,"
                     + csv_field + "\r\n");

        std::string json;
        // Adds nothing for JSON Lines: the expected text below starts directly with the row.
        vantrel::append_export_header(ExportFormat::json_lines, json);
        vantrel::append_export_row(ExportFormat::json_lines, json, time_us, cells, as);
        QCOMPARE(QByteArray::fromStdString(json),
                 "{\"time\":\"2014-05-18T19:57:45.266000Z\",\"source\":\"10.0.0.1\",\"country\":\"US\","
                 "\"destination\":\"192.0.2.7\",\"protocol\":\"TCP\",\"ttl\":64,\"system\":\"Linux/Android\",\"as\":"
                     + json_value + "}\n");
        QJsonParseError error{};
        const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        // The default tells a missing or non-string member from an empty one. For the unknown
        // system, as must be present and empty, not "(none)".
        QCOMPARE(object.value(QLatin1String("as")).toString(QStringLiteral("(none)")), as);
    }

    // Every capture of the repository, without a window: each CSV line and each JSON line holds
    // the record the worker made of that packet, and the texts the table shows for it.
    void captures_export_as_the_table_shows_data()
    {
        QTest::addColumn<QString>("capture");
        const QDir captures(QStringLiteral(VANTREL_CAPTURES_DIR));
        const QStringList names = captures.entryList({"*.pcap", "*.pcapng"}, QDir::Files, QDir::Name);
        // A wrong folder would give no names, and so no comparisons to fail. The lower bound turns
        // that into a failure.
        QVERIFY(names.size() > 100);
        for (const QString& name : names)
            QTest::newRow(qPrintable(name)) << captures.filePath(name);
    }

    void captures_export_as_the_table_shows()
    {
        QFETCH(QString, capture);
        const QList<PacketRecord> records = records_of(capture);
        // The table is filled with the same records the run without a window should produce, so
        // model_row gives what the window would show for each.
        TrafficModel table(fixture_dir_.path());
        for (const PacketRecord& record : records)
            table.append(record);

        for (const QString& name : {QStringLiteral("rows.csv"), QStringLiteral("rows.jsonl")}) {
            QTemporaryDir dir;
            const QString out = dir.filePath(name);
            const HeadlessOutcome outcome = export_headless(capture, out);
            // Any finished run will do, not only status 0: a capture that ends inside a packet
            // gives status 1, and its rows are still compared.
            QVERIFY2(outcome.status >= 0, outcome.said.c_str());
            QCOMPARE(outcome.rows, std::uint64_t(records.size()));
            QString problem;
            const QList<QStringList> rows = read_rows(out, *vantrel::export_format_for(out), &problem);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            QCOMPARE(rows.size(), records.size());
            for (qsizetype i = 0; i < rows.size(); ++i) {
                const PacketRecord& r = records.at(i);
                // The first comparison ties the file to the worker's record, the second to the
                // cells of the table. An error shared by the exporter and the table passes the
                // second but not the first.
                QCOMPARE(rows.at(i), (QStringList{iso_time(r.time_us), r.src, r.geo, r.dst, r.proto, QString::number(r.ttl), r.os, r.asn}));
                QCOMPARE(rows.at(i), model_row(table, std::uint64_t(i)));
            }
        }
    }

    // The real program without a window: how it ends, what it says, what it leaves.
    void headless_program_data()
    {
        QTest::addColumn<QString>("input");   // "cut": a capture cut inside a packet
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("said");
        // Stops at the bracket because the test looks for this text inside the output and the
        // count depends on the capture.
        QTest::newRow("whole file") << "whole" << "out.csv" << 0 << "Tabla exportada: out.csv (";
        // More rows than one formatting table holds: the next one takes over in order.
        QTest::newRow("many rows") << "many" << "out.ndjson" << 0 << "Tabla exportada: out.ndjson (200000 filas)";
        QTest::newRow("cut file") << "cut" << "out.jsonl" << 1 << "❌ Archivo cortado: cut.pcap";
        QTest::newRow("missing file") << "missing" << "out.csv" << 1 << "❌ No se pudo abrir missing.pcap";
        QTest::newRow("not a capture") << "text" << "out.csv" << 1 << "no es una captura pcap ni pcapng";
        QTest::newRow("output exists") << "whole" << "exists.csv" << 1 << "--export exists.csv: ya existe y no se sustituye";
        QTest::newRow("standard output") << "whole" << "-" << 0 << "Tabla exportada: salida estándar (";
    }

    void headless_program()
    {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QFETCH(int, status);
        QFETCH(QString, said);
        QTemporaryDir dir;
        const QString whole = QStringLiteral(VANTREL_CAPTURES_DIR "/afs.pcap");
        QFile source(whole);
        QVERIFY(source.open(QIODevice::ReadOnly));
        const QByteArray bytes = source.readAll();
        // For "missing" the name is passed on but no file is made, which is the case being tested.
        QString name = input + QStringLiteral(".pcap");
        QFile made(dir.filePath(name));
        if (input == QLatin1String("many"))
            QVERIFY(frames::write_numbered_capture(made.fileName(), 200000));
        if (input == QLatin1String("whole") || input == QLatin1String("cut") || input == QLatin1String("text")) {
            QVERIFY(made.open(QIODevice::WriteOnly));
            made.write(input == QLatin1String("text") ? QByteArray("hola\n")
                       : input == QLatin1String("cut") ? bytes.left(bytes.size() / 2 + 3) : bytes);
            // Closing writes out what QFile still buffers. The program and records_of read the
            // file by name and would otherwise find it shorter.
            made.close();
        }
        const QByteArray earlier = "an earlier file\n";
        if (output == QLatin1String("exists.csv")) {
            QFile kept(dir.filePath(output));
            QVERIFY(kept.open(QIODevice::WriteOnly));
            kept.write(earlier);
        }

        QProcess run;
        // The names are given relative to this folder, so the messages hold out.csv rather than a
        // temporary path that changes from run to run.
        run.setWorkingDirectory(dir.path());
        // Nothing creates none.sock, so the run doesn't depend on a geolocation service that may
        // be running on this machine.
        run.start(program(), {"-r", name, "--export", output, "--geo-socket", dir.filePath("none.sock")});
        QVERIFY(run.waitForFinished(120000));
        // Checked before the exit code, which has no meaning if the program crashed.
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        const QString err = QString::fromUtf8(run.readAllStandardError());
        QVERIFY2(err.contains(said), qPrintable(err));
        QCOMPARE(run.exitCode(), status);
        const QByteArray out = run.readAllStandardOutput();

        if (output == QLatin1String("exists.csv")) {
            QFile kept(dir.filePath(output));
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), earlier);
            return;
        }
        // Rows read before a cut are written whole, each a valid line.
        const QList<PacketRecord> records = input == QLatin1String("whole") || input == QLatin1String("cut")
                || input == QLatin1String("many")
            ? records_of(dir.filePath(name))
            : QList<PacketRecord>{};
        QString problem;
        QList<QStringList> rows;
        if (output == QLatin1String("-")) {
            // The rows go through a file because read_rows takes a path. They would not parse if
            // the confirmation were mixed in, and that one is looked for on standard error.
            QFile copy(dir.filePath("stdout.jsonl"));
            QVERIFY(copy.open(QIODevice::WriteOnly));
            copy.write(out);
            copy.close();
            rows = read_rows(copy.fileName(), ExportFormat::json_lines, &problem);
        } else {
            // With a file as the target, standard output must stay empty.
            QCOMPARE(out, QByteArray());
            // A run that failed before its first row leaves no file behind.
            if (input == QLatin1String("missing") || input == QLatin1String("text")) {
                QVERIFY(!QFile::exists(dir.filePath(output)));
                return;
            }
            rows = read_rows(dir.filePath(output), *vantrel::export_format_for(output), &problem);
        }
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(rows.size(), records.size());
        for (qsizetype i = 0; i < rows.size(); ++i) {
            const PacketRecord& r = records.at(i);
            QCOMPARE(rows.at(i), (QStringList{iso_time(r.time_us), r.src, r.geo, r.dst, r.proto, QString::number(r.ttl), r.os, r.asn}));
        }
        // Two empty lists would also compare equal, so these checks make sure that there were rows
        // to compare.
        if (input == QLatin1String("whole"))
            QVERIFY(rows.size() > 100);
        if (input == QLatin1String("cut"))
            QVERIFY(!rows.isEmpty());
    }

    // From the window: all rows or those the filter shows, as the table shows them (an edited
    // cell included), confirmed in the status bar.
    void window_export_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<bool>("only_shown");
        QTest::addColumn<QString>("name");
        QTest::newRow("no filter, CSV") << "" << false << "rows.csv";
        QTest::newRow("no filter, JSON Lines") << "" << false << "rows.ndjson";
        QTest::newRow("filter on, all rows") << "UDP" << false << "rows.jsonl";
        QTest::newRow("filter on, shown rows") << "UDP" << true << "rows.csv";
        // The text stands in the edited cell of the last row, so the filter has to look at the
        // cell as edited and not at the record behind it.
        QTest::newRow("filter on, shown rows, JSON") << "odd" << true << "rows.jsonl";
    }

    void window_export()
    {
        QFETCH(QString, filter);
        QFETCH(bool, only_shown);
        QFETCH(QString, name);
        QTemporaryDir dir;
        auto w = make_quiet_window(fixture_dir_);
        for (const PacketRecord& record : records_of(QStringLiteral(VANTREL_CAPTURES_DIR "/afs.pcap")))
            w->agregar_datos(record);
        // A collected flow without a TTL: null in JSON, read back as its cell.
        w->agregar_datos(make_record("10.0.0.3", "US", "10.0.0.4", "UDP", PacketRecord::kNoTtl, "??"));
        w->agregar_datos(make_record("10.0.0.1", "LAN", "10.0.0.2", "UDP", 64, "Linux/Android"));
        // An edited cell, with what CSV and JSON have to quote.
        w->traffic->set_text(w->traffic->row_count() - 1, 5, QStringLiteral("odd, \"quoted\"\nline"));
        QCoreApplication::processEvents();
        w->search_bar->setText(filter);
        // Filtering goes on in the event loop. Exporting before it ends would compare the file
        // with a set of shown rows that is still changing.
        QTRY_VERIFY(!w->traffic->filtering());

        const QString out = dir.filePath(name);
        bool asked = false;
        w->ask_table_export = [&] {
            asked = true;
            return VantrelAnalyzer::TableExportChoice{out, only_shown};
        };
        // Ctrl+S, as the analyst presses it.
        w->show();
        // A shortcut reaches only the active window, so the key is sent once the window system has
        // made it so.
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        QTest::keyClick(w.get(), Qt::Key_S, Qt::ControlModifier);
        // keyClick handles the key before it returns, so the question must have been asked by now.
        // Otherwise the wait below would pass at once, with no export started.
        QVERIFY(asked);
        QTRY_VERIFY_WITH_TIMEOUT(!w->exporting(), 30000);

        QList<QStringList> expected;
        // The expected rows are read from the model in table order, which the file has to keep
        // with a filter on as well.
        for (std::uint64_t row = 0; row < w->traffic->row_count(); ++row) {
            if (!only_shown || w->traffic->is_shown(row))
                expected << model_row(*w->traffic, row);
        }
        QVERIFY(!expected.isEmpty());
        // Shows that the filter hid something when only shown rows were asked for, and that
        // nothing is missing otherwise. If every row passed the filter, the test couldn't tell the
        // two choices apart.
        QCOMPARE(expected.size() < int(w->traffic->row_count()), only_shown);
        QString problem;
        const QList<QStringList> rows = read_rows(out, *vantrel::export_format_for(out), &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(rows, expected);
        QCOMPARE(w->status->currentMessage(), QStringLiteral("Tabla exportada: %1 (%2 %3)")
                                                  .arg(out)
                                                  .arg(expected.size())
                                                  .arg(expected.size() == 1 ? "fila" : "filas"));
        // Editing is back once the file is written.
        QVERIFY(w->table->editTriggers() != QAbstractItemView::NoEditTriggers);
    }

    // Cancelled: the earlier file as it was, no temporary file left, editing back.
    void window_cancel_keeps_the_old_file()
    {
        QTemporaryDir dir;
        auto w = make_quiet_window(fixture_dir_);
        for (int i = 0; i < 400000; ++i)
            w->agregar_datos(make_record(QStringLiteral("10.0.%1.%2").arg(i / 256 % 256).arg(i % 256), "LAN", "192.0.2.7",
                                         "TCP", 64, "Linux/Android"));
        const QString out = dir.filePath(QStringLiteral("rows.csv"));
        const QByteArray earlier = "an earlier export\n";
        {
            QFile file(out);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(earlier);
        }
        w->ask_table_export = [&] { return VantrelAnalyzer::TableExportChoice{out, false}; };
        w->exportar_tabla();
        // exportar_tabla returns while the file is still being written, so the dialog and the
        // locked table can be examined here.
        QVERIFY(w->exporting());
        QVERIFY(w->export_progress);
        QCOMPARE(w->table->editTriggers(), QAbstractItemView::NoEditTriggers);
        // The dialog's own button, as the analyst clicks it.
        QPushButton* cancel = nullptr;
        // The button is found by its label, and cancel stays null if none has it, which the check
        // below reports.
        for (QPushButton* button : w->export_progress->findChildren<QPushButton*>())
            cancel = button->text() == QLatin1String("Cancelar") ? button : cancel;
        QVERIFY(cancel);
        cancel->click();
        QTRY_VERIFY_WITH_TIMEOUT(!w->exporting(), 30000);
        QCOMPARE(w->status->currentMessage(), QStringLiteral("Exportación cancelada: %1 no se ha escrito").arg(out));
        QFile kept(out);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), earlier);
        // The hidden names are listed too, so a temporary file left beside the old one would
        // appear.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"rows.csv"});
    }

    // The file holds the table as it was when asked: a record that arrives meanwhile waits, and
    // becomes a row once the file is written.
    void window_holds_new_rows_while_writing()
    {
        QTemporaryDir dir;
        auto w = make_quiet_window(fixture_dir_);
        // The record below has to arrive before the export ends, which takes a table this large.
        constexpr int kRows = 1'500'000;
        for (int i = 0; i < kRows; ++i)
            w->agregar_datos(make_record(QStringLiteral("10.1.%1.%2").arg(i / 256 % 256).arg(i % 256), "LAN", "192.0.2.7",
                                         "UDP", 64, "Linux/Android"));
        QCoreApplication::processEvents();
        const QString out = dir.filePath(QStringLiteral("rows.jsonl"));
        w->ask_table_export = [&] { return VantrelAnalyzer::TableExportChoice{out, false}; };
        w->exportar_tabla();
        QVERIFY(w->exporting());

        const QByteArray frame = frames::ethernet(frames::ipv4_packet("10.9.9.9", "192.0.2.8", 17, 99, frames::udp_header()));
        pcap_pkthdr header{};
        // Equal lengths say that the packet was captured whole.
        header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
        // The packet is handed to the worker directly, as a capture would do, so the test needs
        // neither a network interface nor the rights to open one.
        w->worker->process_pkt(&header, reinterpret_cast<const unsigned char*>(frame.constData()));
        std::uint64_t most_while_writing = 0;
        // Called at each poll of the wait below. It tests exporting first, so that the row count
        // is sampled only while the file is being written and not after the waiting record has
        // come in.
        const auto writing = [&] {
            if (!w->exporting())
                return false;
            most_while_writing = std::max(most_while_writing, w->traffic->row_count());
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!writing(), 60000);
        // A higher count means that the new row got in during the export. It also fails if no
        // sample was taken, as the maximum would still be 0.
        QCOMPARE(most_while_writing, std::uint64_t(kRows));
        QTRY_COMPARE(w->traffic->row_count(), std::uint64_t(kRows + 1));
        QCOMPARE(w->traffic->text(kRows, 0), QStringLiteral("10.9.9.9"));
        QTRY_VERIFY(w->status->currentMessage().endsWith(QStringLiteral("Tráfico capturado: %1").arg(kRows + 1)));
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // JSON Lines has no header, so there are as many line feeds as rows: 1'500'000, without
        // the one that arrived later.
        QCOMPARE(file.readAll().count('\n'), kRows);
    }

    // A full disk, said as such (not "Unknown error"): nothing confirmed, an earlier file as it
    // was, and neither a part of the file nor a temporary one left behind.
    void window_full_disk_keeps_the_old_file_data()
    {
        QTest::addColumn<bool>("earlier");
        QTest::newRow("an earlier file") << true;
        QTest::newRow("a new name") << false;
    }

    void window_full_disk_keeps_the_old_file()
    {
        QFETCH(bool, earlier);
        if (geteuid() != 0)
            QSKIP("mounting a small file system of our own needs root");
        QTemporaryDir dir;
        // Mounted over the temporary folder, so the export finds only 64 kB there. Declared after
        // dir, it is destroyed before the folder it covers.
        const SmallTmpfs disk(dir.path(), "size=64k,mode=0755");
        // A system that can't offer the mount skips the test; a mount that should have worked and
        // didn't fails it.
        if (!disk.skip_reason().isEmpty())
            QSKIP(qPrintable(disk.skip_reason()));
        QVERIFY2(disk.mounted(), qPrintable(disk.failure()));
        const QString out = dir.filePath(QStringLiteral("rows.jsonl"));
        const QByteArray earlier_rows = "{\"an\":\"earlier export\"}\n";
        if (earlier) {
            QFile file(out);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(earlier_rows);
        }
        // Taken once the earlier file is in place: one name in the first case, none in the second.
        // The same listing is expected after the failed export.
        const QStringList before = everything_in(dir.path());
        auto w = make_quiet_window(fixture_dir_);
        // Some 550 kB of rows for 64 kB of room.
        for (int i = 0; i < 5000; ++i)
            w->agregar_datos(make_record("10.0.0.1", "LAN", "192.0.2.7", "TCP", 64, "Linux/Android"));
        QCOMPARE(export_from_window(*w, out), refused(out, "el disco está lleno"));
        QCOMPARE(everything_in(dir.path()), before);
        if (earlier) {
            QFile kept(out);
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), earlier_rows);
        }
    }

    // What a name already holds, when the export may replace it: only a regular file of the
    // user's own, as the save dialog asked to overwrite it. A link is never written through, and a
    // FIFO, a device, a socket, a folder or another user's file stays as it was.
    void window_export_replaces_only_an_own_file_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("why");  // empty: written by the export
        QTest::newRow("nothing") << "nothing" << "";
        QTest::newRow("own file") << "own file" << "";
        QTest::newRow("FIFO") << "fifo" << "es una FIFO, no un archivo normal: no se sustituye";
        QTest::newRow("device") << "device" << "es un dispositivo, no un archivo normal: no se sustituye";
        QTest::newRow("socket") << "socket" << "es un socket, no un archivo normal: no se sustituye";
        QTest::newRow("folder") << "folder" << "es una carpeta, no un archivo normal: no se sustituye";
        QTest::newRow("another user's file") << "other's file" << "es de otro usuario: no se sustituye";
        const char* link = "es un enlace simbólico: no se escribe a través de él (elija el archivo mismo)";
        QTest::newRow("own link to own file") << "own link" << link;
        QTest::newRow("dangling link") << "dangling link" << link;
    }

    void window_export_replaces_only_an_own_file()
    {
        QFETCH(QString, kind);
        QFETCH(QString, why);
        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("rows.csv"));
        const QByteArray name = QFile::encodeName(out);
        const QByteArray earlier = "an earlier export\r\n";
        // True only if the file opened and took all the bytes, so a set-up that went wrong stops
        // the test at its QVERIFY.
        const auto write = [](const QString& path, const QByteArray& bytes) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
        };
        // Declared outside the branches so that the descriptor stays open through the export and
        // is closed when the test ends.
        vantrel::UniqueFd socket;
        if (kind == QLatin1String("own file")) {
            QVERIFY(write(out, earlier));
            QCOMPARE(::chmod(name.constData(), 0604), 0);  // not what a new file gets
            // A group of its own, kept as the permissions are (root may give any).
            if (geteuid() == 0)
                QCOMPARE(::chown(name.constData(), static_cast<uid_t>(-1), kOtherUser), 0);
        } else if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(name.constData(), 0644), 0);
        } else if (kind == QLatin1String("device")) {
            // The numbers of /dev/null.
            if (::mknod(name.constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                QSKIP(qPrintable(QStringLiteral("cannot make a device node: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))));
        } else if (kind == QLatin1String("socket")) {
            socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The address is zeroed and the name must be shorter than sun_path, so the copy below
            // is followed by a terminating null.
            QVERIFY(socket && std::size_t(name.size()) < sizeof address.sun_path);
            std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
            QCOMPARE(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("rows.csv")));
            QVERIFY(write(dir.filePath(QStringLiteral("rows.csv/inside")), earlier));
        } else if (kind == QLatin1String("other's file")) {
            if (geteuid() != 0)
                QSKIP("giving a file to another user needs root");
            QVERIFY(write(out, earlier));
            QCOMPARE(::chown(name.constData(), kOtherUser, kOtherUser), 0);
        } else if (kind == QLatin1String("own link")) {
            QVERIFY(write(dir.filePath(QStringLiteral("target.csv")), earlier));
            // A relative target is resolved from the folder of the link, so this points to the
            // target.csv just written beside it.
            QCOMPARE(::symlink("target.csv", name.constData()), 0);
        } else if (kind == QLatin1String("dangling link")) {
            QCOMPARE(::symlink("nowhere.csv", name.constData()), 0);
        }
        const Entry before = entry_at(out);
        const QStringList names = everything_in(dir.path());
        // Taken for every kind. Where the name doesn't exist the entry is simply not present, and
        // the comparison afterwards checks that it still isn't.
        const Entry target_before = entry_at(dir.filePath(QStringLiteral("target.csv")));
        const Entry inside_before = entry_at(dir.filePath(QStringLiteral("rows.csv/inside")));

        auto w = make_quiet_window(fixture_dir_);
        w->agregar_datos(make_record("10.0.0.1", "LAN", "192.0.2.7", "TCP", 64, "Linux/Android"));
        w->agregar_datos(make_record("10.0.0.2", "ES", "192.0.2.8", "UDP", 128, "Windows"));
        const QString said = export_from_window(*w, out);
        // Nothing left beside it: no temporary file, no part of one.
        QCOMPARE(everything_in(dir.path()), names.isEmpty() ? QStringList{"rows.csv"} : names);
        if (why.isEmpty()) {
            QCOMPARE(said, QStringLiteral("Tabla exportada: %1 (2 filas)").arg(out));
            QString problem;
            const QList<QStringList> rows = read_rows(out, ExportFormat::csv, &problem);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            QCOMPARE(rows, (QList<QStringList>{model_row(*w->traffic, 0), model_row(*w->traffic, 1)}));
            const Entry after = entry_at(out);
            QVERIFY(S_ISREG(after.mode));
            QCOMPARE(after.owner, geteuid());
            if (kind == QLatin1String("nothing")) {
                // The permissions an ordinary new file gets: with a mask of 022, 0666 becomes
                // 0644. A temporary file's private 0600 must not be left on it.
                QCOMPARE(after.mode & 07777, mode_t(0666 & ~current_umask()));
            } else {
                // A different inode shows that a new file took the place of the old one instead of
                // being written into it. The permissions and the group then have to be carried
                // over, which the next two lines check.
                QVERIFY(after.inode != before.inode);
                QCOMPARE(after.mode & 07777, mode_t(0604));
                QCOMPARE(after.group, before.group);
            }
            return;
        }
        QCOMPARE(said, refused(out, why.toUtf8().constData()));
        QCOMPARE(entry_at(out), before);
        QCOMPARE(entry_at(dir.filePath(QStringLiteral("target.csv"))), target_before);
        QCOMPARE(entry_at(dir.filePath(QStringLiteral("rows.csv/inside"))), inside_before);
        // Writing through the dangling link would have created its target.
        QVERIFY(!entry_at(dir.filePath(QStringLiteral("nowhere.csv"))).present);
    }

    // In a folder everyone may write to (sticky, as /tmp), another user's link at the export's name
    // pointing at a file of the analyst's (as ~/.ssh/authorized_keys): refused, the file untouched,
    // nothing written beside it.
    void window_export_refuses_another_users_link_in_a_shared_folder()
    {
        if (geteuid() != 0)
            QSKIP("giving a link to another user needs root");
        QTemporaryDir dir;
        const QString shared = dir.filePath(QStringLiteral("shared"));
        const QString keys = dir.filePath(QStringLiteral("home/.ssh"));
        QVERIFY(QDir().mkpath(keys));
        QVERIFY(QDir().mkdir(shared));
        // Set with chmod because the umask would take bits away from the mode given when the
        // folder is made.
        QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
        const QString victim = keys + QStringLiteral("/authorized_keys");
        {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJ0 analyst@desk\n");
        }
        QCOMPARE(::chmod(QFile::encodeName(victim).constData(), 0600), 0);
        const QString out = shared + QStringLiteral("/Vantrel_Tabla.csv");
        const QByteArray link = QFile::encodeName(out);
        QCOMPARE(::symlink(QFile::encodeName(victim).constData(), link.constData()), 0);
        // lchown changes the link itself. chown would follow it and give the file it points to
        // away instead.
        QCOMPARE(::lchown(link.constData(), kOtherUser, kOtherUser), 0);
        const Entry link_before = entry_at(out);
        const Entry victim_before = entry_at(victim);
        // Confirms the set-up: the name in the shared folder belongs to the other user, or the
        // test would repeat the case of the user's own link.
        QCOMPARE(link_before.owner, kOtherUser);

        auto w = make_quiet_window(fixture_dir_);
        w->agregar_datos(make_record("10.0.0.1", "LAN", "192.0.2.7", "TCP", 64, "Linux/Android"));
        QCOMPARE(export_from_window(*w, out),
                 refused(out, "es un enlace simbólico: no se escribe a través de él (elija el archivo mismo)"));
        // The entry includes the inode and the permissions, so this also notices a file that was
        // replaced by one with the same bytes.
        QCOMPARE(entry_at(victim), victim_before);
        QCOMPARE(entry_at(out), link_before);
        QCOMPARE(everything_in(keys), QStringList{"authorized_keys"});
        QCOMPARE(everything_in(shared), QStringList{"Vantrel_Tabla.csv"});
    }
};

// Supplies main, which creates the application object and runs the slots. The moc file is included
// below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestExport)
#include "test_export.moc"
