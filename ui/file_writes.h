#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>

#include <QByteArray>

#include "unique_fd.h"

namespace vantrel {

// Writes all `size` bytes, at `offset` (pwrite) when one is given; 0, or the errno of the write
// that failed. A write that takes nothing and gives no reason found no room: ENOSPC.
int write_all(int fd, const char* data, std::size_t size, std::optional<off_t> offset = std::nullopt);

// A file written beside the name it is meant to take, in the folder `folder` (a descriptor):
// made new (never an entry that was there, never through a link) and removed again unless it
// took its name.
class TemporaryFile {
public:
    explicit TemporaryFile(int folder) : folder_(folder) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    // 0, or the errno that kept it from being made. Named ".NAME.<16 hex digits>" after `beside`,
    // created as any new file is (0666 less the umask, which the kernel applies).
    int create(const QByteArray& beside);

    int fd() const { return fd_.get(); }
    const QByteArray& name() const { return name_; }

    // 0, or the errno of a close that reports the data lost.
    int close();

    // It has its name now: nothing to remove.
    void taken() { name_.clear(); }

private:
    int folder_;
    UniqueFd fd_;
    QByteArray name_;
};

}  // namespace vantrel
