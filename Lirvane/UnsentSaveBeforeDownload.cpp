#include "Lirvane/UnsentSaveBeforeDownload.h"

#include <system_error>

#include "Lirvane/Messages.h"
#include "Lirvane/SaveQuiet.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/NUVRemoteFileOperations.h"
#include "Lirvane/WorkflowRecord.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "logging/Log.h"

namespace nuv {

WorkingCopyAfterCheck sendUnsentSaveBeforeReplacing(NUVRemoteFileOperations& operations, const std::string& fileID,
                                                    const std::filesystem::path& workingCopy,
                                                    const std::string& downloadedSha1) {
    NUVLocalFileOperations& ops = *operations.services().localFileOps;
    // Only the recorded working copy holds saves (a download under a new
    // name goes beside it).
    if (controlText(ops, fileID, kFileNameControlFieldName) != workingCopy.filename().string()) {
        return WorkingCopyAfterCheck::Replace;
    }
    // Set once a save became the newest version: the download is older than
    // the working copy from then on.
    bool newest = false;
    std::string localFileName;
    // Each round sends the save found; a save made while it was sent is
    // found by the next round. The bound only stops an editor that never
    // stops writing: its working copy is kept.
    constexpr int kMostRounds = 8;
    for (int round = 0; round < kMostRounds; ++round) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(workingCopy, ec) && !std::filesystem::exists(workingCopy, ec)) {
            return WorkingCopyAfterCheck::Replace;
        }
        (void)waitForQuietFile(workingCopy, operations.services().saveQuiet);
        const std::string sha1 =
            workingCopySha1(fileID, workingCopy, "[NUVRemoteFileOperations performFileDownloadForFileID]");
        const std::optional<std::string> recorded = controlText(ops, fileID, kSHA1ControlFieldName);
        if (!sha1.empty() && recorded == sha1) {
            if (!newest) return WorkingCopyAfterCheck::Replace;
            operations.services().userNotifications->postNotificationWithTitle(
                Messages::getFileSavedNotificationTitle(), Messages::getFileSavedNotificationMessage(localFileName));
            return WorkingCopyAfterCheck::Keep;
        }
        if (!newest && !sha1.empty() && sha1 == downloadedSha1) return WorkingCopyAfterCheck::Replace;

        NV_LOG_WARNING("[NUVRemoteFileOperations performFileDownloadForFileID] - file ID {} was saved while it was "
                       "being downloaded; sending the save before the download replaces it",
                       fileID);
        NUVRemoteFileOperations::Upload upload;
        upload.fileID = fileID;
        // Unchanged after all, or unreadable (the user was told): what cannot
        // be read is not replaced.
        if (!operations.isNewUploadRequiredForFileID(fileID, &upload.snapshot)) return WorkingCopyAfterCheck::Keep;
        upload.sha1 = upload.snapshot.sha1;
        operations.uploadSnapshot(upload);
        NUVLocalFileOperations::removeSnapshot(upload.snapshot);
        if (controlText(ops, fileID, kSHA1ControlFieldName) != upload.sha1) {
            // Neither on the service nor on the desktop: the working copy stays.
            NV_LOG_WARNING("[NUVRemoteFileOperations performFileDownloadForFileID] - the save of file ID {} could not "
                           "be placed; the working copy is kept and the download dropped",
                           fileID);
            return WorkingCopyAfterCheck::Keep;
        }
        newest = upload.storedAsVersion && upload.targetFileID == fileID;
        localFileName = upload.localFileName;
    }
    return WorkingCopyAfterCheck::Keep;
}

}  // namespace nuv
