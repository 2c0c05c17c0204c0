#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/RunningApplications.h"

namespace nuv::testing {

// A scripted list of running applications. Terminating one records the
// request and, like the real thing, does not remove it at once.
class FakeRunningApplications final : public RunningApplications {
public:
    // Appends an application to the list, in the order the system lists them.
    void add(RunningApplication application, bool finishedLaunching = true);
    void setFinishedLaunching(int processIdentifier, bool finished);
    void removeAll();

    // What the launcher answers; by default it runs and says nothing.
    void setLaunchOutput(LaunchOutput output);
    // Runs after each launch through the launcher (outside the lock), so a
    // test can list the program it started.
    void setOnOpen(std::function<void(const std::filesystem::path&)> onOpen);

    std::vector<int> terminated() const;
    // Forced ends remove the application from the list at once, as SIGKILL does.
    std::vector<int> forceTerminated() const;
    // The process outlives a forced end too (one in uninterruptible sleep on
    // a hung mount): it stays listed.
    void outlivesForcedEnd(int processIdentifier);
    std::vector<std::filesystem::path> opened() const;

    // Launches with arguments: the bundle and its arguments, in order. A set
    // failure answers every later launch.
    struct Launch {
        std::filesystem::path bundlePath;
        std::vector<std::string> arguments;
    };
    std::vector<Launch> launched() const;
    void failLaunches(Error error);

    // How often the whole list was asked for.
    int listings() const;

    std::vector<RunningApplication> runningApplications() override;
    // The first finished application with that identifier stands for the
    // bus name's owner.
    std::optional<RunningApplication> applicationOwningBundleIdentifier(const std::string& bundleIdentifier) override;
    std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(
        const std::string& bundleIdentifier) override;
    bool isFinishedLaunching(const RunningApplication& application) override;
    bool terminate(const RunningApplication& application) override;
    bool forceTerminate(const RunningApplication& application) override;
    LaunchOutput openApplication(const std::filesystem::path& bundlePath) override;
    bool launchApplication(const std::filesystem::path& bundlePath, const std::vector<std::string>& arguments,
                           Error* error) override;

private:
    struct Entry {
        RunningApplication application;
        bool finished;
    };

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    LaunchOutput launchOutput_{true, 0, {}, {}};
    std::vector<int> terminated_;
    std::vector<int> forceTerminated_;
    std::vector<int> unkillable_;
    std::vector<std::filesystem::path> opened_;
    std::vector<Launch> launched_;
    std::optional<Error> launchError_;
    std::function<void(const std::filesystem::path&)> onOpen_;
    int listings_ = 0;
};

}  // namespace nuv::testing
