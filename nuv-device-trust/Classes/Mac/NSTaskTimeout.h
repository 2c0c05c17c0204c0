#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ChildProcesses.h"
#include "platform/Error.h"

namespace nuv {

// Every tool a check runs gets this long.
inline constexpr std::chrono::seconds kNUVToolTimeLimit{10};

// One command-line tool to run: its absolute path and argument vector. The
// tool runs with standard input from /dev/null, both output streams read
// together while it runs, and the caller's environment with the language
// settings replaced by LC_ALL=C, so that its output never follows the user's
// language. Past the time limit it gets SIGTERM, and SIGKILL two seconds
// later.
class NUVTask {
public:
    NUVTask(std::shared_ptr<ChildProcesses> children, std::filesystem::path launchPath,
            std::vector<std::string> arguments);

    // The tool's standard output when it exited with status 0. Else nothing,
    // with code 2 "Error launching task <path>: <reason>" when it could not
    // start, or code 3 "Task <path> exited with status code <status>." when
    // it exited otherwise (a tool ended by a signal gives the signal's
    // number: 15, or 9). `error` is only ever written on failure. Standard
    // error is logged at level 0.
    std::optional<std::string> runWithTimeout(std::chrono::milliseconds timeLimit, Error* error);
    // Runs the tool to its end within the limit and gives what it left.
    ChildOutput waitUntilExitWithTimeout(std::chrono::milliseconds timeLimit);

    const std::filesystem::path& launchPath() const { return launchPath_; }
    const std::vector<std::string>& arguments() const { return arguments_; }

    // The environment tools get: the caller's, with LC_ALL=C in place of
    // every language setting.
    static std::vector<std::string> toolEnvironment();

private:
    std::shared_ptr<ChildProcesses> children_;
    std::filesystem::path launchPath_;
    std::vector<std::string> arguments_;
};

}  // namespace nuv
