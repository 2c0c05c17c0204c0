#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/DistributedLock.h"
#include "platform/Error.h"

namespace nuv {

// In-memory locks for tests: one table of entries by path, shared by every
// lock object the factory makes. Entries can be planted with any date, an
// attempt can be made to fail, and a hook runs before each lockDate() read
// (to release a lock between the try and the date, for instance).
class FakeDistributedLocks final : public DistributedLockFactory {
public:
    using Date = DistributedLock::Date;

    std::unique_ptr<DistributedLock> lockWithPath(const std::filesystem::path& path) override;

    // An entry made at `date` by a party outside the test.
    void plant(const std::filesystem::path& path, Date date);
    void remove(const std::filesystem::path& path);
    bool exists(const std::filesystem::path& path) const;
    std::optional<Date> dateOf(const std::filesystem::path& path) const;

    // While set, attempts on `path` fail with `error`.
    void failAttempts(const std::filesystem::path& path, std::optional<Error> error);
    void setBeforeLockDate(std::function<void(const std::filesystem::path&)> hook);

    int attempts(const std::filesystem::path& path) const;
    int breaks(const std::filesystem::path& path) const;

private:
    friend class FakeDistributedLock;
    struct Entry {
        Date date;
        unsigned long owner = 0;  // 0: planted
    };

    mutable std::mutex mutex_;
    std::map<std::filesystem::path, Entry> entries_;
    std::map<std::filesystem::path, Error> failures_;
    std::map<std::filesystem::path, int> attempts_;
    std::map<std::filesystem::path, int> breaks_;
    std::function<void(const std::filesystem::path&)> beforeLockDate_;
    unsigned long nextOwner_ = 1;
};

}  // namespace nuv
