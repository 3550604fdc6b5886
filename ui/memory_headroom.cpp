#include "memory_headroom.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// Limits at or above this are the kernel's way of saying "no limit" (cgroup v1).
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 60;

// Whether `path` is there. A folder this process may not search (a confined session) counts as
// absent rather than ending the program: its figures cannot be read either way.
bool present(const fs::path& path)
{
    std::error_code error;
    return fs::exists(path, error);
}

// A file that is missing or cannot be read gives nothing.
std::optional<std::uint64_t> read_number(const fs::path& path)
{
    std::ifstream in(path);
    std::uint64_t value = 0;
    if (in >> value)
        return value;
    return std::nullopt;
}

// The value of `key` in a file of "key value" lines (memory.stat), or of "key: value kB" lines
// (meminfo), in the file's own unit.
std::optional<std::uint64_t> read_field(const fs::path& path, const std::string& key)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        std::uint64_t value = 0;
        if (fields >> name >> value && (name == key || name == key + ":"))
            return value;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> room(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> usage,
                                  std::optional<std::uint64_t> reclaimable)
{
    if (!limit || !usage || *limit >= kNoLimit)
        return std::nullopt;
    const std::uint64_t used = *usage - std::min(*usage, reclaimable.value_or(0));
    return *limit > used ? *limit - used : 0;
}

void take_min(std::optional<std::uint64_t>& best, std::optional<std::uint64_t> candidate)
{
    if (candidate && (!best || *candidate < *best))
        best = candidate;
}

// Each level of the group's path below the mount, from the top down. A group path of the host's
// that the mount does not show (a container sees its own group as the root) has none to give.
template <typename Check>
void for_each_level_below(const fs::path& mount, const std::string& group, Check check)
{
    fs::path dir = mount;
    for (const fs::path& part : fs::path(group).relative_path()) {
        if (part.empty())
            continue;
        dir /= part;
        check(dir);
    }
}

// cgroup v2: every level from the process's group up to the root of the mount may set memory.max.
std::optional<std::uint64_t> room_v2(const fs::path& mount, const std::string& group)
{
    std::optional<std::uint64_t> best;
    // A level without a limit ("max", which reads as no number) or without the file bounds nothing.
    const auto check = [&best](const fs::path& level) {
        if (const auto limit = read_number(level / "memory.max")) {
            take_min(best, room(limit, read_number(level / "memory.current"),
                                read_field(level / "memory.stat", "inactive_file")));
        }
    };
    check(mount);
    for_each_level_below(mount, group, check);
    return best;
}

// cgroup v1: every level from the root of the hierarchy down to the process's group may set
// memory.limit_in_bytes, which bounds that level's usage (its descendants included). The root as
// this process sees it may sit below levels it cannot see (a container): there memory.stat's
// hierarchical_memory_limit folds their limits in, the closest figure at hand.
std::optional<std::uint64_t> room_v1(const fs::path& mount, const std::string& group)
{
    std::optional<std::uint64_t> best;
    // A level without a limit bounds nothing: its usage need not be read.
    const auto check = [&best](const fs::path& level, std::optional<std::uint64_t> limit) {
        if (!limit || *limit >= kNoLimit)
            return;
        take_min(best, room(limit, read_number(level / "memory.usage_in_bytes"),
                            read_field(level / "memory.stat", "total_inactive_file")));
    };
    std::optional<std::uint64_t> top = read_number(mount / "memory.limit_in_bytes");
    take_min(top, read_field(mount / "memory.stat", "hierarchical_memory_limit"));
    check(mount, top);
    for_each_level_below(mount, group, [&check](const fs::path& level) {
        check(level, read_number(level / "memory.limit_in_bytes"));
    });
    return best;
}

}  // namespace

std::optional<std::uint64_t> memory_headroom(const MemorySources& sources)
{
    std::optional<std::uint64_t> best;
    if (const auto available_kib = read_field(fs::path(sources.proc) / "meminfo", "MemAvailable"))
        best = *available_kib * 1024;

    std::ifstream groups(fs::path(sources.proc) / "self" / "cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        // "hierarchy-id:controllers:path"; the path may itself contain colons.
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        const fs::path root(sources.cgroup);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            const fs::path mount = present(root / "cgroup.controllers") ? root : root / "unified";
            take_min(best, room_v2(mount, group));
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            take_min(best, room_v1(root / "memory", group));
        }
    }
    return best;
}

}  // namespace vantrel
