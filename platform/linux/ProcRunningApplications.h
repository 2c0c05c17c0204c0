#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/RunningApplications.h"

namespace nuv {

// Running applications from /proc and the session bus.
//
// The applications are the same user's processes, each named by the file
// name of its executable (/proc/<pid>/exe). One that lies in a bundle has
// finished launching when it owns the bundle identifier of its Info.plist as a
// well-known name on the session bus; one without a bundle has finished at
// once. Those that have finished launching in a bundle are listed first (the
// user's other sessions run programs of the same names), then the others; each
// part in process-id order. Quitting sends SIGTERM, forcing SIGKILL. Launching runs the launcher
// "nuv-open", found beside the running program's bundle unless given; a
// launch with arguments starts the bundle's executable itself, detached.
class ProcRunningApplications final : public RunningApplications {
public:
    // `launcher` empty: "<folder of the main bundle>/nuv-open".
    explicit ProcRunningApplications(std::filesystem::path launcher = {});

    std::vector<RunningApplication> runningApplications() override;
    std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(
        const std::string& bundleIdentifier) override;
    bool isFinishedLaunching(const RunningApplication& application) override;
    std::optional<RunningApplication> applicationOwningBundleIdentifier(const std::string& bundleIdentifier) override;
    bool terminate(const RunningApplication& application) override;
    // SIGKILL, through a process file descriptor: the start time is checked
    // on the process the descriptor holds, so a reused identifier is never hit.
    bool forceTerminate(const RunningApplication& application) override;
    LaunchOutput openApplication(const std::filesystem::path& bundlePath) override;
    bool launchApplication(const std::filesystem::path& bundlePath, const std::vector<std::string>& arguments,
                           Error* error) override;

    // The process that owns `wellKnownName` on the session bus; 0 when none
    // does or there is no bus.
    static int ownerProcess(const std::string& wellKnownName);

    // The application of one process of this user; nothing when the process
    // is gone, belongs to another user or its executable cannot be read.
    static std::optional<RunningApplication> applicationOfProcess(int processIdentifier);

private:
    std::filesystem::path launcherPath() const;

    std::filesystem::path launcher_;
};

}  // namespace nuv
