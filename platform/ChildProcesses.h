#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace nuv {

// What a child process run to its end left behind.
struct ChildOutput {
    bool started = false;
    int exitStatus = -1;  // -1 when it did not exit normally
    // The signal that ended the child, 0 when it exited by itself.
    int signal = 0;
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

// One run of a program: an argument vector (no shell), standard input from
// /dev/null, both output streams collected.
struct ChildRequest {
    std::filesystem::path program;  // an absolute path; never looked up in PATH
    std::vector<std::string> arguments;
    // "NAME=value" entries; the caller's own environment when absent.
    std::optional<std::vector<std::string>> environment;
    // SIGTERM when it has passed, SIGKILL two seconds later.
    std::chrono::milliseconds timeLimit{10'000};
    std::size_t outputLimit = kDefaultChildOutputLimit;
};

// Runs programs as child processes and waits for them.
class ChildProcesses {
public:
    virtual ~ChildProcesses() = default;
    // Blocks until the child has ended; never throws.
    virtual ChildOutput run(const ChildRequest& request) = 0;
};

}  // namespace nuv
