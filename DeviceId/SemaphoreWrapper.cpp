#include "DeviceId/SemaphoreWrapper.h"

#include <fcntl.h>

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

}  // namespace

SemaphoreWrapper::SemaphoreWrapper(std::shared_ptr<DeviceIdLogger> logger, std::string name,
                                   std::chrono::milliseconds waitLimit)
    : logger_(std::move(logger)), name_(std::move(name)), waitLimit_(waitLimit) {}

bool SemaphoreWrapper::initialize() {
    sem_t* semaphore = ::sem_open(name_.c_str(), O_CREAT, 0666, 1U);
    if (semaphore == SEM_FAILED) {
        NV_DEVICEID_LOG(*logger_, error, kInitialize,
                        "Couldn't create a semaphore: " + std::to_string(errno));
        return false;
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
