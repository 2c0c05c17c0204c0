#pragma once

// What a download cut short leaves hidden in a working folder, and how it is
// put right. A download names its staging file ".<name>.tmp-<random>" just
// before it exchanges it with the working copy, and compares what came out:
// a process killed between the two leaves the download in the working
// copy's place and the working copy (perhaps a save made meanwhile) under
// the hidden name. Where the file system cannot exchange, the working copy
// goes aside as ".<name>.old-<random>", and a save that took its place
// meanwhile keeps it there. Neither is ever looked at by a save watcher or
// a cache scan, so each is recovered under the file id's lock: at start-up
// and before each attempt of a download to take the working copy's place.
//
//   StagedDownloadNote stagedNote(ops, fileID);  // before the staging file
//   ...
//   recoverLeftoverItems(ops, fileID, sendAsConflictingSave(operations, fileID));
//   ... the check of the working copy ...
//   stagedNote.note(sha1);
//   staged.commitOver(seen);

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nuv {

class NUVLocalFileOperations;
class NUVRemoteFileOperations;

// Puts `item`, an unsent save of the working copy named `workingCopyName`
// whose content has the SHA-1 `sha1`, on the service or the desktop; true
// once it is there. The control record describes the working copy, not the
// item: it is as it was afterwards.
using PlaceUnsentSave = std::function<bool(const std::filesystem::path& item, const std::string& workingCopyName,
                                           const std::string& sha1)>;

// Nuv Edit's way: as any save the service's version does not follow, a new
// copy beside the file (folder scope) or a desktop copy, with its alert.
PlaceUnsentSave sendAsConflictingSave(NUVRemoteFileOperations& operations, const std::string& fileID);
// The file-manager extension's way, which shows no alert: a desktop copy
// under a free name.
PlaceUnsentSave copyToDesktop(NUVLocalFileOperations& ops);

// What one recovery did with the hidden items of a working folder.
struct LeftoverOutcome {
    int removed = 0;    // the download, or content the record or the working copy holds
    int movedBack = 0;  // took the empty place of its working copy again
    int sent = 0;       // unsent saves placed, then removed
    int kept = 0;       // left for a later run: changed, unreadable, written to, or not placed
    // The working copy held the staged download and is recorded as that version.
    bool recordedDownload = false;
};

// Goes through the hidden items of the file id's working folder, with the
// file id's lock held by the caller. Each item is hashed through one
// descriptor, and nothing is done to it unless the removal gate allows it
// for what was read (a program writing it, a commit under way in another
// process, keeps it as it is):
// - one holding the staged SHA-1 is the download: removed (and a working
//   copy holding that SHA-1 is recorded as that version);
// - with nothing in its working copy's place, it moves back there;
// - one holding the recorded content or the working copy's is removed;
// - any other is an unsent save: placed by `place`, then removed.
// The staged SHA-1 is dropped once the working copy is recorded with it, or
// the download was removed, and no hidden item is left.
LeftoverOutcome recoverLeftoverItems(NUVLocalFileOperations& ops, const std::string& fileID,
                                     const PlaceUnsentSave& place);

// The staged SHA-1 in the control record while a download may take the
// working copy's place: noted just before the staging file gets its name,
// dropped when this goes (declare it before the staging file, so that the
// file is gone first).
class StagedDownloadNote {
public:
    StagedDownloadNote(NUVLocalFileOperations& ops, std::string fileID);
    ~StagedDownloadNote();
    StagedDownloadNote(const StagedDownloadNote&) = delete;
    StagedDownloadNote& operator=(const StagedDownloadNote&) = delete;

    void note(const std::string& sha1);

private:
    NUVLocalFileOperations& ops_;
    std::string fileID_;
    bool noted_ = false;
};

}  // namespace nuv
