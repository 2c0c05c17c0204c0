/*
 * Tests the folder lock and the helpers getLockWithThreshold and getBlockingLockWithThreshold.
 * These helpers take a lock, break one whose date lies more than the threshold away from now in
 * either direction, and report errors from creating or removing the folder instead of treating
 * them as a held lock. Most tests use a real FolderDistributedLock on a SendLock folder in a
 * scratch directory, aging it with backdate and reading its modification time with mtimeOf. The
 * FakeLockTest cases use in-memory FakeDistributedLocks, whose hooks and counters of attempts and
 * breaks show how many tries and breaks a helper makes. The last test shows that
 * distributedLockWithPath needs a factory installed in Platform.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include "common/DistributedLockUtils.h"
#include "common/tests/LockTestSupport.h"
#include "platform/Error.h"
#include "platform/Platform.h"
#include "platform/linux/FolderDistributedLock.h"
#include "platform/testing/FakeDistributedLock.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;
using locktest::backdate;
using locktest::mtimeOf;

// Each test gets a fresh scratch folder; lockPath_ names the lock folder inside it, which exists
// only once a test or a lock creates it.
class LockTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory dir_{"locks"};
    std::filesystem::path lockPath_ = dir_.path() / "SendLock";
};

// One row of the single-attempt table: existingAge is how far the planted folder's date lies
// before now, negative meaning after now, and expectEntryReplaced says whether its modification
// time must change because it was broken and made again.
struct SingleAttemptCase {
    const char* name;
    std::optional<std::chrono::seconds> existingAge;  // none: no entry
    bool expectTaken;
    bool expectEntryReplaced;
};

TEST_F(LockTest, SingleAttemptTable) {
    // With a 600 s threshold, 601 s in either direction is broken and taken, while 599 s and 0 s
    // are left alone, so the cut lies between 599 and 601 both for old folders and for folders
    // dated in the future.
    const SingleAttemptCase cases[] = {
        {"fresh", std::nullopt, true, false},
        {"abandoned 601 s ago is broken and taken", 601s, true, true},
        {"held 599 s ago is left alone", 599s, false, false},
        {"held just now is left alone", 0s, false, false},
        {"dated 601 s ahead (clock set back) is broken and taken", -601s, true, true},
        {"dated 599 s ahead is left alone", -599s, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with no lock folder, so a folder left by an earlier row cannot decide
        // the next one.
        std::filesystem::remove_all(lockPath_);
        std::optional<DistributedLock::Date> before;
        if (c.existingAge) {
            ASSERT_TRUE(std::filesystem::create_directory(lockPath_));
            backdate(lockPath_, *c.existingAge);
            // The time is read after backdating, so a different time later can only come from the
            // folder being removed and created anew.
            before = mtimeOf(lockPath_);
        }
        FolderDistributedLock lock(lockPath_);
        Error error;
        // A lock left alone is a plain false with an empty error domain; only a failed creation or
        // removal fills the error.
        EXPECT_EQ(getLockWithThreshold(lock, 600, &error), c.expectTaken);
        EXPECT_TRUE(error.domain.empty()) << error.description();
        ASSERT_TRUE(std::filesystem::is_directory(lockPath_));
        if (before) {
            EXPECT_EQ(mtimeOf(lockPath_) != *before, c.expectEntryReplaced);
        }
        if (c.expectTaken) {
            // A taken lock carries the current time, within 5 s, not the age of the folder it
            // replaced.
            EXPECT_GT(*lock.lockDate(), std::chrono::system_clock::now() - 5s);
            EXPECT_TRUE(lock.unlock());
            // Unlocking removes the lock folder itself.
            EXPECT_FALSE(std::filesystem::exists(lockPath_));
        }
    }
}

// Failure to create the lock folder comes back as the errno code in the Error, from both forms;
// the blocking form must end with that error rather than go on polling every 0.01 s.
TEST_F(LockTest, LockThatCannotBeMadeIsAFailureNotAHeldLock) {
    struct Case {
        const char* name;
        std::filesystem::path path;
        int errorNumber;
    } cases[] = {
        {"folder gone", dir_.path() / "gone" / "SendLock", ENOENT},
        {"parent is a file", dir_.path() / "file" / "SendLock", ENOTDIR},
    };
    // A plain file named file makes the parent of the second case's path something other than a
    // folder.
    std::ofstream(dir_.path() / "file") << "x";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FolderDistributedLock lock(c.path);
        Error error;
        EXPECT_FALSE(getLockWithThreshold(lock, 600, &error));
        EXPECT_EQ(error.code, c.errorNumber) << error.description();
        Error waitError;
        EXPECT_FALSE(getBlockingLockWithThreshold(lock, 600, 0.01, &waitError));
        EXPECT_EQ(waitError.code, c.errorNumber);
    }
}

TEST_F(LockTest, AbandonedLockThatCannotBeRemovedIsNotTakenAndEndsTheWait) {
    // Something was put inside the lock folder, so rmdir cannot remove it.
    ASSERT_TRUE(std::filesystem::create_directory(lockPath_));
    std::ofstream(lockPath_ / "stray") << "x";
    // 700 s is past the 600 s threshold, so both helpers try to break the lock and get ENOTEMPTY
    // from the removal.
    backdate(lockPath_, 700s);
    FolderDistributedLock lock(lockPath_);
    Error error;
    EXPECT_FALSE(getLockWithThreshold(lock, 600, &error));
    EXPECT_EQ(error.code, ENOTEMPTY) << error.description();
    Error waitError;
    EXPECT_FALSE(getBlockingLockWithThreshold(lock, 600, 0.01, &waitError)) << "no endless wait";
    EXPECT_EQ(waitError.code, ENOTEMPTY);
    EXPECT_TRUE(std::filesystem::exists(lockPath_ / "stray"));
    // An object that never took the lock reports false from unlock.
    EXPECT_FALSE(lock.unlock()) << "never held";
}

// Exclusion holds between objects in one process too: the second object sees the first's folder as
// held, and its unlock must not remove a folder it did not create.
TEST_F(LockTest, TwoObjectsOfOneProgramExcludeEachOther) {
    FolderDistributedLock first(lockPath_), second(lockPath_);
    EXPECT_TRUE(getLockWithThreshold(first, 600));
    EXPECT_FALSE(getLockWithThreshold(second, 600));
    EXPECT_FALSE(second.unlock()) << "a lock it never took";
    EXPECT_TRUE(std::filesystem::exists(lockPath_));
    EXPECT_TRUE(first.unlock());
    EXPECT_TRUE(getLockWithThreshold(second, 600));
    EXPECT_TRUE(second.unlock());
}

TEST_F(LockTest, ConditionalBreakLeavesALockTakenMeanwhile) {
    ASSERT_TRUE(std::filesystem::create_directory(lockPath_));
    backdate(lockPath_, 700s);
    FolderDistributedLock slow(lockPath_), quick(lockPath_);
    // slow reads the stale date before quick breaks and retakes the lock; breakLock with that date
    // must then fail, because the folder now carries quick's newer date.
    const auto staleDate = slow.lockDate();
    ASSERT_TRUE(staleDate);

    // Another party breaks the same stale lock first and takes it.
    ASSERT_TRUE(getLockWithThreshold(quick, 600));
    EXPECT_FALSE(slow.breakLock(*staleDate)) << "must not break the fresh lock";
    // From slow's side, the folder quick made is an ordinary held lock.
    EXPECT_EQ(slow.attemptLock(), DistributedLock::Attempt::Held);
    EXPECT_TRUE(quick.unlock());
}

// Once another party has broken and retaken our lock, our unlock fails with a message and leaves
// their folder in place.
TEST_F(LockTest, UnlockAfterOurLockWasBrokenLeavesTheNewHoldersLock) {
    FolderDistributedLock ours(lockPath_), theirs(lockPath_);
    ASSERT_TRUE(ours.tryLock());
    backdate(lockPath_, 700s);  // we held it past the threshold
    ASSERT_TRUE(getLockWithThreshold(theirs, 600));
    Error error;
    EXPECT_FALSE(ours.unlock(&error));
    EXPECT_FALSE(error.message.empty());
    EXPECT_TRUE(std::filesystem::exists(lockPath_));
    EXPECT_TRUE(theirs.unlock());
}

TEST_F(LockTest, BlockingFormWaitsForTheHolderToRelease) {
    FolderDistributedLock holder(lockPath_), waiter(lockPath_);
    ASSERT_TRUE(holder.tryLock());
    std::thread releaser([&] {
        std::this_thread::sleep_for(500ms);
        holder.unlock();
    });
    const auto start = std::chrono::steady_clock::now();
    // The waiter polls every 0.2 s and the holder releases after 500 ms, so success cannot come
    // much before that; the 400 ms floor allows for timer slack.
    EXPECT_TRUE(getBlockingLockWithThreshold(waiter, 600, 0.2));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    releaser.join();
    EXPECT_TRUE(waiter.unlock());
}

TEST_F(LockTest, BlockingFormBreaksALockThatGrowsOld) {
    ASSERT_TRUE(std::filesystem::create_directory(lockPath_));  // its maker died
    FolderDistributedLock waiter(lockPath_);
    const auto start = std::chrono::steady_clock::now();
    // A folder made just now grows past the 1 s threshold while the waiter polls every 0.1 s, so
    // the wait breaks it after about a second, hence the 900 ms floor.
    EXPECT_TRUE(getBlockingLockWithThreshold(waiter, 1, 0.1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_TRUE(waiter.unlock());
}

TEST_F(LockTest, BlockingFormEndsWhenTheFolderIsRemovedWhileWaiting) {
    FolderDistributedLock holder(lockPath_), waiter(lockPath_);
    ASSERT_TRUE(holder.tryLock());
    std::thread remover([&] {
        std::this_thread::sleep_for(300ms);
        // Gone at once: removing the tree entry by entry would let the waiter
        // take the lock between the lock folder and its parent.
        const std::filesystem::path gone = dir_.path().string() + ".gone";
        std::filesystem::rename(dir_.path(), gone);
        std::filesystem::remove_all(gone);
    });
    Error error;
    // ENOENT from the vanished parent ends the wait as a failure instead of polling forever.
    EXPECT_FALSE(getBlockingLockWithThreshold(waiter, 600, 0.05, &error));
    EXPECT_EQ(error.code, ENOENT);
    remover.join();
}

// The hook removes the lock between the attempt and the reading of its date, so the helper sees
// neither a date to judge nor a lock to break. It gives up after one attempt and no break, and a
// fresh object then takes the now free path.
TEST(FakeLockTest, ReleasedBetweenTryAndDateIsNotTakenButTheNextRunIs) {
    auto locks = std::make_shared<FakeDistributedLocks>();
    // With the fake installed as the factory, distributedLockWithPath hands out fake locks.
    Platform::set<DistributedLockFactory>(locks);
    const std::filesystem::path path = "/metrics/CrashesLock";
    locks->plant(path, std::chrono::system_clock::now() - 10s);
    locks->setBeforeLockDate([&](const std::filesystem::path& p) { locks->remove(p); });

    auto lock = distributedLockWithPath(path);
    EXPECT_FALSE(getLockWithThreshold(*lock, 600));
    EXPECT_EQ(locks->attempts(path), 1) << "no second try";
    EXPECT_EQ(locks->breaks(path), 0);

    locks->setBeforeLockDate(nullptr);
    auto next = distributedLockWithPath(path);
    EXPECT_TRUE(getLockWithThreshold(*next, 600));
    EXPECT_TRUE(next->unlock());
    // Clears the registry so later tests, the death test among them, do not find this factory.
    Platform::reset();
}

// A date 24 h ahead is far beyond the 60 s threshold in the future direction, so the wait breaks
// it once and takes it on its second attempt.
TEST(FakeLockTest, BlockingFormBreaksALockDatedFarAhead) {
    auto locks = std::make_shared<FakeDistributedLocks>();
    const std::filesystem::path path = "/metrics/MetricsLibraryLock";
    locks->plant(path, std::chrono::system_clock::now() + 24h);
    auto lock = locks->lockWithPath(path);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        EXPECT_TRUE(getBlockingLockWithThreshold(*lock, 60, 0.01));
        done = true;
    });
    // Polls for up to about 5 s for the waiter to finish before forcing it, so join cannot hang.
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
    if (!done) locks->remove(path);  // let a failing wait end
    waiter.join();
    EXPECT_EQ(locks->breaks(path), 1);
    EXPECT_EQ(locks->attempts(path), 2);
}

TEST(FakeLockTest, BlockingFormSucceedsOnTheAttemptAfterTheRelease) {
    auto locks = std::make_shared<FakeDistributedLocks>();
    const std::filesystem::path path = "/metrics/MetadataLock";
    locks->plant(path, std::chrono::system_clock::now());
    std::atomic<int> reads{0};
    // The planted lock is fresh, so it is never broken. The third date read removes it, so the
    // third attempt still fails and the fourth finds the path free, four attempts in all.
    locks->setBeforeLockDate([&](const std::filesystem::path& p) {
        if (++reads == 3) locks->remove(p);  // released during the third attempt
    });
    auto lock = locks->lockWithPath(path);
    EXPECT_TRUE(getBlockingLockWithThreshold(*lock, 60, 0.01));
    EXPECT_EQ(locks->attempts(path), 4);
}

// Code reaches the lock folders only through the registry: without an
// installed factory the program ends rather than touch the real folders.
TEST(LockDeathTest, ALockWithoutAnInstalledFactoryEndsTheProgram) {
    // Clears any factory a previous test left, so the call has nothing to use.
    Platform::reset();
    EXPECT_DEATH(distributedLockWithPath("/nowhere/SendLock"), "DistributedLockFactory");
}

}  // namespace
}  // namespace nuv
