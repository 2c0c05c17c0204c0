#include "Lirvane/NUVCacheFileScanner.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <thread>

#include "Lirvane/DirectoryWatcher.h"
#include "Lirvane/Messages.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/NUVRemoteFileOperations.h"
#include "Lirvane/WorkflowRecord.h"
#include "Lirvane/Nuv API/NUVUserDefaults.h"
#include "Lirvane/Nuv API/ZKGenericKeychainItem.h"
#include "Lirvane/Nuv API/ZKKeychainItem.h"
#include "Lirvane/Shell/NUVAlertMessages.h"
#include "Lirvane/Shell/ShellTables.h"
#include "logging/Log.h"
#include "platform/CrashReporter.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/RunLoop.h"

namespace nuv {

NUVCacheFileScanner::NUVCacheFileScanner(EditingServices services) : services_(services.resolved()) {}

float NUVCacheFileScanner::retentionPeriod(std::optional<double> daysToKeep, const std::string& environment) {
    float d = daysToKeep && std::isfinite(*daysToKeep) ? static_cast<float>(*daysToKeep) : 0.0f;
    if (environment == "Prod") d = std::ceil(d);
    return d > 0.0f && d < 7.0f ? d : 7.0f;
}

float NUVCacheFileScanner::retentionPeriod() {
    std::optional<double> days;
    if (const auto value = UserDefaults::standard().object("DaysToKeepFilesInCache")) {
        days = UserDefaults::standard().real("DaysToKeepFilesInCache");
    }
    return retentionPeriod(days, NUVUserDefaults::getEnvironment());
}

long long NUVCacheFileScanner::ageInDays(Clock::time_point modified, Clock::time_point now) {
    const auto distance = modified > now ? modified - now : now - modified;
    return std::chrono::duration_cast<std::chrono::seconds>(distance).count() / 86400;
}

void NUVCacheFileScanner::scanFileCache() {
    NV_LOG_DEBUG("[NUVCacheFileScanner scanFileCache] - start");
    scanFilesInBackground();
}

void NUVCacheFileScanner::startTimer() {
    NV_LOG_DEBUG("[NUVCacheFileScanner startTimer] - start, a scan every {} s", kScanInterval.count());
    EditingServices services = services_;
    Platform::runLoop().addRepeatingTimer(kScanInterval, kScanInterval, [services] {
        NUVCacheFileScanner(services).scanFilesInBackground();
    });
}

void NUVCacheFileScanner::scanFilesInBackground() {
    NV_LOG_DEBUG("[NUVCacheFileScanner scanFilesInBackground] - starting a scan thread");
    std::thread([services = services_] {
        prepareThreadForCrashReports();
        NUVCacheFileScanner(services).scanExistingFiles();
    }).detach();
}

void NUVCacheFileScanner::migrateDataFileToKeychain(const std::string& fileId) {
    NV_LOG_DEBUG("[NUVCacheFileScanner migrateDataFileToKeychain] - start, file ID: {}", fileId);
    NUVLocalFileOperations& ops = *services_.localFileOps;
    if (!ZKGenericKeychainItem::addGenericKeychainItemForService(
            kKeychainServiceControlFieldName, NUVLocalFileOperations::keychainIdFromFileId(fileId), kEmptyPasswordString)) {
        NV_LOG_DEBUG("[NUVCacheFileScanner migrateDataFileToKeychain] Migration process failed - couldn't obtain "
                     "Keychain item");
        return;
    }
    bool migrated = false;
    for (const char* field : {kAccessTokenControlFieldName, kRefreshTokenControlFieldName, kExpiresInControlFieldName}) {
        const std::optional<plist::Value> value = ops.readControlDuringDataMigration(fileId, field);
        if (!value) continue;
        ops.saveControl(fileId, field, *value);
        ops.deleteControlDuringDataMigration(fileId, field);
        migrated = true;
    }
    if (migrated) NV_LOG_DEBUG("[NUVCacheFileScanner migrateDataFileToKeychain] Data migrated to keychain for fileID: {}", fileId);
}

void NUVCacheFileScanner::scanExistingFiles() {
    NV_LOG_DEBUG("[NUVCacheFileScanner scanExistingFiles] - start");
    const std::filesystem::path root = services_.localFileOps->nuvApplicationDirectory() / kDocumentFolderName;
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    for (const std::string& name : names) scanEntry(name);
    NV_LOG_DEBUG("[NUVCacheFileScanner scanExistingFiles] - finished");
}

bool NUVCacheFileScanner::rescueUnsentEdits(const std::string& fileId) {
    // Every file of the folder whose content is neither on the service nor
    // on the desktop goes to the desktop first: the working copy's unsent
    // saves, a "Save As" beside it, a renamed working copy, anything else.
    std::vector<std::string> copied;
    const bool safe = services_.localFileOps->rescueUnsentFiles(fileId, &copied);
    if (!copied.empty()) {
        std::string names;
        for (const std::string& name : copied) names += (names.empty() ? "" : ", ") + name;
        services_.alertMessages->displayErrorWindowWithTitle(Messages::getGenericFileUploadErrorTitle(),
                                                             Messages::getUploadFailedFileCopiedToDesktopErrorMessage(names));
    }
    if (!safe) {
        NV_LOG_ERROR("[NUVCacheFileScanner scanExistingFiles] - a file of file ID {} could not be copied to the "
                     "desktop; its folder is kept for the next scan",
                     fileId);
    }
    return safe;
}

void NUVCacheFileScanner::removeEntry(const std::string& fileId) {
    services_.localFileOps->removeDocumentFolderByFileId(fileId);
    services_.localFileOps->removeControlFolderByFileId(fileId);
}

void NUVCacheFileScanner::scanEntry(const std::string& fileId) {
    NUVLocalFileOperations& ops = *services_.localFileOps;
    const float retention = retentionPeriod();
    if (fileId.empty() || fileId[0] == '.') return;
    migrateDataFileToKeychain(fileId);

    if (controlText(ops, fileId, kDeletedControlFieldName) == "1") {
        NV_LOG_WARNING("[NUVCacheFileScanner scanExistingFiles] - file marked for delete, removing document and control "
                       "folders: {}",
                       fileId);
        if (!rescueUnsentEdits(fileId)) return;
        removeEntry(fileId);
        const std::string account = NUVLocalFileOperations::keychainIdFromFileId(fileId);
        if (auto item = ZKGenericKeychainItem::genericKeychainItemForService(kKeychainServiceControlFieldName, account)) {
            Error error;
            if (!ZKKeychainItem::deleteKeychainItem(*item, &error)) {
                NV_LOG_ERROR("[NUVCacheFileScanner scanExistingFiles] Error occured while removing Keychain entry during "
                             "cache cleanup for fileID: {} - {}",
                             fileId, error.description());
            }
        }
        return;
    }

    if (!services_.processingFiles->addFileIdIfAbsent(fileId)) {
        NV_LOG_DEBUG("[NUVCacheFileScanner scanExistingFiles] - file ID {} is being processed, skipping it", fileId);
        return;
    }
    NV_LOG_DEBUG("[NUVCacheFileScanner scanExistingFiles] - checking file ID {}", fileId);

    const std::filesystem::path folder = ops.nuvApplicationDirectory() / kDocumentFolderName / fileId;
    const std::optional<std::string> fileName = controlText(ops, fileId, kFileNameControlFieldName);
    Clock::time_point latest = Clock::time_point::min();
    std::optional<std::filesystem::path> workingCopy;
    Clock::time_point workingCopyDate = Clock::time_point::min();
    std::error_code ec;
    struct stat st {};
    const bool isFolder = ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    for (std::filesystem::directory_iterator it(isFolder ? folder : std::filesystem::path(), ec), end;
         isFolder && !ec && it != end; it.increment(ec)) {
        const std::optional<Clock::time_point> date = itemModificationDate(it->path());
        if (date) latest = std::max(latest, *date);
        if (fileName && it->path().filename() == *fileName) {
            workingCopy = it->path();
            workingCopyDate = date.value_or(Clock::time_point::min());
            break;
        }
    }

    if (workingCopy) {
        const long long age = workingCopyDate == Clock::time_point::min() ? std::numeric_limits<long long>::max()
                                                                           : ageInDays(workingCopyDate);
        NV_LOG_DEBUG("[NUVCacheFileScanner scanExistingFiles] - modified: {} days ago, retention {} days", age, retention);
        if (static_cast<float>(age) > retention) {
            NV_LOG_WARNING("[NUVCacheFileScanner scanExistingFiles] - file not modified for > {:f} days, removing "
                           "document and control folders: {}",
                           retention, fileId);
            if (rescueUnsentEdits(fileId)) {
                services_.directoryWatchers->removeWatcher(fileId);
                removeEntry(fileId);
            }
        } else if (fileName->find('.') != std::string::npos) {
            const std::string current = NUVLocalFileOperations::calculateSHA1ofFile(*workingCopy);
            if (controlText(ops, fileId, kSHA1ControlFieldName) != current) {
                NV_LOG_INFO("[NUVCacheFileScanner scanExistingFiles] - Found saved sha1 not matching calculated sha1, "
                            "uploading file ID: {}",
                            fileId);
                std::make_shared<NUVRemoteFileOperations>(services_)->uploadFileForFileID(fileId);
            }
            NV_LOG_INFO("[NUVCacheFileScanner scanExistingFiles] - Creating new directory watcher for fileID {}", fileId);
            DirectoryWatcher::installForFileId(fileId, services_);
            ops.saveTimestampControlField(fileId);
        }
    } else {
        const bool never = latest == Clock::time_point::min();
        const long long age = never ? std::numeric_limits<long long>::max() : ageInDays(latest);
        if (static_cast<float>(age) > retention) {
            NV_LOG_WARNING("[NUVCacheFileScanner scanExistingFiles] - non-standard files in folder not modified for > "
                           "{:f} days, removing document and control folders: {}",
                           retention, fileId);
            if (!isFolder) {
                std::filesystem::remove(folder, ec);
                ops.removeControlFolderByFileId(fileId);
            } else if (rescueUnsentEdits(fileId)) {
                removeEntry(fileId);
            }
        } else {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - latest).count();
            NV_LOG_INFO("[NUVCacheFileScanner scanExistingFiles] - non-standard files in folder not yet expired - "
                        "interval since last modified: {}s ({} days)",
                        static_cast<double>(seconds), age);
        }
    }
    // A save that arrived while the scan held the file id is sent now.
    while (!services_.processingFiles->finishFileId(fileId)) {
        const std::optional<std::string> name = controlText(ops, fileId, kFileNameControlFieldName);
        const std::optional<std::filesystem::path> path = name ? ops.fileDocumentPathByName(*name, fileId) : std::nullopt;
        if (path && std::filesystem::is_regular_file(*path, ec) && name->find('.') != std::string::npos &&
            controlText(ops, fileId, kSHA1ControlFieldName) != NUVLocalFileOperations::calculateSHA1ofFile(*path)) {
            std::make_shared<NUVRemoteFileOperations>(services_)->uploadFileForFileID(fileId);
        }
    }
}

}  // namespace nuv
