/*
 * Builds the full set of collaborators an editing workflow runs on: resolved() copies a services
 * value and fills each empty member with the process's shared instance, one of the application
 * delegate's tables, the registered event streams or a factory for a fresh edit API. The opener
 * and the refused-name check come from two process-wide functions that setProcessDefaults()
 * replaces. Both functions take the same mutex, so a resolution sees either the old pair or the
 * new one. A value resolved earlier keeps copies of the functions it got and does not follow a
 * later setProcessDefaults().
 */
#include "Lirvane/EditingServices.h"

#include <mutex>

#include "Lirvane/Denylist.h"
#include "Lirvane/Messages.h"
#include "Lirvane/NUVDefaultAppHandler.h"
#include "Lirvane/NUVFileManager.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Nuv API/NUVEditApi.h"
#include "Lirvane/Shell/LirvaneAppDelegate.h"
#include "Lirvane/Shell/NUVAlertMessages.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "logging/Log.h"
#include "platform/FileSystemEvents.h"
#include "platform/Platform.h"

namespace nuv {
namespace {

// Guards both process-wide functions below, which are always written together and read together.
std::mutex defaultsMutex;
std::function<void(const std::filesystem::path&)> processLaunchFile;
std::function<bool(const std::string&)> processIsRefusedFileName;

// The program's own opener. A document that no application opens (its name
// gives it no type, or nothing opens its type) was downloaded all the same:
// the user is told where it is, rather than left with the opening notice.
void openWithDefaultApp(const std::filesystem::path& path, NUVAlertMessages& alerts) {
    // Only a NoApplication result raises the alert; any other outcome of the launch passes without
    // a message.
    if (NUVDefaultAppHandler::launchFileWithDefaultApp(path.string()) ==
        NUVDefaultAppHandler::LaunchResult::NoApplication) {
        alerts.displayErrorWindowWithTitle(Messages::getNoApplicationForFileErrorTitle(),
                                           Messages::getNoApplicationForFileErrorMessage(path.string()));
    }
}

}  // namespace

void EditingServices::setProcessDefaults(std::function<void(const std::filesystem::path&)> launchFile,
                                         std::function<bool(const std::string&)> isRefusedFileName) {
    std::lock_guard lock(defaultsMutex);
    processLaunchFile = std::move(launchFile);
    processIsRefusedFileName = std::move(isRefusedFileName);
}

// Works on a copy, so the caller's value keeps its empty members and can be resolved again later
// against newer process defaults.
EditingServices EditingServices::resolved() const {
    EditingServices s = *this;
    if (!s.localFileOps) s.localFileOps = &NUVLocalFileOperations::sharedInstance();
    if (!s.userNotifications) s.userNotifications = &NUVUserNotifications::sharedInstance();
    if (!s.alertMessages) s.alertMessages = &NUVAlertMessages::sharedInstance();
    if (!s.fileManager) s.fileManager = &NUVFileManager::sharedInstance();
    if (!s.directoryWatchers) s.directoryWatchers = &LirvaneAppDelegate::shared().directoryWatchers();
    if (!s.processingFiles) s.processingFiles = &LirvaneAppDelegate::shared().currentlyProcessingFiles();
    if (!s.eventStreams) s.eventStreams = Platform::find<FileSystemEventStreams>();
    // Each call of the factory makes a separate edit API object.
    if (!s.makeEditApi) s.makeEditApi = [] { return std::make_shared<NUVEditApi>(); };
    std::lock_guard lock(defaultsMutex);
    if (!s.launchFile) {
        // The fallback opener captures the alert pointer resolved just above, so it reports
        // through this value's alerts, which may be a test's rather than the shared instance.
        s.launchFile = processLaunchFile ? processLaunchFile
                                         : [alerts = s.alertMessages](const std::filesystem::path& path) {
                                               openWithDefaultApp(path, *alerts);
                                           };
    }
    if (!s.isRefusedFileName) {
        s.isRefusedFileName = processIsRefusedFileName
                                  ? processIsRefusedFileName
                                  : [](const std::string& name) { return Denylist::isRefusedFileName(name); };
    }
    return s;
}

}  // namespace nuv
