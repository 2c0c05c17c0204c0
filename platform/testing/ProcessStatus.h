#pragma once

// What the kernel reports of a process's memory, for tests and benchmarks.

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace nuv::testing {

// A field of /proc/<pid>/status given in KiB ("VmRSS", "VmHWM"); -1 when the
// process or the field is not there. `pid` 0: this process.
inline long processStatusKiB(int pid, std::string_view field) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':')
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

// Starts the process's peak resident memory (VmHWM) again from what is
// resident now. `pid` 0: this process.
inline void resetPeakResident(int pid = 0) {
    std::ofstream(pid == 0 ? std::string("/proc/self/clear_refs") : "/proc/" + std::to_string(pid) + "/clear_refs")
        << "5";
}

}  // namespace nuv::testing
