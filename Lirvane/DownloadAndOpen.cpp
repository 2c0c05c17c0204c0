#include <sys/stat.h>

#include <thread>

#include "Lirvane/DirectoryWatcher.h"
#include "Lirvane/GuardedCommit.h"
#include "Lirvane/LeftoverItems.h"
#include "Lirvane/Messages.h"
#include "Lirvane/NUVFileManager.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/NUVRemoteFileOperations.h"
#include "Lirvane/RemovalGate.h"
#include "Lirvane/SaveQuiet.h"
#include "Lirvane/UnsentSaveBeforeDownload.h"
#include "Lirvane/WorkflowRecord.h"
#include "Lirvane/Nuv API/DownloadStagingFile.h"
#include "Lirvane/Nuv API/NUVEditApi.h"
#include "Lirvane/Nuv Responses/NUVResource.h"
#include "Lirvane/Shell/NUVAlertMessages.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "logging/Log.h"
#include "platform/CrashReporter.h"
#include "platform/FileIO.h"

namespace nuv {
namespace {

constexpr const char* kFileInfoFailed =
    "[NUVRemoteFileOperations downloadFileForFileID] There was an error getting file information.";
constexpr const char* kSha1Failed =
    "[NUVRemoteFileOperations performFileDownloadForFileID] - Sha1 Validation Error: Download Failed";
constexpr const char* kSizeFailed =
    "[NUVRemoteFileOperations performFileDownloadForFileID] - Size Validation Error: Download Failed";
constexpr const char* kSetAsideFailed =
    "[NUVRemoteFileOperations performFileDownloadForFileID] - what stands in the working copy's place cannot be "
    "moved to the desktop; nothing was opened";
constexpr const char* kStillBeingWritten =
    "[NUVRemoteFileOperations performFileDownloadForFileID] - the working copy is still being written; it was "
    "opened as it is";
constexpr const char* kOpenForWriting =
    "[NUVRemoteFileOperations performFileDownloadForFileID] - the working copy is open for writing in a program; it "
    "was opened as it is";
constexpr const char* kWriterUnknown =
    "[NUVRemoteFileOperations performFileDownloadForFileID] - whether a program writes to the working copy cannot be "
    "told; it was opened as it is";
constexpr const char* kNotPutInPlace =
    "[NUVRemoteFileOperations performFileDownloadForFileID] - the download could not take the working copy's "
    "place: ";

// Copies the file `item`, which cannot be moved to the desktop (it has other
// links, or the desktop lies on another file system), to a free name there;
// its link here goes once it holds what was copied and no program writes to
// it. A file a program holds open for writing is not copied: its link here
// could not go, and the user hears that it stays. Content already on the
// desktop under the name (left by an attempt whose link here could not go)
// is not copied again. 0 or an errno value: EBUSY when a writer holds it or
// it changed.
int copyToDesktopInstead(NUVLocalFileOperations& ops, const std::filesystem::path& item, std::string* taken) {
    if (probeOpenWriter(item) != OpenWriter::None) return EBUSY;
    const std::optional<CheckedItem> original = CheckedItem::fromDigest(Encryption::digestOfFile(item));
    if (!original) return EBUSY;
    const std::string name = item.filename().string();
    if (auto placed = ops.findCopyAtFreeName(ops.desktopFolder(), name, original->sha1(), original->identity()->size)) {
        *taken = std::move(*placed);
    } else {
        std::string copiedSha1;
        if (const int e = ops.copyToFreeName(item, ops.desktopFolder(), name, &copiedSha1, taken); e != 0) return e;
        if (copiedSha1 != original->sha1()) return EBUSY;
    }
    // The item lies in its file id's working folder.
    const JudgedRemoval removed =
        removeJudged(item, {JudgedItem::file(item, *original, mayRemove(item, *original))},
                     removalBinFor(item.parent_path(), item.parent_path().filename().string()));
    return removed.gone ? 0 : removed.error != 0 ? removed.error : EBUSY;
}

}  // namespace

void NUVRemoteFileOperations::downloadFileAsyncForFileID(const std::string& fileID,
                                                         SharedOpenPerformance metricsDictionary) {
    openAsyncForFileID(fileID, {}, {}, std::move(metricsDictionary));
}

void NUVRemoteFileOperations::openAsyncForFileID(const std::string& fileID, std::function<void()> beforeLock,
                                                 std::function<bool()> beforeDownload,
                                                 SharedOpenPerformance metricsDictionary) {
    metrics_ = std::move(metricsDictionary);
    dispatchGroup_->enter();
    // Under way from here, before the thread runs, until the thread ends.
    auto opening = std::make_shared<FileWork::Scope>();
    std::thread([self = shared_from_this(), fileID, beforeLock = std::move(beforeLock),
                 beforeDownload = std::move(beforeDownload), opening = std::move(opening)] {
        prepareThreadForCrashReports();
        if (beforeLock) beforeLock();
        self->downloadFileForFileID(fileID, beforeDownload);
        self->dispatchGroup_->leave();
    }).detach();
}

void NUVRemoteFileOperations::downloadFileForFileID(const std::string& fileID,
                                                    const std::function<bool()>& beforeDownload) {
    NUVLocalFileOperations& ops = *services_.localFileOps;
    const std::shared_ptr<FileLock> lockObject = services_.fileManager->addFileID(fileID);
    std::unique_lock hold(*lockObject, std::try_to_lock);
    // An upload or a removal of the entry may hold the file's lock for a
    // while: the user hears of the opening before that wait, with the name
    // the record knows.
    const bool announced = !hold.owns_lock();
    if (announced) {
        services_.userNotifications->postNotificationWithTitle(
            Messages::getOpeningFileNotificationTitle(),
            Messages::getOpeningFileNotificationMessage(controlText(ops, fileID, kFileNameControlFieldName)));
        hold.lock();
    }
    if (beforeDownload && !beforeDownload()) return;
    setMetric(kResult, "Success");

    if (controlText(ops, fileID, kNewFileNameControlFieldName)) {
        ops.deleteControl(fileID, kNewFileNameControlFieldName);
        ops.deleteControl(fileID, kNewFileIdControlFieldName);
    }
    if (metrics_) {
        if (auto link = controlText(ops, fileID, kSharedLinkControlFieldName)) {
            (*metrics_)[kSharedLink] = *link;
        } else {
            metrics_->erase(kSharedLink);
        }
    }

    const std::shared_ptr<const NUVFile> file =
        getNuvFileInformationForFileID(fileID, true, std::nullopt, std::nullopt, std::nullopt, nullptr);
    if (!file) {
        setMetric(kResult, "Error");
        setMetric(kResultDetails, kFileInfoFailed);
        sendOpenMetric();
        return;
    }
    ops.createDocumentFolderForFileId(fileID);
    ops.createControlFolderForFileId(fileID);
    const std::optional<std::filesystem::path> filePath = ops.fileDocumentPathByName(*file->name(), fileID);
    if (!announced) {
        services_.userNotifications->postNotificationWithTitle(
            Messages::getOpeningFileNotificationTitle(), Messages::getOpeningFileNotificationMessage(file->name()));
    }
    if (filePath && isNewDownloadRequiredForFileID(fileID, *filePath, *file)) {
        performFileDownloadForFileID(fileID, *file, *filePath);
    }
    sendOpenMetric();
}

bool NUVRemoteFileOperations::isNewDownloadRequiredForFileID(const std::string& fileID,
                                                             const std::filesystem::path& filePath,
                                                             const NUVFile& nuvFile) {
    NUVLocalFileOperations& ops = *services_.localFileOps;
    const std::string name = nuvFile.name().value_or("");
    const std::string sha1 = nuvFile.sha1().value_or("");
    // What an opening cut short left hidden is put right first: a download
    // a killed process put in place is then recorded as its version, not
    // taken for an edit.
    recoverLeftoverItems(ops, fileID, sendAsConflictingSave(*this, fileID));
    // A folder or a link where the working copy must go holds no version of
    // the document, but may hold the user's work: it goes to the desktop
    // once, with the conflict alert, and the download takes its place.
    if (struct stat info {}; ::lstat(filePath.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        return setAsideToDesktop(fileID, filePath, name);
    }
    if (!ops.fileExistsAtPath(filePath)) return true;
    const std::optional<std::string> recordedName = controlText(ops, fileID, kFileNameControlFieldName);
    if (recordedName != name) return true;
    const std::optional<std::string> recordedSha1 = controlText(ops, fileID, kSHA1ControlFieldName);
    if (recordedSha1 == sha1) {
        setMetric(kBeforeStartDownloadTimestamp, nowMilliseconds());
        setMetric(kDownloadTimestamp, "0");
        NV_LOG_INFO("[NUVRemoteFileOperations isNewDownloadRequiredForFileID] - a copy with the same SHA-1 is "
                    "already in the working folder, file ID: {}",
                    fileID);
        saveNameAndSha1ForFileId(fileID, name, sha1);
        updateCurrentUserForFileId(fileID);
        saveOwnerInfoForFileId(fileID, nuvFile.ownedBy().get());
        saveIsAccessibleViaSharedLink(fileID, nuvFile.isAccessibleViaSharedLink());
        launchDownloadedFileWithFileID(fileID, filePath);
        setMetric(kLaunchAppTimestamp, nowMilliseconds());
        return false;
    }
    // An editor may be writing a save in place right now: nothing of the
    // working copy is read, hashed or copied before it rests.
    if (waitForQuietFile(filePath, services_.saveQuiet) == QuietWait::NotQuiet) {
        openWorkingCopyStillBeingWritten(fileID, filePath, name);
        return false;
    }
    if (recordedSha1 && workingCopySha1(fileID, filePath, "[NUVRemoteFileOperations isNewDownloadRequiredForFileID]") ==
                            *recordedSha1) {
        return true;
    }

    NV_LOG_WARNING("[NUVRemoteFileOperations isNewDownloadRequiredForFileID] - the working copy of file ID {} holds "
                   "edits that were never uploaded; copying it to the desktop",
                   fileID);
    if (ops.copyFileToDesktop(fileID)) {
        services_.alertMessages->displayWarningWindowWithTitle(Messages::getConflictDetectedErrorTitle(),
                                                               Messages::getDownloadFileConflictErrorMessage(name));
        return true;
    }
    setMetric(kBeforeStartDownloadTimestamp, nowMilliseconds());
    setMetric(kDownloadTimestamp, "0");
    NV_LOG_WARNING("[NUVRemoteFileOperations isNewDownloadRequiredForFileID] - the desktop copy failed; opening the "
                   "edited working copy of file ID {}",
                   fileID);
    services_.alertMessages->displayErrorWindowWithTitle(
        Messages::getDownloadFileConflictCopyToDesktopFailedErrorTitle(),
        Messages::getDownloadFileConflictCopyToDesktopFailedErrorMessage(name));
    launchDownloadedFileWithFileID(fileID, filePath);
    setMetric(kLaunchAppTimestamp, nowMilliseconds());
    return false;
}

bool NUVRemoteFileOperations::setAsideToDesktop(const std::string& fileID, const std::filesystem::path& item,
                                                const std::string& name) {
    NUVLocalFileOperations& ops = *services_.localFileOps;
    std::error_code ec;
    std::filesystem::create_directories(ops.desktopFolder(), ec);
    std::string taken;
    int e = ops.moveToFreeName(item, ops.desktopFolder(), item.filename().string(), &taken);
    // Only a file is copied instead; a folder or a link that cannot be moved
    // stays (a link is never followed to copy what it leads to).
    if (struct stat info {}; e == EXDEV && ::lstat(item.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        e = copyToDesktopInstead(ops, item, &taken);
    if (e == 0) {
        NV_LOG_WARNING("[NUVRemoteFileOperations isNewDownloadRequiredForFileID] - what stood in place of the "
                       "working copy of file ID {} is on the desktop as {}",
                       fileID, taken);
        services_.alertMessages->displayWarningWindowWithTitle(Messages::getConflictDetectedErrorTitle(),
                                                               Messages::getDownloadFileConflictErrorMessage(name));
        return true;
    }
    NV_LOG_ERROR("[NUVRemoteFileOperations isNewDownloadRequiredForFileID] - what stands in place of the working "
                 "copy of file ID {} cannot be moved to the desktop: {}",
                 fileID, errnoError("Cannot move " + item.string(), e).description());
    setMetric(kBeforeStartDownloadTimestamp, nowMilliseconds());
    setMetric(kDownloadTimestamp, "0");
    setMetric(kResult, "Error");
    setMetric(kResultDetails, kSetAsideFailed);
    services_.alertMessages->displayErrorWindowWithTitle(
        Messages::getDownloadFileConflictCopyToDesktopFailedErrorTitle(),
        Messages::getDownloadFileConflictCopyToDesktopFailedErrorMessage(name));
    return false;
}

void NUVRemoteFileOperations::performFileDownloadForFileID(const std::string& fileID, const NUVFile& nuvFile,
                                                           const std::filesystem::path& filePath) {
    const std::string name = nuvFile.name().value_or("");
    const std::string sha1 = nuvFile.sha1().value_or("");
    setMetric(kBeforeStartDownloadTimestamp, nowMilliseconds());
    const std::string version = nuvFile.fileVersion() ? nuvFile.fileVersion()->versionId().value_or("") : "";
    // The content goes to a staging file beside the working copy as it
    // arrives, hashed on the way, so memory stays flat whatever its size; it
    // replaces the working copy only once whole, synced and matching.
    // No more than the file's size reaches the disk.
    if (!nuvFile.size()) {
        NV_LOG_WARNING("[NUVRemoteFileOperations performFileDownloadForFileID] - the file information of file ID {} "
                       "gives no size; the download is bounded by its time-out alone",
                       fileID);
    }
    StagedDownloadNote stagedNote(*services_.localFileOps, fileID);
    DownloadStagingFile staged(filePath, 0600, nuvFile.size());  // the user's alone
    const std::int64_t result = nuvEditApi_->downloadFileForFileID(fileID, name, version, staged);
    const auto logWriteFailure = [&](const Error& error) {
        NV_LOG_ERROR("[NUVRemoteFileOperations performFileDownloadForFileID] - the working copy of file ID {} "
                     "could not be written: {}",
                     fileID, error.description());
    };
    bool valid = false;
    const char* failedDetails = kSha1Failed;
    if (result != 0 && staged.exceededSize()) {
        // Not the content the file information describes, as a wrong SHA-1 is not.
        NV_LOG_WARNING("[NUVRemoteFileOperations performFileDownloadForFileID] - the content of file ID {} is longer "
                       "than the {} bytes of its file information; download aborted: {}",
                       fileID, *nuvFile.size(), staged.failure()->description());
        failedDetails = kSizeFailed;
    } else if (result != 0 && staged.failure()) {
        // The service answered; the working folder could not take the content.
        logWriteFailure(*staged.failure());
    } else if (result != 0) {
        staged.discard();
        setMetric(kDownloadTimestamp, "0");
        setMetric(kResult, "Error");
        setMetric(kResultDetails, "[NUVRemoteFileOperations performFileDownloadForFileID] Error downloading file " +
                                      fileID + ".");
        handleDownloadFileErrorResult(result, name);
        return;
    } else if (staged.sha1() != sha1) {
        // The content must both match the service's SHA-1 and be written
        // whole before the working copy is recorded as that version.
        NV_LOG_DEBUG("[NUVRemoteFileOperations performFileDownloadForFileID] - file ID: {}, name: {}, service SHA-1: "
                     "{}, computed SHA-1: {}",
                     fileID, name, sha1, staged.sha1());
        NV_LOG_INFO("[NUVRemoteFileOperations performFileDownloadForFileID] - SHA-1 validation failed");
    } else {
        // Flushed first: the last look at the working copy and the replace
        // that follows it are then as close as they can be, whatever the size.
        Error error;
        valid = staged.sync(&error);
        if (!valid) logWriteFailure(error);
        if (valid) {
            GuardedCommitSteps steps = commitSteps(fileID, filePath, name, sha1);
            // A hidden item that holds this SHA-1 is the download, whatever
            // cuts the commit short.
            steps.beforeStagedFileNamed = [&stagedNote, &sha1] { stagedNote.note(sha1); };
            const GuardedCommitResult commit = commitOverWorkingCopy(staged, steps);
            if (commit.outcome != GuardedCommitResult::Outcome::Replaced) {
                staged.discard();
                keepWorkingCopy(commit, fileID, nuvFile, filePath);
                return;
            }
        }
    }
    if (!valid) {
        staged.discard();
        setMetric(kDownloadTimestamp, "0");
        setMetric(kResult, "Error");
        setMetric(kResultDetails, failedDetails);
        services_.alertMessages->displayErrorWindowWithTitle(Messages::getDownloadFileSha1ValidationErrorTitle(),
                                                             Messages::getDownloadFileSha1ValidationErrorMessage());
        return;
    }
    setMetric(kDownloadTimestamp, nowMilliseconds());
    NV_LOG_DEBUG("[NUVRemoteFileOperations performFileDownloadForFileID] - file ID: {}, name: {}, SHA-1: {}", fileID,
                 name, sha1);
    NV_LOG_INFO("[NUVRemoteFileOperations performFileDownloadForFileID] - download succeeded");
    // The working copy is the opened file's version now: a copy or the
    // desktop that a save made during the download went to is not where
    // later saves go.
    recordDownloadInPlace(*services_.localFileOps, fileID, name, sha1);
    updateCurrentUserForFileId(fileID);
    saveOwnerInfoForFileId(fileID, nuvFile.ownedBy().get());
    saveIsAccessibleViaSharedLink(fileID, nuvFile.isAccessibleViaSharedLink());
    launchDownloadedFileWithFileID(fileID, filePath);
    setMetric(kLaunchAppTimestamp, nowMilliseconds());
}

GuardedCommitSteps NUVRemoteFileOperations::commitSteps(const std::string& fileID,
                                                        const std::filesystem::path& filePath,
                                                        const std::string& name, const std::string& sha1) {
    // The editor takes no lock: a save can land at any moment. What the
    // working copy holds that is not on the service is sent first, and the
    // download takes its place only while it is what was looked at and no
    // program writes to it.
    GuardedCommitSteps steps;
    steps.workingCopy = filePath;
    steps.downloadedSha1 = sha1;
    steps.quiet = services_.saveQuiet;
    steps.recordedSha1 = [this, fileID] { return controlText(*services_.localFileOps, fileID, kSHA1ControlFieldName); };
    steps.saveFound = [this, fileID, filePath, sha1](const Encryption::FileDigest&) {
        return takeCareOfSaveFoundBeforeDownload(*this, fileID, filePath, sha1);
    };
    steps.notAFile = [this, fileID, filePath, name] { return setAsideToDesktop(fileID, filePath, name); };
    steps.beforeEachCheck = [this, fileID] {
        recoverLeftoverItems(*services_.localFileOps, fileID, sendAsConflictingSave(*this, fileID));
    };
    steps.beforeReplace = services_.beforeWorkingCopyReplaced;
    return steps;
}

void NUVRemoteFileOperations::keepWorkingCopy(const GuardedCommitResult& commit, const std::string& fileID,
                                              const NUVFile& nuvFile, const std::filesystem::path& filePath) {
    using Outcome = GuardedCommitResult::Outcome;
    const std::string name = nuvFile.name().value_or("");
    if (commit.outcome == Outcome::PlaceHeld) return;  // the user was told; nothing opens
    if (commit.outcome == Outcome::Failed) {
        // Not a corrupted download: the reason names the working copy, and
        // where a save that could not go back in place is kept.
        NV_LOG_ERROR("[NUVRemoteFileOperations performFileDownloadForFileID] - the download of file ID {} could not "
                     "take the working copy's place: {}",
                     fileID, commit.reason);
        setMetric(kDownloadTimestamp, "0");
        setMetric(kResult, "Error");
        setMetric(kResultDetails, kNotPutInPlace + commit.reason);
        services_.alertMessages->displayErrorWindowWithTitle(
            Messages::getDownloadFileNotPutInPlaceErrorTitle(),
            Messages::getDownloadFileNotPutInPlaceErrorMessage(commit.reason));
        return;
    }
    // A save became the newest version or could be placed nowhere, the
    // working copy is still being written or a program writes to it: it
    // stays and opens; the download goes.
    setMetric(kDownloadTimestamp, "0");
    updateCurrentUserForFileId(fileID);
    saveOwnerInfoForFileId(fileID, nuvFile.ownedBy().get());
    saveIsAccessibleViaSharedLink(fileID, nuvFile.isAccessibleViaSharedLink());
    switch (commit.outcome) {
        case Outcome::StillBeingWritten: openWorkingCopyStillBeingWritten(fileID, filePath, name); break;
        case Outcome::InUse: openWorkingCopyOpenForWriting(fileID, filePath, name, false); break;
        case Outcome::WriterUnknown: openWorkingCopyOpenForWriting(fileID, filePath, name, true); break;
        default:
            launchDownloadedFileWithFileID(fileID, filePath);
            setMetric(kLaunchAppTimestamp, nowMilliseconds());
    }
}

void NUVRemoteFileOperations::openWorkingCopyStillBeingWritten(const std::string& fileID,
                                                                const std::filesystem::path& filePath,
                                                                const std::string& name) {
    NV_LOG_WARNING("[NUVRemoteFileOperations performFileDownloadForFileID] - the working copy of file ID {} is still "
                   "being written; it opens as it is",
                   fileID);
    setMetric(kBeforeStartDownloadTimestamp, nowMilliseconds());
    setMetric(kDownloadTimestamp, "0");
    setMetric(kResultDetails, kStillBeingWritten);
    services_.alertMessages->displayWarningWindowWithTitle(Messages::getDocumentStillBeingWrittenTitle(),
                                                           Messages::getDocumentStillBeingWrittenMessage(name));
    launchDownloadedFileWithFileID(fileID, filePath);
    setMetric(kLaunchAppTimestamp, nowMilliseconds());
}

void NUVRemoteFileOperations::openWorkingCopyOpenForWriting(const std::string& fileID,
                                                             const std::filesystem::path& filePath,
                                                             const std::string& name, bool writerUnknown) {
    NV_LOG_WARNING("[NUVRemoteFileOperations performFileDownloadForFileID] - the working copy of file ID {} {}; it "
                   "opens as it is, and the download goes",
                   fileID,
                   writerUnknown ? "may be open for writing in a program (no way to tell)"
                                 : "is open for writing in a program");
    setMetric(kBeforeStartDownloadTimestamp, nowMilliseconds());
    setMetric(kDownloadTimestamp, "0");
    setMetric(kResultDetails, writerUnknown ? kWriterUnknown : kOpenForWriting);
    if (writerUnknown) {
        services_.alertMessages->displayWarningWindowWithTitle(Messages::getDocumentWriterUnknownTitle(),
                                                               Messages::getDocumentWriterUnknownMessage(name));
    } else {
        services_.alertMessages->displayWarningWindowWithTitle(Messages::getDocumentOpenForWritingTitle(),
                                                               Messages::getDocumentOpenForWritingMessage(name));
    }
    launchDownloadedFileWithFileID(fileID, filePath);
    setMetric(kLaunchAppTimestamp, nowMilliseconds());
}

void NUVRemoteFileOperations::handleDownloadFileErrorResult(std::int64_t result, const std::string& fileName) {
    std::string title = Messages::getUnableToOpenErrorTitle();
    std::string message;
    const char* label = "default";
    switch (result) {
        case 1: label = "FileNotFound"; message = Messages::getDownloadFileNotFoundErrorMessage(fileName); break;
        case 2: label = "Forbidden"; message = Messages::getDownloadFileForbiddenErrorMessage(fileName); break;
        case 3: label = "Unauthorized"; message = Messages::getDownloadFileForbiddenErrorMessage(fileName); break;
        case 4: label = "FileLocked"; message = Messages::getDownloadFileLockedErrorMessage(fileName); break;
        case 5:
            label = "InsufficientPermissions";
            message = Messages::getDownloadInsufficientPermissionsErrorMessage();
            break;
        case 6: label = "Trashed"; message = Messages::getDownloadTrashedErrorMessage(fileName); break;
        default:
            title = Messages::getGenericFileDownloadErrorTitle();
            message = Messages::getGenericFileDownloadErrorMessage();
    }
    NV_LOG_WARNING("[NUVRemoteFileOperations handleDownloadFileErrorResult] - {}: download aborted", label);
    services_.alertMessages->displayErrorWindowWithTitle(title, message);
}

void NUVRemoteFileOperations::launchDownloadedFileWithFileID(const std::string& fileID,
                                                             const std::filesystem::path& filePath) {
    services_.launchFile(filePath);
    NV_LOG_DEBUG("[NUVRemoteFileOperations launchDownloadedFileWithFileID] - (re)starting the save watcher of file "
                 "ID {}",
                 fileID);
    DirectoryWatcher::installForFileId(fileID, services_);
}

void NUVRemoteFileOperations::saveNameAndSha1ForFileId(const std::string& fileID, const std::string& name,
                                                       const std::string& sha1) {
    NUVLocalFileOperations& ops = *services_.localFileOps;
    ops.saveControl(fileID, kSHA1ControlFieldName, plist::Value(sha1));
    ops.saveControl(fileID, kFileNameControlFieldName, plist::Value(name));
    ops.saveTimestampControlField(fileID);
}

void NUVRemoteFileOperations::updateCurrentUserForFileId(const std::string& fileID) {
    std::shared_ptr<const NUVUser> user;
    const std::int64_t result = nuvEditApi_->getCurrentUserForFileID(fileID, &user);
    if (result != 0 || !user) {
        NV_LOG_WARNING("[NUVRemoteFileOperations updateCurrentUserForFileId] - fetching the current user failed, "
                       "file ID: {}, result: {}",
                       fileID, result);
        return;
    }
    services_.localFileOps->saveControl(fileID, kUserIdControlFieldName, plist::Value(user->userId().value_or("")));
}

void NUVRemoteFileOperations::saveOwnerInfoForFileId(const std::string& fileID, const NUVUser* ownedBy) {
    NUVLocalFileOperations& ops = *services_.localFileOps;
    ops.saveControl(fileID, kOwnerIdControlFieldName, plist::Value(ownedBy ? ownedBy->userId().value_or("") : ""));
    ops.saveControl(fileID, kOwnerNameControlFieldName, plist::Value(ownedBy ? ownedBy->name().value_or("") : ""));
}

void NUVRemoteFileOperations::saveIsAccessibleViaSharedLink(const std::string& fileID, bool hasAccess) {
    services_.localFileOps->saveControl(fileID, kIsAccessibleViaSharedLinkControlFieldName,
                                        plist::Value(std::string(hasAccess ? "YES" : "NO")));
}

}  // namespace nuv
