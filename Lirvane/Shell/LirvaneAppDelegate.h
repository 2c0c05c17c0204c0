#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "Lirvane/Shell/ShellTables.h"

namespace spdlog::sinks {
class sink;
}

namespace nuv {

class DistributedNotifications;
class NUVUpgradeManager;
class NVLogLevelFormatter;

// Nuv Edit's application delegate. The editing workflow reaches it from any
// thread for the table of save watchers and the list of files being
// processed; both exist, empty, from the first call on and live until the
// process ends. The program calls applicationDidFinishLaunching() once its
// run loop runs and applicationWillTerminate() when it ends.
//
// The tables are part of the shell's services; start-up and termination,
// which reach every other part of Nuv Edit, are built into the program's own
// library (Shell/LirvaneAppDelegateLifecycle.cpp).
class LirvaneAppDelegate {
public:
    static LirvaneAppDelegate& shared();

    LirvaneAppDelegate(const LirvaneAppDelegate&) = delete;
    LirvaneAppDelegate& operator=(const LirvaneAppDelegate&) = delete;

    DirectoryWatcherTable& directoryWatchers() { return directoryWatchers_; }
    ProcessingFileList& currentlyProcessingFiles() { return currentlyProcessingFiles_; }

    // Start-up, on the main thread once the run loop runs: logging, the
    // request intake, the cache scan, the login agent, the update manager,
    // the user notifications, the launch of Nuv Local Com Server, the device
    // identifier and the metrics library. No step waits on the network or
    // on a user.
    void applicationDidFinishLaunching();

    // Termination, on the main thread: every save watcher is released, which
    // stops its stream, and the metrics library is shut down.
    void applicationWillTerminate();

    // The console sink and the rolling file sink of "Logs/Nuv/Nuv Edit".
    void setupLogging();

    // Body of the thread that starts Nuv Local Com Server from the folder
    // holding Nuv Edit's bundle when it does not run.
    void launchLocalComServer();

    std::shared_ptr<DistributedNotifications> notification() const;
    void setNotification(std::shared_ptr<DistributedNotifications> notification);
    std::shared_ptr<NUVUpgradeManager> upgradeManager() const;
    std::shared_ptr<spdlog::sinks::sink> fileLogger() const;
    const NVLogLevelFormatter* fileLogFormatter() const;

    // How the launch thread waits between its checks (one second each); tests
    // replace it.
    static void setLaunchPause(std::function<void(std::chrono::milliseconds)> pause);

private:
    LirvaneAppDelegate() = default;

    DirectoryWatcherTable directoryWatchers_;
    ProcessingFileList currentlyProcessingFiles_;

    mutable std::mutex mutex_;  // guards the members below
    std::shared_ptr<DistributedNotifications> notification_;
    std::shared_ptr<NUVUpgradeManager> mUpgradeManager_;
    std::shared_ptr<spdlog::sinks::sink> fileLogger_;
    const NVLogLevelFormatter* fileLogFormatter_ = nullptr;  // owned by fileLogger_
};

}  // namespace nuv
