#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "unique_fd.h"

namespace vantrel {

// A descriptor that turns readable once signal() is called, from any thread (an eventfd): a
// wait in poll() watches it beside what it waits for, and ends when it is signalled.
class Wakeup {
public:
    Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // False when no eventfd could be made (errno says why).
    bool valid() const noexcept { return static_cast<bool>(fd_); }
    int fd() const noexcept { return fd_.get(); }

    void signal() noexcept
    {
        if (!fd_)
            return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd_.get(), &one, sizeof one);
    }

    // Takes the signals given so far (the descriptor is no longer readable).
    void clear() noexcept
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t taken = ::read(fd_.get(), &count, sizeof count);
    }

private:
    UniqueFd fd_;
};

}  // namespace vantrel
