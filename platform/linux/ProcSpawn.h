#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ChildProcesses.h"
#include "platform/Error.h"

namespace nuv {

// Runs `program` with `arguments` (argument vector, no shell), standard input
// from /dev/null, and reads its standard output and standard error together
// to their ends. Past `limit` the child gets SIGTERM, and SIGKILL two seconds
// later, whether or not it still holds its streams open. Blocks until the
// child has ended and both streams are closed; streams that a descendant keeps
// open are given up shortly after the limit (`timedOut` is then set). A
// stream that passes `outputLimit` bytes ends the child the same way
// (`outputTooLarge`, `error`). The child gets `environment` ("NAME=value"
// entries) when given, else the caller's environment; in a process that
// probed its session bus (settleSessionBus()), with the user's own bus
// address, as every child of spawnDetached() too.
ChildOutput runChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     std::chrono::milliseconds limit,
                     std::size_t outputLimit = kDefaultChildOutputLimit,
                     const std::optional<std::vector<std::string>>& environment = std::nullopt);

// The ChildProcesses port over runChild.
class SpawnChildProcesses final : public ChildProcesses {
public:
    ChildOutput run(const ChildRequest& request) override;
};

// Starts `program` detached from the caller: a session of its own, standard
// input, output and error on /dev/null, no descriptor of the caller. The caller
// does not wait for it; a caller that lives on should reap it (waitpid) or
// exit soon so that it is handed to init. Returns the child's process id, or
// -1 with `error` filled.
int spawnDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  Error* error = nullptr);

}  // namespace nuv
