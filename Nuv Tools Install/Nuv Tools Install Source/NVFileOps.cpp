/*
 * Works out where the suite's applications, plugin, launcher and registration entries live, and
 * copies, moves and removes them for install, update, rollback and removal runs. Every location
 * derives from the Folders object, and each location method yields nullopt when its base folder is
 * unknown. Copies are built under a hidden temporary sibling and only then moved into place, so a
 * run that is cut short leaves just a temporary, which removeLeftoverTemporaries deletes at the
 * start of a later run. cacheNewInstallation moves installed applications into the rollback
 * folder, install records each target it places in copied_, and removeNewInstallation relies on
 * both to decide which applications may be deleted. The faults_ hooks can make a removal, copy or
 * move fail before it starts, and progress is posted through the notification center.
 */
#include "NVFileOps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <random>
#include <system_error>

#include "InstallerNotifications.h"
#include "Lirvane/ControlFields.h"
#include "common/NuvIdentifiers.h"
#include "logging/Log.h"
#include "platform/Bundle.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"
#include "platform/Platform.h"

namespace nuv {
namespace fs = std::filesystem;

namespace {

// Temporaries of copies in progress: ".<target name>.nuv-install-<random>".
constexpr std::string_view kTemporaryMarker = ".nuv-install-";

// Takes 12 hex digits from the low 48 bits of one 64-bit draw, lowest nibble first. For example, a
// draw of 0x1A3 gives "3a1000000000". The generator is seeded once, on the first call.
std::string randomSuffix() {
    static std::mt19937_64 generator{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string out;
    auto n = generator();
    for (int i = 0; i < 12; ++i, n >>= 4) out.push_back(digits[n & 15]);
    return out;
}

// A hidden sibling of `target` that the start of a later run removes.
fs::path temporarySibling(const fs::path& target) {
    // For /f/Nuv Edit.app this gives /f/.Nuv Edit.app.nuv-install-<12 hex digits>. The temporary
    // lies in the target's own folder, so moving it into place never leaves that folder.
    return target.parent_path() / ("." + target.filename().string() + std::string(kTemporaryMarker) + randomSuffix());
}

bool isTemporaryName(const std::string& name) {
    // Matches any name that starts with '.' and contains the marker anywhere. The length check
    // excludes ".".
    return name.size() > 1 && name[0] == '.' && name.find(kTemporaryMarker) != std::string::npos;
}

// lstat does not follow links, so a dangling link still counts as existing.
bool itemExists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Copies one regular file to `target`, made exclusively, with the rwx bits of
// `mode`. 0 or errno; a failed copy removes its target.
int copyRegularFile(int sourceFolder, const char* name, const fs::path& target, mode_t mode) {
    // O_NOFOLLOW makes a link at `name` fail to open (ELOOP), so its target is never copied.
    UniqueFd in(::openat(sourceFolder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return errno;
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return errno;
    // The type is checked on the descriptor that was opened, so the file that is read is the one
    // that was checked.
    if (!S_ISREG(info.st_mode)) return EINVAL;
    // O_EXCL fails with EEXIST on any existing item, so nothing is overwritten. The file stays
    // 0600 while data goes in, and its final bits are applied after the data.
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return errno;
    int e = 0;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried. A read of 0 bytes is end of file, and a
        // negative read stops the loop with its errno.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) e = errno;
        if (n <= 0) break;
        if ((e = writeAll(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)))) != 0) break;
    }
    // Only the permission bits are kept, so setuid, setgid and sticky bits of the source are
    // dropped.
    if (e == 0 && ::fchmod(out.get(), mode & 0777) != 0) e = errno;
    if (e == 0 && ::fsync(out.get()) != 0) e = errno;
    // A close error is reported only when nothing failed earlier, so the first failure is the one
    // returned.
    if (const int closed = out.close(); closed != 0 && e == 0) e = closed;
    // Any failure after creation removes the partial target, so a failed copy leaves nothing
    // behind.
    if (e != 0) ::unlink(target.c_str());
    return e;
}

}  // namespace

std::string AppFilename(std::string_view name) { return std::string(name) + ".app"; }

NVFileOps::NVFileOps(std::shared_ptr<Folders> folders, fs::path payloadFolder,
                     InstallerNotificationCenter& notifications)
    : folders_(std::move(folders)), payloadFolder_(std::move(payloadFolder)), notifications_(notifications) {}

NVFileOps& NVFileOps::sharedFileOps() {
    // Built once, on the first call. Platform keeps ownership of its Folders, so the shared_ptr
    // has a deleter that does nothing. With no main bundle path, the payload folder is empty and
    // install skips every payload item.
    static NVFileOps instance(
        std::shared_ptr<Folders>(&Platform::folders(), [](Folders*) {}),
        Platform::mainBundle().bundlePath().empty() ? fs::path() : Platform::mainBundle().resourcesPath(),
        InstallerNotificationCenter::defaultCenter());
    return instance;
}

// ---------------------------------------------------------------- locations

std::optional<fs::path> NVFileOps::installFolder() const {
    // installFolderIn returning an empty path is treated as an unknown install folder.
    if (!folders_) return std::nullopt;
    fs::path folder = installFolderIn(*folders_);
    if (folder.empty()) return std::nullopt;
    return folder;
}

// Yields a path only when the install folder is a link whose end is missing. In that case it
// returns where the chain of links ends, so the caller can name the missing folder.
std::optional<fs::path> NVFileOps::missingInstallFolderTarget() const {
    const auto folder = installFolder();
    if (!folder) return std::nullopt;
    struct stat info {};
    if (::lstat(folder->c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return std::nullopt;
    // Any stat failure other than ENOENT or ENOTDIR (EACCES, for example) yields nullopt, as does
    // a link that resolves.
    if (::stat(folder->c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR)) return std::nullopt;
    // The last link of the chain names what is missing; the links among
    // the folders above it are resolved too.
    fs::path at = *folder;
    // Follows at most 40 links and stops at the first path that is not a link. A relative target
    // resolves against its link's folder: /h/Nuv pointing to ../d/Nuv becomes /h/../d/Nuv.
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code ec;
        const fs::path next = fs::read_symlink(at, ec);
        if (ec) break;
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    std::error_code ec;
    // weakly_canonical resolves the links in the part of the path that exists. If it fails, the
    // lexically normalized chain end is returned instead.
    const fs::path resolved = fs::weakly_canonical(at, ec);
    return ec ? at.lexically_normal() : resolved;
}

std::optional<fs::path> NVFileOps::oldAppPath() const {
    if (!folders_ || folders_->localApplications().empty()) return std::nullopt;
    return folders_->localApplications() / AppFilename(kNuvEditAppName);
}

std::optional<fs::path> NVFileOps::oldPluginPath() const {
    if (!folders_ || folders_->systemLibrary().empty()) return std::nullopt;
    return folders_->systemLibrary() / "Internet Plug-Ins" / "Nuv Edit.plugin";
}

std::optional<fs::path> NVFileOps::pathToApp(std::string_view name) const {
    auto folder = installFolder();
    if (!folder) return std::nullopt;
    return *folder / AppFilename(name);
}

std::optional<fs::path> NVFileOps::newUserAppPath() const { return pathToApp(kNuvEditAppName); }
std::optional<fs::path> NVFileOps::vodavivAvezedaPath() const { return pathToApp(kVodavivAvezedaAppName); }
std::optional<fs::path> NVFileOps::oldVodavivAvezedaPath() const { return pathToApp(kOldVodavivAvezedaAppName); }
std::optional<fs::path> NVFileOps::newUserLocalServerPath() const { return pathToApp(kNuvLocalComServerAppName); }
std::optional<fs::path> NVFileOps::newUserNuvPendraPath() const { return pathToApp(kNuvPendraAppName); }

std::optional<fs::path> NVFileOps::newUserPluginPath() const {
    if (!folders_ || folders_->internetPlugIns().empty()) return std::nullopt;
    return folders_->internetPlugIns() / "Nuv Edit.plugin";
}

std::optional<fs::path> NVFileOps::rollbackDirectory() const {
    auto folder = installFolder();
    if (!folder) return std::nullopt;
    return *folder / "rollback";
}

std::optional<fs::path> NVFileOps::workingFolder() const {
    auto folder = installFolder();
    if (!folder) return std::nullopt;
    return *folder / "Documents";
}

std::optional<fs::path> NVFileOps::launcherPath() const {
    auto folder = installFolder();
    if (!folder) return std::nullopt;
    return *folder / kLauncherFileName;
}

// Lists the registration files the suite writes outside its install folder: the bus activation
// file, the file-manager scripts and menu, the native messaging host files of two browser
// families, and three launch entries. Each group is skipped when its base folder is unknown. The
// browser host files sit under the folder above launchAgents.
std::vector<fs::path> NVFileOps::suiteEntriesOutsideInstallFolder() const {
    std::vector<fs::path> entries;
    if (!folders_) return entries;
    const fs::path data = folders_->applicationSupport();
    const fs::path config = folders_->launchAgents().parent_path();
    const fs::path home = folders_->home();
    const std::string extension = kNuvEditFinderExtensionBundleIdentifier;
    if (!data.empty()) {
        entries.push_back(data / "dbus-1" / "services" / (extension + ".service"));
        entries.push_back(data / "nautilus" / "scripts" / "Nuv Edit - Share");
        entries.push_back(data / "nautilus" / "scripts" / "Nuv Edit - Get Latest Version");
        entries.push_back(data / "kio" / "servicemenus" / (extension + ".desktop"));
    }
    // The host name browsers know the bridge by: its identifier in lower
    // case with "-" as "_".
    std::string host = kNuvToolsSafariExtensionBundleIdentifier;
    // For example, a hypothetical "Com.Nuv-Tools.Bridge" would become "com.nuv_tools.bridge".
    for (char& c : host) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!config.empty()) entries.push_back(config / "chromium" / "NativeMessagingHosts" / (host + ".json"));
    if (!home.empty()) entries.push_back(home / ".mozilla" / "native-messaging-hosts" / (host + ".json"));
    if (!folders_->launchAgents().empty()) {
        for (const char* id : {kNuvEditBundleIdentifier, kNuvLocalComServerBundleIdentifier,
                               kNuvDeviceTrustBundleIdentifier})
            entries.push_back(folders_->launchAgents() / (std::string(id) + ".launch.desktop"));
    }
    return entries;
}

// Maps each location type to its path method. A type with no case here yields nullopt.
std::optional<fs::path> NVFileOps::pathForType(std::int32_t type) const {
    switch (type) {
    case kOldApp: return oldAppPath();
    case kOldPlugin: return oldPluginPath();
    case kNewUserApp: return newUserAppPath();
    case kNewUserPlugin: return newUserPluginPath();
    case kNewUserLocalServer: return newUserLocalServerPath();
    case kNewUserNuvPendra: return newUserNuvPendraPath();
    case kVodavivAvezeda: return vodavivAvezedaPath();
    case kOldVodavivAvezeda: return oldVodavivAvezedaPath();
    default: return std::nullopt;
    }
}

bool NVFileOps::isFileInstalled(std::int32_t type) const {
    // Types outside the kOldApp..kOldVodavivAvezeda bounds are logged and rejected. A type inside
    // the bounds that pathForType has no case for still yields false.
    if (type < kOldApp || type > kOldVodavivAvezeda) {
        NV_LOG_ERROR("Unexpected file type checked...");
        return false;
    }
    auto path = pathForType(type);
    if (!path) return false;
    NV_LOG_INFO("Checking for file at: {}", path->string());
    return itemExists(*path);
}

namespace {
// Yields nullopt for no path, no bundle at the path, or an empty short version.
std::optional<std::string> shortVersionAt(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    auto bundle = Bundle::atPath(*path);
    if (!bundle) return std::nullopt;
    const std::string version = bundle->shortVersion();
    if (version.empty()) return std::nullopt;
    return version;
}
}  // namespace

std::optional<std::string> NVFileOps::oldAppVersion() const {
    // The bundle is read only after the item is found in place.
    return isFileInstalled(kOldApp) ? shortVersionAt(oldAppPath()) : std::nullopt;
}

std::optional<std::string> NVFileOps::newAppVersion() const {
    return isFileInstalled(kNewUserApp) ? shortVersionAt(newUserAppPath()) : std::nullopt;
}

void NVFileOps::incrementProgress(double increment) { notifications_.postProgress(increment, this); }

// ---------------------------------------------------------------- trees

int NVFileOps::removeTree(const fs::path& item) {
    // A hook that returns nonzero skips the removal, and that value becomes the result.
    if (faults_.beforeRemove) {
        if (const int e = faults_.beforeRemove(item)) return e;
    }
    return nuv::removeTree(item);
}

namespace {

// failedItem is set where copying stopped, possibly deep inside the tree, so the error message can
// name the exact entry.
struct CopyContext {
    const NVFileOpsFaults& faults;
    fs::path failedItem;
};

int copyTree(CopyContext& context, const fs::path& source, const fs::path& target);

// Copies the entries of the folder `source` (open as `fd`) into `target`.
int copyFolderEntries(CopyContext& context, int fd, const fs::path& source, const fs::path& target) {
    // Closed on every way out, a throwing seam's included.
    const int copy = ::dup(fd);
    if (copy < 0) return errno;
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(copy), &::closedir);
    DIR* dir = stream.get();
    if (!dir) {
        const int e = errno;
        ::close(copy);
        return e;
    }
    int e = 0;
    // The loop stops at the first failing entry. What was already written stays, for copyItem to
    // remove with the temporary.
    while (e == 0) {
        // errno is reset because readdir returns null both at the end and on error. An errno of 0
        // afterwards means the listing is done.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            e = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        // The entry is examined relative to the open folder and without following links, so a link
        // is seen as a link.
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            e = errno;
            context.failedItem = source / name;
            break;
        }
        const fs::path to = target / name;
        if (S_ISDIR(info.st_mode)) {
            e = copyTree(context, source / name, to);
        } else if (S_ISREG(info.st_mode)) {
            if (context.faults.beforeFileCopy) e = context.faults.beforeFileCopy(to);
            if (e == 0) e = copyRegularFile(fd, name.c_str(), to, info.st_mode);
            if (e != 0) context.failedItem = source / name;
        } else {
            // A link or a special file: nothing is followed or copied out.
            e = S_ISLNK(info.st_mode) ? ELOOP : EINVAL;
            context.failedItem = source / name;
        }
    }
    return e;
}

int copyTree(CopyContext& context, const fs::path& source, const fs::path& target) {
    // O_DIRECTORY together with O_NOFOLLOW makes a link or a non-folder fail. ENOTDIR is mapped to
    // EINVAL so the message calls it a special item.
    UniqueFd fd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int e = errno == ENOTDIR ? EINVAL : errno;
        context.failedItem = source;
        return e;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return errno;
    // mkdir fails with EEXIST on an existing target, so a copy never merges into a folder. The new
    // folder is owner-only while it fills.
    if (::mkdir(target.c_str(), 0700) != 0) {
        context.failedItem = target;
        return errno;
    }
    if (const int e = copyFolderEntries(context, fd.get(), source, target)) return e;
    // The source folder's permission bits are applied only after the entries are in. A read-only
    // source folder therefore does not block writing into its copy.
    return ::chmod(target.c_str(), info.st_mode & 0777) == 0 ? 0 : errno;
}

}  // namespace

// Copies a regular file or a folder tree to `target` that must not exist yet. The copy is built
// under a temporary sibling, moved into place with moveExclusively, and then its folder is
// flushed. Returns false with *error filled on failure.
bool NVFileOps::copyItem(const fs::path& source, const fs::path& target, Error* error) {
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0)
        return Error::report(error, errnoError("Cannot copy " + source.string(), errno));
    // Only the top item is checked here; copyTree checks each entry below it.
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) {
        return Error::report(error, errnoError("Cannot copy " + source.string() + ", a link or special file",
                                               S_ISLNK(info.st_mode) ? ELOOP : EINVAL));
    }
    // An existing target fails at once with EEXIST, before anything is written.
    if (itemExists(target)) return Error::report(error, errnoError("Cannot copy to " + target.string(), EEXIST));
    const fs::path temporary = temporarySibling(target);
    CopyContext context{faults_, {}};
    int e = 0;
    if (S_ISDIR(info.st_mode)) {
        e = copyTree(context, source, temporary);
    } else {
        // The file is opened through its parent folder and its own name, so O_NOFOLLOW in
        // copyRegularFile applies to the last path component.
        UniqueFd folder(::open(source.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder) e = errno;
        // The hook is given the final target, not the temporary.
        if (e == 0 && faults_.beforeFileCopy) e = faults_.beforeFileCopy(target);
        if (e == 0) e = copyRegularFile(folder.get(), source.filename().c_str(), temporary, info.st_mode);
        if (e != 0) context.failedItem = source;
    }
    if (e == 0) {
        e = moveExclusively(temporary, target);
        if (e != 0) context.failedItem = target;
    }
    if (e != 0) {
        // Removing the temporary discards whatever part of the copy was written.
        removeTree(temporary);
        const fs::path& item = context.failedItem.empty() ? source : context.failedItem;
        std::string what = "Cannot copy " + source.string() + " to " + target.string();
        if (item != source) what += " (at " + item.string() + ")";
        // ELOOP always means a link. EINVAL means a link or special file only when it came from an
        // item other than the target, because a failed move into place sets failedItem to the
        // target.
        if (e == ELOOP || (e == EINVAL && item != target)) what += ": the item is a link or special file";
        return Error::report(error, errnoError(what, e));
    }
    // The parent folder is flushed so the move into place outlasts a power cut. Its result is not
    // checked.
    if (auto parent = target.parent_path(); !parent.empty()) syncFolder(parent);
    return true;
}

// ---------------------------------------------------------------- removal

bool NVFileOps::removeFile(const std::optional<fs::path>& item, Error* error) {
    // An absent path changes nothing and returns whether *error is still empty. A missing item
    // resets *error to an empty Error, and a successful removal leaves *error as it was.
    if (!item) return !error || error->domain.empty();
    NV_LOG_DEBUG("Path to remove is {}", item->string());
    if (!itemExists(*item)) {
        if (error) *error = Error();
    } else if (const int e = removeTree(*item); e != 0) {
        Error failure = errnoError("Cannot remove " + item->string(), e);
        NV_LOG_WARNING("Error deleting file: {} - {}", item->string(), failure.description());
        if (error) *error = std::move(failure);
    } else {
        NV_LOG_INFO("File removed: {}", item->string());
    }
    return !error || error->domain.empty();
}

// Each of the two removals adds 20 to progress whatever its outcome. The result is whether *error
// is empty after the plugin's removal.
bool NVFileOps::removeOldInstallation(Error* error) {
    removeFile(oldAppPath(), error);
    incrementProgress(20);
    removeFile(oldPluginPath(), error);
    incrementProgress(20);
    return !error || error->domain.empty();
}

bool NVFileOps::removeNewInstallation(Error* error) {
    NV_LOG_INFO("Rolling back, so just removing apps");
    // An installed application goes only when its previous copy waits in
    // the rollback folder or this run put it there: the last copy of an
    // application is never deleted.
    const auto rollbackFolder = rollbackDirectory();
    // The old posture-checker application is not in this list, so a rollback never deletes it.
    for (auto type : {kNewUserApp, kVodavivAvezeda, kNewUserLocalServer, kNewUserNuvPendra}) {
        const auto path = pathForType(type);
        if (!path || !itemExists(*path)) {
            removeFile(path, error);  // missing: empties the slot
            continue;
        }
        // Checks for the previous copy by the application's file name in the rollback folder.
        const bool previousKept = rollbackFolder && itemExists(*rollbackFolder / path->filename());
        if (previousKept || copiedThisRun(*path)) {
            // Out of its place first, in one step: a deletion cut short (a
            // file that cannot go, the run killed) leaves no half application
            // there, so the previous copy still goes back, now or at the
            // start of the next run.
            const fs::path aside = temporarySibling(*path);
            // The application is first renamed to a hidden temporary sibling, and only that aside
            // copy is deleted.
            int e = faults_.beforeMove ? faults_.beforeMove(*path, aside) : 0;
            if (e == 0) e = moveExclusively(*path, aside);
            if (e == 0) {
                // If deleting the aside copy fails, its temporary name lets
                // removeLeftoverTemporaries delete it at a later run's start.
                removeFile(aside, error);
            } else {
                Error failure = errnoError("Cannot remove " + path->string(), e);
                NV_LOG_WARNING("Error deleting file: {} - {}", path->string(), failure.description());
                if (error) *error = std::move(failure);
            }
        } else {
            // An application that this run did not place and that has no kept copy is the only
            // copy, so it stays.
            NV_LOG_INFO("Keeping {}: the rollback folder holds no earlier copy of it", path->string());
        }
    }
    // The plugin is removed whether or not an earlier copy of it was kept.
    removeFile(newUserPluginPath(), error);
    return !error || error->domain.empty();
}

namespace {

// What the suite itself keeps in the install folder: its applications, the
// launcher, the working folder and control records, the update download
// folder, the rollback folder and the temporaries of copies.
bool isSuiteItemName(const std::string& name) {
    // Application names match only as "<name>.app" bundles, compared exactly.
    for (const char* application : {kNuvEditAppName, kVodavivAvezedaAppName, kOldVodavivAvezedaAppName,
                                    kNuvLocalComServerAppName, kNuvPendraAppName})
        if (name == AppFilename(application)) return true;
    return name == kLauncherFileName || name == "Documents" || name == "Control" || name == kRemovalLockFileName ||
           name == "Install" || name == "rollback" || isTemporaryName(name);
}

}  // namespace

// Removes what lies in the install folder except the names in `keep`, and records each item that
// cannot go in `left`. A link to a folder has only the suite's own items removed at its target. A
// non-folder is removed itself when nothing is kept. A real folder loses every name not kept,
// suite or not.
void NVFileOps::removeInstallFolder(const std::vector<std::string>& keep, std::vector<NVItemLeft>& left) {
    const auto folder = installFolder();
    auto removeOne = [&](const fs::path& item) {
        Error failure;
        // The working folders went through their own removal, which deletes
        // only what its gate judged: whatever Documents holds now appeared
        // since and was never rescued, so it goes only empty.
        struct stat documents {};
        // A Documents folder is only rmdir'ed, so anything inside it makes the removal fail with
        // ENOTEMPTY, and that failure is recorded.
        if (item.filename() == "Documents" && ::lstat(item.c_str(), &documents) == 0 && S_ISDIR(documents.st_mode)) {
            if (::rmdir(item.c_str()) != 0) left.push_back({item, errnoError("Cannot remove " + item.string(), errno)});
            return;
        }
        // `failure` starts empty, so a false result here always carries an error.
        if (!removeFile(item, &failure) && !failure.domain.empty()) left.push_back({item, std::move(failure)});
    };
    auto kept = [&](const std::string& name) { return std::find(keep.begin(), keep.end(), name) != keep.end(); };
    // The names in the folder that holds the suite, once it is writable for
    // its owner (given through its own descriptor): its items can go even
    // where it was kept read-only. A folder that cannot be listed is named.
    auto namesToEmpty = [&](const fs::path& suite) {
        int e = 0;
        std::vector<std::string> names;
        // The listing stops at the first error. Whatever names were read before it are still
        // returned along with the recorded failure.
        if (const UniqueFd opened = openFolderToEmpty(AT_FDCWD, suite.c_str())) {
            names = namesIn(opened.get(), e);
        } else {
            e = errno;
        }
        if (e != 0) left.push_back({suite, errnoError("Cannot list " + suite.string(), e)});
        return names;
    };
    struct stat info {};
    if (folder && ::lstat(folder->c_str(), &info) == 0) {
        NV_LOG_INFO("Not rolling back, so removing app directory");
        std::error_code ec;
        const fs::path target = S_ISLNK(info.st_mode) ? fs::canonical(*folder, ec) : fs::path();
        if (S_ISLNK(info.st_mode) && !ec && fs::is_directory(target, ec)) {
            // The suite lives where the link leads: its own items go there,
            // then the folder when they were all it held, then the link.
            NV_LOG_INFO("{} is a link to {}: removing the suite's items there", folder->string(), target.string());
            const std::size_t failuresBefore = left.size();
            std::vector<fs::path> items;
            bool othersStay = false;
            // For example, a target holding "Nuv Edit.app" and "notes.txt": the app goes and the
            // notes stay. othersStay then keeps the target folder, and with nothing failed and
            // `keep` empty, removeOne is called on the link.
            for (const std::string& name : namesToEmpty(target)) {
                if (isSuiteItemName(name) && !kept(name)) {
                    items.push_back(target / name);
                } else {
                    othersStay = true;
                    if (!kept(name)) NV_LOG_INFO("Keeping {}: it is not the suite's", (target / name).string());
                }
            }
            for (const auto& item : items) removeOne(item);
            // The target folder is rmdir'ed only when nothing failed and nothing other than suite
            // items was there.
            if (left.size() == failuresBefore && !othersStay) {
                if (::rmdir(target.c_str()) != 0) left.push_back({target, errnoError("Cannot remove " + target.string(), errno)});
            }
            if (left.size() == failuresBefore && keep.empty()) removeOne(*folder);
        } else if (keep.empty() && !S_ISDIR(info.st_mode)) {
            removeOne(*folder);
        } else {
            // Reached for a real folder, and also for a link that cannot be resolved or leads to a
            // non-folder while `keep` is not empty.
            const std::size_t failuresBefore = left.size();
            std::vector<fs::path> items;
            for (const std::string& name : namesToEmpty(*folder))
                if (!kept(name)) items.push_back(*folder / name);
            for (const auto& item : items) removeOne(item);
            // The folder itself only empty: what appeared in it meanwhile stays.
            if (keep.empty() && left.size() == failuresBefore && ::rmdir(folder->c_str()) != 0)
                left.push_back({*folder, errnoError("Cannot remove " + folder->string(), errno)});
        }
    }
    // Adds 20 to progress even when the install folder is missing.
    incrementProgress(20);
}

// Removes the plugin, adds 20 to progress, then removes every registration entry outside the
// install folder. Failures are collected in `left` and do not stop the other removals.
void NVFileOps::removeSuiteEntries(std::vector<NVItemLeft>& left) {
    auto removeOne = [&](const std::optional<fs::path>& item) {
        Error failure;
        // removeFile returns true for an absent path when `failure` is empty, so *item is only
        // read for a present path.
        if (!removeFile(item, &failure) && !failure.domain.empty()) left.push_back({*item, std::move(failure)});
    };
    removeOne(newUserPluginPath());
    incrementProgress(20);
    for (const fs::path& entry : suiteEntriesOutsideInstallFolder()) removeOne(entry);
}

bool NVFileOps::removeRollbackDirectoryWithError(Error* error) { return removeFile(rollbackDirectory(), error); }

// Moves `item` into `folder` under the same name. *error is always overwritten: with an empty
// Error when the path is absent, the item is missing or the move succeeds. A chain of calls
// sharing one Error therefore reports only the last call.
bool NVFileOps::moveFileFrom(const std::optional<fs::path>& item, const std::optional<fs::path>& folder,
                             Error* error) {
    Error outcome;
    if (item && folder) {
        const fs::path destination = *folder / item->filename();
        NV_LOG_DEBUG("Path of Source File is {}", item->string());
        if (itemExists(*item)) {
            int e = faults_.beforeMove ? faults_.beforeMove(*item, destination) : 0;
            if (e == 0) e = moveExclusively(*item, destination);
            if (e != 0) {
                outcome = errnoError("Cannot move " + item->string() + " to " + folder->string(), e);
                NV_LOG_WARNING("Error moving file: {} - {}", item->string(), outcome.description());
            } else {
                NV_LOG_INFO("Existing file {} moved to {}", item->string(), folder->string());
            }
        }
    }
    const bool ok = outcome.domain.empty();
    if (error) *error = std::move(outcome);
    return ok;
}

// Moves each application and the plugin back from the rollback folder when nothing is in its
// place. Returns how many went back. A failed application move is logged; a failed plugin move is
// not.
int NVFileOps::restoreLeftoverRollback() {
    const auto rollbackFolder = rollbackDirectory();
    const auto folder = installFolder();
    if (!rollbackFolder || !folder || !itemExists(*rollbackFolder)) return 0;
    int restored = 0;
    for (const char* name : {kNuvEditAppName, kVodavivAvezedaAppName, kOldVodavivAvezedaAppName,
                             kNuvLocalComServerAppName, kNuvPendraAppName}) {
        const fs::path kept = *rollbackFolder / AppFilename(name);
        const fs::path place = *folder / AppFilename(name);
        // An item already in place is never overwritten, and its kept copy stays in the rollback
        // folder.
        if (!itemExists(kept) || itemExists(place)) continue;
        int e = faults_.beforeMove ? faults_.beforeMove(kept, place) : 0;
        if (e == 0) e = moveExclusively(kept, place);
        if (e == 0) {
            NV_LOG_INFO("Restored {} that an earlier run left in the rollback folder", place.string());
            ++restored;
        } else {
            NV_LOG_WARNING("Cannot restore {} from the rollback folder: {}", place.string(),
                           errnoError("rename", e).description());
        }
    }
    const auto plugin = newUserPluginPath();
    if (plugin) {
        const fs::path kept = *rollbackFolder / plugin->filename();
        if (itemExists(kept) && !itemExists(*plugin)) {
            std::error_code ec;
            // The plugin's parent folder may be gone, so it is created first. A failure to create
            // it shows up only as a failed move.
            fs::create_directories(plugin->parent_path(), ec);
            if (moveExclusively(kept, *plugin) == 0) ++restored;
        }
    }
    return restored;
}

bool NVFileOps::cacheNewInstallation(Error* error) {
    NV_LOG_INFO("Upgrading, so will be caching app and plugin for potential rollback");
    // What a killed or failed earlier update left there is the only copy of
    // those applications: it goes back into place before the folder goes.
    restoreLeftoverRollback();
    const auto rollbackFolder = rollbackDirectory();
    const auto folder = installFolder();
    // One that could not go back is still the only copy: it stays, and only
    // what has a copy in place (or is no application) goes.
    std::vector<fs::path> stale;
    bool keepsALastCopy = false;
    std::error_code listError;
    if (rollbackFolder && folder && itemExists(*rollbackFolder)) {
        // A listing error ends the loop silently. Items not reached are neither kept nor marked
        // stale.
        for (fs::directory_iterator it(*rollbackFolder, listError), end; !listError && it != end;
             it.increment(listError)) {
            const fs::path name = it->path().filename();
            // For example, a kept "Nuv Edit.app" that could not be restored, with no copy in the
            // install folder, is the only copy. It makes the rollback folder be emptied item by
            // item instead of removed whole.
            const bool lastCopy = name.extension() == ".app" && !isTemporaryName(name.string()) &&
                                  !itemExists(*folder / name);
            if (lastCopy) {
                NV_LOG_WARNING("Keeping {} in the rollback directory: it is the only copy of it", name.string());
                keepsALastCopy = true;
            } else {
                stale.push_back(it->path());
            }
        }
    }
    if (!keepsALastCopy) {
        removeRollbackDirectoryWithError(error);
    } else {
        for (const auto& item : stale) removeFile(item, error);
    }
    // The rollback folder is made again if it is gone. A failure to create it is only logged, and
    // the moves below then report their own errors.
    if (rollbackFolder && !itemExists(*rollbackFolder)) {
        std::error_code ec;
        fs::create_directories(*rollbackFolder, ec);
        if (ec) {
            NV_LOG_WARNING("Error creating rollback directory: {}", errnoError("mkdir", ec.value()).description());
        } else {
            NV_LOG_INFO("Created rollback directory");
        }
    }
    // Moves each installed application aside. A missing one is skipped without error, but each
    // call overwrites *error, so the result and *error reflect only the plugin's move.
    for (auto type : {kNewUserApp, kVodavivAvezeda, kOldVodavivAvezeda, kNewUserLocalServer, kNewUserNuvPendra})
        moveFileFrom(pathForType(type), rollbackFolder, error);
    incrementProgress(20);
    moveFileFrom(newUserPluginPath(), rollbackFolder, error);
    incrementProgress(20);
    return !error || error->domain.empty();
}

// A linear search through the targets install placed during this object's life.
bool NVFileOps::copiedThisRun(const fs::path& installPath) const {
    for (const auto& p : copied_)
        if (p == installPath) return true;
    return false;
}

// ---------------------------------------------------------------- install

bool NVFileOps::install(std::int32_t /*type*/, bool rollback, Error* error) {
    // `record` points to the member that receives the target path once the item is in place, or is
    // kept in place during a rollback.
    struct Item {
        const char* name;
        std::int32_t type;
        const char* copyingLog;
        const char* failureLog;
        double progress;
        std::optional<fs::path>* record;
    };
    // The four weights add up to 70 of progress, posted whether each item succeeds, fails or is
    // skipped.
    Item items[] = {
        {kNuvEditAppName, kNewUserApp, "Copying App from: {} to {}",
         "Error when copying the app file to the user target: {}", 25, &appInstallPath_},
        {kVodavivAvezedaAppName, kVodavivAvezeda, "Copying Posture Checker from: {} to {}",
         "Error when copying the posture checker to the user target: {}", 25, &deviceTrustInstallPath_},
        {kNuvLocalComServerAppName, kNewUserLocalServer, "Copying Com Server from: {} to {}",
         "Error when copying the app file to the user target: {}", 10, &comServerInstallPath_},
        {kNuvPendraAppName, kNewUserNuvPendra, "Copying Nuv Pendra from: {} to {}",
         "Error when copying the app file to the user target: {}", 10, &nuvPendraInstallPath_},
    };
    if (rollback) NV_LOG_INFO("Setting install source for app to rollback directory");

    // The working folder lies inside the install folder, so creating it creates the install folder
    // as well.
    const auto working = workingFolder();
    if (!working) {
        return Error::report(error, errnoError("The install folder is unknown", ENOENT));
    }
    std::error_code ec;
    fs::create_directories(*working, ec);
    if (ec) {
        Error failure = errnoError("Cannot create " + working->string(), ec.value());
        NV_LOG_ERROR("Error creating directory at target: {}", failure.description());
        return Error::report(error, std::move(failure));
    }

    // Only the most recent failure is returned; earlier ones are only logged.
    Error last;
    bool allCopied = true;
    for (Item& item : items) {
        const auto target = pathForType(item.type);
        std::optional<fs::path> source;
        if (rollback) {
            // In a rollback, the source is the rollback folder's item with the target's file name.
            if (const auto folder = rollbackDirectory(); folder && target) source = *folder / target->filename();
        } else if (!payloadFolder_.empty()) {
            source = payloadFolder_ / AppFilename(item.name);
        }
        if (!target || !source) {
            NV_LOG_INFO("No location for {}, skipping it", item.name);
        } else if (!rollback && !itemExists(*source)) {
            NV_LOG_INFO("The installer holds no {}, skipping it", AppFilename(item.name));
        } else if (rollback && !itemExists(*source) && !copiedThisRun(*target)) {
            // Not installed by this run, so nothing to restore: what is in
            // place (the previous copy a failed move left) stays and counts.
            NV_LOG_INFO("The rollback folder holds no {} and this run installed none, skipping it",
                        AppFilename(item.name));
            if (itemExists(*target)) *item.record = *target;
        } else {
            NV_LOG_INFO(fmt::runtime(item.copyingLog), source->string(), target->string());
            Error failure;
            bool ok;
            if (rollback) {
                // Restored by rename: needs no space, and the kept copy is
                // never duplicated.
                int e = faults_.beforeMove ? faults_.beforeMove(*source, *target) : 0;
                // An application this run copied that has no kept copy fails with ENOENT, because
                // there is nothing to put back.
                if (e == 0) e = itemExists(*source) ? moveExclusively(*source, *target) : ENOENT;
                ok = e == 0;
                if (!ok) failure = errnoError("Cannot restore " + target->string() + " from " + source->string(), e);
            } else {
                // copyItem fails with EEXIST when the target exists, so the previous copy must
                // already be moved aside or removed.
                ok = copyItem(*source, *target, &failure);
            }
            if (ok) {
                *item.record = *target;
                // copied_ lets removeNewInstallation delete this copy and a later rollback restore
                // over it.
                copied_.push_back(*target);
            } else {
                NV_LOG_ERROR(fmt::runtime(item.failureLog), failure.description());
                last = std::move(failure);
                allCopied = false;
            }
        }
        incrementProgress(item.progress);
    }

    // The launcher the installed programs and their autostart entries use.
    if (!rollback && !payloadFolder_.empty()) {
        const fs::path source = payloadFolder_ / kLauncherFileName;
        if (const auto target = launcherPath(); target && itemExists(source)) {
            // Unlike the applications, the launcher is replaced in place. A fresh copy is built
            // under a hidden name, then renamed over the existing file in one step.
            const fs::path fresh = target->parent_path() / ("." + std::string(kLauncherFileName) +
                                                            std::string(kTemporaryMarker) + randomSuffix());
            Error failure;
            if (copyItem(source, fresh, &failure) && ::rename(fresh.c_str(), target->c_str()) == 0) {
                NV_LOG_INFO("Copied {} to {}", source.string(), target->string());
            } else {
                // When copyItem succeeded but rename failed, `failure` is still empty, so rename's
                // errno is used.
                if (failure.domain.empty()) failure = errnoError("Cannot replace " + target->string(), errno);
                removeTree(fresh);
                NV_LOG_ERROR("Error when copying the launcher to the user target: {}", failure.description());
                last = std::move(failure);
                allCopied = false;
            }
        } else if (target) {
            NV_LOG_INFO("The installer holds no {}, skipping it", kLauncherFileName);
        }
    }

    // *error is set even on success, where `last` is empty.
    if (error) *error = last;
    return allCopied;
}

// Scans only the top level of the install folder and of the rollback folder. It removes every item
// with a temporary name, and a failed removal is passed over silently.
void NVFileOps::removeLeftoverTemporaries() {
    for (const auto& folder : {installFolder(), rollbackDirectory()}) {
        if (!folder) continue;
        std::error_code ec;
        std::vector<fs::path> leftovers;
        for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (isTemporaryName(it->path().filename().string())) leftovers.push_back(it->path());
        }
        for (const auto& path : leftovers) {
            if (removeTree(path) == 0) NV_LOG_INFO("Removed {}, which an interrupted run left", path.string());
        }
    }
}

}  // namespace nuv
