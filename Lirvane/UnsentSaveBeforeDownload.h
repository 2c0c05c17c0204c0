#pragma once

#include <filesystem>
#include <string>

#include "Lirvane/GuardedCommit.h"

namespace nuv {

class NUVRemoteFileOperations;

// What a download does with a content found where it is about to go that
// is neither the recorded content nor its own, with the file id's lock held
// (an editor takes no lock, so a save can land at any time before this).
// At the recorded name it is a save, and goes the way of any save first: a
// new version, or on a conflict a new copy or a desktop copy, with its
// alert; saves made while it was sent follow it, until the working copy
// rests. The working copy is kept when that save became the newest version
// of the file (the download is older than it) or could not be placed at
// all. At a name the service now gives the document (an unsent "Save As",
// or what an editor wrote there) it goes to the desktop once, with the
// conflict alert, before the download takes its place.
SaveFoundStep takeCareOfSaveFoundBeforeDownload(NUVRemoteFileOperations& operations, const std::string& fileID,
                                                const std::filesystem::path& workingCopy,
                                                const std::string& downloadedSha1);

}  // namespace nuv
