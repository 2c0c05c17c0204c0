/*
 * Sends the saves of a file's working copy to the service. uploadFileForFileID holds the file id's
 * lock while sendSavesUntilAtRest repeats rounds until the working copy stops changing, then posts
 * the saved notice if the last round stored a version. uploadSnapshot reads the control fields to
 * choose the target name and id and sends the save to the desktop if an earlier save went there.
 * Otherwise it checks the service lock, then uploads a new version or, on a conflict, a new copy
 * or a desktop copy. The SHA-1 of each content sent is kept in a mutex-guarded map for the process
 * and in a control field, so a service version whose answer was lost is known as this program's
 * own.
 */
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "Lirvane/DirectoryWatcher.h"
#include "Lirvane/Messages.h"
#include "Lirvane/NUVFileManager.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/NUVRemoteFileOperations.h"
#include "Lirvane/SaveRounds.h"
#include "Lirvane/WorkflowRecord.h"
#include "Lirvane/Nuv API/NUVEditApi.h"
#include "Lirvane/Nuv API/NUVV2Api.h"
#include "Lirvane/Nuv Responses/NUVResource.h"
#include "Lirvane/Shell/NUVAlertMessages.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "logging/Log.h"

namespace nuv {
namespace {

// The SHA-1 last sent for each file id in this run: known also when the
// record could not be written.
std::mutex& sentMutex() {
    // A function-local static is built once, thread-safely, on first use, so callers on any thread
    // share one mutex regardless of static initialisation order.
    static std::mutex mutex;
    return mutex;
}
std::map<std::string, std::string>& sentSha1s() {
    // Guarded by sentMutex; holds only the latest SHA-1 per file id, and nothing here ever removes
    // an entry.
    static std::map<std::string, std::string> sent;
    return sent;
}

std::string threadTag() {
    std::ostringstream out;
    // A hash of the thread id in hex, only to tell threads apart in log lines.
    out << "0x" << std::hex << std::hash<std::thread::id>{}(std::this_thread::get_id());
    return out.str();
}

}  // namespace

void NUVRemoteFileOperations::uploadFileForFileID(const std::string& fileID) {
    // addFileID hands out the lock object of this file id; holding it for all rounds serialises
    // every upload of the same file.
    const std::shared_ptr<FileLock> lockObject = services_.fileManager->addFileID(fileID);
    std::lock_guard hold(*lockObject);

    // Saves made while one is sent are not lost: when a round ends, the
    // working copy is hashed again and, when it changed, its last save is
    // sent at once. The bound only stops an editor that never stops writing;
    // the next event or cache scan takes it from there.
    constexpr int kMostRounds = 32;
    const SaveRounds rounds = sendSavesUntilAtRest(*this, fileID, kMostRounds, false);
    // The notice is posted only when the rounds ended with the working copy gone, unreadable or at
    // rest and the last round stored a version; on the other ends a later round or scan follows
    // and posts it then.
    switch (rounds.end) {
        case SaveRounds::End::AtRest:
        case SaveRounds::End::Missing:
        case SaveRounds::End::Unreadable:
            if (rounds.lastStoredAsVersion) {
                services_.userNotifications->postNotificationWithTitle(
                    Messages::getFileSavedNotificationTitle(),
                    Messages::getFileSavedNotificationMessage(rounds.localFileName));
            }
            break;
        default: break;  // a later save follows, or none went anywhere
    }
}

void NUVRemoteFileOperations::uploadSnapshot(Upload& upload) {
    NUVLocalFileOperations& ops = *services_.localFileOps;
    const std::string& fileID = upload.fileID;
    // Target name and id start as the working file's own; the new-name fields below may redirect
    // them.
    upload.thread = threadTag();
    upload.localFileName = controlText(ops, fileID, kFileNameControlFieldName).value_or("");
    upload.nuvFileName = upload.localFileName;
    upload.targetFileID = fileID;

    // Once a save went to the desktop, every later save of the working copy
    // follows it there, with the alert that said why.
    if (const auto desktop = ops.readControl(fileID, kDesktopSavesControlFieldName);
        desktop && desktop->dictionary()) {
        const plist::Dictionary& alert = *desktop->dictionary();
        const auto text = [&](const char* key) {
            auto it = alert.find(key);
            return it != alert.end() && it->second.string() ? *it->second.string() : std::string();
        };
        const auto warning = alert.find("warning");
        NV_LOG_WARNING("[NUVRemoteFileOperations uploadFileForFileID] - Thread:{} - an earlier save of file ID {} went "
                       "to the desktop; this one goes there too",
                       upload.thread, fileID);
        saveToDesktopAndTell(upload, warning != alert.end() && warning->second.boolean() && *warning->second.boolean(),
                             text("title"), text("message"),
                             "[NUVRemoteFileOperations uploadFileForFileID] - File couldn't be saved to desktop");
        return;
    }

    // These fields are written by updateNewCopyMetadata after a copy was made, so later saves go
    // to that copy's name and, when its id is not empty, to that id.
    if (auto newFileName = controlText(ops, fileID, kNewFileNameControlFieldName)) {
        upload.nuvFileName = *newFileName;
        NV_LOG_DEBUG("[NUVRemoteFileOperations uploadFileForFileID] - Thread:{} - nuvFileName as newFileName: {}",
                     upload.thread, *newFileName);
        if (auto newFileId = controlText(ops, fileID, kNewFileIdControlFieldName); newFileId && !newFileId->empty()) {
            upload.targetFileID = *newFileId;
            NV_LOG_DEBUG("[NUVRemoteFileOperations uploadFileForFileID] - Thread:{} - fileId as newFileId: {}",
                         upload.thread, *newFileId);
        }
    }
    if (upload.targetFileID != fileID) {
        // No token is kept under the copy's id: its calls carry the token of the opened file.
        if (auto* v2 = dynamic_cast<NUVV2Api*>(&nuvEditApi_->nuvApi()))
            v2->authorizeFileIDWithTokenOf(upload.targetFileID, fileID);
    }
    const std::optional<std::string> scope = controlText(ops, fileID, kTokenScopeControlFieldName);
    upload.tokenScope = scope.value_or("");
    NV_LOG_DEBUG("[NUVRemoteFileOperations uploadFileForFileID] - Thread:{} - Token Scoped to: {}", upload.thread,
                 scope.value_or("(null)"));

    // The file information of the file id follows its recorded copy by itself.
    const std::shared_ptr<const NUVFile> file =
        getNuvFileInformationForFileID(fileID, false, upload.localFileName, scope, fileID, &upload.snapshot);
    if (!file) return;
    // The lock check comes before the SHA-1 comparison, so a file locked by someone else is never
    // sent as a version.
    if (uploadAsNewCopyIfLockedForFileID(upload, *file)) return;
    performUploadForFileID(upload, *file);
}

bool NUVRemoteFileOperations::isNewUploadRequiredForFileID(const std::string& fileID,
                                                           NUVLocalFileOperations::Snapshot* snapshot) {
    NUVLocalFileOperations& ops = *services_.localFileOps;
    const std::optional<std::string> name = controlText(ops, fileID, kFileNameControlFieldName);
    // The saving notice is posted on every call, before knowing whether anything changed.
    services_.userNotifications->postNotificationWithTitle(Messages::getSavingFileNotificationtitle(),
                                                           Messages::getSavingFileNotificationMessage(name));
    std::string failure;
    std::optional<NUVLocalFileOperations::Snapshot> taken = ops.snapshotWorkingCopy(fileID, &failure);
    // If the snapshot fails, an error window is shown and false is returned, so nothing is sent
    // and the working copy is left untouched.
    if (!taken) {
        NV_LOG_WARNING("[NUVRemoteFileOperations isNewUploadRequiredForFileID] - Thread:{} - File does not exist or "
                       "couldn't be read. FileID: {}",
                       threadTag(), fileID);
        NV_LOG_WARNING("[NUVRemoteFileOperations isNewUploadRequiredForFileID] - Thread:{} - {}; the working copy "
                       "stays as it is",
                       threadTag(), failure);
        services_.alertMessages->displayErrorWindowWithTitle(Messages::getGenericFileUploadErrorTitle(),
                                                             Messages::getGenericFileUploadErrorMessage());
        return false;
    }
    const std::optional<std::string> recorded = controlText(ops, fileID, kSHA1ControlFieldName);
    // An unchanged content drops the snapshot just taken; only a changed one is moved to the
    // caller.
    if (recorded == taken->sha1) {
        NV_LOG_INFO("[NUVRemoteFileOperations isNewUploadRequiredForFileID] - Thread:{} - File hasn't changed on "
                    "disk, canceling upload fileSha1:{} sha1:{} FileId: {}",
                    threadTag(), *recorded, taken->sha1, fileID);
        NUVLocalFileOperations::removeSnapshot(*taken);
        return false;
    }
    *snapshot = std::move(*taken);
    return true;
}

bool NUVRemoteFileOperations::uploadAsNewCopyIfLockedForFileID(const Upload& upload, const NUVFile& nuvFile) {
    // No lock holder, or a holder equal to the recorded user id, means the upload goes on. A
    // missing user id control compares unequal, so any holder then counts as another user.
    const std::optional<std::string> holder = getLockHolder(nuvFile);
    if (!holder) return false;
    if (holder == controlText(*services_.localFileOps, upload.fileID, kUserIdControlFieldName)) return false;
    // With a folder scope the save becomes a new copy in the file's parent folder; otherwise it
    // can only go to the desktop.
    if (upload.folderScoped()) {
        NV_LOG_WARNING("[NUVRemoteFileOperations uploadAsNewCopyIfLockedForFileID] - Thread:{} - file is locked by "
                       "another user, will be uploaded as copy",
                       upload.thread);
        uploadNewCopyForFileID(upload, getParentResourceId(nuvFile), Messages::getCopyCreatedErrorTitle(),
                               Messages::getUploadFileAsNewCopyFileLocked(upload.localFileName));
        return true;
    }
    NV_LOG_WARNING("[NUVRemoteFileOperations uploadAsNewCopyIfLockedForFileID] - Thread:{} - file is locked by another "
                   "user, will be copied to desktop",
                   upload.thread);
    saveToDesktopAndTell(upload, false, Messages::getUnableToUploadFileErrorTitle(),
                         Messages::getFileLockedSFCMessage(upload.nuvFileName),
                         "[NUVRemoteFileOperations uploadAsNewCopyIfLockedForFileID] - File couldn't be saved to "
                         "desktop");
    return true;
}

void NUVRemoteFileOperations::performUploadForFileID(Upload& upload, const NUVFile& nuvFile) {
    // The recorded SHA-1 is the one of the working file's last stored content,
    // also when that went to the recorded copy.
    std::optional<std::string> recorded = controlText(*services_.localFileOps, upload.fileID, kSHA1ControlFieldName);
    const std::optional<std::string> parent = getParentResourceId(nuvFile);
    NV_LOG_DEBUG("[NUVRemoteFileOperations performUploadForFileID] - Thread:{} - Current sha1 on Nuv: {}",
                 upload.thread, nuvFile.sha1().value_or("(null)"));
    NV_LOG_DEBUG("[NUVRemoteFileOperations performUploadForFileID] - Thread:{} - Previous sha1 on Nuv: {}",
                 upload.thread, recorded.value_or("(null)"));
    NV_LOG_DEBUG("[NUVRemoteFileOperations performUploadForFileID] - Thread:{} - Current parent folder ID on Nuv: {}",
                 upload.thread, parent.value_or("(null)"));
    // Example: recorded "aaa", service "bbb", and "bbb" was sent by this program. The control
    // becomes "bbb"; if this save is also "bbb", the service already has it and nothing is sent.
    // Otherwise "bbb" now equals the service's SHA-1, so the save goes on as a new version.
    if (nuvFile.sha1() && recorded != nuvFile.sha1() && sentByThisProgram(upload, *nuvFile.sha1())) {
        // The service moved to a content this program sent itself: a version
        // whose answer was lost, or whose record could not be written. It is
        // no collaborator's change.
        NV_LOG_WARNING("[NUVRemoteFileOperations performUploadForFileID] - Thread:{} - the service's version of file ID "
                       "{} is one this program sent; taking it as the last stored content",
                       upload.thread, upload.fileID);
        services_.localFileOps->saveControl(upload.fileID, kSHA1ControlFieldName, plist::Value(*nuvFile.sha1()));
        recorded = nuvFile.sha1();
        if (*recorded == upload.sha1) {
            // The service already holds this very save.
            updateSha1AndTimestamp(&nuvFile, upload);
            upload.storedAsVersion = true;
            return;
        }
    }
    // A version is sent only while the recorded SHA-1 equals the service's, that is, while nobody
    // else changed the file since it was last stored.
    if (recorded && recorded == nuvFile.sha1()) {
        NV_LOG_DEBUG("[NUVRemoteFileOperations performUploadForFileID] - Thread:{} - uploading as new version of "
                     "existing file",
                     upload.thread);
        // The SHA-1 is remembered before the call, so it is still known if the answer is lost.
        rememberSending(upload);
        std::shared_ptr<const NUVFile> stored;
        const std::int64_t result = nuvEditApi_->uploadNewVersionForFileID(
            upload.targetFileID, upload.content(), upload.sha1, upload.nuvFileName, parent, &stored);
        if (result != 0) {
            handleUploadNewVersionResult(result, upload, parent);
            return;
        }
        updateSha1AndTimestamp(stored.get(), upload);
        NV_LOG_INFO("[NUVRemoteFileOperations performUploadForFileID] - Thread:{} - Upload file {} OK", upload.thread,
                    upload.localFileName);
        reportUploadMetric(upload);
        // The saved notice follows once no newer save is waiting.
        upload.storedAsVersion = true;
        return;
    }
    sendConflictingSave(upload, parent);
}

void NUVRemoteFileOperations::sendConflictingSave(Upload& upload, const std::optional<std::string>& parentID) {
    // The same choice as for a lock held by another user: a new copy in the parent folder with a
    // folder scope, the desktop otherwise.
    if (upload.folderScoped()) {
        NV_LOG_DEBUG("[NUVRemoteFileOperations performUploadForFileID] - Thread:{} - conflict detected, file on Nuv "
                     "changed since editing started. Uploading as new file",
                     upload.thread);
        uploadNewCopyForFileID(upload, parentID, Messages::getConflictDetectedErrorTitle(),
                               Messages::getUploadFileAsNewCopyFileConflict(upload.localFileName));
        return;
    }
    saveToDesktopAndTell(upload, false, Messages::getUnableToUploadFileErrorTitle(),
                         Messages::getVersionConflictSFCMessage(upload.nuvFileName),
                         "[NUVRemoteFileOperations performUploadForFileID] - File couldn't be saved to desktop");
}

void NUVRemoteFileOperations::rememberSending(const Upload& upload) {
    {
        std::lock_guard lock(sentMutex());
        // The map entry survives even when the control field cannot be written.
        sentSha1s()[upload.fileID] = upload.sha1;
    }
    services_.localFileOps->saveControl(upload.fileID, kUploadingSha1ControlFieldName, plist::Value(upload.sha1));
}

bool NUVRemoteFileOperations::sentByThisProgram(const Upload& upload, const std::string& serviceSha1) const {
    // An empty service SHA-1 never matches. Otherwise the current save, the uploading control
    // field and this run's map are checked, in that order.
    if (serviceSha1.empty()) return false;
    if (serviceSha1 == upload.sha1) return true;
    if (controlText(*services_.localFileOps, upload.fileID, kUploadingSha1ControlFieldName) == serviceSha1) return true;
    std::lock_guard lock(sentMutex());
    auto it = sentSha1s().find(upload.fileID);
    return it != sentSha1s().end() && it->second == serviceSha1;
}

void NUVRemoteFileOperations::uploadNewCopyForFileID(const Upload& upload, const std::optional<std::string>& parentID,
                                                     const std::string& errorTitle, const std::string& errorMessage) {
    // A new copy is addressed by its parent folder; the file id gives the
    // working copy's size and the token.
    std::shared_ptr<const NUVFile> stored;
    // The call carries the working file's id for its size and token, not targetFileID; the parent
    // folder is what places the copy.
    const std::int64_t result = nuvEditApi_->uploadNewCopyForFileID(upload.fileID, upload.content(), upload.sha1,
                                                                    upload.nuvFileName, parentID, &stored);
    if (result != 0) {
        handleUploadNewCopyResult(result, upload);
        return;
    }
    updateSha1AndTimestamp(stored.get(), upload);
    // Writing the copy's name and id here makes uploadSnapshot send later saves to this copy.
    updateNewCopyMetadata(stored.get(), upload);
    NV_LOG_INFO("[NUVRemoteFileOperations uploadFile] - Thread:{} - Upload file {} OK", upload.thread,
                upload.localFileName);
    reportUploadMetric(upload);
    // The warning uses the title and message the caller chose for the lock or conflict case.
    services_.alertMessages->displayWarningWindowWithTitle(errorTitle, errorMessage);
}

void NUVRemoteFileOperations::updateSha1AndTimestamp(const NUVFile* nuvFile, const Upload& upload) {
    std::string sha1;
    // If the service returned no SHA-1 or an empty one, the local SHA-1 is recorded instead.
    if (nuvFile && nuvFile->sha1() && !nuvFile->sha1()->empty()) {
        sha1 = *nuvFile->sha1();
    } else {
        NV_LOG_WARNING("[NUVRemoteFileOperations updateSha1AndTimestamp] - Thread:{} - didn't get upload data, setting "
                       "saved sha1 to local sha1",
                       upload.thread);
        sha1 = upload.sha1;
    }
    services_.localFileOps->saveControl(upload.fileID, kSHA1ControlFieldName, plist::Value(sha1));
    services_.localFileOps->saveTimestampControlField(upload.fileID);
}

void NUVRemoteFileOperations::updateNewCopyMetadata(const NUVFile* nuvFile, const Upload& upload) {
    if (nuvFile && nuvFile->name()) {
        // A missing name or id leaves the earlier field as it was; only a warning is logged.
        services_.localFileOps->saveControl(upload.fileID, kNewFileNameControlFieldName, plist::Value(*nuvFile->name()));
    } else {
        NV_LOG_WARNING("[NUVRemoteFileOperations updateNewCopyMetadata] - Thread:{} - didn't get upload data, no file "
                       "name returned",
                       upload.thread);
    }
    if (nuvFile && nuvFile->resourceId()) {
        services_.localFileOps->saveControl(upload.fileID, kNewFileIdControlFieldName,
                                            plist::Value(*nuvFile->resourceId()));
    } else {
        NV_LOG_WARNING("[NUVRemoteFileOperations updateNewCopyMetadata] - Thread:{} - didn't get upload new file id, "
                       "may cause problems further on",
                       upload.thread);
    }
}

void NUVRemoteFileOperations::reportUploadMetric(const Upload& upload) {
    // The current user's call goes to /users/me: the opened file's token authorises it.
    std::shared_ptr<const NUVUser> user;
    // The call's result is not checked; a null user gives an empty user id.
    nuvEditApi_->getCurrentUserForFileID(upload.fileID, &user);
    const std::string userId = user ? user->userId().value_or("") : "";
    const std::string link =
        controlText(*services_.localFileOps, upload.fileID, kSharedLinkControlFieldName).value_or("");
    NuvToolsMetricsImpl::metricForPerformanceUpload({{"user_id", userId}, {"shared_link", link}});
}

}  // namespace nuv
