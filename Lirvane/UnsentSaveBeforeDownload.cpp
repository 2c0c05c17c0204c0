#include "Lirvane/UnsentSaveBeforeDownload.h"

#include "Lirvane/Messages.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/NUVRemoteFileOperations.h"
#include "Lirvane/SaveRounds.h"
#include "Lirvane/WorkflowRecord.h"
#include "Lirvane/Shell/NUVUserNotifications.h"
#include "logging/Log.h"

namespace nuv {

SaveFoundStep takeCareOfSaveFoundBeforeDownload(NUVRemoteFileOperations& operations, const std::string& fileID,
                                                const std::filesystem::path& workingCopy,
                                                const std::string& downloadedSha1) {
    using Kind = SaveFoundStep::Kind;
    NUVLocalFileOperations& ops = *operations.services().localFileOps;
    // Only the recorded working copy holds saves of this file: anything else
    // at the name the download goes to leaves that name before it.
    if (controlText(ops, fileID, kFileNameControlFieldName) != workingCopy.filename().string()) {
        NV_LOG_WARNING("[NUVRemoteFileOperations performFileDownloadForFileID] - {} in the working folder of file ID "
                       "{} holds what was never sent; it goes to the desktop before the download takes its name",
                       workingCopy.filename().string(), fileID);
        if (operations.setAsideToDesktop(fileID, workingCopy, workingCopy.filename().string())) {
            return {Kind::LookAgain, std::nullopt, {}};
        }
        return {Kind::PlaceHeld, std::nullopt, "what holds the new name cannot be moved to the desktop"};
    }
    // Each round sends the save found; a save made while it was sent is
    // found by the next round. The bound only stops an editor that never
    // stops writing: its working copy is kept. The first round takes the
    // save just found at once.
    constexpr int kMostRounds = 8;
    const SaveRounds rounds = sendSavesUntilAtRest(
        operations, fileID, kMostRounds, false, [&](const std::string& sha1, const SaveRounds& soFar) {
            // The download itself, unless a save sent meanwhile is newer.
            return !soFar.lastIsNewestVersion && sha1 == downloadedSha1;
        });
    if (rounds.sent > 0) {
        NV_LOG_WARNING("[NUVRemoteFileOperations performFileDownloadForFileID] - file ID {} was saved while it was "
                       "being downloaded; the save was sent before the download could replace it",
                       fileID);
    }
    const auto checkedOrLookAgain = [&]() -> SaveFoundStep {
        if (rounds.checked) return {Kind::Checked, rounds.checked, {}};
        return {Kind::LookAgain, std::nullopt, {}};
    };
    switch (rounds.end) {
        case SaveRounds::End::Missing: return {Kind::LookAgain, std::nullopt, {}};
        case SaveRounds::End::Stopped: return checkedOrLookAgain();
        case SaveRounds::End::AtRest:
            if (!rounds.lastIsNewestVersion) return checkedOrLookAgain();
            // The save is the newest version: the download is older than it.
            operations.services().userNotifications->postNotificationWithTitle(
                Messages::getFileSavedNotificationTitle(),
                Messages::getFileSavedNotificationMessage(rounds.localFileName));
            return {Kind::KeptNewest, std::nullopt, {}};
        case SaveRounds::End::NotQuiet: return {Kind::StillBeingWritten, std::nullopt, {}};
        case SaveRounds::End::NotPlaced:
            NV_LOG_WARNING("[NUVRemoteFileOperations performFileDownloadForFileID] - the save of file ID {} could not "
                           "be placed; the working copy is kept and the download dropped",
                           fileID);
            return {Kind::KeptNotPlaced, std::nullopt, {}};
        case SaveRounds::End::Unreadable: return {Kind::KeptUnreadable, std::nullopt, "the working copy cannot be read"};
        // Saved again after every round: as a save still being written.
        case SaveRounds::End::TooManyRounds: return {Kind::StillBeingWritten, std::nullopt, {}};
    }
    return {Kind::KeptUnreadable, std::nullopt, {}};
}

}  // namespace nuv
