#pragma once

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
