/*
 * Each lock object holds a path and a reference to the factory's table, so the factory must
 * outlive every lock it makes, and all table access goes through the factory's one mutex. Each
 * successful attempt takes a fresh owner number from nextOwner_, which lets unlock tell its own
 * entry from a planted one (owner 0) or one another object took after a break.
 */
#include "platform/testing/FakeDistributedLock.h"

#include <cerrno>

namespace nuv {

class FakeDistributedLock final : public DistributedLock {
public:
    FakeDistributedLock(FakeDistributedLocks& table, std::filesystem::path path)
        : table_(table), path_(std::move(path)) {}

    const std::filesystem::path& path() const override { return path_; }

    Attempt attemptLock(Error* error) override {
        std::lock_guard lock(table_.mutex_);
        // Counted before the failure and held checks, so attempts() includes every call.
        ++table_.attempts_[path_];
        if (auto failure = table_.failures_.find(path_); failure != table_.failures_.end()) {
            if (error) *error = failure->second;
            return Attempt::Failed;
        }
        // An entry of any owner, this object's own included, makes the attempt Held.
        if (table_.entries_.count(path_)) return Attempt::Held;
        owner_ = table_.nextOwner_++;
        // The entry is dated now; lockDate() later reports that date.
        table_.entries_[path_] = {std::chrono::system_clock::now(), owner_};
        return Attempt::Taken;
    }

    std::optional<Date> lockDate() override {
        std::function<void(const std::filesystem::path&)> hook;
        {
            std::lock_guard lock(table_.mutex_);
            // The hook is copied under the lock but run without it, so it may call remove(),
            // plant() or another lock's methods; dateOf() then takes the lock itself.
            hook = table_.beforeLockDate_;
        }
        if (hook) hook(path_);
        return table_.dateOf(path_);
    }

    bool breakLock(std::optional<Date> onlyIfDated, Error*) override {
        std::lock_guard lock(table_.mutex_);
        auto entry = table_.entries_.find(path_);
        if (entry == table_.entries_.end()) return false;
        // With a date given, only an entry of exactly that date is broken, so an entry replaced
        // after the caller read its date survives.
        if (onlyIfDated && entry->second.date != *onlyIfDated) return false;
        table_.entries_.erase(entry);
        ++table_.breaks_[path_];
        return true;
    }

    bool unlock(Error* error) override {
        std::lock_guard lock(table_.mutex_);
        auto entry = table_.entries_.find(path_);
        // owner_ is 0 when this object never took the lock or already released it; a planted entry
        // also has owner 0 but never matches, because owner_ is checked first.
        const bool mine = owner_ != 0 && entry != table_.entries_.end() &&
                          entry->second.owner == owner_;
        // Cleared whatever the outcome, so a second unlock fails with EPERM.
        owner_ = 0;
        if (!mine) return Error::report(error, Error("NSPOSIXErrorDomain", EPERM, "lock not held"));
        table_.entries_.erase(entry);
        return true;
    }

private:
    FakeDistributedLocks& table_;
    std::filesystem::path path_;
    unsigned long owner_ = 0;
};

std::unique_ptr<DistributedLock> FakeDistributedLocks::lockWithPath(
    const std::filesystem::path& path) {
    return std::make_unique<FakeDistributedLock>(*this, path);
}

void FakeDistributedLocks::plant(const std::filesystem::path& path, Date date) {
    std::lock_guard lock(mutex_);
    // Owner 0 means no lock object's unlock can remove the entry; only breakLock or remove()
    // clears it.
    entries_[path] = {date, 0};
}

void FakeDistributedLocks::remove(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    entries_.erase(path);
}

bool FakeDistributedLocks::exists(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    return entries_.count(path) != 0;
}

std::optional<FakeDistributedLocks::Date> FakeDistributedLocks::dateOf(
    const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(path);
    if (entry == entries_.end()) return std::nullopt;
    return entry->second.date;
}

void FakeDistributedLocks::failAttempts(const std::filesystem::path& path,
                                        std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    // An empty error lifts the failure for that path.
    if (error)
        failures_[path] = *error;
    else
        failures_.erase(path);
}

void FakeDistributedLocks::setBeforeLockDate(std::function<void(const std::filesystem::path&)> hook) {
    std::lock_guard lock(mutex_);
    beforeLockDate_ = std::move(hook);
}

int FakeDistributedLocks::attempts(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    auto it = attempts_.find(path);
    // 0 for a path never tried.
    return it == attempts_.end() ? 0 : it->second;
}

int FakeDistributedLocks::breaks(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    auto it = breaks_.find(path);
    return it == breaks_.end() ? 0 : it->second;
}

}  // namespace nuv
