/*
 * Exercises the named-semaphore wrapper across real processes. A forked child takes the semaphore
 * and reports on a pipe, while the parent waits for it, times out on it after the child is killed,
 * or checks the mode of its file. Each test gets a fresh pipe and a unique name, and TearDown
 * closes both pipe ends and unlinks the name. The child writes one readiness byte and later its
 * release time, and the parent must read them in that order.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "DeviceId/DeviceIdManager.h"
#include "DeviceId/SemaphoreWrapper.h"
#include "DeviceId/tests/DeviceIdTestSupport.h"
#include "platform/testing/FakeSerialNumber.h"
#include "platform/testing/MemoryPreferences.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;
using deviceidtest::RecordingLogger;
using deviceidtest::uniqueSemaphoreName;

// A child process that takes the semaphore, says so on a pipe, then holds it
// for `hold` (or until killed) and gives it back, writing on the pipe first
// the moment it does so (the monotonic clock, which every process shares).
pid_t holdInChild(const std::string& name, std::chrono::milliseconds hold, int readyFd) {
    // Both processes return from fork; only the child, which sees 0, runs the block, and it never
    // leaves it except through _exit.
    const pid_t pid = ::fork();
    if (pid == 0) {
        SemaphoreWrapper wrapper(std::make_shared<RecordingLogger>(), name);
        // The && stops at a failed initialize, so lock is tried only on an opened semaphore;
        // either failure sends 0.
        const char ok = wrapper.initialize() && wrapper.lock() ? 1 : 0;
        // _exit, not exit, so the child does not run the atexit handlers and static destructors it
        // inherited from the test process.
        if (::write(readyFd, &ok, 1) != 1) ::_exit(1);
        std::this_thread::sleep_for(hold);
        // Stamped before unlock, so any lock the parent gets afterwards happens at or after this
        // time.
        const auto releasing = std::chrono::steady_clock::now().time_since_epoch().count();
        if (::write(readyFd, &releasing, sizeof releasing) != sizeof releasing) ::_exit(1);
        wrapper.unlock();
        ::_exit(0);
    }
    return pid;
}

class SemaphoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::pipe(ready_), 0); }
    // Unlinking here also runs when a test stops on a failed assertion, so a held or stale
    // semaphore is not found by a later run.
    void TearDown() override {
        ::close(ready_[0]);
        ::close(ready_[1]);
        ::sem_unlink(name_.c_str());
    }
    // Blocks until the child's first byte; false when the pipe closes first (the child died) or
    // the child could not lock.
    bool childReady() {
        char ok = 0;
        return ::read(ready_[0], &ok, 1) == 1 && ok == 1;
    }
    // When the child began to give the semaphore back.
    std::chrono::steady_clock::time_point childReleasing() {
        std::chrono::steady_clock::rep ticks = 0;
        // A short read gives the zero time point, which the test checks for explicitly.
        if (::read(ready_[0], &ticks, sizeof ticks) != sizeof ticks) return {};
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
    }
    int ready_[2] = {-1, -1};
    std::string name_ = uniqueSemaphoreName("sem");
    std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST_F(SemaphoreTest, SecondProcessWaitsForTheFirstToGiveItBack) {
    const pid_t child = holdInChild(name_, 400ms, ready_[1]);
    // Waiting for the child's byte makes sure the child holds the semaphore before the parent asks
    // for it.
    ASSERT_TRUE(childReady());
    SemaphoreWrapper wrapper(logger_, name_, 5000ms);
    ASSERT_TRUE(wrapper.initialize());
    EXPECT_TRUE(wrapper.lock());
    const auto got = std::chrono::steady_clock::now();
    // Got only once the first process had let go of it.
    const auto released = childReleasing();
    ASSERT_NE(released, std::chrono::steady_clock::time_point()) << "the child did not say when it let go";
    EXPECT_GE(got, released);
    wrapper.unlock();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(logger_->lines(), (std::vector<std::string>{
                                    "info lock(): Waiting for the semaphore",
                                    "info lock(): Got the semaphore",
                                    "info unlock(): Releasing the semaphore",
                                }));
}

TEST_F(SemaphoreTest, CheckGivesUpOnASemaphoreHeldByAKilledProcess) {
    // A one-hour hold means only the kill ends it, and SIGKILL skips the child's unlock, so the
    // semaphore stays taken.
    const pid_t child = holdInChild(name_, 1h, ready_[1]);
    ASSERT_TRUE(childReady());
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    MemoryPreferences store;
    DeviceIdManager manager(logger_, false, DeviceIdPreferencesHelper(store),
                            std::make_unique<SemaphoreWrapper>(logger_, name_, 1000ms),
                            std::make_shared<FakeSerialNumber>("S"));
    const auto start = std::chrono::steady_clock::now();
    manager.checkDevice();
    // 900 ms rather than 1000 ms leaves room for clock rounding while still showing the manager
    // waited out the semaphore's timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(manager.errors(), std::vector<std::string>{"NoSemaphoreLock"});
    EXPECT_TRUE(logger_->has("error lock(): Couldn't lock the semaphore: " + std::to_string(ETIMEDOUT)));
    EXPECT_TRUE(store.copyDomain(DeviceIdPreferencesHelper::applicationId, PreferenceUser::Current,
                                 PreferenceHost::Current)
                    .empty());

    // Shutdown removes the name, so the next start-up makes a fresh semaphore.
    manager.shutdown();
    // Locking within 1000 ms shows this is a new semaphore and not the one the killed child still
    // held.
    SemaphoreWrapper next(logger_, name_, 1000ms);
    ASSERT_TRUE(next.initialize());
    EXPECT_TRUE(next.lock());
    next.unlock();
}

TEST_F(SemaphoreTest, OperationsWithoutASemaphoreOnlyWarn) {
    SemaphoreWrapper wrapper(logger_, "/no/such");
    EXPECT_FALSE(wrapper.initialize());
    EXPECT_FALSE(wrapper.lock());
    wrapper.unlock();
    wrapper.unlink();
    EXPECT_EQ(logger_->lines(), (std::vector<std::string>{
                                    "error initialize(): Couldn't create a semaphore: " +
                                        std::to_string(EINVAL),
                                    "warn lock(): Not initialized",
                                    "warn unlock(): Not initialized",
                                    "warn unlink(): Not initialized",
                                }));
}

// Named semaphores live under /dev/shm as "sem." plus the name without its leading slash; 0 when
// that file is missing, otherwise only the permission and special bits.
mode_t semaphoreMode(const std::string& name) {
    struct stat info {};
    if (::stat(("/dev/shm/sem." + name.substr(1)).c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Processes of every user open the one semaphore: whoever creates it leaves
// it readable and writable by all, whatever its umask; one made by someone
// else keeps the mode its creator gave it.
TEST_F(SemaphoreTest, CreatedSemaphoreIsSharedWithAllUsersWhateverTheUmask) {
    // A umask of 077 would strip every group and other bit from a plain create; the previous mask
    // is put back at the end.
    const mode_t previous = ::umask(077);
    {
        SemaphoreWrapper wrapper(logger_, name_);
        ASSERT_TRUE(wrapper.initialize());
        EXPECT_EQ(semaphoreMode(name_), 0666u);
        wrapper.unlink();
    }
    // O_EXCL makes this call the creator, with mode 0600, so the wrapper below opens a semaphore
    // that already exists.
    sem_t* theirs = ::sem_open(name_.c_str(), O_CREAT | O_EXCL, 0600, 1U);
    ASSERT_NE(theirs, SEM_FAILED);
    {
        SemaphoreWrapper wrapper(logger_, name_);
        ASSERT_TRUE(wrapper.initialize());
        EXPECT_EQ(semaphoreMode(name_), 0600u) << "not ours to change";
        EXPECT_TRUE(wrapper.lock());
        wrapper.unlock();
    }
    ::sem_close(theirs);
    ::umask(previous);
}

}  // namespace
}  // namespace nuv
