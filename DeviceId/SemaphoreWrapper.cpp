#include "DeviceId/SemaphoreWrapper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "DeviceId/DeviceIdLogger.h"

namespace nuv {

namespace {

constexpr const char* kInitialize = "initialize()";
constexpr const char* kLock = "lock()";
constexpr const char* kUnlock = "unlock()";
constexpr const char* kUnlink = "unlink()";

struct timespec deadlineAfter(std::chrono::milliseconds limit) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto total = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) +
                       std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(total);
    struct timespec deadline {};
    deadline.tv_sec = static_cast<time_t>(seconds.count());
    deadline.tv_nsec = static_cast<long>((total - seconds).count());
    return deadline;
}

// The file behind a named semaphore on Linux: /dev/shm/sem.<name without its
// leading slash>.
std::string semaphoreFile(const std::string& name) {
    return "/dev/shm/sem." + (name.starts_with('/') ? name.substr(1) : name);
}

// Gives a semaphore this process has just created the mode every user's
// processes need (the umask took write access from group and others). Only
// a regular file of our own is touched.
int shareWithAllUsers(const std::string& name) {
    const int fd = ::open(semaphoreFile(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat info {};
    int result = 0;
    if (::fstat(fd, &info) != 0)
        result = errno;
    else if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        result = EPERM;
    else if (::fchmod(fd, 0666) != 0)
        result = errno;
    ::close(fd);
    return result;
}

}  // namespace

SemaphoreWrapper::SemaphoreWrapper(std::shared_ptr<DeviceIdLogger> logger, std::string name,
                                   std::chrono::milliseconds waitLimit)
    : logger_(std::move(logger)), name_(std::move(name)), waitLimit_(waitLimit) {}

bool SemaphoreWrapper::initialize() {
    // Created here or opened as another process (of any user) left it; only
    // the creator sets its mode.
    bool created = true;
    sem_t* semaphore = ::sem_open(name_.c_str(), O_CREAT | O_EXCL, 0666, 1U);
    for (int tries = 0; semaphore == SEM_FAILED && errno == EEXIST && tries < 3; ++tries) {
        created = false;
        semaphore = ::sem_open(name_.c_str(), 0);
        // Removed between the two calls: create it after all.
        if (semaphore == SEM_FAILED && errno == ENOENT) {
            created = true;
            semaphore = ::sem_open(name_.c_str(), O_CREAT | O_EXCL, 0666, 1U);
        }
    }
    if (semaphore == SEM_FAILED) {
        NV_DEVICEID_LOG(*logger_, error, kInitialize,
                        "Couldn't create a semaphore: " + std::to_string(errno));
        return false;
    }
    if (created) {
        if (const int failure = shareWithAllUsers(name_))
            NV_DEVICEID_LOG(*logger_, warn, kInitialize,
                            "Couldn't share the semaphore with all users: " +
                                std::to_string(failure));
    }
    semaphore_ = semaphore;
    return true;
}

bool SemaphoreWrapper::lock() {
    if (!semaphore_ || closed_) {
        NV_DEVICEID_LOG(*logger_, warn, kLock, "Not initialized");
        return false;
    }
    NV_DEVICEID_LOG(*logger_, info, kLock, "Waiting for the semaphore");
    const struct timespec deadline = deadlineAfter(waitLimit_);
    int result;
    while ((result = ::sem_timedwait(semaphore_, &deadline)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
        NV_DEVICEID_LOG(*logger_, error, kLock,
                        "Couldn't lock the semaphore: " + std::to_string(errno));
        return false;
    }
    NV_DEVICEID_LOG(*logger_, info, kLock, "Got the semaphore");
    return true;
}

void SemaphoreWrapper::unlock() {
    if (!semaphore_ || closed_) {
        NV_DEVICEID_LOG(*logger_, warn, kUnlock, "Not initialized");
        return;
    }
    NV_DEVICEID_LOG(*logger_, info, kUnlock, "Releasing the semaphore");
    if (::sem_post(semaphore_) != 0)
        NV_DEVICEID_LOG(*logger_, error, kUnlock,
                        "Couldn't release the semaphore: " + std::to_string(errno));
    if (::sem_close(semaphore_) != 0)
        NV_DEVICEID_LOG(*logger_, error, kUnlock,
                        "Couldn't close the semaphore: " + std::to_string(errno));
    // The handle is kept (unlink still works by name) but never used again.
    closed_ = true;
}

void SemaphoreWrapper::unlink() {
    if (!semaphore_) {
        NV_DEVICEID_LOG(*logger_, warn, kUnlink, "Not initialized");
        return;
    }
    if (::sem_unlink(name_.c_str()) != 0)
        NV_DEVICEID_LOG(*logger_, error, kUnlink,
                        "Unlinking semaphore failed: " + std::to_string(errno));
}

}  // namespace nuv
