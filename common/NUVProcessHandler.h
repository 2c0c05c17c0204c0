#pragma once

#include "platform/OperatingSystem.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/RunningApplications.h"

namespace nuv {

// Looks for the other applications of the user's session, asks whether they
// have finished launching, asks them to quit and starts application bundles.
// Class operations only, no state; callable from any thread. Rests on the
// RunningApplications port of the Platform registry.
class NUVProcessHandler {
public:
    using Application = std::optional<RunningApplication>;

    // This installation's running applications whose name equals `name`
    // without regard to case, in the order the port lists them; one without
    // a name, or of another installation, never matches.
    static std::vector<RunningApplication> runningApplicationsWithName(const std::string& name);
    // The first of them.
    static Application runningApplicationWithName(const std::string& name);
    // The first running application with that bundle identifier.
    static Application runningApplicationWithIdentifier(const std::string& bundleIdentifier);

    // True only for an application that has finished launching.
    static bool isAppRunning(const Application& application);
    static bool isAppRunningWithName(const std::string& name);
    static bool isAppRunningWithIdentifier(const std::string& bundleIdentifier);

    // Asks the application to quit, without waiting; nothing without one.
    static void quitRunningApp(const Application& application);
    // Asks every one of this installation's applications of that name to
    // quit, without waiting; answers those asked.
    static std::vector<RunningApplication> quitRunningAppsWithName(const std::string& name);
    static void quitRunningAppWithName(const std::string& name);
    static void quitRunningAppWithIdentifier(const std::string& bundleIdentifier);

    // Starts the application bundle at `path` through the launcher, which
    // leaves one that already runs as it is; blocks until the launcher has
    // closed its output. Failures are only logged.
    static void launchAppAtPath(const std::string& path);

    // The operating system's version as major, minor and patch.
    using OperatingSystemVersion = nuv::OperatingSystemVersion;
    static OperatingSystemVersion operatingSystemVersion();

    // Whole-text comparison without regard to case (Unicode simple case
    // folding of UTF-8 text).
    static bool namesEqualIgnoringCase(const std::string& a, const std::string& b);
};

}  // namespace nuv
