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
// once. A program is this installation's when its executable lies in one of
// the installation's folders, compared by file identity (a home reached
// through a symbolic link matches its resolved path); the others are marked
// `ofAnotherInstallation`. This installation's are listed first, then the
// others; within each, those that have finished launching in a bundle come
// first (the user's other sessions run programs of the same names), each part
// in process-id order. Quitting sends SIGTERM, forcing SIGKILL. Launching runs the launcher
// "nuv-open", found beside the running program's bundle unless given; a
// launch with arguments starts the bundle's executable itself, detached.
class ProcRunningApplications final : public RunningApplications {
public:
    // `launcher` empty: "<folder of the main bundle>/nuv-open".
    explicit ProcRunningApplications(std::filesystem::path launcher = {});

    // This installation's folders. Unset: the folder that holds the
    // launcher (the suite's bundles lie beside it), the user's install
    // folder "Nuv/Nuv Edit" of the data home (the same folder in an
    // installed suite) and the local Applications folder.
    void setInstallationFolders(std::vector<std::filesystem::path> folders);
    std::vector<std::filesystem::path> installationFolders() const;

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
    std::optional<std::vector<std::filesystem::path>> installationFolders_;
};

}  // namespace nuv
