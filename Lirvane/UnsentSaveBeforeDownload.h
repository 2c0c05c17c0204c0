#pragma once

#include <filesystem>
#include <string>

namespace nuv {

class NUVRemoteFileOperations;

// What a download may do with the working copy it is about to replace.
enum class WorkingCopyAfterCheck {
    Replace,  // nothing in it is missing from the service or the desktop
    Keep,     // it holds the newest version now, or a save that could not be placed
};

// Called just before a download replaces a working copy, with the file id's
// lock held (an editor takes no lock, so a save can land at any time before
// this): waits for the working copy to be quiet by the save rule and hashes
// it. A content that is neither the recorded one nor the one downloaded goes
// the way of any save first: a new version, or on a conflict a new copy or a
// desktop copy, with its alert. Keep when that save became the newest version
// of the file (the download is older than it) or could not be placed at all.
WorkingCopyAfterCheck sendUnsentSaveBeforeReplacing(NUVRemoteFileOperations& operations, const std::string& fileID,
                                                    const std::filesystem::path& workingCopy,
                                                    const std::string& downloadedSha1);

}  // namespace nuv
