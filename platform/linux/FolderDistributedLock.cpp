#include "platform/linux/FolderDistributedLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/Error.h"
#include "platform/FileIO.h"

namespace nuv {

namespace {

DistributedLock::Date toDate(const struct timespec& time) {
    using namespace std::chrono;
    return DistributedLock::Date(duration_cast<system_clock::duration>(
        seconds(time.tv_sec) + nanoseconds(time.tv_nsec)));
}

// An flock of the lock's parent folder, held while an entry is judged and
// removed. Taking a lock (mkdir) needs no guard: it cannot replace an entry.
class RemovalGuard {
public:
    explicit RemovalGuard(const std::filesystem::path& lockPath) {
        std::filesystem::path parent = lockPath.parent_path();
        if (parent.empty()) parent = ".";
        fd_.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd_) {
            errno_ = errno;
            return;
        }
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            errno_ = errno;
            fd_.reset();
            return;
        }
    }
    // Closing the descriptor releases the flock.
    ~RemovalGuard() = default;
    RemovalGuard(const RemovalGuard&) = delete;
    RemovalGuard& operator=(const RemovalGuard&) = delete;

    bool held() const { return fd_.valid(); }
    int errorNumber() const { return errno_; }

private:
    UniqueFd fd_;
    int errno_ = 0;
};

}  // namespace

FolderDistributedLock::FolderDistributedLock(std::filesystem::path path) : path_(std::move(path)) {}

DistributedLock::Attempt FolderDistributedLock::attemptLock(Error* error) {
    if (held_) return Attempt::Held;  // one use: this object already holds it
    if (::mkdir(path_.c_str(), 0755) != 0) {
        const int number = errno;
        if (number == EEXIST) return Attempt::Held;
        if (error) *error = errnoError("mkdir " + path_.string(), number);
        return Attempt::Failed;
    }
    struct stat info {};
    if (::lstat(path_.c_str(), &info) != 0) {
        // Broken by someone else within a moment of being made: not ours any more.
        return Attempt::Held;
    }
    held_ = Identity{info.st_dev, info.st_ino, toDate(info.st_mtim)};
    return Attempt::Taken;
}

std::optional<DistributedLock::Date> FolderDistributedLock::lockDate() {
    struct stat info {};
    if (::lstat(path_.c_str(), &info) != 0) return std::nullopt;
    return toDate(info.st_mtim);
}

bool FolderDistributedLock::breakLock(std::optional<Date> onlyIfDated, Error* error) {
    RemovalGuard guard(path_);
    if (!guard.held())
        return Error::report(error, errnoError("lock parent of " + path_.string(),
                                               guard.errorNumber()));
    struct stat info {};
    if (::lstat(path_.c_str(), &info) != 0) return false;  // already gone
    if (onlyIfDated && toDate(info.st_mtim) != *onlyIfDated) return false;  // a newer lock
    if (::rmdir(path_.c_str()) != 0)
        return Error::report(error, errnoError("rmdir " + path_.string(), errno));
    if (held_ && held_->device == info.st_dev && held_->inode == info.st_ino) held_.reset();
    return true;
}

bool FolderDistributedLock::unlock(Error* error) {
    if (!held_)
        return Error::report(error, Error("NSPOSIXErrorDomain", EPERM,
                                          "unlock " + path_.string() + ": lock not held"));
    const Identity mine = *held_;
    held_.reset();
    RemovalGuard guard(path_);
    // Without the guard (an unreadable parent) the identity check still keeps
    // us from removing another party's lock, short of a narrow race.
    struct stat info {};
    if (::lstat(path_.c_str(), &info) != 0 || info.st_dev != mine.device ||
        info.st_ino != mine.inode || toDate(info.st_mtim) != mine.date)
        return Error::report(error, Error("NSPOSIXErrorDomain", EPERM,
                                          "unlock " + path_.string() +
                                              ": the lock was broken and is no longer ours"));
    if (::rmdir(path_.c_str()) != 0)
        return Error::report(error, errnoError("rmdir " + path_.string(), errno));
    return true;
}

}  // namespace nuv
