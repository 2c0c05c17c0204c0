#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace nuv {

// What a child process run to its end left behind.
struct ChildOutput {
    bool started = false;
    int exitStatus = -1;  // -1 when it did not exit normally
    bool timedOut = false;
    // A stream passed the output limit: the child was ended as on a time-out
    // and each stream holds at most the limit's bytes.
    bool outputTooLarge = false;
    std::string output;
    std::string errorOutput;
    Error error;  // why it could not start, or that its output was too large
};

// The most bytes kept of each of a child's streams unless the caller says.
inline constexpr std::size_t kDefaultChildOutputLimit = 16 * 1024 * 1024;

// Runs `program` with `arguments` (argument vector, no shell), standard input
// from /dev/null, and reads its standard output and standard error together
// to their ends. Past `limit` the child gets SIGTERM, and SIGKILL two seconds
// later, whether or not it still holds its streams open. Blocks until the
// child has ended and both streams are closed; streams that a descendant keeps
// open are given up shortly after the limit (`timedOut` is then set). A
// stream that passes `outputLimit` bytes ends the child the same way
// (`outputTooLarge`, `error`).
ChildOutput runChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     std::chrono::milliseconds limit,
                     std::size_t outputLimit = kDefaultChildOutputLimit);

// Starts `program` detached from the caller: a session of its own, standard
// input, output and error on /dev/null, no descriptor of the caller. The caller
// does not wait for it; a caller that lives on should reap it (waitpid) or
// exit soon so that it is handed to init. Returns the child's process id, or
// -1 with `error` filled.
int spawnDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  Error* error = nullptr);

}  // namespace nuv
