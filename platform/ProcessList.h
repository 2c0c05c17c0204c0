#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace nuv {

// One running process as the process list shows it.
struct ListedProcess {
    int pid = 0;
    // Its executable's file name when readable, else the kernel's command
    // name (completed from the command line where the kernel cut it).
    std::string name;
    // Its executable, only when readable (the user's own processes) and still
    // the very file the process runs.
    std::optional<std::filesystem::path> executable;
    // The device and inode of that file when it was listed: whoever reads the
    // file later checks that the path still names it.
    std::uint64_t executableDevice = 0;
    std::uint64_t executableInode = 0;
};

// The processes running on the machine.
class ProcessList {
public:
    virtual ~ProcessList() = default;
    // All processes in the order of their ids; none, with the path and the
    // reason in `error`, when the list cannot be read.
    virtual std::optional<std::vector<ListedProcess>> processes(Error* error) = 0;
};

}  // namespace nuv
