#include "row_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <QDir>
#include <QStandardPaths>

#include "file_writes.h"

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

// A block of rows in anonymous memory: its pages are taken only as rows are written into them.
void* map_anonymous()
{
    void* rows = ::mmap(nullptr, RowStore::kBlockBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (rows == MAP_FAILED)
        throw std::bad_alloc();
    return rows;
}

}  // namespace

RowStore::Mapping& RowStore::Mapping::operator=(Mapping&& other) noexcept
{
    if (this != &other) {
        if (rows_)
            ::munmap(rows_, kBlockBytes);
        rows_ = std::exchange(other.rows_, nullptr);
        in_file_ = std::exchange(other.in_file_, false);
    }
    return *this;
}

RowStore::Mapping::~Mapping()
{
    if (rows_)
        ::munmap(rows_, kBlockBytes);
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

RowStore::RowStore(MemoryOnly) : fallback_reason_(QStringLiteral("solo en memoria")) {}

void RowStore::append(const TrafficRow& row)
{
    if ((size_ & (kBlockRows - 1)) == 0 && (size_ >> kBlockShift) == blocks_.size())
        add_block();
    blocks_.back().rows()[size_ & (kBlockRows - 1)] = row;
    ++size_;
    if ((size_ & (kBlockRows - 1)) == 0)
        seal_last_block();
}

// The block being filled is always anonymous memory: the one last written to the file, or a new one.
void RowStore::add_block()
{
    blocks_.reserve(blocks_.size() + 1);
    if (spare_) {
        blocks_.push_back(std::move(spare_));
        return;
    }
    blocks_.emplace_back(map_anonymous(), false);
}

// A full block goes to the file in one write, and is read from then on through a read-only
// mapping of what was written. Rows of a block never reach the file until it is full, and never
// through a mapping: a file system out of room or failing says so here, as an error.
void RowStore::seal_last_block()
{
    if (!file_)
        return;
    Mapping& block = blocks_.back();
    const off_t offset = static_cast<off_t>((blocks_.size() - 1) * kBlockBytes);
    if (const int error = write_all(file_.get(), reinterpret_cast<const char*>(block.rows()), kBlockBytes, offset)) {
        leave_file(error_text(error));
        return;
    }
    // On stable storage before it is read back from there: a file system that learns of a failed
    // write only as it writes back (NFS, a quota, a disk error) could otherwise drop the pages
    // and fault when they are read again.
    if (::fdatasync(file_.get()) != 0 && errno != EINVAL && errno != EROFS) {
        leave_file(error_text(errno));
        return;
    }
    void* mapped = ::mmap(nullptr, kBlockBytes, PROT_READ, MAP_SHARED, file_.get(), offset);
    if (mapped == MAP_FAILED) {
        leave_file(error_text(errno));
        return;
    }
    spare_ = std::move(block);
    block = Mapping(mapped, true);
}

// Blocks already mapped stay valid: each mapping holds the file. The block that could not be
// written stays in anonymous memory, and so do all later ones.
void RowStore::leave_file(const QString& reason)
{
    fallback_reason_ = QStringLiteral("%1: %2").arg(folder_, reason);
    // What a failed write left past the blocks kept in the file goes back to the file system.
    const auto kept = static_cast<off_t>(
        std::count_if(blocks_.begin(), blocks_.end(), [](const Mapping& block) { return block.in_file(); }));
    [[maybe_unused]] const int cut = ::ftruncate(file_.get(), kept * static_cast<off_t>(kBlockBytes));
    file_.reset();
}

void RowStore::release(std::size_t block) const
{
    // Pages of a mapping of the file keep their data in the page cache, and on disk.
    if (block < blocks_.size() && blocks_[block].in_file())
        ::madvise(blocks_[block].rows(), kBlockBytes, MADV_DONTNEED);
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
