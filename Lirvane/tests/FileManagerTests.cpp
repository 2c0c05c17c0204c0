#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "Lirvane/NUVFileManager.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;

TEST(NUVFileManager, OneLockObjectPerFileIdForTheLifeOfTheProcess) {
    NUVFileManager manager;
    const std::string first = "12345";
    auto a = manager.addFileID(first);
    auto b = manager.addFileID(std::string("123") + "45");  // another text, same value
    auto other = manager.addFileID("67890");
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->fileId(), "12345");
    EXPECT_NE(a.get(), other.get());
    EXPECT_EQ(manager.filesDict().size(), 2u);
    EXPECT_EQ(&NUVFileManager::sharedInstance(), &NUVFileManager::sharedInstance());
}

TEST(NUVFileManager, ThreadsAskingForANewFileIdAtOnceShareOneObject) {
    NUVFileManager manager;
    constexpr int threads = 16;
    std::atomic<int> ready{0};
    std::vector<std::future<std::shared_ptr<FileLock>>> results;
    for (int i = 0; i < threads; ++i) {
        results.push_back(std::async(std::launch::async, [&] {
            ++ready;
            while (ready < threads) std::this_thread::yield();
            return manager.addFileID("race");
        }));
    }
    auto first = results.front().get();
    for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i].get().get(), first.get());
}

TEST(NUVFileManager, TheLockSerialisesOneFileIdOnlyAndIsRecursive) {
    NUVFileManager manager;
    auto download = manager.addFileID("a");
    std::unique_lock held(*download);
    {
        std::lock_guard again(*manager.addFileID("a"));  // the holder may lock again
    }

    // Another thread waits for "a" but not for "b".
    std::atomic<bool> uploadRan{false};
    std::thread upload([&] {
        std::lock_guard otherFile(*manager.addFileID("b"));
        std::lock_guard sameFile(*manager.addFileID("a"));
        uploadRan = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(uploadRan);
    EXPECT_FALSE(std::async(std::launch::async, [&] { return download->try_lock(); }).get());
    held.unlock();
    upload.join();
    EXPECT_TRUE(uploadRan);
}

// What Nuv Edit waits for before it quits to start again: each lock held,
// however often it was taken, and each opening for its whole life; a lock
// another thread failed to take counts nothing.
TEST(NUVFileManager, WorkUnderWayIsEveryHeldLockAndEveryOpening) {
    NUVFileManager manager;
    auto lock = manager.addFileID("a");
    EXPECT_FALSE(FileWork::underWay());
    lock->lock();
    lock->lock();
    EXPECT_TRUE(FileWork::underWay());
    EXPECT_FALSE(std::async(std::launch::async, [&] { return lock->try_lock(); }).get());
    lock->unlock();
    EXPECT_TRUE(FileWork::underWay()) << "the lock is still held once";
    lock->unlock();
    EXPECT_FALSE(FileWork::underWay());
    {
        FileWork::Scope opening;
        EXPECT_TRUE(FileWork::underWay());
    }
    EXPECT_FALSE(FileWork::underWay());
    ASSERT_TRUE(lock->try_lock());
    EXPECT_TRUE(FileWork::underWay());
    lock->unlock();
    EXPECT_FALSE(FileWork::underWay());
}

}  // namespace
}  // namespace nuv
