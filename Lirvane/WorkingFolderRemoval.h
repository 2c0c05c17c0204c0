#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Lirvane/SaveQuiet.h"

namespace nuv {

class NUVLocalFileOperations;

// What became of one working folder.
struct WorkingFolderOutcome {
    std::string fileId;
    // The folder is gone (or there was none), and every file in it whose
    // content was not known to be on the service or on the desktop went to
    // the desktop first.
    bool removed = false;
    // When not removed: where the folder stays until a later run finishes it
    // (its name aside, or its own name when it could not be moved aside).
    std::filesystem::path keptFolder;
    // When not removed: why, as readable text for the log and the user
    // ("the desktop is full (No space left on device)").
    std::string reason;
    // The names the rescued files took on the desktop.
    std::vector<std::string> copiedToDesktop;
    // When not removed because files could not be made safe: their names.
    std::vector<std::string> notCopied;
};

// Removes working folders without losing a save, in three steps: the folder
// is moved aside in one rename (to a dot-name in the same Documents folder),
// so an editor's later rename-save into it fails where the user sees it
// instead of vanishing; once its files are quiet, every regular file at any
// depth whose content is not known to be on the service (the record's SHA-1)
// or already on the desktop is copied to the desktop (symbolic links are
// never followed, only removed); then the folder is deleted. A file that
// cannot be read counts as unknown content. When a copy fails, or a file keeps
// changing, the folder stays aside, and the next cache scan or installer run
// finishes it. The cache scan and the installer's removal both go this way.
class WorkingFolderRemoval {
public:
    // Blocks until the files under a folder set aside are quiet, or answers
    // NotQuiet when one is still being written at the deadline.
    using WaitForFiles = std::function<QuietWait(const std::filesystem::path& folder)>;

    // Files are waited for by `rule` (waitForQuietFolder).
    explicit WorkingFolderRemoval(NUVLocalFileOperations& ops, SaveQuietRule rule = {});
    WorkingFolderRemoval(NUVLocalFileOperations& ops, WaitForFiles waitForFiles);

    // The documents folder of `fileId`: aside, rescue, delete. The control
    // folder and the token record are the caller's to remove, and only when
    // `removed` (the rescue read the record's SHA-1).
    WorkingFolderOutcome removeWorkingFolder(std::string_view fileId);

    // Finishes every folder that a run killed part way left aside; the
    // outcomes carry the file ids the folders belonged to. The control folder
    // of a folder that went goes too, unless a download made the entry anew
    // meanwhile.
    std::vector<WorkingFolderOutcome> finishFoldersLeftAside();

    // The installer's removal: every folder left aside, then the documents
    // folder of every file id, each by removeWorkingFolder.
    std::vector<WorkingFolderOutcome> removeEveryWorkingFolder();

    // The file id of a folder name that a removal set aside; nothing for any
    // other name.
    static std::optional<std::string> fileIdOfAsideName(std::string_view name);

    // Called after each round of copies, before the folder is checked for
    // changes made meanwhile (for tests).
    void setAfterCopies(std::function<void(const std::filesystem::path& aside)> afterCopies);

private:
    WorkingFolderOutcome finishAside(const std::filesystem::path& aside, const std::string& fileId);

    NUVLocalFileOperations& ops_;
    WaitForFiles waitForFiles_;
    std::function<void(const std::filesystem::path&)> afterCopies_;
};

}  // namespace nuv
