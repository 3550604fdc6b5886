#include "row_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <QDir>
#include <QStandardPaths>

namespace vantrel {

namespace {

QString error_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A file nobody else can open: unlinked from the start where the file system allows it, else
// created under a unique name and unlinked at once.
UniqueFd open_unlinked(const QString& folder, QString* reason)
{
    const QByteArray path = QFile::encodeName(folder);
    UniqueFd fd(::open(path.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd)
        return fd;
    QByteArray name = path + "/vantrel-rows-XXXXXX";
    fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) {
        *reason = error_text(errno);
        return fd;
    }
    ::unlink(name.constData());
    return fd;
}

}  // namespace

RowStore::Block::~Block()
{
    if (rows)
        ::munmap(rows, kBlockBytes);
}

RowStore::RowStore(const QString& folder)
{
    folder_ = folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::CacheLocation) : folder;
    if (folder_.isEmpty()) {
        fallback_reason_ = QStringLiteral("sin carpeta de caché");
        return;
    }
    if (!QDir().mkpath(folder_)) {
        fallback_reason_ = QStringLiteral("no se pudo crear %1").arg(folder_);
        return;
    }
    QString reason;
    file_ = open_unlinked(folder_, &reason);
    if (!file_)
        fallback_reason_ = QStringLiteral("%1: %2").arg(folder_, reason);
}

void RowStore::append(const TrafficRow& row)
{
    if ((size_ & (kBlockRows - 1)) == 0 && (size_ >> kBlockShift) == blocks_.size()) {
        add_block();
        // The block just filled is read again only when drawn, filtered or reported.
        if (blocks_.size() > 1)
            release(blocks_.size() - 2);
    }
    blocks_.back().rows[size_ & (kBlockRows - 1)] = row;
    ++size_;
}

void RowStore::add_block()
{
    blocks_.reserve(blocks_.size() + 1);
    if (file_) {
        const off_t offset = static_cast<off_t>(blocks_.size() * kBlockBytes);
        // Reserved on disk before use: a full disk is then an error here, not a fault on writing
        // into the mapping.
        if (::fallocate(file_.get(), 0, offset, static_cast<off_t>(kBlockBytes)) != 0) {
            leave_file(error_text(errno));
        } else {
            void* rows = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, file_.get(), offset);
            if (rows != MAP_FAILED) {
                blocks_.emplace_back(static_cast<TrafficRow*>(rows), true);
                return;
            }
            leave_file(error_text(errno));
        }
    }
    void* rows = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
    if (rows == MAP_FAILED)
        throw std::bad_alloc();
    blocks_.emplace_back(static_cast<TrafficRow*>(rows), false);
}

// Blocks already mapped stay valid: each mapping holds the file.
void RowStore::leave_file(const QString& reason)
{
    fallback_reason_ = QStringLiteral("%1: %2").arg(folder_, reason);
    file_.reset();
}

void RowStore::release(std::size_t block) const
{
    // Pages of a shared file mapping keep their data in the page cache (written back if dirty).
    if (block < blocks_.size() && blocks_[block].in_file && block + 1 < blocks_.size())
        ::madvise(blocks_[block].rows, kBlockBytes, MADV_DONTNEED);
}

std::optional<std::uint64_t> RowStore::disk_free() const
{
    struct statvfs fs {};
    if (!file_ || ::fstatvfs(file_.get(), &fs) != 0)
        return std::nullopt;
    return std::uint64_t{fs.f_bavail} * fs.f_frsize;
}

std::optional<std::uint32_t> Ipv6AddressTable::intern(const Address& address)
{
    if (const auto found = index_.find(address); found != index_.end())
        return found->second;
    if (addresses_.size() > 0xffffffffu)
        return std::nullopt;
    const auto index = static_cast<std::uint32_t>(addresses_.size());
    addresses_.push_back(address);
    index_.emplace(address, index);
    return index;
}

std::size_t Ipv6AddressTable::Hash::operator()(const Address& address) const noexcept
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const std::uint8_t byte : address)
        hash = (hash ^ byte) * 0x100000001b3ull;
    return static_cast<std::size_t>(hash);
}

}  // namespace vantrel
