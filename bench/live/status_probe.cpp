// Preloaded into the program under test: sees every QStatusBar::showMessage(const QString&, int),
// passes it on unchanged, and publishes the number the message ends with ("... capturado: N")
// and when it last changed, so the benchmark can read the rows shown at any moment. It also sees
// every QLabel::setText(const QString&), and publishes the kernel's drops the program shows
// ("Perdidos por el kernel: N", a label of its own beside the status line).
//
// The record lives in a small file (normally under /dev/shm) named by VANTREL_PROBE_FILE, which
// the benchmark creates; without it the probe only forwards. Layout (little-endian), kept in
// step with live_bench.py:
//   0  u64 sequence      odd while a write is in progress
//   8  i64 count         last number published, -1 before the first
//  16  i64 changed_ns    CLOCK_MONOTONIC of the last change of count
//  24  u64 updates       messages that ended with a number
//  32  u64 others        messages that did not (errors, for the report)
//  40  i64 last_call_ns  CLOCK_MONOTONIC of the last message of either kind
//  48  u32 other_length  UTF-16 units of the last other message kept below
//  52  u32 exporters     the IPFIX collector's status line ends "... capturado: N | Exportadores: K":
//                        K here (0 before), N the count above
//  56  i64 kernel_drops  the last "Perdidos por el kernel: N" shown; 0 before (the program shows
//                        the label only once the kernel has dropped something)
//  64  u16[kOtherUnits]  the last other message
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <QString>

class QLabel;
class QStatusBar;

namespace {

constexpr std::size_t kOtherUnits = 512;

struct Record {
    std::uint64_t sequence;
    std::int64_t count;
    std::int64_t changed_ns;
    std::uint64_t updates;
    std::uint64_t others;
    std::int64_t last_call_ns;
    std::uint32_t other_length;
    std::uint32_t exporters;
    std::int64_t kernel_drops;
    char16_t other[kOtherUnits];
};
static_assert(sizeof(Record) == 64 + 2 * kOtherUnits && offsetof(Record, kernel_drops) == 56
              && offsetof(Record, exporters) == 52);

using ShowMessage = void (*)(QStatusBar*, const QString&, int);
using SetText = void (*)(QLabel*, const QString&);

constexpr const char* kSymbol = "_ZN10QStatusBar11showMessageERK7QStringi";
constexpr const char* kLabelSymbol = "_ZN6QLabel7setTextERK7QString";
constexpr char16_t kDropsPrefix[] = u"Perdidos por el kernel: ";
constexpr char16_t kExportersPrefix[] = u" | Exportadores: ";

Record* record = nullptr;
ShowMessage real_show_message = nullptr;
SetText real_set_text = nullptr;

std::int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

__attribute__((constructor)) void attach()
{
    // The program's own symbol version first; an unversioned lookup for other builds of Qt.
    real_show_message = reinterpret_cast<ShowMessage>(dlvsym(RTLD_NEXT, kSymbol, "Qt_6"));
    if (!real_show_message)
        real_show_message = reinterpret_cast<ShowMessage>(dlsym(RTLD_NEXT, kSymbol));
    real_set_text = reinterpret_cast<SetText>(dlvsym(RTLD_NEXT, kLabelSymbol, "Qt_6"));
    if (!real_set_text)
        real_set_text = reinterpret_cast<SetText>(dlsym(RTLD_NEXT, kLabelSymbol));

    const char* path = std::getenv("VANTREL_PROBE_FILE");
    if (!path || !*path)
        return;
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    void* mapped = mmap(nullptr, sizeof(Record), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped != MAP_FAILED)
        record = static_cast<Record*>(mapped);
}

// The end of the count in `text`: before a trailing " | Exportadores: K" (K into *exporters),
// else the end of the message.
qsizetype count_end(const QChar* text, qsizetype size, std::int64_t* exporters)
{
    constexpr qsizetype kPrefix = sizeof kExportersPrefix / sizeof kExportersPrefix[0] - 1;
    qsizetype digits = size;
    while (digits > 0 && size - digits < 10 && text[digits - 1].unicode() >= u'0' && text[digits - 1].unicode() <= u'9')
        --digits;
    if (digits == size || digits < kPrefix)
        return size;
    for (qsizetype i = 0; i < kPrefix; ++i) {
        if (text[digits - kPrefix + i].unicode() != kExportersPrefix[i])
            return size;
    }
    *exporters = 0;
    for (qsizetype i = digits; i < size; ++i)
        *exporters = *exporters * 10 + (text[i].unicode() - u'0');
    return digits - kPrefix;
}

void publish(const QString& message)
{
    const QChar* text = message.constData();
    std::int64_t exporters = -1;
    qsizetype end = count_end(text, message.size(), &exporters);
    qsizetype begin = end;
    // Only the digits at the very end: a device name or a path earlier in a message is no count.
    while (begin > 0 && end - begin < 18 && text[begin - 1].unicode() >= u'0' && text[begin - 1].unicode() <= u'9')
        --begin;
    const std::int64_t now = monotonic_ns();

    __atomic_store_n(&record->sequence, record->sequence + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    if (exporters >= 0)
        record->exporters = static_cast<std::uint32_t>(exporters);
    if (begin < end) {
        std::int64_t value = 0;
        for (qsizetype i = begin; i < end; ++i)
            value = value * 10 + (text[i].unicode() - u'0');
        if (value != record->count) {
            record->count = value;
            record->changed_ns = now;
        }
        ++record->updates;
    } else {
        ++record->others;
        const std::size_t units = static_cast<std::size_t>(end) < kOtherUnits ? static_cast<std::size_t>(end) : kOtherUnits;
        for (std::size_t i = 0; i < units; ++i)
            record->other[i] = text[i].unicode();
        record->other_length = static_cast<std::uint32_t>(units);
    }
    record->last_call_ns = now;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&record->sequence, record->sequence + 1, __ATOMIC_RELAXED);
}

// The number of a "Perdidos por el kernel: N" label; any other text is left alone.
void publish_drops(const QString& text)
{
    constexpr qsizetype kPrefix = sizeof kDropsPrefix / sizeof kDropsPrefix[0] - 1;
    if (text.size() <= kPrefix || text.size() > kPrefix + 18)
        return;
    const QChar* units = text.constData();
    for (qsizetype i = 0; i < kPrefix; ++i) {
        if (units[i].unicode() != kDropsPrefix[i])
            return;
    }
    std::int64_t value = 0;
    for (qsizetype i = kPrefix; i < text.size(); ++i) {
        if (units[i].unicode() < u'0' || units[i].unicode() > u'9')
            return;
        value = value * 10 + (units[i].unicode() - u'0');
    }
    __atomic_store_n(&record->sequence, record->sequence + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    record->kernel_drops = value;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&record->sequence, record->sequence + 1, __ATOMIC_RELAXED);
}

}  // namespace

// Takes the place of QLabel::setText(const QString&) for the whole process.
extern "C" __attribute__((visibility("default"))) void vantrel_probe_set_text(QLabel* label, const QString& text)
    __asm__("_ZN6QLabel7setTextERK7QString");

void vantrel_probe_set_text(QLabel* label, const QString& text)
{
    if (record)
        publish_drops(text);
    if (real_set_text)
        real_set_text(label, text);
}

// Takes the place of QStatusBar::showMessage(const QString&, int) for the whole process.
extern "C" __attribute__((visibility("default"))) void vantrel_probe_show_message(
    QStatusBar* bar, const QString& message, int timeout) __asm__("_ZN10QStatusBar11showMessageERK7QStringi");

void vantrel_probe_show_message(QStatusBar* bar, const QString& message, int timeout)
{
    if (record)
        publish(message);
    if (real_show_message)
        real_show_message(bar, message, timeout);
}
