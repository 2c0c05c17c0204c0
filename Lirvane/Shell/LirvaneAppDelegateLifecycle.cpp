// Nuv Edit's start-up and termination: what the application delegate does
// when launching has finished and when the program ends.

#include "Lirvane/Shell/LirvaneAppDelegate.h"

#include <thread>

#include "DeviceId/NuvToolsDeviceIdManager.h"
#include "Lirvane/DistributedNotifications.h"
#include "Lirvane/NUVCacheFileScanner.h"
#include "Lirvane/NUVLaunchCommand.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Autoupdate/NUVUpgradeManager.h"
#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Nuv API/NUVV2Api.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "common/NUVLoginItemManager.h"
#include "common/NUVProcessHandler.h"
#include "common/NuvIdentifiers.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "logging/Log.h"
#include "logging/LogFacility.h"
#include "platform/Bundle.h"
#include "platform/CrashReporter.h"
#include "platform/Error.h"
#include "platform/Folders.h"
#include "platform/Platform.h"

namespace nuv {
namespace {

constexpr const char* kLocalComServerName = "Nuv Local Com Server";
constexpr const char* kUpgradeInstallFolder = "Nuv/Nuv Edit/Install";

// Guards launchPause, which tests may replace from one thread while the launch thread reads it.
std::mutex pauseMutex;
std::function<void(std::chrono::milliseconds)> launchPause;

// Copies the function under the lock and calls it outside the lock. A long pause then does not
// block setLaunchPause, and a replacement does not destroy the function while it runs. With no
// function set, the thread really sleeps.
void pauseLaunch(std::chrono::milliseconds length) {
    std::function<void(std::chrono::milliseconds)> pause;
    {
        std::lock_guard lock(pauseMutex);
        pause = launchPause;
    }
    if (pause)
        pause(length);
    else
        std::this_thread::sleep_for(length);
}

bool localComServerRuns() {
    return NUVProcessHandler::isAppRunningWithIdentifier(kNuvLocalComServerBundleIdentifier);
}

}  // namespace

void LirvaneAppDelegate::setLaunchPause(std::function<void(std::chrono::milliseconds)> pause) {
    std::lock_guard lock(pauseMutex);
    launchPause = std::move(pause);
}

// Each getter returns its value under mutex_. A shared_ptr copy stays valid even if the member is
// replaced afterwards.
std::shared_ptr<DistributedNotifications> LirvaneAppDelegate::notification() const {
    std::lock_guard lock(mutex_);
    return notification_;
}

void LirvaneAppDelegate::setNotification(std::shared_ptr<DistributedNotifications> notification) {
    std::lock_guard lock(mutex_);
    notification_ = std::move(notification);
}

std::shared_ptr<NUVUpgradeManager> LirvaneAppDelegate::upgradeManager() const {
    std::lock_guard lock(mutex_);
    return mUpgradeManager_;
}

std::shared_ptr<spdlog::sinks::sink> LirvaneAppDelegate::fileLogger() const {
    std::lock_guard lock(mutex_);
    return fileLogger_;
}

const NVLogLevelFormatter* LirvaneAppDelegate::fileLogFormatter() const {
    std::lock_guard lock(mutex_);
    return fileLogFormatter_;
}

// Logging comes first so that the messages of every later step reach the file sink.
void LirvaneAppDelegate::applicationDidFinishLaunching() {
    setupLogging();
    NV_LOG_INFO("XXX ================== Starting up ================== XXX");
    NV_LOG_INFO("Launching - Version {}", Platform::mainBundle().version());

    if (NUVAppConfig::sharedInstance()->isFedRampEnabled()) NV_LOG_INFO("FedRAMP mode enabled");
    (void)NUVV2Api::userAgentString();  // built once and kept by the class

    // The tables exist from the start; the intake and the cache scan fill them.
    directoryWatchers_.removeAllWatchers();

    // The request intake is built with an NUVLaunchCommand and published through setNotification,
    // so other threads that call notification() see it under the lock.
    setNotification(std::make_shared<DistributedNotifications>(std::make_shared<NUVLaunchCommand>()));

    // Documents and records that an earlier version left open to others, and
    // desktop copies that a killed run never finished.
    NUVLocalFileOperations& localFiles = NUVLocalFileOperations::sharedInstance();
    localFiles.restrictWorkingFoldersToOwner();
    localFiles.removeUnfinishedDesktopCopies();

    // The timer keeps the scanner alive.
    auto scanner = std::make_shared<NUVCacheFileScanner>();
    // Scans the cache once at start-up, then leaves later scans to the timer.
    scanner->scanFileCache();
    scanner->startTimer();

    NUVLoginItemManager::addAppAsLoginItem();

    // The upgrade manager is given the client id, an install folder under Application Support
    // ("Nuv/Nuv Edit/Install"), the user agent string and the installer's bundle identifier.
    auto upgradeManager = std::make_shared<NUVUpgradeManager>(
        NUVAppConfig::sharedInstance()->clientId(),
        Platform::folders().applicationSupport() / kUpgradeInstallFolder, NUVV2Api::userAgentString(),
        kNuvToolsInstallerBundleIdentifier);
    {
        std::lock_guard lock(mutex_);
        // Published before startUpgradeCheckTimer, so upgradeManager() returns it from then on.
        mUpgradeManager_ = upgradeManager;
    }
    upgradeManager->startUpgradeCheckTimer();

    (void)NUVUserNotifications::sharedInstance();  // asks for permission to show notices

    // Captures this, the delegate reached through shared(), which is never destroyed. The detached
    // thread may still be waiting when start-up returns.
    std::thread([this] {
        prepareThreadForCrashReports();
        launchLocalComServer();
    }).detach();

    // The device identifier has to exist before the metrics library is initialised with it. The id
    // manager is shut down only after it has recorded its own metrics.
    NuvToolsDeviceIdManager::init();
    const std::string deviceId = NuvToolsDeviceIdManager::getDeviceId();
    NuvToolsMetricsImpl::initMetricsLibrary(deviceId);
    NuvToolsMetricsImpl::initCrashCollector();
    NuvToolsMetricsImpl::initMetricsSender();
    NuvToolsDeviceIdManager::recordMetrics();
    NuvToolsDeviceIdManager::shutdown();
}

void LirvaneAppDelegate::applicationWillTerminate() {
    NV_LOG_INFO("[LirvaneAppDelegate applicationWillTerminate] - Shutting down normally");
    NV_LOG_INFO("XXX ================== Shutting down ================== XXX");
    // Releasing every watcher stops its stream before the metrics library shuts down.
    directoryWatchers_.removeAllWatchers();
    NuvToolsMetricsImpl::shutdown();
}

void LirvaneAppDelegate::setupLogging() {
    ProgramLogSinks sinks;
    Error error;
    // If setup fails, the error is only logged, and whatever sinks holds is still stored below.
    if (!setUpLogging("Nuv Edit", &sinks, &error))
        NV_LOG_ERROR("Could not set up the log file: {}", error.description());
    std::lock_guard lock(mutex_);
    fileLogger_ = sinks.file;
    fileLogFormatter_ = sinks.fileFormatter;
}

// Waits one pause, then checks once. If the server is not running, it launches the server once and
// checks again after up to three more pauses, about four seconds in all with the default
// one-second sleep.
void LirvaneAppDelegate::launchLocalComServer() {
    using std::chrono::seconds;
    pauseLaunch(seconds(1));
    if (localComServerRuns()) {
        NV_LOG_INFO("Nuv Local Com Server is running, no need to start it");
        return;
    }
    NV_LOG_INFO("Attempting to launch Nuv Local Com Server");
    // The server's bundle lies beside Nuv Edit's, in the build tree as in the
    // installed suite; the launcher beside them starts it.
    const std::filesystem::path serverBundle =
        Platform::mainBundle().bundlePath().parent_path() / (std::string(kLocalComServerName) + ".app");
    NUVProcessHandler::launchAppAtPath(serverBundle.string());

    bool running = localComServerRuns();
    for (int wait = 0; wait < 3 && !running; ++wait) {
        pauseLaunch(seconds(1));
        running = localComServerRuns();
    }
    running = localComServerRuns();
    if (!running) NV_LOG_ERROR("Couldn't start Local Com Server");
}

}  // namespace nuv
