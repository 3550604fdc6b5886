// The table's cells: how they are allocated must not hide their misuse from the sanitizer build.

#include <cstdint>

#include <QTest>

#include "traffic_item.h"

// Present only when AddressSanitizer's runtime is linked in (gcc's or clang's), null otherwise.
extern "C" int __asan_address_is_poisoned(const volatile void* address) __attribute__((weak));

class TestCells final : public QObject {
    Q_OBJECT

private slots:
    // A cell used after it was deleted must be reported: the sanitizer has to see its memory as
    // freed, and must not get it back at once for the next cell.
    void a_freed_cell_stays_freed_for_the_address_sanitizer()
    {
        if (!__asan_address_is_poisoned)
            QSKIP("not an AddressSanitizer build: nothing here watches freed memory");
        // Only the address is kept past the delete (through a volatile, so that the compiler
        // does not take the question for a use of the freed cell).
        auto* cell = new TrafficItem(QStringLiteral("10.0.0.1"));
        QVERIFY(!__asan_address_is_poisoned(cell));
        volatile std::uintptr_t address = reinterpret_cast<std::uintptr_t>(cell);
        delete cell;
        const std::uintptr_t freed = address;
        QVERIFY2(__asan_address_is_poisoned(reinterpret_cast<const void*>(freed)),
                 "a deleted cell's memory is still open to use");

        auto* next = new TrafficItem(QStringLiteral("10.0.0.2"));
        const auto reused = reinterpret_cast<std::uintptr_t>(next);
        delete next;
        QVERIFY2(reused != freed, "a deleted cell's memory was handed to the next cell at once");
    }
};

QTEST_MAIN(TestCells)
#include "test_cells.moc"
