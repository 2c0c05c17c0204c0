#include "Lirvane/UnsentSaveBeforeDownload.h"

#include <sys/stat.h>

#include "Lirvane/Messages.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/NUVRemoteFileOperations.h"
#include "Lirvane/SaveRounds.h"
#include "Lirvane/WorkflowRecord.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "logging/Log.h"

namespace nuv {
namespace {

// Where no save can be: a regular file is replaced only while it is what was
// seen now, and anything else in its place stays.
WorkingCopyCheck whatIsInPlace(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {WorkingCopyCheck::Outcome::Replace, std::nullopt};
    if (!S_ISREG(info.st_mode)) return {WorkingCopyCheck::Outcome::Blocked, std::nullopt};
    return {WorkingCopyCheck::Outcome::Replace, FileIdentity::of(info)};
}

}  // namespace

WorkingCopyCheck sendUnsentSaveBeforeReplacing(NUVRemoteFileOperations& operations, const std::string& fileID,
                                               const std::filesystem::path& workingCopy,
                                               const std::string& downloadedSha1) {
    using Outcome = WorkingCopyCheck::Outcome;
    NUVLocalFileOperations& ops = *operations.services().localFileOps;
    // Only the recorded working copy holds saves (a download under a new
    // name goes beside it, in place of what is there now).
    if (controlText(ops, fileID, kFileNameControlFieldName) != workingCopy.filename().string()) {
        return whatIsInPlace(workingCopy);
    }
    // Each round sends the save found; a save made while it was sent is
    // found by the next round. The bound only stops an editor that never
    // stops writing: its working copy is kept.
    constexpr int kMostRounds = 8;
    const SaveRounds rounds = sendSavesUntilAtRest(
        operations, fileID, kMostRounds, true, [&](const std::string& sha1, const SaveRounds& soFar) {
            // The download itself, unless a save sent meanwhile is newer.
            return !soFar.lastIsNewestVersion && sha1 == downloadedSha1;
        });
    if (rounds.sent > 0) {
        NV_LOG_WARNING("[NUVRemoteFileOperations performFileDownloadForFileID] - file ID {} was saved while it was "
                       "being downloaded; the save was sent before the download could replace it",
                       fileID);
    }
    switch (rounds.end) {
        case SaveRounds::End::Missing: return whatIsInPlace(workingCopy);
        case SaveRounds::End::Stopped: return {Outcome::Replace, rounds.identity};
        case SaveRounds::End::AtRest:
            if (!rounds.lastIsNewestVersion) return {Outcome::Replace, rounds.identity};
            // The save is the newest version: the download is older than it.
            operations.services().userNotifications->postNotificationWithTitle(
                Messages::getFileSavedNotificationTitle(),
                Messages::getFileSavedNotificationMessage(rounds.localFileName));
            return {Outcome::Keep, std::nullopt};
        case SaveRounds::End::NotQuiet: return {Outcome::StillWriting, std::nullopt};
        case SaveRounds::End::NotPlaced:
            NV_LOG_WARNING("[NUVRemoteFileOperations performFileDownloadForFileID] - the save of file ID {} could not "
                           "be placed; the working copy is kept and the download dropped",
                           fileID);
            return {Outcome::Keep, std::nullopt};
        case SaveRounds::End::Unreadable:
        case SaveRounds::End::TooManyRounds: break;
    }
    // What cannot be read, or keeps changing, is not replaced.
    return {Outcome::Keep, std::nullopt};
}

}  // namespace nuv
