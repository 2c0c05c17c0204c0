/*
 * Turns the result code of an upload into what the user is told and where the save ends up. The
 * not-known result leaves the save unsent and posts a notification through keepUnsent. For a new
 * version, codes 2, 3 and 9 upload a new copy when the upload is folder-scoped. Every other known
 * code, and every code on the new-copy path, goes through saveToDesktopAndTell. That method saves
 * the snapshot to the desktop, records an alert control on the working copy and shows a window; if
 * the desktop save cannot happen it shows a generic upload error instead.
 */
#include "Lirvane/Messages.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/NUVRemoteFileOperations.h"
#include "Lirvane/Nuv API/NUVEditApi.h"
#include "Lirvane/Nuv Responses/NUVResource.h"
#include "Lirvane/Shell/NUVAlertMessages.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "logging/Log.h"

namespace nuv {
namespace {

// An upload that got no answer and may have been stored was not sent again:
// the save stays in the working copy, unrecorded, for the next round (a later
// save or the cache scan), which takes the service's version when it holds it.
void keepUnsent(NUVUserNotifications& notifications, const NUVRemoteFileOperations::Upload& upload,
                const char* handler) {
    NV_LOG_WARNING("[NUVRemoteFileOperations {}] - Thread:{} - no answer to the upload of file ID {}; the save stays "
                   "unsent for the next round",
                   handler, upload.thread, upload.fileID);
    // Unlike the desktop path, this posts a notification and opens no window, and nothing is
    // written to the desktop or to the file's control fields.
    notifications.postNotificationWithTitle(Messages::getNoConnectionErrorTitle(),
                                            Messages::getUploadFailedNoConnectionErrorMessage(upload.localFileName));
}

}  // namespace

// `warning` picks the warning or the error window. `failureLog` may be null, which drops only the
// error log line; the generic error window is still shown.
void NUVRemoteFileOperations::saveToDesktopAndTell(const Upload& upload, bool warning, const std::string& title,
                                                   const std::string& message, const char* failureLog) {
    NUVLocalFileOperations& ops = *services_.localFileOps;
    // An empty snapshot path short-circuits, so saveFileToDesktop is never called and the generic
    // error follows.
    if (!upload.snapshot.path.empty() && ops.saveFileToDesktop(upload.fileID, upload.snapshot)) {
        // The working copy stays watched: its later saves follow this one to
        // the desktop, with the same alert.
        plist::Dictionary alert;
        alert["title"] = plist::Value(title);
        alert["message"] = plist::Value(message);
        alert["warning"] = plist::Value(warning);
        // The stored alert holds the same title, message and warning flag as the window shown just
        // below, under the keys "title", "message" and "warning".
        ops.saveControl(upload.fileID, kDesktopSavesControlFieldName, plist::Value(std::move(alert)));
        if (warning) {
            services_.alertMessages->displayWarningWindowWithTitle(title, message);
        } else {
            services_.alertMessages->displayErrorWindowWithTitle(title, message);
        }
        // Returning here keeps the generic error window from also being shown after a successful
        // desktop save.
        return;
    }
    if (failureLog) NV_LOG_ERROR("{}", failureLog);
    services_.alertMessages->displayErrorWindowWithTitle(Messages::getGenericFileUploadErrorTitle(),
                                                         Messages::getGenericFileUploadErrorMessage());
}

void NUVRemoteFileOperations::handleGetFileInfoErrorResultOnUpload(std::int64_t result, const std::string& fileID,
                                                                   const NUVLocalFileOperations::Snapshot* snapshot,
                                                                   const std::string& fileName) {
    const std::string title = Messages::getGenericFileUploadErrorTitle();
    // Only result 2 gets a message naming the file; any other code gets the copied-to-desktop
    // message without a name.
    const std::string message = result == 2 ? Messages::getGetFileInfoAuthorizationExpiredErrorMessage(fileName)
                                            : Messages::getUploadFailedFileCopiedToDesktopErrorMessage();
    NV_LOG_DEBUG("[NUVRemoteFileOperations handleGetFileInfoErrorResultOnUpload] - Saving file to desktop");
    // Only fileID and snapshot are filled, so thread and localFileName stay empty. With a null
    // snapshot the path is empty and the generic error is shown.
    Upload upload;
    upload.fileID = fileID;
    if (snapshot) upload.snapshot = *snapshot;
    // Passes false, so a successful desktop save opens an error window rather than a warning.
    saveToDesktopAndTell(upload, false, title, message,
                         "[NUVRemoteFileOperations handleGetFileInfoErrorResultOnUpload] - File couldn't be saved to "
                         "desktop");
}

// parentID is used only on the folder-scoped conflict path, where it is handed to
// uploadNewCopyForFileID.
void NUVRemoteFileOperations::handleUploadNewVersionResult(std::int64_t result, const Upload& upload,
                                                           const std::optional<std::string>& parentID) {
    // Checked before anything else, so no log prefix is built and no desktop copy is made for this
    // result.
    if (result == NUVEditApi::kUploadNotKnownResult) {
        keepUnsent(*services_.userNotifications, upload, "handleUploadNewVersionResult");
        return;
    }
    const std::string prefix = "[NUVRemoteFileOperations handleUploadNewVersionResult] - Thread:" + upload.thread + " - ";
    const std::string& name = upload.localFileName;
    // Codes 2, 3 and 9 share this path and differ only in label and message. For example, result 3
    // with a folder-scoped upload logs "FileLocked", then uploads a new copy with the copy-created
    // title and the file-locked message.
    if (result == 2 || result == 3 || result == 9) {
        const char* label = result == 2 ? "UploadForbidden" : result == 3 ? "FileLocked" : "Trashed";
        NV_LOG_WARNING("{}{}", prefix, label);
        NV_LOG_WARNING("{}New Copy", prefix);
        // The upload's scope decides between retrying as a new copy and falling back to the
        // desktop.
        if (upload.folderScoped()) {
            NV_LOG_WARNING("{}Folder Scoped token", prefix);
            const std::string text = result == 2   ? Messages::getUploadForbiddenErrorMessage(name)
                                     : result == 3 ? Messages::getUploadFileLockedErrorMessage(name)
                                                   : Messages::getUploadTrashedErrorMessage(name);
            uploadNewCopyForFileID(upload, parentID, Messages::getCopyCreatedErrorTitle(), text);
            return;
        }
        NV_LOG_WARNING("{}File Scoped token", prefix);
        const std::string text = result == 2   ? Messages::getFileTokenScopeUploadConflictUploadForbiddenErrorMessage(name)
                                 : result == 3 ? Messages::getFileTokenScopeUploadConflictFileLockedErrorMessage(name)
                                               : Messages::getFileTokenScopeUploadConflictTrashedErrorMessage(name);
        // A file-scoped conflict makes no new copy: the save goes to the desktop with a warning
        // window.
        saveToDesktopAndTell(upload, true, Messages::getUnableToUploadFileErrorTitle(), text, nullptr);
        return;
    }
    // These defaults apply to any code not listed below. For example, result 8 logs "Default",
    // uses the can't-save title and the copied-to-desktop message. Case 1 replaces only the title.
    const char* label = "Default";
    std::string title = Messages::getCantSaveFileErrorTitle();
    std::string text = Messages::getUploadFailedFileCopiedToDesktopErrorMessage(name);
    switch (result) {
        case 1:
            label = "FileNotFound";
            title = Messages::getUploadFileNotFoundErrorTitle();
            break;
        case 4:
            label = "Unauthorized";
            title = Messages::getGenericFileUploadErrorTitle();
            text = Messages::getUploadUnauthorizedErrorMessage(name);
            break;
        case 5:
            label = "Forbidden: auth token has sufficient scope?";
            title = Messages::getUploadInsufficientPermissionsErrorTitle();
            text = Messages::getFileUploadFailedInsufficientPermissions(name);
            break;
        case 6:
            label = "NotEnoughSpace";
            title = Messages::getUploadNotEnoughSpaceErrorTitle();
            text = Messages::getUploadNotEnoughSpaceErrorMessage(name);
            break;
        case 7:
            label = "FileSizeLimitExceeded";
            title = Messages::getUploadFileSizeLimitExceededErrorTitle();
            text = Messages::getUploadFileSizeLimitExceededErrorMessage(name);
            break;
        case 10:
            label = "File upload corrupted";
            title = Messages::getFileUploadCorruptedErrorTitle();
            text = Messages::getFileUploadCorruptedErrorMessage(name);
            break;
        default:
            break;
    }
    NV_LOG_WARNING("{}{}", prefix, label);
    NV_LOG_WARNING("{}Copy to desktop", prefix);
    // failureLog is null here, so a failed desktop save logs nothing beyond the two warnings
    // above; it still shows the generic error window.
    saveToDesktopAndTell(upload, true, title, text, nullptr);
}

// The codes here mean something different from the new-version codes. For example, 2 is logged as
// "NewCopyForbidden" here but "UploadForbidden" there, and 4 means insufficient permissions rather
// than unauthorized.
void NUVRemoteFileOperations::handleUploadNewCopyResult(std::int64_t result, const Upload& upload) {
    if (result == NUVEditApi::kUploadNotKnownResult) {
        keepUnsent(*services_.userNotifications, upload, "handleUploadNewCopyResult");
        return;
    }
    const std::string& name = upload.localFileName;
    const char* label = "default";
    std::string title = Messages::getCantSaveFileErrorTitle();
    std::string text = Messages::getUploadFailedFileCopiedToDesktopErrorMessage(name);
    switch (result) {
        case 1:
            label = "FolderNotFound";
            title = Messages::getNewCopyFolderNotFoundErrorTitle();
            text = Messages::getNewCopyFolderNotFoundErrorMessage(name);
            break;
        case 2:
        // 2 and 8 share the title and message and differ only in the log label.
        case 8:
            label = result == 2 ? "NewCopyForbidden" : "Unauthorized";
            title = Messages::getUploadInsufficientPermissionsErrorTitle();
            text = Messages::getNewCopyInsufficientPermissionsErrorMessage(name);
            break;
        case 3:
            label = "NotEnouhghSpace";
            title = Messages::getUploadNotEnoughSpaceErrorTitle();
            text = Messages::getUploadNotEnoughSpaceErrorMessage(name);
            break;
        case 4:
            label = "InsufficientPermissions";
            title = Messages::getUploadInsufficientPermissionsErrorTitle();
            text = Messages::getFileUploadFailedInsufficientPermissions(name);
            break;
        case 5:
            label = "FileNameTooLong";
            title = Messages::getNewCopyFileNameTooLongErrorTitle();
            text = Messages::getNewCopyFileNameTooLongErrorMessage(name);
            break;
        case 7:
            label = "FileSizeLimitExceeded";
            title = Messages::getUploadFileSizeLimitExceededErrorTitle();
            text = Messages::getNewCopyFileSizeLimitExceededErrorMessage(name);
            break;
        case 9:
            label = "Trashed";
            title = Messages::getNewCopyTrashedErrorTitle();
            text = Messages::getNewCopyFolderNotFoundErrorMessage(name);
            break;
        case 10:
            label = "BadDigest";
            title = Messages::getFileUploadCorruptedErrorTitle();
            text = Messages::getFileUploadCorruptedErrorMessage(name);
            break;
        default:
            break;
    }
    NV_LOG_WARNING("[NUVRemoteFileOperations handleUploadNewCopyResult] - {}", label);
    // Unlike the new-version path, a failed desktop save here logs an error before the generic
    // window.
    saveToDesktopAndTell(upload, true, title, text,
                         "[NUVRemoteFileOperations handleUploadNewCopyResult] - File couldn't be saved to desktop");
}

}  // namespace nuv
