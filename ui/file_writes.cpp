/*
 * Low-level file output: a write loop that carries on after short and interrupted writes, and a
 * temporary file whose non-empty name means it still has to be removed on destruction.
 */
#include "file_writes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <QRandomGenerator>

namespace vantrel {

int write_all(int fd, const char* data, std::size_t size, std::optional<off_t> offset)
{
    while (size > 0) {
        const ssize_t n = offset ? ::pwrite(fd, data, size, *offset) : ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            if (offset)
                *offset += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? errno : ENOSPC;
    }
    return 0;
}

TemporaryFile::~TemporaryFile()
{
    fd_.reset();
    if (!name_.isEmpty())
        ::unlinkat(folder_, name_.constData(), 0);
}

int TemporaryFile::create(const QByteArray& beside)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        // At most 200 bytes of `beside` are kept, so the name is at most 218 bytes, within Linux's
        // usual 255-byte limit.
        const QByteArray name = '.' + beside.left(200) + '.'
            + QByteArray::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, '0');
        fd_.reset(::openat(folder_, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd_) {
            name_ = name;
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

int TemporaryFile::close()
{
    // release() comes first so the destructor cannot close the number again; after EINTR Linux has
    // already freed it, so there is no retry.
    return ::close(fd_.release()) == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace vantrel
