#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel {

// Where the kernel publishes memory figures; tests point these at folders of their own.
struct MemorySources {
    std::string proc = "/proc";
    std::string cgroup = "/sys/fs/cgroup";
};

// Bytes this process can still take before the kernel runs out of memory for it: the smaller of
// the system's available memory and the room left under each memory limit of its control groups
// (version 1 or 2), counting reclaimable file cache as room. A figure that cannot be read (a file
// missing, a folder this process may not search) bounds nothing; nullopt when none could be read.
// Never throws for what it finds on disk.
std::optional<std::uint64_t> memory_headroom(const MemorySources& sources = {});

}  // namespace vantrel
