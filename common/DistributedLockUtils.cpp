#include "common/DistributedLockUtils.h"

#include <chrono>
#include <thread>

#include "platform/Error.h"
#include "platform/Platform.h"

namespace nuv {

namespace {

std::chrono::system_clock::duration seconds(double value) {
    return std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(value));
}

}  // namespace

std::unique_ptr<DistributedLock> distributedLockWithPath(const std::filesystem::path& path) {
    return Platform::get<DistributedLockFactory>().lockWithPath(path);
}

bool getLockWithThreshold(DistributedLock& lock, double threshold, Error* error) {
    switch (lock.attemptLock(error)) {
        case DistributedLock::Attempt::Taken:
            return true;
        case DistributedLock::Attempt::Failed:
            return false;
        case DistributedLock::Attempt::Held:
            break;
    }
    const auto date = lock.lockDate();
    if (!date) return false;  // released meanwhile: the next run takes it
    // A date further ahead than the threshold is as abandoned as one further
    // behind: the clock was set back after its holder made it, and waiting
    // for the clock to catch up could take days.
    const auto now = std::chrono::system_clock::now();
    const auto limit = seconds(threshold);
    if (*date >= now - limit && *date <= now + limit) return false;

    // Abandoned. Break it only while it is still the entry just dated, so a
    // lock another party took meanwhile stays theirs. An entry that cannot be
    // removed leaves the lock not taken.
    Error breakError;
    if (!lock.breakLock(*date, &breakError) && !breakError.domain.empty()) {
        if (error) *error = std::move(breakError);
        return false;
    }
    return lock.attemptLock(error) == DistributedLock::Attempt::Taken;
}

bool getBlockingLockWithThreshold(DistributedLock& lock, double threshold,
                                  double pollingFrequency, Error* error) {
    for (;;) {
        Error attemptError;
        if (getLockWithThreshold(lock, threshold, &attemptError)) return true;
        if (!attemptError.domain.empty()) {
            if (error) *error = std::move(attemptError);
            return false;
        }
        std::this_thread::sleep_for(seconds(pollingFrequency));
    }
}

}  // namespace nuv
