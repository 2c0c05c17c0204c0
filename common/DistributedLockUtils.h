#pragma once

#include <filesystem>
#include <memory>

#include "platform/DistributedLock.h"

namespace nuv {

struct Error;

// NSDistributedLock(NUVUtils): taking a cross-process lock and breaking one
// that a process which died left behind.

// A lock object for `path`, made by the factory installed in the Platform
// registry (the platform's lock folders in a program); the program ends when
// none was installed.
std::unique_ptr<DistributedLock> distributedLockWithPath(const std::filesystem::path& path);

// One attempt. True when the caller now holds the lock. A lock older than
// `threshold` seconds, or dated more than `threshold` seconds ahead of now
// (the clock was set back), counts as abandoned and is broken, followed by
// one more try. False when another party holds it; false with `error` filled when the
// lock cannot be taken at all (its folder is gone, no permission).
bool getLockWithThreshold(DistributedLock& lock, double threshold, Error* error = nullptr);

// Repeats getLockWithThreshold every `pollingFrequency` seconds until the
// caller holds the lock (true). A failure other than "held by another party"
// ends the wait: false, with `error` filled; the caller then skips the work
// that needed the lock.
bool getBlockingLockWithThreshold(DistributedLock& lock, double threshold,
                                  double pollingFrequency, Error* error = nullptr);

}  // namespace nuv
