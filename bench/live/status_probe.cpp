// Preloaded into the program under test: sees every QStatusBar::showMessage(const QString&, int),
// passes it on unchanged, and publishes the number the message ends with ("... capturado: N")
// and when it last changed, so the benchmark can read the rows shown at any moment.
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
//  64  u16[kOtherUnits]  the last other message
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <QString>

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
    std::uint32_t reserved[3];
    char16_t other[kOtherUnits];
};
static_assert(sizeof(Record) == 64 + 2 * kOtherUnits);

using ShowMessage = void (*)(QStatusBar*, const QString&, int);

constexpr const char* kSymbol = "_ZN10QStatusBar11showMessageERK7QStringi";

Record* record = nullptr;
ShowMessage real_show_message = nullptr;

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

void publish(const QString& message)
{
    const QChar* text = message.constData();
    qsizetype end = message.size();
    qsizetype begin = end;
    // Only the digits at the very end: a device name or a path earlier in a message is no count.
    while (begin > 0 && end - begin < 18 && text[begin - 1].unicode() >= u'0' && text[begin - 1].unicode() <= u'9')
        --begin;
    const std::int64_t now = monotonic_ns();

    __atomic_store_n(&record->sequence, record->sequence + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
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

}  // namespace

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
