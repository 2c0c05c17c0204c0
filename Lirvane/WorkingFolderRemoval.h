#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Lirvane/SaveQuiet.h"
#include "platform/FileIO.h"

namespace nuv {

class NUVFileManager;
class NUVLocalFileOperations;

// What became of one working folder.
struct WorkingFolderOutcome {
    std::string fileId;
    // The folder is gone (or there was none), and every file in it whose
    // content was not known to be on the service or on the desktop went to
    // the desktop first.
    bool removed = false;
    // Not removed and untouched: the entry was opened again since the caller
    // decided, or another run is finishing folders aside. Nothing to report.
    bool leftAlone = false;
    // When kept: where the folder stays until a later run finishes it (its
    // name aside, or its own name when it could not be moved aside).
    std::filesystem::path keptFolder;
    // When kept: why, as readable text for the log and the user ("the
    // desktop is full (No space left on device)", "Report.docx is still open
    // for writing in a program").
    std::string reason;
    // When kept: what that means for the edits in it.
    enum class Kept {
        MayHoldUnsent,  // whether everything in it was sent cannot be told
        Unsent,         // it holds a file not sent, which could not be made safe
        OpenInProgram,  // all it holds is on the service or the desktop; a program holds a file in it open
    };
    Kept kept = Kept::MayHoldUnsent;
    // The names the rescued files took on the desktop (relative to the
    // desktop folder below when there is one).
    std::vector<std::string> copiedToDesktop;
    // When files of the folder lay below a subfolder: the desktop folder, named
    // after the document, that received all the rescued files.
    std::string desktopFolder;
    // When kept because files could not be made safe: their names.
    std::vector<std::string> notCopied;
};

// Removes working folders without losing a save, in three steps: the folder
// is moved aside in one rename (to a dot-name in the same Documents folder),
// so an editor's later rename-save into it fails where the user sees it
// instead of vanishing; once its files are quiet, every regular file at any
// depth whose content is not known to be on the service (the record's SHA-1)
// or already on the desktop leaves the folder for the desktop (symbolic links
// are never followed, only removed); then what the last look saw is deleted,
// with the control record, once no program holds any file in it open for
// writing. Only that goes: a file that appeared or changed since the look
// keeps its folder, and the look is made again.
//
// A rescued file moves to the desktop in one exclusive rename where the
// desktop lies on the same file system (an editor still writing through its
// descriptor then writes into the desktop file); elsewhere it is copied, the
// copy's SHA-1 recorded as rescued in the control record, and the original
// deleted once it still holds what was copied and no writer holds it. When
// any rescued file lies below a subfolder, all go into one new desktop folder
// named after the document, keeping their relative paths. Parts of the
// folder that cannot be read, a file that cannot be read or placed, a file
// still being written or held open for writing keep the folder aside, and
// the next cache scan or installer run finishes it. The cache scan and the
// installer's removal both go this way.
class WorkingFolderRemoval {
public:
    // Blocks until the files under a folder set aside are quiet, or answers
    // NotQuiet when one is still being written at the deadline.
    using WaitForFiles = std::function<QuietWait(const std::filesystem::path& folder)>;
    // Decides again, under the file id's lock, whether the entry still goes.
    using StillGoes = std::function<bool()>;
    // Forgets what else belongs to an entry that went (its save watcher, and
    // its token record when the record marked the entry `deleted`, a
    // desktop save having given it up); called under the file id's lock.
    using ForgetEntry = std::function<void(const std::string& fileId, bool markedDeleted)>;

    // Files are waited for by `rule` (waitForQuietFolder).
    explicit WorkingFolderRemoval(NUVLocalFileOperations& ops, SaveQuietRule rule = {});
    WorkingFolderRemoval(NUVLocalFileOperations& ops, WaitForFiles waitForFiles);
    ~WorkingFolderRemoval();
    WorkingFolderRemoval(const WorkingFolderRemoval&) = delete;
    WorkingFolderRemoval& operator=(const WorkingFolderRemoval&) = delete;

    // In Nuv Edit: each entry is removed holding the file id's lock of
    // `files`, which an open request takes before it writes anything for that
    // id. The installer runs once Nuv Edit has quit and has none.
    void setFileLocks(NUVFileManager* files) { files_ = files; }
    void setForgetEntry(ForgetEntry forget) { forget_ = std::move(forget); }

    // The documents folder of `fileId`: aside, rescue, delete, then its
    // control folder and what `setForgetEntry` forgets, all under the file
    // id's lock. `stillGoes`, asked under the lock before anything moves,
    // leaves an entry opened meanwhile alone.
    WorkingFolderOutcome removeWorkingFolder(std::string_view fileId, const StillGoes& stillGoes = {});

    // Finishes every folder that a run killed part way left aside; the
    // outcomes carry the file ids the folders belonged to. The control folder
    // (and what `setForgetEntry` forgets) of a folder that went goes too,
    // unless an opening made the entry anew meanwhile. Nothing while another
    // run is finishing folders aside.
    std::vector<WorkingFolderOutcome> finishFoldersLeftAside();

    // The installer's removal: every folder left aside, then the documents
    // folder of every file id, each by removeWorkingFolder.
    std::vector<WorkingFolderOutcome> removeEveryWorkingFolder();

    // The lock that keeps two runs from finishing folders aside: the file
    // kRemovalLockFileName beside the documents folder, locked without
    // waiting (a Nuv Edit never blocks on it) and held for the life of this
    // object once taken.
    enum class RunLockState {
        Held,         // held by this object (or no documents folder: nothing to guard)
        Busy,         // another run holds it
        Unavailable,  // it cannot be taken (the file cannot be opened or locked)
    };
    // `why`, when not Held: readable text for the log and the user.
    RunLockState takeRunLock(std::string* why = nullptr);
    // Every folder in the documents folder, set aside or not, kept where it
    // is with `reason`: what a removal answers that cannot take the lock.
    std::vector<WorkingFolderOutcome> keepEveryWorkingFolder(const std::string& reason) const;

    // The file id of a folder name that a removal set aside; nothing for any
    // other name.
    static std::optional<std::string> fileIdOfAsideName(std::string_view name);

    // For tests: called after each round of rescues, before the folder is
    // checked for changes made meanwhile; the move to the desktop (EXDEV
    // stands for a desktop on another file system); called between the last
    // read of a copied original and its delete; called once the gate judged
    // the folder's files, before what it allowed is deleted.
    void setAfterCopies(std::function<void(const std::filesystem::path& aside)> afterCopies);
    void setMoveFile(std::function<int(const std::filesystem::path&, const std::filesystem::path&)> move);
    void setAfterCopy(std::function<void(const std::filesystem::path& original)> afterCopy);
    void setBeforeDelete(std::function<void(const std::filesystem::path& aside)> beforeDelete);
    // For tests: called for each item the delete lets go, after its last
    // look and just before it leaves its place.
    void setBeforeUnlink(std::function<void(const std::filesystem::path& item)> beforeUnlink);
    // For tests: called once the items of a folder are in the removal's bin,
    // just before the writer check there, with their paths in the bin.
    void setBeforeWriterCheck(std::function<void(const std::vector<std::filesystem::path>& inBin)> step);
    // For tests: called once a rescued file is on the desktop (moved or
    // copied), before anything about it is recorded.
    void setAfterPlaced(std::function<void(const std::filesystem::path& placed)> afterPlaced);

private:
    struct Aside;
    struct Unsent;
    // Writes what the record knows now into the entry of the folder about to
    // go aside as `asideName`; false when the record cannot take it.
    bool noteAside(const std::string& fileId, const std::string& asideName);
    WorkingFolderOutcome finishAside(const std::filesystem::path& aside, const std::string& fileId);
    // Takes the files to the desktop; false (with `failure`) when one could
    // not be made safe.
    bool rescueUnsentFiles(Aside& aside, const std::vector<Unsent>& files, WorkingFolderOutcome& outcome,
                           std::string& failure);
    // Drops the control record and what `forget_` forgets, unless an opening
    // made the entry anew.
    void forgetEntry(const std::string& fileId);
    // takeRunLock for Nuv Edit's removals: false when another run holds the
    // lock; a lock that cannot be taken at all is gone on without.
    bool holdRunLock();

    NUVLocalFileOperations& ops_;
    WaitForFiles waitForFiles_;
    NUVFileManager* files_ = nullptr;
    ForgetEntry forget_;
    UniqueFd runLock_;
    std::function<void(const std::filesystem::path&)> afterCopies_;
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> moveFile_;
    std::function<void(const std::filesystem::path&)> afterCopy_;
    std::function<void(const std::filesystem::path&)> afterPlaced_;
    std::function<void(const std::filesystem::path&)> beforeDelete_;
    std::function<void(const std::filesystem::path&)> beforeUnlink_;
    std::function<void(const std::vector<std::filesystem::path>&)> beforeWriterCheck_;
};

}  // namespace nuv
