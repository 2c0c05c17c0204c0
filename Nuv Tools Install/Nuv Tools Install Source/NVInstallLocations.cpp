/*
 * Builds the install folder's path from the user's application support folder and puts the run
 * lock and both markers beside it in its parent. installFolderFor maps a resolved path back to
 * that folder when both are the same file.
 */
#include "NVInstallLocations.h"

#include "platform/FileIO.h"
#include "platform/Folders.h"

namespace nuv {
namespace fs = std::filesystem;

fs::path installFolderIn(const Folders& folders) {
    const fs::path base = folders.applicationSupport();
    // An empty base returns empty rather than a relative "Nuv/Nuv Edit" path.
    if (base.empty()) return {};
    return base / "Nuv" / kInstallDirectory;
}

fs::path installerRunLockPath(const fs::path& installFolder) {
    return installFolder.parent_path() / kInstallerLockFileName;
}

fs::path extensionOffMarkerPath(const fs::path& installFolder) {
    return installFolder.parent_path() / kExtensionOffMarkerName;
}

fs::path removalMarkerPath(const fs::path& installFolder) {
    return installFolder.parent_path() / kRemovalMarkerName;
}

fs::path installFolderFor(const fs::path& resolved, const Folders& folders) {
    const fs::path installed = installFolderIn(folders);
    // The unresolved path is returned on a match, so its parent is the one where the installer's
    // lock and markers lie.
    return sameFileIdentity(installed, resolved) ? installed : resolved;
}

}  // namespace nuv
