/*
 * Sends the saves of one file id's working copy, one round at a time, until an outcome is settled.
 * Each round finds the working copy by the record's file name field, waits for it to be quiet,
 * hashes it and compares the SHA-1 with the record's. When they differ, it takes a snapshot,
 * uploads it and removes the snapshot. Every exit goes through the `end` lambda, which returns the
 * counts gathered so far with the outcome set.
 */
#include "Lirvane/SaveRounds.h"

#include <sys/stat.h>

#include "Lirvane/DirectoryWatcher.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/NUVRemoteFileOperations.h"
#include "Lirvane/SaveQuiet.h"
#include "Lirvane/WorkflowRecord.h"
#include "logging/Encryption.h"
#include "logging/Log.h"

namespace nuv {

SaveRounds sendSavesUntilAtRest(NUVRemoteFileOperations& operations, const std::string& fileID, int mostRounds,
                                bool hashFirst, const StopBeforeSending& stop) {
    NUVLocalFileOperations& ops = *operations.services().localFileOps;
    SaveRounds rounds;
    // Returns a copy of `rounds`, so fields set in earlier rounds (sent, the last upload's flags,
    // checked) reach the caller with any outcome.
    const auto end = [&](SaveRounds::End how) {
        rounds.end = how;
        return rounds;
    };
    // A `mostRounds` of 0 or less runs no round and returns TooManyRounds with nothing sent.
    for (int round = 0; round < mostRounds; ++round) {
        const std::optional<std::string> name = controlText(ops, fileID, kFileNameControlFieldName);
        const std::optional<std::filesystem::path> path = name ? ops.fileDocumentPathByName(*name, fileID) : std::nullopt;
        // Only round 0 with `hashFirst` false skips the hash; a missing file there is left for
        // isNewUploadRequiredForFileID to judge.
        const bool look = round > 0 || hashFirst;
        struct stat info {};
        // lstat does not follow links, so a symbolic link counts as not regular; no name field
        // gives no path, and so not regular either.
        const bool regular = path && ::lstat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode);
        if (look && !regular) return end(SaveRounds::End::Missing);
        // A save is taken only once it rests, never half written.
        if (regular && waitForQuietFile(*path, operations.services().saveQuiet) == QuietWait::NotQuiet) {
            NV_LOG_WARNING("[NUVRemoteFileOperations uploadFileForFileID] - file ID {} is still being written; it is "
                           "left as it is for now",
                           fileID);
            return end(SaveRounds::End::NotQuiet);
        }
        if (look) {
            const Encryption::FileDigest digest = Encryption::digestOfFile(*path);
            if (digest.outcome == Encryption::FileDigest::Outcome::Missing) return end(SaveRounds::End::Missing);
            if (!digest.read()) {
                NV_LOG_ERROR("[NUVRemoteFileOperations uploadFileForFileID] - {} of file ID {} cannot be read ({}); "
                             "its content is not known to be sent",
                             path->filename().string(), fileID, digest.errorText());
                return end(SaveRounds::End::Unreadable);
            }
            // Saved again while it was read: the digest is of no one version.
            if (digest.changedWhileRead) continue;
            rounds.checked = CheckedItem::fromDigest(digest);
            // A missing SHA-1 field is an empty optional, which never equals a digest. The
            // filtered-content check is asked only after at least one send.
            if (controlText(ops, fileID, kSHA1ControlFieldName) == digest.sha1 ||
                (rounds.sent > 0 &&
                 DirectoryWatcher::isFilteredContent(ops, fileID, digest.sha1, itemModificationDate(*path)))) {
                return end(SaveRounds::End::AtRest);
            }
            // Stopped keeps `checked`; the reset below leaves it set only on AtRest and Stopped.
            if (stop && stop(digest.sha1, rounds)) return end(SaveRounds::End::Stopped);
            rounds.checked.reset();
            if (rounds.sent > 0) {
                NV_LOG_INFO("[NUVRemoteFileOperations uploadFileForFileID] - file ID {} was saved again while its last "
                            "save was sent; sending the newer save",
                            fileID);
            }
        }

        NUVRemoteFileOperations::Upload upload;
        upload.fileID = fileID;
        // Nothing to send after all, or no snapshot could be taken (the user
        // was told): nothing of it is taken for sent.
        if (!operations.isNewUploadRequiredForFileID(fileID, &upload.snapshot)) {
            // After a hash showed a difference, no upload means the content cannot be taken as
            // sent, so Unreadable rather than AtRest.
            return end(look ? SaveRounds::End::Unreadable : SaveRounds::End::AtRest);
        }
        upload.sha1 = upload.snapshot.sha1;
        operations.uploadSnapshot(upload);
        NUVLocalFileOperations::removeSnapshot(upload.snapshot);
        ++rounds.sent;
        rounds.lastStoredAsVersion = upload.storedAsVersion;
        // True only when the save became a version of this same file id, not of another target.
        rounds.lastIsNewestVersion = upload.storedAsVersion && upload.targetFileID == fileID;
        rounds.localFileName = upload.localFileName;
        // Example: with mostRounds 3 and a save during each upload, rounds 0 to 2 each hash a
        // newer SHA-1 and send it, and the record matches after each upload. The loop ends with
        // sent 3 and returns TooManyRounds.
        if (controlText(ops, fileID, kSHA1ControlFieldName) != upload.sha1) {
            NV_LOG_WARNING("[NUVRemoteFileOperations uploadFileForFileID] - the save of file ID {} went neither to the "
                           "service nor to the desktop; it stays in the working copy",
                           fileID);
            return end(SaveRounds::End::NotPlaced);
        }
    }
    NV_LOG_WARNING("[NUVRemoteFileOperations uploadFileForFileID] - file ID {} was saved again after each of {} "
                   "rounds; the next event or scan takes it from here",
                   fileID, mostRounds);
    return end(SaveRounds::End::TooManyRounds);
}

}  // namespace nuv
