/*
 * Renders the audit report as PDF bytes and, as a separate step, puts finished bytes on disk under
 * a given name. The two steps share no state, so a rendering that fails has not touched the target
 * file. Text goes through a WinAnsi conversion before libharu draws it, because the fonts are
 * opened with that encoding. Both steps describe a failure through an error pointer, which may be
 * null.
 */
#include "audit_report.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include <hpdf.h>

#include "file_writes.h"
#include "unique_fd.h"

namespace {

struct HpdfFree {
    void operator()(HPDF_Doc doc) const noexcept { HPDF_Free(doc); }
};
using HpdfDocument = std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, HpdfFree>;

// libharu reports errors through this handler; we record the first one and check every status.
struct HpdfError {
    HPDF_STATUS status = HPDF_OK;
    HPDF_STATUS detail = 0;
};

// Returning normally lets libharu carry on, so calls after a failure still run and may report
// errors of their own. Keeping the first status preserves the cause rather than its consequences.
void record_error(HPDF_STATUS status, HPDF_STATUS detail, void* user_data)
{
    auto* error = static_cast<HpdfError*>(user_data);
    if (error->status == HPDF_OK) {
        error->status = status;
        error->detail = detail;
    }
}

QString two(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

}  // namespace

QString report_time_of_day(const LocalTimestamp& t)
{
    return two(t.hour) + two(t.minute) + two(t.second);
}

QString report_date_text(const LocalTimestamp& t)
{
    QString text = QStringLiteral("%1-%2-%3 %4:%5:%6")
                       .arg(t.year, 4, 10, QLatin1Char('0'))
                       .arg(two(t.month), two(t.day), two(t.hour), two(t.minute), two(t.second));
    // Padding to six digits keeps the fraction right: 1500 microseconds give ".001500", not
    // ".1500".
    if (t.microsecond != 0)
        text += QStringLiteral(".%1").arg(t.microsecond, 6, 10, QLatin1Char('0'));
    return text;
}

// Works on whole code points, so a character outside the BMP gives one '?' and not one per
// surrogate. ASCII and 0xA0..0xFF keep their value; the rest are looked up by position, so U+2013
// at index 22 becomes 0x96. Zeros in the table mark bytes with no character.
QByteArray to_win_ansi(const QString& text)
{
    // The code points WinAnsiEncoding places at 0x80..0x9F.
    static constexpr char32_t kHigh[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
        0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    QByteArray out;
    out.reserve(text.size());
    for (const char32_t cp : text.toUcs4()) {
        char byte = '?';
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            byte = static_cast<char>(cp);
        } else {
            for (int i = 0; i < 32; ++i) {
                if (kHigh[i] != 0 && kHigh[i] == cp) {
                    byte = static_cast<char>(0x80 + i);
                    break;
                }
            }
        }
        out.append(byte);
    }
    return out;
}

std::optional<QByteArray> render_audit_report(const QString& date_text, const QStringList& row_lines,
                                              QString* error)
{
    // Declared before the document so that it outlives it: libharu holds this address as the
    // handler's user data.
    HpdfError failure;
    HpdfDocument doc(HPDF_New(&record_error, &failure));
    const auto failed = [&](const char* step) {
        if (error) {
            *error = QStringLiteral("libharu %1: error 0x%2 (%3)")
                         .arg(QLatin1String(step))
                         .arg(static_cast<unsigned>(failure.status), 4, 16, QLatin1Char('0'))
                         .arg(static_cast<unsigned>(failure.detail));
        }
        return std::nullopt;
    };
    if (!doc)
        return failed("HPDF_New");

    HPDF_Page page = HPDF_AddPage(doc.get());
    HPDF_Font bold = HPDF_GetFont(doc.get(), "Helvetica-Bold", "WinAnsiEncoding");
    HPDF_Font regular = HPDF_GetFont(doc.get(), "Helvetica", "WinAnsiEncoding");
    if (!page || !bold || !regular || failure.status != HPDF_OK)
        return failed("page");

    HPDF_Page_BeginText(page);
    HPDF_Page_SetFontAndSize(page, bold, 16);
    HPDF_Page_TextOut(page, 50, 800, to_win_ansi(QStringLiteral("REPORTE DE AUDITORÍA DE RED - VANTREL PRO")).constData());
    HPDF_Page_SetFontAndSize(page, regular, 10);
    HPDF_Page_TextOut(page, 50, 785, to_win_ansi(QStringLiteral("Fecha del reporte: ") + date_text).constData());
    HPDF_Page_EndText(page);

    // PDF allows path operators only outside a text object, hence the EndText before the line and
    // a second BeginText after it.
    HPDF_Page_MoveTo(page, 50, 775);
    HPDF_Page_LineTo(page, 550, 775);
    HPDF_Page_Stroke(page);

    HPDF_Page_BeginText(page);
    HPDF_REAL y = 750;
    for (const QString& line : row_lines) {
        HPDF_Page_TextOut(page, 50, y, to_win_ansi(line).constData());
        y -= 15;
    }
    HPDF_Page_EndText(page);
    // The drawing calls above go unchecked one by one; the handler has kept the first error among
    // them.
    if (failure.status != HPDF_OK)
        return failed("drawing");

    if (HPDF_SaveToStream(doc.get()) != HPDF_OK)
        return failed("HPDF_SaveToStream");
    // The buffer starts uninitialized, so the read below must fill it whole: `size` goes in as the
    // capacity and comes back as the bytes read, and a mismatch counts as failure even when the
    // status is good.
    QByteArray bytes(static_cast<qsizetype>(HPDF_GetStreamSize(doc.get())), Qt::Uninitialized);
    HPDF_UINT32 size = static_cast<HPDF_UINT32>(bytes.size());
    HPDF_ResetStream(doc.get());
    const HPDF_STATUS read = HPDF_ReadFromStream(doc.get(), reinterpret_cast<HPDF_BYTE*>(bytes.data()), &size);
    if ((read != HPDF_OK && read != HPDF_STREAM_EOF) || size != static_cast<HPDF_UINT32>(bytes.size()))
        return failed("HPDF_ReadFromStream");
    return bytes;
}

bool write_file_atomically(const QString& path, const QByteArray& bytes, QString* error)
{
    const auto fail = [&](const char* step, int why) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(why)));
        return false;
    };
    // Created like any new file (0666 less the umask, applied by the kernel): reports are meant to
    // be kept and read, also when the program runs as root. The name is unique in the directory,
    // and the file is removed on any failure.
    const QFileInfo target(path);
    // Creating, renaming and removing all go through this one descriptor, so they stay in the same
    // folder even if its path changes meanwhile.
    const vantrel::UniqueFd folder(
        ::open(QFile::encodeName(target.absolutePath()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return fail("crear", errno);
    const QByteArray name = QFile::encodeName(target.fileName());
    vantrel::TemporaryFile file(folder.get());
    if (const int why = file.create(name))
        return fail("crear", why);
    if (const int why = vantrel::write_all(file.fd(), bytes.constData(), static_cast<std::size_t>(bytes.size())))
        return fail("escribir", why);
    // Data must reach the disk before the rename; otherwise a crash could leave the final name on
    // an empty or partial file.
    if (::fsync(file.fd()) != 0)
        return fail("guardar", errno);
    // Closed before the rename, so that a write error reported only now still leaves the earlier
    // file in place.
    if (const int why = file.close())
        return fail("cerrar", why);
    if (::renameat(folder.get(), file.name().constData(), folder.get(), name.constData()) != 0)
        return fail("renombrar", errno);
    file.taken();
    return true;
}
