/*
 * Runs one command-line tool through the ChildProcesses port with a time limit and turns the
 * outcome into output or an error. waitUntilExitWithTimeout builds the request, including an
 * environment with language settings replaced by LC_ALL=C. runWithTimeout then logs standard error
 * and sorts the result into launch failure, bad exit, or output.
 */
#include "nuv-device-trust/Classes/Mac/NSTaskTimeout.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "nuv-device-trust/Classes/Shared/NUVDTLogger.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckError.h"

extern char** environ;

namespace nuv {
namespace {

// Why a tool could not start, as the system words it.
std::string launchReason(const Error& error) {
    // System error codes get the system's text for that number; any other error uses its own
    // message, so a missing port gives "no child-process port".
    if (error.domain == "NSPOSIXErrorDomain" && error.code > 0) {
        char buffer[256];
        return strerror_r(static_cast<int>(error.code), buffer, sizeof buffer);
    }
    return error.message.empty() ? std::string("unknown failure") : error.message;
}

}  // namespace

NUVTask::NUVTask(std::shared_ptr<ChildProcesses> children, std::filesystem::path launchPath,
                 std::vector<std::string> arguments)
    : children_(std::move(children)), launchPath_(std::move(launchPath)), arguments_(std::move(arguments)) {}

std::vector<std::string> NUVTask::toolEnvironment() {
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        // Also drops any existing LC_ALL, so the appended LC_ALL=C is the only language setting.
        // An entry without '=' is compared as a whole name.
        if (name == "LANG" || name == "LANGUAGE" || name.substr(0, 3) == "LC_") continue;
        environment.emplace_back(text);
    }
    environment.emplace_back("LC_ALL=C");
    return environment;
}

ChildOutput NUVTask::waitUntilExitWithTimeout(std::chrono::milliseconds timeLimit) {
    ChildRequest request;
    request.program = launchPath_;
    request.arguments = arguments_;
    request.environment = toolEnvironment();
    request.timeLimit = timeLimit;
    // Without a port, the result carries the error instead of running anything.
    if (!children_) {
        ChildOutput none;
        none.error = Error("posix", 0, "no child-process port");
        return none;
    }
    return children_->run(request);
}

std::optional<std::string> NUVTask::runWithTimeout(std::chrono::milliseconds timeLimit, Error* error) {
    ChildOutput child = waitUntilExitWithTimeout(timeLimit);
    const std::string path = launchPath_.string();
    // Logged before the exit checks, so standard error from failed runs is kept too.
    if (!child.errorOutput.empty()) NUVDT_LOG(0, "Standard error of {}: {}", path, child.errorOutput);
    if (!child.started) {
        SetVodavivAvezeDaror(error, kNUVErrorTaskLaunch, "Error launching task " + path + ": " + launchReason(child.error));
        return std::nullopt;
    }
    if (child.signal != 0 || child.exitStatus != 0 || child.outputTooLarge) {
        // A signal takes precedence over the exit status; output that is too large with a clean
        // exit reports status 0.
        const int status = child.signal != 0 ? child.signal : child.exitStatus;
        SetVodavivAvezeDaror(error, kNUVErrorTaskExitStatus,
                             "Task " + path + " exited with status code " + std::to_string(status) + ".");
        return std::nullopt;
    }
    return std::move(child.output);
}

}  // namespace nuv
