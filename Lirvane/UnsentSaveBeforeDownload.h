#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/FileIO.h"

namespace nuv {

class NUVRemoteFileOperations;

// What a download may do with the working copy it is about to replace.
struct WorkingCopyCheck {
    enum class Outcome {
        Replace,       // nothing in it is missing from the service or the desktop
        Keep,          // it holds the newest version now, or a save that could not be placed
        StillWriting,  // a program was still writing it at the quiet rule's deadline: kept as it is
        Blocked,       // something that is not a file (a folder, a link) is in its place: left alone
    };
    Outcome outcome = Outcome::Keep;
    // Replace: the working copy as the check read it (nothing when there is
    // none). The download may take its place only while it is still that.
    std::optional<FileIdentity> seen;
};

// Called just before a download replaces a working copy, with the file id's
// lock held (an editor takes no lock, so a save can land at any time before
// this): waits for the working copy to be quiet by the save rule and hashes
// it. A content that is neither the recorded one nor the one downloaded goes
// the way of any save first: a new version, or on a conflict a new copy or a
// desktop copy, with its alert. Keep when that save became the newest version
// of the file (the download is older than it) or could not be placed at all.
WorkingCopyCheck sendUnsentSaveBeforeReplacing(NUVRemoteFileOperations& operations, const std::string& fileID,
                                               const std::filesystem::path& workingCopy,
                                               const std::string& downloadedSha1);

}  // namespace nuv
