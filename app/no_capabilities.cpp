#include "no_capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::optional<std::string> give_up_capabilities()
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (uid == 0 && geteuid() == 0)
        return std::nullopt;
    if (getegid() != gid && setresgid(gid, gid, gid) != 0)
        return std::string("setresgid: ") + std::strerror(errno);
    if (geteuid() != uid && setresuid(uid, uid, uid) != 0)
        return std::string("setresuid: ") + std::strerror(errno);
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return std::string("ambient capabilities: ") + std::strerror(errno);

    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct held[2] = {};
    if (syscall(SYS_capget, &header, held) != 0)
        return std::string("capget: ") + std::strerror(errno);
    if (held[0].permitted || held[1].permitted || held[0].effective || held[1].effective || held[0].inheritable
        || held[1].inheritable) {
        __user_cap_data_struct none[2] = {};
        if (syscall(SYS_capset, &header, none) != 0)
            return std::string("capset: ") + std::strerror(errno);
        if (syscall(SYS_capget, &header, held) != 0 || held[0].permitted || held[1].permitted || held[0].effective
            || held[1].effective)
            return std::string("capabilities still held after giving them up");
    }
    return std::nullopt;
}
