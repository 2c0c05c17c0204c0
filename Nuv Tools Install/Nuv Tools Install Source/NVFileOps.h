#pragma once

// Where the suite lives for the user, and every file operation of the
// installer: presence checks, the copy of the payload applications out of the
// installer's bundle, the rollback folder of an update, and removals.
//
// Copies never leave half an application behind: each goes to a hidden
// temporary sibling of its target and is renamed into place (exclusively:
// an existing target is never replaced) only when whole. They hold folders
// and regular files with their rwx bits only; a payload item that is or holds
// a link or a special file fails that application's copy. Removal follows no
// link.
//
// Error slots: operations with an `Error*` write their outcome there as each
// one documents; callers always supply one. Errors are errnoError values.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NVInstallLocations.h"
#include "platform/Error.h"

namespace nuv {

class Folders;
class InstallerNotificationCenter;

inline constexpr const char* kInstallerName = "Nuv Tools";

inline constexpr const char* kNuvEditAppName = "Nuv Edit";
inline constexpr const char* kVodavivAvezedaAppName = "Nuv Device Trust";
inline constexpr const char* kNuvLocalComServerAppName = "Nuv Local Com Server";
inline constexpr const char* kNuvPendraAppName = "Nuv Tools Pendra";
inline constexpr const char* kOldVodavivAvezedaAppName = "VodavivAvezeda";
// The launcher that programs and their autostart entries find beside their
// bundles; the installer copies it into the install folder with them.
inline constexpr const char* kLauncherFileName = "nuv-open";

// "<name>.app".
std::string AppFilename(std::string_view name);

// The installed items, by the numbers the installer has always used.
enum NVFileType : std::int32_t {
    kOldApp = 0,                // legacy Nuv Edit in the local Applications folder
    kOldPlugin = 1,             // legacy plug-in in the system Library
    kNewUserApp = 2,            // per-user Nuv Edit
    kNewUserPlugin = 3,         // per-user plug-in
    kNewUserLocalServer = 4,    // per-user Nuv Local Com Server
    kNewUserNuvPendra = 5,      // per-user Nuv Tools Pendra
    kVodavivAvezeda = 6,        // Nuv Device Trust
    kOldVodavivAvezeda = 7,     // Nuv Device Trust under its former name
};

// An item a removal left in place, and why.
struct NVItemLeft {
    std::filesystem::path item;
    Error error;
};

// Seams for tests: each runs before the operation it names and answers 0 to
// let it go on, or the errno value it fails with.
struct NVFileOpsFaults {
    // Before each regular file of a copy is written (its target path).
    std::function<int(const std::filesystem::path& target)> beforeFileCopy;
    // Before an item is moved (renamed) from `from` to `to`.
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> beforeMove;
    // Before an item is removed.
    std::function<int(const std::filesystem::path& item)> beforeRemove;
};

class NVFileOps {
public:
    // `folders` names the locations; `payloadFolder` holds the payload
    // applications and nuv-open (the installer bundle's Resources);
    // `notifications` receives the progress.
    NVFileOps(std::shared_ptr<Folders> folders, std::filesystem::path payloadFolder,
              InstallerNotificationCenter& notifications);

    // The process's instance over the Platform registry's folders, the main
    // bundle's resources and the default notification centre.
    static NVFileOps& sharedFileOps();

    // Locations; nothing when the folder they lie in is unknown.
    std::optional<std::filesystem::path> installFolder() const;
    std::optional<std::filesystem::path> oldAppPath() const;
    std::optional<std::filesystem::path> oldPluginPath() const;
    std::optional<std::filesystem::path> pathToApp(std::string_view name) const;
    std::optional<std::filesystem::path> newUserAppPath() const;
    std::optional<std::filesystem::path> vodavivAvezedaPath() const;
    std::optional<std::filesystem::path> oldVodavivAvezedaPath() const;
    std::optional<std::filesystem::path> newUserPluginPath() const;
    std::optional<std::filesystem::path> newUserLocalServerPath() const;
    std::optional<std::filesystem::path> newUserNuvPendraPath() const;
    std::optional<std::filesystem::path> rollbackDirectory() const;
    std::optional<std::filesystem::path> workingFolder() const;  // install folder + "Documents"
    std::optional<std::filesystem::path> launcherPath() const;   // install folder + nuv-open
    std::optional<std::filesystem::path> pathForType(std::int32_t type) const;
    // When the install folder is a link, or a chain of links, that leads to
    // nothing (the folder on a disk that is not mounted): where it leads,
    // with the links on the way resolved as far as they go.
    std::optional<std::filesystem::path> missingInstallFolderTarget() const;
    // The files the suite's programs write for the user outside the install
    // folder: the file-manager extension's bus activation file and file
    // manager entries, the browsers' native-messaging host manifests and the
    // programs' autostart entries.
    std::vector<std::filesystem::path> suiteEntriesOutsideInstallFolder() const;
    const std::filesystem::path& payloadFolder() const { return payloadFolder_; }

    // Whether the item of that type is there (a link counts as the link).
    bool isFileInstalled(std::int32_t type) const;
    // "CFBundleShortVersionString" of the legacy (respectively per-user)
    // Nuv Edit when it is installed.
    std::optional<std::string> oldAppVersion() const;
    std::optional<std::string> newAppVersion() const;

    void incrementProgress(double increment);

    // Deletes one item with everything in it, following no link. A missing
    // item empties the slot; a failure replaces it; a success keeps it.
    // True when the slot ends empty.
    bool removeFile(const std::optional<std::filesystem::path>& item, Error* error);
    bool removeOldInstallation(Error* error);
    // For a rollback: removes the per-user applications this run installed
    // (each only when its previous copy waits in the rollback folder or this
    // run copied it) and the per-user plug-in. A full removal goes through
    // removeInstallFolder().
    bool removeNewInstallation(Error* error);
    bool removeRollbackDirectoryWithError(Error* error);
    // A full removal of the install folder, with everything in it but the
    // items named in `keep` (a working folder that holds the only copy of an
    // edit, with the control records). When the install folder is a symbolic
    // link, the suite's own items in the folder it points to go, then that
    // folder if nothing else is in it, then the link (which stays while it
    // leads to something kept). The folder that holds the suite is first
    // given rwx for its owner, through its own descriptor. Each item that
    // could not go is added to `left`; none stops the others. Posts 20.
    void removeInstallFolder(const std::vector<std::string>& keep, std::vector<NVItemLeft>& left);
    // Removes the per-user plug-in (posts 20) and
    // suiteEntriesOutsideInstallFolder(); missing ones are no error.
    void removeSuiteEntries(std::vector<NVItemLeft>& left);
    // Moves an item into a folder (same name); writes this move's own outcome.
    bool moveFileFrom(const std::optional<std::filesystem::path>& item,
                      const std::optional<std::filesystem::path>& folder, Error* error);
    // Before an update: the per-user applications and plug-in into a fresh
    // rollback folder. A rollback folder a failed earlier run left is first
    // emptied back into the install folder where an application's place is
    // empty, so its last copy is never deleted.
    bool cacheNewInstallation(Error* error);
    // Copies the payload (or, rolling back, the rollback folder's copies) into
    // the install folder. `type` is accepted and not used.
    bool install(std::int32_t type, bool rollback, Error* error);

    // Removes the temporaries of copies a killed run left in the install
    // folder (and its rollback folder).
    void removeLeftoverTemporaries();
    // Renames back into the install folder each application of the rollback
    // folder whose place there is empty; answers how many.
    int restoreLeftoverRollback();

    // The install paths the last successful copies recorded.
    const std::optional<std::filesystem::path>& appInstallPath() const { return appInstallPath_; }
    const std::optional<std::filesystem::path>& comServerInstallPath() const { return comServerInstallPath_; }
    const std::optional<std::filesystem::path>& nuvPendraInstallPath() const { return nuvPendraInstallPath_; }
    const std::optional<std::filesystem::path>& deviceTrustInstallPath() const { return deviceTrustInstallPath_; }
    void setAppInstallPath(std::optional<std::filesystem::path> p) { appInstallPath_ = std::move(p); }
    void setComServerInstallPath(std::optional<std::filesystem::path> p) { comServerInstallPath_ = std::move(p); }
    void setNuvPendraInstallPath(std::optional<std::filesystem::path> p) { nuvPendraInstallPath_ = std::move(p); }

    // The applications this process copied into the install folder (install
    // or rollback), by their install path.
    bool copiedThisRun(const std::filesystem::path& installPath) const;

    void setFaults(NVFileOpsFaults faults) { faults_ = std::move(faults); }

    // Copies `source` (a folder or regular file) to `target` through a
    // temporary sibling renamed exclusively into place. Links and special
    // files anywhere in it fail the copy; a failed copy leaves nothing.
    bool copyItem(const std::filesystem::path& source, const std::filesystem::path& target, Error* error);
    // Removes a tree without following links; each folder in it is first
    // given rwx for its owner through its own descriptor, so read-only ones
    // go too. 0 (also when it is missing) or the errno value of the first
    // failure, which stops none of the other items.
    int removeTree(const std::filesystem::path& item);

private:
    std::shared_ptr<Folders> folders_;
    std::filesystem::path payloadFolder_;
    InstallerNotificationCenter& notifications_;
    NVFileOpsFaults faults_;
    std::optional<std::filesystem::path> appInstallPath_, comServerInstallPath_, nuvPendraInstallPath_,
        deviceTrustInstallPath_;
    std::vector<std::filesystem::path> copied_;
};

}  // namespace nuv
