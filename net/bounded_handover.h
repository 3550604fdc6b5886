#pragma once

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace vantrel {

// Hands items from one producer thread to one consumer thread through a ring of fixed size.
// A full ring makes the producer wait, so a burst the consumer cannot follow backs up into the
// kernel's capture buffer (which counts what it drops) instead of into memory here. The
// consumer is woken once each time the ring turns non-empty after it last found it empty, not
// once per item. Qt-free so that it runs under ThreadSanitizer.
template <typename T>
class BoundedHandover {
public:
    enum class Push {
        queued,       // the consumer already knows there is work
        queued_wake,  // first item since the consumer found the ring empty: wake it
        closed,       // the hand-over was closed; the item is dropped
        full,         // try_push only: no room; the item is left as it was
    };

    // The capacity is rounded up to a power of two.
    explicit BoundedHandover(std::size_t capacity) : slots_(std::bit_ceil(std::max<std::size_t>(capacity, 1))) {}

    // Producer: waits while the ring is full, until there is room or the hand-over is closed.
    Push push(T&& item)
    {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [this] { return count_ < slots_.size() || closed_; });
        if (closed_)
            return Push::closed;
        return store_locked(std::move(item));
    }

    // Producer: as push, but never waits; a full ring leaves the item untouched.
    Push try_push(T&& item)
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return Push::closed;
        if (count_ == slots_.size())
            return Push::full;
        return store_locked(std::move(item));
    }

    // Consumer: appends up to `max` items, oldest first, to `out` and returns how many. Finding
    // the ring empty afterwards makes the next push wake the consumer again. If `out` cannot take
    // an item (memory exhausted, a throwing copy or move), the exception leaves every item either
    // in `out` or still in the ring, once, in order.
    std::size_t take(std::vector<T>& out, std::size_t max)
    {
        std::size_t taken = 0;
        // On every way out: a producer waiting for room learns of the slots freed.
        struct WakeProducer {
            std::condition_variable& not_full;
            const std::size_t& taken;
            ~WakeProducer()
            {
                if (taken > 0)
                    not_full.notify_one();
            }
        } wake{not_full_, taken};
        std::lock_guard lock(mutex_);
        const std::size_t wanted = std::min(max, count_);
        // Room first: growing `out` while an item is on its way in would lose the item if growing
        // failed. Grown by doubling, so that a list filled by many takes is not copied each time.
        if (out.capacity() - out.size() < wanted)
            out.reserve(std::max(out.size() + wanted, 2 * out.capacity()));
        // One item at a time leaves the ring only once it is in `out`. A moved-from slot keeps
        // nothing alive until it is written again.
        while (taken < wanted) {
            out.push_back(std::move(slots_[head_]));
            head_ = (head_ + 1) & (slots_.size() - 1);
            --count_;
            ++taken;
        }
        consumer_idle_ = count_ == 0;
        return taken;
    }

    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return count_;
    }

    std::size_t capacity() const { return slots_.size(); }

    // Wakes a waiting producer; every later push is refused. Used when the program ends.
    void close()
    {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        not_full_.notify_all();
    }

private:
    // With the lock held and room in the ring.
    Push store_locked(T&& item)
    {
        slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(item);
        ++count_;
        return std::exchange(consumer_idle_, false) ? Push::queued_wake : Push::queued;
    }

    mutable std::mutex mutex_;
    std::condition_variable not_full_;
    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool consumer_idle_ = true;
    bool closed_ = false;
};

}  // namespace vantrel
