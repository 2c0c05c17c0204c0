#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace nuv {

// One application of the user's session as the system lists it. A plain value:
// it holds no resources, and the process may have ended since it was listed.
struct RunningApplication {
    int processIdentifier = 0;
    // When the process started (clock ticks after boot); with the process
    // identifier it names the process, so a reused identifier is not mistaken
    // for it.
    std::uint64_t startTime = 0;
    // The name it is found by; the empty text when it has none.
    std::string localizedName;
    // The identifier of its bundle; empty when it lies in none.
    std::string bundleIdentifier;
    std::filesystem::path bundlePath;
    std::filesystem::path executablePath;
    // Its executable lies outside this installation's folders: the same
    // user's program of another installation (another home, another login).
    // Questions by name never answer it.
    bool ofAnotherInstallation = false;
};

// What the launcher did with one bundle path.
struct LaunchOutput {
    bool started = false;     // the launcher ran (whatever it then said)
    int exitStatus = -1;      // its exit status, -1 when it did not end normally
    std::string output;       // its standard output, as written
    std::string errorOutput;  // its standard error, or why it could not run
};

// The running applications of the user's session and the workspace's launch.
// Every operation is synchronous and callable from any thread.
class RunningApplications {
public:
    virtual ~RunningApplications() = default;

    // Every application, in the order the system lists them; this
    // installation's first.
    virtual std::vector<RunningApplication> runningApplications() = 0;

    // The applications with that bundle identifier (compared exactly), the one
    // that has finished launching first.
    virtual std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(
        const std::string& bundleIdentifier) = 0;

    // True when the application has finished launching and still runs.
    virtual bool isFinishedLaunching(const RunningApplication& application) = 0;

    // The application that owns `bundleIdentifier` on the session bus, found
    // from the bus alone without listing every process: it has finished
    // launching. Nothing when nobody owns the name, or where there is no bus.
    virtual std::optional<RunningApplication> applicationOwningBundleIdentifier(const std::string& bundleIdentifier) {
        (void)bundleIdentifier;
        return std::nullopt;
    }

    // Asks the application to quit; does not wait. False when it no longer runs
    // or the request could not be sent.
    virtual bool terminate(const RunningApplication& application) = 0;

    // Ends the application at once, without asking (it cannot refuse or clean
    // up). A process that is no longer the listed one (its identifier reused
    // since) is left alone. False when it no longer runs or may not be ended;
    // an adapter that cannot end a process this way answers false.
    virtual bool forceTerminate(const RunningApplication& application) {
        (void)application;
        return false;
    }

    // Runs the workspace launcher with the bundle path as its one argument,
    // reading its standard output and standard error to their ends.
    virtual LaunchOutput openApplication(const std::filesystem::path& bundlePath) = 0;

    // Starts the bundle's executable with `arguments`, detached: a session of
    // its own, standard streams on /dev/null, no inherited descriptors; it
    // outlives the caller, and is reaped when it ends first. False, with the
    // reason, when the bundle has no executable or it cannot start.
    virtual bool launchApplication(const std::filesystem::path& bundlePath,
                                   const std::vector<std::string>& arguments, Error* error) = 0;
};

}  // namespace nuv
