#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <QByteArray>
#include <QString>

// A small file system of our own mounted on a folder (root only), unmounted again on every way
// out. Root cannot mount without CAP_SYS_ADMIN (an unprivileged container): skip_reason() then
// says why, and the test has nothing to run.
class SmallTmpfs {
public:
    SmallTmpfs(const QString& folder, const char* options) : path_(folder.toLocal8Bit())
    {
        if (::mount("tmpfs", path_.constData(), "tmpfs", 0, options) == 0) {
            mounted_ = true;
            return;
        }
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        (errno == EPERM || errno == EACCES ? skip_reason_ : failure_) = QStringLiteral("cannot mount a tmpfs: %1").arg(why);
    }
    ~SmallTmpfs()
    {
        if (mounted_ && ::umount(path_.constData()) != 0)
            ::umount2(path_.constData(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const QString& skip_reason() const { return skip_reason_; }
    const QString& failure() const { return failure_; }

private:
    QByteArray path_;
    bool mounted_ = false;
    QString skip_reason_;
    QString failure_;
};
