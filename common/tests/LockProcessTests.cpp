// The lock between separate processes: each party here is a forked child.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/DistributedLockUtils.h"
#include "common/tests/LockTestSupport.h"
#include "platform/linux/FolderDistributedLock.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;
using locktest::backdate;
using locktest::spawnChild;
using locktest::waitChild;

// Counters in memory shared with the children.
struct Shared {
    // How many children hold the lock right now; a value above zero when a child enters means two
    // holders at once.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> entries{0};
};

class LockProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Anonymous shared memory stays the same pages across fork, so the children's counter
        // updates reach the parent. The counters are built in it with placement new.
        void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        shared_ = new (memory) Shared;
    }
    void TearDown() override { ::munmap(shared_, sizeof(Shared)); }

    testing::TemporaryDirectory dir_{"locks"};
    std::filesystem::path lockPath_ = dir_.path() / "MetadataLock";
    Shared* shared_ = nullptr;
};

TEST_F(LockProcessTest, AbandonedLockIsBrokenOnceWhileSeveralProcessesWait) {
    ASSERT_TRUE(std::filesystem::create_directory(lockPath_));
    // Backdated an hour, far past the 5-second threshold the children use, so the first waiter
    // breaks it.
    backdate(lockPath_, 3600s);  // left by a process that died

    std::vector<pid_t> children;
    // Four children of five rounds each make the 20 entries expected. Each child holds the lock
    // for 10 ms, well under the threshold, so a working lock never counts an overlap.
    for (int i = 0; i < 4; ++i) {
        children.push_back(spawnChild([&] {
            for (int round = 0; round < 5; ++round) {
                FolderDistributedLock lock(lockPath_);
                // Exit codes 2 and 3 tell the parent which step failed.
                if (!getBlockingLockWithThreshold(lock, 5, 0.005)) return 2;
                if (shared_->inside.fetch_add(1) != 0) shared_->overlaps.fetch_add(1);
                shared_->entries.fetch_add(1);
                std::this_thread::sleep_for(10ms);
                shared_->inside.fetch_sub(1);
                if (!lock.unlock()) return 3;
            }
            return 0;
        }));
    }
    for (pid_t child : children) EXPECT_EQ(waitChild(child), 0);
    EXPECT_EQ(shared_->overlaps.load(), 0) << "a fresh lock was broken";
    EXPECT_EQ(shared_->entries.load(), 20);
    // The lock is a folder, so once the last child unlocks nothing is left at the path.
    EXPECT_FALSE(std::filesystem::exists(lockPath_));
}

TEST_F(LockProcessTest, AnotherProcessCannotReleaseOurLock) {
    FolderDistributedLock ours(lockPath_);
    ASSERT_TRUE(ours.tryLock());
    const pid_t child = spawnChild([&] {
        FolderDistributedLock theirs(lockPath_);
        // The child must fail to take the held lock (exit 1 otherwise) and must be refused when it
        // unlocks a lock it never took (exit 2 otherwise).
        if (theirs.tryLock()) return 1;
        return theirs.unlock() ? 2 : 0;
    });
    EXPECT_EQ(waitChild(child), 0);
    EXPECT_TRUE(std::filesystem::exists(lockPath_));
    EXPECT_TRUE(ours.unlock());
}

TEST_F(LockProcessTest, OurUnlockAfterAnotherProcessBrokeAndRetookItLeavesTheirs) {
    FolderDistributedLock ours(lockPath_);
    ASSERT_TRUE(ours.tryLock());
    // 700 seconds is past the child's 600-second threshold, so the child breaks the lock and takes
    // it anew. It leaves through _exit without unlocking, so its lock stays.
    backdate(lockPath_, 700s);
    const pid_t child = spawnChild([&] {
        FolderDistributedLock theirs(lockPath_);
        return getLockWithThreshold(theirs, 600) ? 0 : 1;  // exits holding it
    });
    ASSERT_EQ(waitChild(child), 0);
    // A fresh object on the same path reads the date of the lock on disk. That date must be
    // unchanged after our unlock, which has to report that we no longer hold the lock.
    const auto theirDate = FolderDistributedLock(lockPath_).lockDate();
    EXPECT_FALSE(ours.unlock());
    ASSERT_TRUE(std::filesystem::exists(lockPath_));
    EXPECT_EQ(FolderDistributedLock(lockPath_).lockDate(), theirDate);
}

TEST_F(LockProcessTest, LockOfAKilledHolderIsBrokenAfterTheThreshold) {
    int ready[2];
    // The pipe is made before the fork, so the child inherits the write end. The parent blocks on
    // the read end until the child reports whether it took the lock.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = spawnChild([&] {
        FolderDistributedLock lock(lockPath_);
        const bool taken = lock.tryLock();
        char byte = taken ? 1 : 0;
        if (::write(ready[1], &byte, 1) != 1) return 1;
        ::pause();
        return 0;
    });
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    ::kill(holder, SIGKILL);
    // waitChild maps a death by signal to 128 plus the signal number.
    EXPECT_EQ(waitChild(holder), 128 + SIGKILL);
    ::close(ready[0]);
    ::close(ready[1]);

    FolderDistributedLock waiter(lockPath_);
    // The lock was just made by the killed holder, so it is younger than 600 seconds and a single
    // attempt fails. The blocking call with a 1-second threshold succeeds once the lock has aged
    // past that.
    EXPECT_FALSE(getLockWithThreshold(waiter, 600));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(getBlockingLockWithThreshold(waiter, 1, 0.1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "broken once it grew old";
    EXPECT_TRUE(waiter.unlock());
}

}  // namespace
}  // namespace nuv
