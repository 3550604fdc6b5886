#include "table_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>

#include <QFile>

#include "file_writes.h"
#include "traffic_model.h"
#include "unique_fd.h"

namespace vantrel {

namespace {

// Rows gathered before each write to the file.
constexpr std::size_t kWriteBytes = 4 << 20;

void append_digits(std::string& out, std::int64_t value, int width)
{
    char digits[20];
    int size = 0;
    do {
        digits[size++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 || size < width);
    std::reverse(digits, digits + size);
    out.append(digits, static_cast<std::size_t>(size));
}

// Bytes that CSV has to quote, and those JSON has to escape.
constexpr unsigned char kCsvSpecial = 1;
constexpr unsigned char kJsonSpecial = 2;
constexpr auto kSpecial = [] {
    std::array<unsigned char, 128> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = kJsonSpecial;
    table['\n'] = table['\r'] = kCsvSpecial | kJsonSpecial;
    table[','] = kCsvSpecial;
    table['"'] = kCsvSpecial | kJsonSpecial;
    table['\\'] = kJsonSpecial;
    return table;
}();

// Appends the text as UTF-8 (a lone surrogate, which no valid text holds, becomes U+FFFD) and
// returns which kinds of special bytes it holds.
unsigned char append_utf8(std::string& out, const QString& text)
{
    const auto* units = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype size = text.size();
    const std::size_t start = out.size();
    // At most three bytes per unit (a pair of two gives four).
    out.resize(start + 3 * static_cast<std::size_t>(size));
    char* at = out.data() + start;
    unsigned char special = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const char32_t unit = units[i];
        if (unit < 0x80) {
            special |= kSpecial[unit];
            *at++ = static_cast<char>(unit);
            continue;
        }
        char32_t code = unit;
        if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < size && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
            code = 0x10000 + ((unit - 0xd800) << 10) + (units[i + 1] - 0xdc00);
            ++i;
        } else if (unit >= 0xd800 && unit <= 0xdfff) {
            code = 0xfffd;
        }
        if (code < 0x800) {
            *at++ = static_cast<char>(0xc0 | (code >> 6));
        } else if (code < 0x10000) {
            *at++ = static_cast<char>(0xe0 | (code >> 12));
            *at++ = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        } else {
            *at++ = static_cast<char>(0xf0 | (code >> 18));
            *at++ = static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            *at++ = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        }
        *at++ = static_cast<char>(0x80 | (code & 0x3f));
    }
    out.resize(static_cast<std::size_t>(at - out.data()));
    return special;
}

}  // namespace

// RFC 4180: a field holding a comma, a quote or a line break goes between quotes, each quote
// in it doubled.
void append_csv_field(std::string& out, const QString& text)
{
    const std::size_t start = out.size();
    if (!(append_utf8(out, text) & kCsvSpecial))
        return;
    const std::string field = out.substr(start);
    out.resize(start);
    out.push_back('"');
    for (const char byte : field) {
        if (byte == '"')
            out.push_back('"');
        out.push_back(byte);
    }
    out.push_back('"');
}

namespace {

void append_json_string(std::string& out, const QString& text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const std::size_t start = out.size();
    if (append_utf8(out, text) & kJsonSpecial) {
        const std::string raw = out.substr(start);
        out.resize(start);
        for (const char c : raw) {
            const auto byte = static_cast<unsigned char>(c);
            switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0xf]);
                } else {
                    out.push_back(c);
                }
            }
        }
    }
    out.push_back('"');
}

// The TTL as a JSON number when the cell holds a whole number as JSON writes one; a cell edited
// into anything else keeps its text.
void append_json_ttl(std::string& out, const QString& text)
{
    const qsizetype size = text.size();
    bool number = size > 0 && size <= 18;
    for (qsizetype i = 0; number && i < size; ++i) {
        const char16_t unit = text.at(i).unicode();
        number = (unit >= u'0' && unit <= u'9') || (unit == u'-' && i == 0 && size > 1);
    }
    if (number) {
        const qsizetype first = text.at(0) == u'-' ? 1 : 0;
        number = !(text.at(first) == u'0' && size > first + 1);
    }
    if (number)
        append_utf8(out, text);
    else
        append_json_string(out, text);
}

QString error_text(int error)
{
    if (error == ENOSPC)
        return QStringLiteral("el disco está lleno");
    char buffer[256];
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));
}

// Why the entry found at the export's name must stay as it is; empty when the export may put
// its file there. Only a regular file of the user's own is replaced (the save dialog asked about
// it): never is a link written through, as the kernel itself would refuse another user's link in
// a folder everyone may write to, and never does a FIFO, a device or someone else's file make
// way for a new one.
QString refusal(const struct stat& found)
{
    const mode_t type = found.st_mode & S_IFMT;
    if (type == S_IFLNK)
        return QStringLiteral("es un enlace simbólico: no se escribe a través de él (elija el archivo mismo)");
    const auto not_a_file = [](const char* what) {
        return QStringLiteral("es %1, no un archivo normal: no se sustituye").arg(QString::fromUtf8(what));
    };
    if (type == S_IFDIR)
        return not_a_file("una carpeta");
    if (type == S_IFIFO)
        return not_a_file("una FIFO");
    if (type == S_IFCHR || type == S_IFBLK)
        return not_a_file("un dispositivo");
    if (type == S_IFSOCK)
        return not_a_file("un socket");
    if (type != S_IFREG)
        return QStringLiteral("no es un archivo normal: no se sustituye");
    if (found.st_uid != ::geteuid())
        return QStringLiteral("es de otro usuario: no se sustituye");
    // What a shell's redirection would refuse too.
    if (::geteuid() != 0 && !(found.st_mode & S_IWUSR))
        return QStringLiteral("es de solo lectura: no se sustituye");
    return {};
}

}  // namespace

std::optional<ExportFormat> export_format_for(const QString& path)
{
    if (path == QLatin1String("-"))
        return ExportFormat::json_lines;
    if (path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive) && path.size() > 4)
        return ExportFormat::csv;
    if ((path.endsWith(QLatin1String(".jsonl"), Qt::CaseInsensitive) && path.size() > 6)
        || (path.endsWith(QLatin1String(".ndjson"), Qt::CaseInsensitive) && path.size() > 7))
        return ExportFormat::json_lines;
    return std::nullopt;
}

void append_capture_time(std::string& out, std::int64_t time_us)
{
    // Days and microseconds of the day, rounded towards the past also before 1970.
    constexpr std::int64_t kDayUs = 86'400'000'000;
    std::int64_t days = time_us / kDayUs;
    std::int64_t of_day = time_us % kDayUs;
    if (of_day < 0) {
        of_day += kDayUs;
        --days;
    }
    // The civil date of a count of days since 1970-01-01 (proleptic Gregorian calendar).
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    const std::int64_t seconds = of_day / 1'000'000;
    if (year >= 0 && year <= 9999) {
        // The usual case, written in place: YYYY-MM-DDTHH:MM:SS.ffffffZ.
        char text[] = "0000-00-00T00:00:00.000000Z";
        const auto put = [&text](int at, std::int64_t value, int width) {
            for (int i = at + width - 1; i >= at; --i, value /= 10)
                text[i] = static_cast<char>('0' + value % 10);
        };
        put(0, year, 4);
        put(5, month, 2);
        put(8, day, 2);
        put(11, seconds / 3600, 2);
        put(14, seconds / 60 % 60, 2);
        put(17, seconds % 60, 2);
        put(20, of_day % 1'000'000, 6);
        out.append(text, sizeof text - 1);
        return;
    }
    if (year < 0)
        out.push_back('-');
    append_digits(out, year < 0 ? -year : year, 4);
    out.push_back('-');
    append_digits(out, month, 2);
    out.push_back('-');
    append_digits(out, day, 2);
    out.push_back('T');
    append_digits(out, seconds / 3600, 2);
    out.push_back(':');
    append_digits(out, seconds / 60 % 60, 2);
    out.push_back(':');
    append_digits(out, seconds % 60, 2);
    out.push_back('.');
    append_digits(out, of_day % 1'000'000, 6);
    out.push_back('Z');
}

void append_export_header(ExportFormat format, std::string& out)
{
    if (format == ExportFormat::csv)
        out += "HORA,ORIGEN,GEO,DESTINO,PROTO,TTL,SISTEMA,ASN\r\n";
}

namespace {

// `ttl_absent`: the row came without a TTL and its cell says so; JSON then holds null, which a
// reader takes for "none" where the words of the cell would be a text among numbers.
void append_row(ExportFormat format, std::string& out, std::int64_t time_us, const QString (&cells)[6],
                const QString& source_as, bool ttl_absent)
{
    if (format == ExportFormat::csv) {
        append_capture_time(out, time_us);
        for (const QString& cell : cells) {
            out.push_back(',');
            append_csv_field(out, cell);
        }
        out.push_back(',');
        append_csv_field(out, source_as);
        out += "\r\n";
        return;
    }
    out += "{\"time\":\"";
    append_capture_time(out, time_us);
    out += "\",\"source\":";
    append_json_string(out, cells[0]);
    out += ",\"country\":";
    append_json_string(out, cells[1]);
    out += ",\"destination\":";
    append_json_string(out, cells[2]);
    out += ",\"protocol\":";
    append_json_string(out, cells[3]);
    out += ",\"ttl\":";
    if (ttl_absent)
        out += "null";
    else
        append_json_ttl(out, cells[4]);
    out += ",\"system\":";
    append_json_string(out, cells[5]);
    out += ",\"as\":";
    append_json_string(out, source_as);
    out += "}\n";
}

}  // namespace

// The autonomous system comes last, so that readers of the earlier columns by position and of
// the earlier keys by order are unaffected by it.
void append_export_row(ExportFormat format, std::string& out, std::int64_t time_us, const QString (&cells)[6],
                       const QString& source_as)
{
    append_row(format, out, time_us, cells, source_as, false);
}

void append_model_row(ExportFormat format, std::string& out, const TrafficModel& model, std::uint64_t row)
{
    append_model_row(format, out, model, row, model.source_as(row));
}

void append_model_row(ExportFormat format, std::string& out, const TrafficModel& model, std::uint64_t row,
                      const QString& source_as)
{
    const QString cells[6] = {model.text(row, 0), model.text(row, 1), model.text(row, 2),
                              model.text(row, 3), model.text(row, 4), model.text(row, 5)};
    append_row(format, out, model.store()[row].time_us, cells, source_as, model.ttl_absent(row));
}

TableExportJob::TableExportJob(const TrafficModel& model, std::vector<std::uint32_t> rows, bool all,
                               std::uint64_t count, QString path, ExportFormat format)
    : model_(model), rows_(std::move(rows)), all_(all), total_(all ? count : rows_.size()), path_(std::move(path)),
      format_(format)
{
}

TableExportJob::~TableExportJob()
{
    cancel();
    if (thread_.joinable())
        thread_.join();
}

void TableExportJob::start()
{
    thread_ = std::thread([this] {
        run();
        finished_.store(true, std::memory_order_release);
    });
}

ExportTarget::ExportTarget() = default;
ExportTarget::~ExportTarget() = default;

QString write_error_text(int error)
{
    return error_text(error);
}

QString ExportTarget::open(const QString& path)
{
    const QByteArray bytes = QFile::encodeName(path);
    const qsizetype slash = bytes.lastIndexOf('/');
    const QByteArray folder_path = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : bytes.left(slash);
    name_ = bytes.mid(slash + 1);
    if (name_.isEmpty() || name_ == "." || name_ == "..")
        return QStringLiteral("no es un nombre de archivo");
    // O_PATH: a folder one may write to but not list is as good as any.
    folder_.reset(::open(folder_path.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder_)
        return error_text(errno);
    bool present = false;
    if (QString why = look(&present); !why.isEmpty())
        return why;
    file_ = std::make_unique<TemporaryFile>(folder_.get());
    if (const int error = file_->create(name_))
        return error_text(error);
    // The file replaced keeps its group and its permissions; if its group cannot be kept, that
    // group's share is not given to another.
    if (present) {
        struct stat made {};
        mode_t mode = found_.st_mode & 0777;
        if (::fstat(file_->fd(), &made) != 0)
            return error_text(errno);
        if (made.st_gid != found_.st_gid && ::fchown(file_->fd(), static_cast<uid_t>(-1), found_.st_gid) != 0)
            mode &= ~static_cast<mode_t>(0070);
        if ((made.st_mode & 07777) != mode && ::fchmod(file_->fd(), mode) != 0)
            return error_text(errno);
    }
    return {};
}

int ExportTarget::fd() const
{
    return file_ ? file_->fd() : -1;
}

QString ExportTarget::commit()
{
    if (!file_)
        return error_text(EBADF);
    if (::fsync(file_->fd()) != 0 && errno != EINVAL)
        return error_text(errno);
    if (const int error = file_->close())
        return error_text(error);
    // Looked at again: what may have come to the name meanwhile is held to the same rules. The
    // rename then replaces the name itself, never what a link there points to.
    bool present = false;
    if (QString why = look(&present); !why.isEmpty())
        return why;
    if (::renameat(folder_.get(), file_->name().constData(), folder_.get(), name_.constData()) != 0)
        return error_text(errno);
    file_->taken();
    return {};
}

// Whether something is at the name, and why it may not be replaced (empty: it may).
QString ExportTarget::look(bool* present)
{
    *present = ::fstatat(folder_.get(), name_.constData(), &found_, AT_SYMLINK_NOFOLLOW) == 0;
    if (!*present && errno != ENOENT)
        return error_text(errno);
    return *present ? refusal(found_) : QString();
}

void TableExportJob::run()
{
    ExportTarget target;
    if (error_ = target.open(path_); !error_.isEmpty())
        return;

    // One buffer is written out while the next is filled: the file takes the time of the slower
    // of the two, not of both.
    std::string buffer, writing;
    buffer.reserve(kWriteBytes + 4096);
    writing.reserve(kWriteBytes + 4096);
    std::future<int> written;
    int write_error = 0;
    const auto wait_written = [&] {
        if (written.valid())
            write_error = written.get();
        return write_error == 0;
    };
    const auto hand_over = [&] {
        if (!wait_written())
            return false;
        writing.swap(buffer);
        buffer.clear();
        written = std::async(std::launch::async,
                             [fd = target.fd(), &writing] { return write_all(fd, writing.data(), writing.size()); });
        return true;
    };
    append_export_header(format_, buffer);
    for (std::uint64_t i = 0; i < total_; ++i) {
        append_model_row(format_, buffer, model_, all_ ? i : rows_[static_cast<std::size_t>(i)]);
        if (buffer.size() >= kWriteBytes) {
            if (cancelled_.load(std::memory_order_relaxed) || !hand_over()) {
                wait_written();
                if (!cancelled_.load())
                    error_ = error_text(write_error);
                return;
            }
            done_.store(i + 1, std::memory_order_relaxed);
        }
    }
    if (!hand_over() || !wait_written()) {
        error_ = error_text(write_error);
        return;
    }
    if (error_ = target.commit(); !error_.isEmpty())
        return;
    done_.store(total_, std::memory_order_relaxed);
    succeeded_ = true;
}

}  // namespace vantrel
