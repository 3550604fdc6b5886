#include "traffic_item.h"

#include <sys/mman.h>

#include <mutex>
#include <new>

namespace {

// Cells come from large blocks rather than one allocation each: a table of millions of rows then
// carries no allocator header per cell, and each block's pages are mapped in one go instead of
// being faulted in one by one as the table grows. Blocks live as long as the program; cells given
// back are reused at once, which hides a cell used after it was freed from the tools that look
// for that: AddressSanitizer and ThreadSanitizer builds (gcc's or clang's) keep the plain
// allocator, and so does a build configured with -DVANTREL_CELL_ARENA=OFF (for valgrind or a
// debugging session).
class CellArena {
public:
    void* allocate(std::size_t size)
    {
        std::lock_guard lock(mutex_);
        if (free_) {
            void* cell = free_;
            free_ = *static_cast<void**>(cell);
            return cell;
        }
        if (static_cast<std::size_t>(end_ - next_) < size) {
            void* block = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (block == MAP_FAILED)
                throw std::bad_alloc();
            next_ = static_cast<char*>(block);
            end_ = next_ + kBlockBytes;
        }
        void* cell = next_;
        next_ += size;
        return cell;
    }

    void release(void* cell) noexcept
    {
        std::lock_guard lock(mutex_);
        *static_cast<void**>(cell) = free_;
        free_ = cell;
    }

private:
    static constexpr std::size_t kBlockBytes = 4 * 1024 * 1024;
    std::mutex mutex_;
    void* free_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
};

#ifndef VANTREL_CELL_ARENA
#define VANTREL_CELL_ARENA 1
#endif
// gcc names its sanitizers with macros, clang answers __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(hwaddress_sanitizer) || __has_feature(thread_sanitizer)
#define VANTREL_SANITIZED_CELLS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_HWADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTREL_SANITIZED_CELLS 1
#endif

#if defined(VANTREL_SANITIZED_CELLS) || !VANTREL_CELL_ARENA
constexpr bool kUseArena = false;
#else
constexpr bool kUseArena = true;
#endif

CellArena& arena()
{
    static auto* cells = new CellArena;  // never destroyed: cells may outlive static destruction
    return *cells;
}

}  // namespace

void* TrafficItem::operator new(std::size_t size)
{
    return kUseArena ? arena().allocate(size) : ::operator new(size);
}

void TrafficItem::operator delete(void* cell) noexcept
{
    if (kUseArena)
        arena().release(cell);
    else
        ::operator delete(cell);
}
