#include "platform/linux/FilePreferences.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <utility>

#include "platform/Error.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"

namespace nuv {
namespace fs = std::filesystem;

std::string currentMachineId() {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(file);
        std::string id;
        std::getline(in, id);
        const auto first = id.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) continue;
        id = id.substr(first, id.find_last_not_of(" \t\r\n") - first + 1);
        if (isSinglePathComponent(id)) return id;
    }
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && isSinglePathComponent(host)) return host;
    return "localhost";
}

namespace {

// A version of a file is told from another by its FileIdentity: every
// write replaces the file by a rename, so a new version is a new inode; the
// size and time catch editors that write in place.

// One domain file as last read. The entry keeps the file open so that its
// inode cannot be freed and handed to a later version of the file, which
// could then pass for this one.
struct CachedFile {
    UniqueFd file;
    FileIdentity identity;
    plist::Dictionary values;
};

struct FileRead {
    int errorNumber = 0;  // 0, or why the file could not be read
    UniqueFd file;
    FileIdentity identity;
    plist::Dictionary values;  // empty when the file is missing or does not parse
};

// Reads a file fresh from disk, identity and content from the same open file.
FileRead readDomainFile(const fs::path& path) {
    FileRead result;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        result.errorNumber = errno;
        return result;
    }
    std::string bytes;
    bytes.reserve(std::size_t(st.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, std::size_t(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            result.errorNumber = errno;
            return result;
        }
    }
    result.identity = FileIdentity::of(st);
    result.file = std::move(fd);
    if (auto root = plist::parse(bytes); root && root->dictionary())
        result.values = std::move(*root->dictionary());
    return result;
}

Error invalidDomain(std::string_view domain) {
    return Error("NSCocoaErrorDomain", 514,
                 "The preferences domain \"" + std::string(domain) + "\" cannot be a file name.");
}

int makeFolders(const fs::path& folder, mode_t mode) {
    struct stat st {};
    if (folder.empty() || ::stat(folder.c_str(), &st) == 0) return 0;
    if (errno != ENOENT) return errno;
    if (folder.parent_path() != folder)
        if (int e = makeFolders(folder.parent_path(), mode)) return e;
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return errno;
    return 0;
}

}  // namespace

struct FilePreferences::Impl {
    std::shared_ptr<const Folders> folders;
    std::string machineId;
    std::mutex mutex;
    std::unordered_map<std::string, CachedFile> cache;  // by path

    // The values of one file, from the cache while the file is unchanged.
    // Runs under `mutex`; `use` sees the values without a copy.
    template <typename F>
    auto withValues(const fs::path& path, F&& use) {
        std::lock_guard lock(mutex);
        const std::string key = path.string();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            cache.erase(key);
            return use(plist::Dictionary());
        }
        auto it = cache.find(key);
        if (it == cache.end() || !(it->second.identity == FileIdentity::of(st))) {
            FileRead read = readDomainFile(path);
            if (read.errorNumber != 0) {
                cache.erase(key);
                return use(plist::Dictionary());
            }
            CachedFile entry{std::move(read.file), read.identity, std::move(read.values)};
            it = cache.insert_or_assign(key, std::move(entry)).first;
        }
        return use(it->second.values);
    }
};

FilePreferences::FilePreferences(std::shared_ptr<const Folders> folders, std::string machineId)
    : impl_(std::make_unique<Impl>()) {
    impl_->folders = std::move(folders);
    impl_->machineId = std::move(machineId);
}

FilePreferences::~FilePreferences() = default;

fs::path FilePreferences::fileFor(std::string_view domain, PreferenceUser user,
                                  PreferenceHost host) const {
    if (!isSinglePathComponent(domain)) return {};
    const fs::path folder = user == PreferenceUser::Current ? impl_->folders->preferences()
                                                            : impl_->folders->anyUserPreferences();
    if (host == PreferenceHost::Any) return folder / (std::string(domain) + ".plist");
    return folder / "ByHost" / (std::string(domain) + "." + impl_->machineId + ".plist");
}

std::optional<plist::Value> FilePreferences::copyValue(std::string_view key,
                                                       std::string_view domain, PreferenceUser user,
                                                       PreferenceHost host) {
    const fs::path path = fileFor(domain, user, host);
    if (path.empty()) return std::nullopt;
    return impl_->withValues(path, [&](const plist::Dictionary& values) {
        const plist::Value* v = plist::find(values, key);
        return v ? std::optional<plist::Value>(*v) : std::nullopt;
    });
}

plist::Dictionary FilePreferences::copyDomain(std::string_view domain, PreferenceUser user,
                                              PreferenceHost host) {
    const fs::path path = fileFor(domain, user, host);
    if (path.empty()) return {};
    return impl_->withValues(path, [](const plist::Dictionary& values) { return values; });
}

bool FilePreferences::setValue(std::string_view key, const std::optional<plist::Value>& value,
                               std::string_view domain, PreferenceUser user, PreferenceHost host,
                               Error* error) {
    const fs::path path = fileFor(domain, user, host);
    if (path.empty()) return Error::report(error, invalidDomain(domain));
    if (int e = makeFolders(path.parent_path(), 0700))
        return Error::report(error, errnoError("Cannot create " + path.parent_path().string(), e));

    // Each write opens the lock file anew: flock locks belong to the open
    // file description, so this serialises threads of one process as well as
    // processes.
    const fs::path lockPath = path.string() + ".lock";
    UniqueFd lock;
    for (;;) {
        lock = UniqueFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (lock.get() < 0)
            return Error::report(error, errnoError("Cannot open " + lockPath.string(), errno));
        while (::flock(lock.get(), LOCK_EX) != 0)
            if (errno != EINTR)
                return Error::report(error, errnoError("Cannot lock " + lockPath.string(), errno));
        // A lock file removed or replaced while we waited locks nothing that
        // the next writer would see: lock the one now at the path instead.
        struct stat held {}, named {};
        if (::fstat(lock.get(), &held) == 0 && ::stat(lockPath.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            break;
    }

    // Fresh from disk, never from the cache: another process may have written.
    FileRead current = readDomainFile(path);
    if (current.errorNumber != 0 && current.errorNumber != ENOENT)
        return Error::report(error,
                             errnoError("Cannot read " + path.string(), current.errorNumber));
    plist::Dictionary values = std::move(current.values);
    if (value) {
        values.insert_or_assign(std::string(key), *value);
    } else if (auto it = values.find(key); it != values.end()) {
        values.erase(it);
    } else {
        return true;  // nothing to remove
    }
    // The any-user files are written by an administrator for every user to read.
    const unsigned mode = user == PreferenceUser::Any ? 0644 : 0600;
    const bool written =
        plist::writeFileAtomically(path, plist::Value(std::move(values)), error, mode);
    {
        std::lock_guard guard(impl_->mutex);
        impl_->cache.erase(path.string());
    }
    return written;
}

void FilePreferences::synchronize(std::string_view domain) {
    std::lock_guard lock(impl_->mutex);
    for (auto user : {PreferenceUser::Current, PreferenceUser::Any})
        for (auto host : {PreferenceHost::Current, PreferenceHost::Any}) {
            const fs::path path = fileFor(domain, user, host);
            if (!path.empty()) impl_->cache.erase(path.string());
        }
}

}  // namespace nuv
