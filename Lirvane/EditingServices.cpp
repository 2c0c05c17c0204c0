#include "Lirvane/EditingServices.h"

#include <mutex>

#include "Lirvane/Denylist.h"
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

std::mutex defaultsMutex;
std::function<void(const std::filesystem::path&)> processLaunchFile;
std::function<bool(const std::string&)> processIsDenylisted;

}  // namespace

void EditingServices::setProcessDefaults(std::function<void(const std::filesystem::path&)> launchFile,
                                         std::function<bool(const std::string&)> isDenylisted) {
    std::lock_guard lock(defaultsMutex);
    processLaunchFile = std::move(launchFile);
    processIsDenylisted = std::move(isDenylisted);
}

EditingServices EditingServices::resolved() const {
    EditingServices s = *this;
    if (!s.localFileOps) s.localFileOps = &NUVLocalFileOperations::sharedInstance();
    if (!s.userNotifications) s.userNotifications = &NUVUserNotifications::sharedInstance();
    if (!s.alertMessages) s.alertMessages = &NUVAlertMessages::sharedInstance();
    if (!s.fileManager) s.fileManager = &NUVFileManager::sharedInstance();
    if (!s.directoryWatchers) s.directoryWatchers = &LirvaneAppDelegate::shared().directoryWatchers();
    if (!s.processingFiles) s.processingFiles = &LirvaneAppDelegate::shared().currentlyProcessingFiles();
    if (!s.eventStreams) s.eventStreams = Platform::find<FileSystemEventStreams>();
    if (!s.makeEditApi) s.makeEditApi = [] { return std::make_shared<NUVEditApi>(); };
    std::lock_guard lock(defaultsMutex);
    if (!s.launchFile) {
        s.launchFile = processLaunchFile ? processLaunchFile : [](const std::filesystem::path& path) {
            NUVDefaultAppHandler::launchFileWithDefaultApp(path.string());
        };
    }
    if (!s.isDenylisted) s.isDenylisted = processIsDenylisted ? processIsDenylisted : &Denylist::isRefusedExtension;
    return s;
}

}  // namespace nuv
