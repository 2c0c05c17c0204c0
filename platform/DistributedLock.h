#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace nuv {

struct Error;

// The platform's file-based cross-process lock for one path. The lock is held
// while an entry exists at the path; taking it creates the entry atomically
// and fails while one exists, whoever made it (another program or another
// thread of this one). A lock object is made for one use by one thread.
class DistributedLock {
public:
    using Date = std::chrono::system_clock::time_point;

    // The outcome of one attempt to take the lock.
    enum class Attempt {
        Taken,   // the caller now holds the lock
        Held,    // another party holds it
        Failed,  // it cannot be taken at all (folder gone, no permission, ...)
    };

    virtual ~DistributedLock() = default;

    virtual const std::filesystem::path& path() const = 0;

    // One attempt; `error` is filled only for Attempt::Failed.
    virtual Attempt attemptLock(Error* error = nullptr) = 0;

    // True when the caller now holds the lock.
    bool tryLock() { return attemptLock() == Attempt::Taken; }

    // When the current holder made the entry; nothing when there is none.
    virtual std::optional<Date> lockDate() = 0;

    // Removes the entry whoever made it. With `onlyIfDated`, only while the
    // entry is still the one lockDate() gave that date: a lock another party
    // took meanwhile is left alone. False when nothing was removed.
    virtual bool breakLock(std::optional<Date> onlyIfDated = std::nullopt,
                           Error* error = nullptr) = 0;

    // Releases the lock when this object holds it and the entry is still the
    // one it made; false (and nothing removed) otherwise.
    virtual bool unlock(Error* error = nullptr) = 0;
};

// Makes lock objects; installed in the Platform registry by tests that want a
// fake. Without one, locks are the platform adapter's lock folders.
class DistributedLockFactory {
public:
    virtual ~DistributedLockFactory() = default;
    virtual std::unique_ptr<DistributedLock> lockWithPath(const std::filesystem::path& path) = 0;
};

}  // namespace nuv
