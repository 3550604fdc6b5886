#pragma once

#include <fstream>
#include <string>

// This process's resident memory in KiB, as the kernel counts it; -1 when it does not say.
inline long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}
