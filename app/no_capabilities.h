#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// The window's process holds no capability, whatever the install: capabilities left on the
// program file, inherited through the ambient set, or a set-user-id bit are given up here, before
// any library reads its environment or arguments. Root (uid 0) keeps its rights: it needs none
// given. No new-privileges flag: the capture helper this process starts must still receive its own
// file capability. nullopt when done; otherwise what could not be given up.
std::optional<std::string> give_up_capabilities();

// Real, effective and saved ids, as getresuid/getresgid give them.
struct IdSet {
    unsigned real;
    unsigned effective;
    unsigned saved;
    bool operator==(const IdSet&) const = default;
};

// What the start-up does with the ids it was started with: keep them (root started it), or make
// real, effective and saved all `uid` and `gid`. Never an id more privileged than the effective
// one: the effective id, unless that is root's and the real one is not (a set-user-id root
// install); then the real one.
struct IdentityDrop {
    bool keep;
    uid_t uid;
    gid_t gid;
    bool operator==(const IdentityDrop&) const = default;
};
IdentityDrop plan_identity_drop(const IdSet& uids, const IdSet& gids);
