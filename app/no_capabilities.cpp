/*
 * Strips the process of borrowed privilege in a fixed order: group ids, user ids, the ambient set,
 * then the permitted, effective and inheritable sets. plan_identity_drop decides from the ids
 * alone and changes nothing; give_up_capabilities carries its decision out, then reads the ids and
 * the capability sets back rather than trusting the calls. The first failure returns its text and
 * skips the later steps. An empty result means that the steps went through or that root keeps its
 * rights.
 */
#include "no_capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A launcher may have set only the effective id; the process never switches to another id
// than that, except down from root's to the real one.
unsigned id_to_keep(const IdSet& ids)
{
    // Real 1000 with effective 0 gives 1000; real 1000 with effective 990 gives 990. The saved id
    // plays no part.
    return ids.effective == 0 && ids.real != 0 ? ids.real : ids.effective;
}

}  // namespace

IdentityDrop plan_identity_drop(const IdSet& uids, const IdSet& gids)
{
    if (uids.real == 0 && uids.effective == 0)
        return {true, 0, 0};
    return {false, static_cast<uid_t>(id_to_keep(uids)), static_cast<gid_t>(id_to_keep(gids))};
}

std::optional<std::string> give_up_capabilities()
{
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0)
        return std::string("getresuid: ") + std::strerror(errno);
    const IdentityDrop drop = plan_identity_drop({ruid, euid, suid}, {rgid, egid, sgid});
    if (drop.keep)
        return std::nullopt;
    // Each id taken is one this process holds already: no privilege is needed, none is gained.
    if ((rgid != drop.gid || egid != drop.gid || sgid != drop.gid) && setresgid(drop.gid, drop.gid, drop.gid) != 0)
        return std::string("setresgid: ") + std::strerror(errno);
    if ((ruid != drop.uid || euid != drop.uid || suid != drop.uid) && setresuid(drop.uid, drop.uid, drop.uid) != 0)
        return std::string("setresuid: ") + std::strerror(errno);
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 || ruid != drop.uid
        || euid != drop.uid || suid != drop.uid || rgid != drop.gid || egid != drop.gid || sgid != drop.gid)
        return std::string("the user and group ids did not change as asked");
    // EINVAL is how a kernel that does not know this request answers: it has no ambient set to
    // clear.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return std::string("ambient capabilities: ") + std::strerror(errno);

    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 spreads 64 capability bits over two 32-bit elements, so both are read, tested and
    // cleared.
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
