#include "Lirvane/NUVCacheFileScanner.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "Lirvane/DirectoryWatcher.h"
#include "Lirvane/LeftoverItems.h"
#include "Lirvane/Messages.h"
#include "Lirvane/NUVFileManager.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/NUVRemoteFileOperations.h"
#include "Lirvane/WorkflowRecord.h"
#include "Lirvane/WorkingFolderRemoval.h"
#include "Lirvane/Nuv API/NUVUserDefaults.h"
#include "Lirvane/Nuv API/ZKGenericKeychainItem.h"
#include "Lirvane/Nuv API/ZKKeychainItem.h"
#include "Lirvane/Shell/NUVAlertMessages.h"
#include "Lirvane/Shell/ShellTables.h"
#include "logging/Log.h"
#include "platform/CrashReporter.h"
#include "platform/FileIO.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/RunLoop.h"

namespace nuv {

NUVCacheFileScanner::NUVCacheFileScanner(EditingServices services, SaveQuietRule quietRule)
    : services_(services.resolved()), quietRule_(quietRule) {}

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
    Platform::runLoop().addRepeatingTimer(kScanInterval, kScanInterval, [services, rule = quietRule_] {
        NUVCacheFileScanner(services, rule).scanFilesInBackground();
    });
}

void NUVCacheFileScanner::scanFilesInBackground() {
    NV_LOG_DEBUG("[NUVCacheFileScanner scanFilesInBackground] - starting a scan thread");
    std::thread([services = services_, rule = quietRule_] {
        prepareThreadForCrashReports();
        NUVCacheFileScanner(services, rule).scanExistingFiles();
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
    // One scan at a time: a timer's scan does not start while the last one
    // (or the start-up scan) still runs.
    static std::atomic<bool> running{false};
    if (running.exchange(true)) {
        NV_LOG_INFO("[NUVCacheFileScanner scanExistingFiles] - the last scan still runs; this one does not start");
        return;
    }
    struct Finished {
        ~Finished() { running = false; }
    } finished;
    NV_LOG_DEBUG("[NUVCacheFileScanner scanExistingFiles] - start");
    WorkingFolderRemoval removal(*services_.localFileOps, quietRule_);
    removal.setFileLocks(services_.fileManager);
    // What goes with an entry, by one rule for every removal: its save
    // watcher, and the token record of an entry a desktop save gave up (an
    // expired entry's token record stays).
    removal.setForgetEntry([watchers = services_.directoryWatchers](const std::string& fileId, bool markedDeleted) {
        if (watchers) watchers->removeWatcher(fileId);
        if (!markedDeleted) return;
        const std::string account = NUVLocalFileOperations::keychainIdFromFileId(fileId);
        if (auto item = ZKGenericKeychainItem::genericKeychainItemForService(kKeychainServiceControlFieldName, account)) {
            Error error;
            if (!ZKKeychainItem::deleteKeychainItem(*item, &error)) {
                NV_LOG_ERROR("[NUVCacheFileScanner scanExistingFiles] Error occured while removing Keychain entry "
                             "during cache cleanup for fileID: {} - {}",
                             fileId, error.description());
            }
        }
    });
    removal_ = &removal;
    const std::filesystem::path root = services_.localFileOps->nuvApplicationDirectory() / kDocumentFolderName;
    std::vector<std::string> names;
    // First what a scan or removal killed part way left aside.
    for (const WorkingFolderOutcome& outcome : removal.finishFoldersLeftAside()) report(outcome);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    for (const std::string& name : names) scanEntry(name);
    removal_ = nullptr;
    NV_LOG_DEBUG("[NUVCacheFileScanner scanExistingFiles] - finished");
}

void NUVCacheFileScanner::report(const WorkingFolderOutcome& outcome) {
    if (outcome.leftAlone) return;
    if (!outcome.copiedToDesktop.empty()) {
        std::string names;
        for (const std::string& name : outcome.copiedToDesktop) names += (names.empty() ? "" : ", ") + name;
        services_.alertMessages->displayErrorWindowWithTitle(
            Messages::getGenericFileUploadErrorTitle(),
            outcome.desktopFolder.empty() ? Messages::getUploadFailedFileCopiedToDesktopErrorMessage(names)
                                          : Messages::getUnsentFilesMovedToDesktopFolderErrorMessage(outcome.desktopFolder));
    }
    if (!outcome.removed) {
        // The edits stay in a folder the user never sees: say where and why
        // at every scan that keeps it.
        NV_LOG_ERROR("[NUVCacheFileScanner scanExistingFiles] - the working folder of file ID {} is kept for the next "
                     "scan: {}",
                     outcome.fileId, outcome.reason);
        const std::string where = outcome.keptFolder.string() + " (" + outcome.reason + ")";
        switch (outcome.kept) {
            case WorkingFolderOutcome::Kept::Unsent:
                services_.alertMessages->displayErrorWindowWithTitle(Messages::getWorkingFolderKeptErrorTitle(),
                                                                     Messages::getWorkingFolderKeptErrorMessage(where));
                break;
            case WorkingFolderOutcome::Kept::OpenInProgram:
                services_.alertMessages->displayErrorWindowWithTitle(Messages::getWorkingFolderInUseErrorTitle(),
                                                                     Messages::getWorkingFolderInUseErrorMessage(where));
                break;
            case WorkingFolderOutcome::Kept::MayHoldUnsent:
                services_.alertMessages->displayErrorWindowWithTitle(
                    Messages::getWorkingFolderMayHoldUnsentErrorTitle(),
                    Messages::getWorkingFolderMayHoldUnsentErrorMessage(where));
                break;
        }
    }
}

bool NUVCacheFileScanner::removeEntry(const std::string& fileId, const WorkingFolderRemoval::StillGoes& stillGoes) {
    const WorkingFolderOutcome outcome = removal_->removeWorkingFolder(fileId, stillGoes);
    report(outcome);
    return outcome.removed;
}

namespace {

// The age in days of the youngest item under `folder` at any depth (links
// not followed; `folder` itself when it is not a folder); nothing when there
// is no item. A save into a subfolder keeps the whole entry.
std::optional<long long> youngestAge(const std::filesystem::path& folder) {
    std::optional<long long> youngest;
    const auto see = [&](const std::filesystem::path& path) {
        if (const auto date = itemModificationDate(path)) {
            const long long age = NUVCacheFileScanner::ageInDays(*date);
            if (!youngest || age < *youngest) youngest = age;
        }
    };
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode)) {
        see(folder);
        return youngest;
    }
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        see(it->path());
    }
    return youngest;
}

// The control record as a removal decided by it: its fields and the file's
// identity (every write replaces the file).
struct RecordState {
    std::optional<plist::Dictionary> record;
    std::optional<FileIdentity> identity;
    bool operator==(const RecordState&) const = default;
};

RecordState recordState(const NUVLocalFileOperations& ops, const std::string& fileId) {
    RecordState state;
    state.record = ops.readControlDictionaryForFileId(fileId);
    struct stat st {};
    if (const auto path = ops.fileControlPathByFileId(fileId); path && ::lstat(path->c_str(), &st) == 0) {
        state.identity = FileIdentity::of(st);
    }
    return state;
}

// Whether the working copy at `path` holds content other than `recorded`. A
// copy that cannot be read is not taken for sent; it is not sent either (its
// upload could read nothing), and the next event or scan tries it again.
bool holdsUnsentContent(const std::string& fileId, const std::filesystem::path& path,
                        const std::optional<std::string>& recorded) {
    const std::string sha1 = workingCopySha1(fileId, path, "[NUVCacheFileScanner scanExistingFiles]");
    return !sha1.empty() && recorded != sha1;
}

}  // namespace

void NUVCacheFileScanner::scanEntry(const std::string& fileId) {
    NUVLocalFileOperations& ops = *services_.localFileOps;
    const float retention = retentionPeriod();
    if (fileId.empty() || fileId[0] == '.') return;
    migrateDataFileToKeychain(fileId);

    // What the scan decides by; an opening writes the record under the file
    // id's lock, so the removal, under the same lock, leaves alone an entry
    // whose record changed since.
    RecordState seen = recordState(ops, fileId);
    if (controlText(ops, fileId, kDeletedControlFieldName) == "1") {
        NV_LOG_WARNING("[NUVCacheFileScanner scanExistingFiles] - file marked for delete, removing document and control "
                       "folders: {}",
                       fileId);
        removeEntry(fileId, [&] {
            return recordState(ops, fileId) == seen && controlText(ops, fileId, kDeletedControlFieldName) == "1";
        });
        return;
    }

    if (!services_.processingFiles->addFileIdIfAbsent(fileId)) {
        NV_LOG_DEBUG("[NUVCacheFileScanner scanExistingFiles] - file ID {} is being processed, skipping it", fileId);
        return;
    }
    NV_LOG_DEBUG("[NUVCacheFileScanner scanExistingFiles] - checking file ID {}", fileId);
    {
        // What a download cut short left hidden in the folder is settled
        // first, under the file id's lock. What the recovery writes into the
        // record is no opening's: the scan goes on deciding by the record it
        // leaves, unless an opening wrote it before.
        auto operations = std::make_shared<NUVRemoteFileOperations>(services_);
        std::lock_guard hold(*services_.fileManager->addFileID(fileId));
        const bool untouched = recordState(ops, fileId) == seen;
        recoverLeftoverItems(ops, fileId, sendAsConflictingSave(*operations, fileId));
        if (untouched) seen = recordState(ops, fileId);
    }

    const std::filesystem::path folder = ops.nuvApplicationDirectory() / kDocumentFolderName / fileId;
    const std::optional<std::string> fileName = controlText(ops, fileId, kFileNameControlFieldName);
    const std::optional<std::filesystem::path> workingCopy =
        fileName ? ops.fileDocumentPathByName(*fileName, fileId) : std::nullopt;
    struct stat st {};
    const bool hasWorkingCopy = workingCopy && ::lstat(workingCopy->c_str(), &st) == 0;
    const bool regularWorkingCopy = hasWorkingCopy && S_ISREG(st.st_mode);

    // The youngest item at any depth decides, not the working copy alone: a
    // "Save As" written a minute ago keeps the folder of an old document.
    const std::optional<long long> youngest = youngestAge(folder);
    const long long age = youngest.value_or(std::numeric_limits<long long>::max());
    NV_LOG_DEBUG("[NUVCacheFileScanner scanExistingFiles] - modified: {} days ago, retention {} days", age, retention);
    if (static_cast<float>(age) > retention) {
        if (hasWorkingCopy) {
            NV_LOG_WARNING("[NUVCacheFileScanner scanExistingFiles] - file not modified for > {:f} days, removing "
                           "document and control folders: {}",
                           retention, fileId);
        } else {
            NV_LOG_WARNING("[NUVCacheFileScanner scanExistingFiles] - non-standard files in folder not modified for > "
                           "{:f} days, removing document and control folders: {}",
                           retention, fileId);
        }
        removeEntry(fileId, [&] {
            const std::optional<long long> now = youngestAge(folder);
            return recordState(ops, fileId) == seen &&
                   static_cast<float>(now.value_or(std::numeric_limits<long long>::max())) > retention;
        });
    } else if (regularWorkingCopy && fileName->find('.') != std::string::npos) {
        if (holdsUnsentContent(fileId, *workingCopy, controlText(ops, fileId, kSHA1ControlFieldName))) {
            NV_LOG_INFO("[NUVCacheFileScanner scanExistingFiles] - Found saved sha1 not matching calculated sha1, "
                        "uploading file ID: {}",
                        fileId);
            std::make_shared<NUVRemoteFileOperations>(services_)->uploadFileForFileID(fileId);
        }
        NV_LOG_INFO("[NUVCacheFileScanner scanExistingFiles] - Creating new directory watcher for fileID {}", fileId);
        DirectoryWatcher::installForFileId(fileId, services_);
        ops.saveTimestampControlField(fileId);
    } else if (!regularWorkingCopy) {
        NV_LOG_INFO("[NUVCacheFileScanner scanExistingFiles] - non-standard files in folder not yet expired - "
                    "interval since last modified: {}s ({} days)",
                    static_cast<double>(age) * 86400.0, age);
    }
    // A save that arrived while the scan held the file id is sent now.
    while (!services_.processingFiles->finishFileId(fileId)) {
        const std::optional<std::string> name = controlText(ops, fileId, kFileNameControlFieldName);
        const std::optional<std::filesystem::path> path = name ? ops.fileDocumentPathByName(*name, fileId) : std::nullopt;
        std::error_code ec;
        if (path && std::filesystem::is_regular_file(std::filesystem::symlink_status(*path, ec)) &&
            name->find('.') != std::string::npos &&
            holdsUnsentContent(fileId, *path, controlText(ops, fileId, kSHA1ControlFieldName))) {
            std::make_shared<NUVRemoteFileOperations>(services_)->uploadFileForFileID(fileId);
        }
    }
}

}  // namespace nuv
