#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/DistributedLock.h"

namespace nuv {

// The lock as a folder made with mkdir; the folder's modification time is the
// lock date. Removals (break and release) happen under an flock of the parent
// folder, so one party never removes an entry it did not mean: a release
// removes only the folder this object made, a conditional break only the
// folder whose date it read.
class FolderDistributedLock final : public DistributedLock {
public:
    explicit FolderDistributedLock(std::filesystem::path path);
    ~FolderDistributedLock() override = default;

    const std::filesystem::path& path() const override { return path_; }
    Attempt attemptLock(Error* error = nullptr) override;
    std::optional<Date> lockDate() override;
    bool breakLock(std::optional<Date> onlyIfDated = std::nullopt,
                   Error* error = nullptr) override;
    bool unlock(Error* error = nullptr) override;

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        Date date;
    };

    std::filesystem::path path_;
    std::optional<Identity> held_;
};

class FolderDistributedLockFactory final : public DistributedLockFactory {
public:
    std::unique_ptr<DistributedLock> lockWithPath(const std::filesystem::path& path) override {
        return std::make_unique<FolderDistributedLock>(path);
    }
};

}  // namespace nuv
