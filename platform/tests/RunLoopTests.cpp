#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ChildProcesses.h"
#include "platform/CrashReporter.h"
#include "platform/DistributedLock.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/FileSystemEvents.h"
#include "platform/Folders.h"
#include "platform/Keychain.h"
#include "platform/LegacyLoginItems.h"
#include "platform/OperatingSystem.h"
#include "platform/Platform.h"
#include "platform/PreferredLanguages.h"
#include "platform/RunningApplications.h"
#include "platform/SerialNumber.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/QtRunLoop.h"
#include "platform/testing/ManualRunLoop.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;

// One QCoreApplication for the whole binary, made on the main thread.
class QtApplication : public testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "platform_runloop_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QCoreApplication> app_;
};
[[maybe_unused]] testing::Environment* const qtApplication =
    testing::AddGlobalTestEnvironment(new QtApplication);

// Runs QCoreApplication::exec() until `done()` holds or `limit` passes (a
// generous bound that only keeps a broken test from hanging); returns done().
bool runQtUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done() || std::chrono::steady_clock::now() >= deadline) QCoreApplication::quit();
    });
    poll.start(2);
    QCoreApplication::exec();
    return done();
}

// Runs the Qt loop for a while: time for a wrongly kept timer to fire again.
void spinQt(std::chrono::milliseconds period) {
    runQtUntil([] { return false; }, period);
}

TEST(QtRunLoopTest, PostRunsTasksInOrderFromEveryThread) {
    QtRunLoop loop;
    constexpr int kThreads = 4;
    constexpr int kPerSource = 200;
    std::vector<std::pair<int, int>> ran;  // (source, sequence), on the main thread only
    bool allOnMainThread = true;
    auto record = [&](int source, int seq) {
        return [&, source, seq] {
            allOnMainThread = allOnMainThread && loop.isMainThread();
            ran.emplace_back(source, seq);
        };
    };

    // Source 0 is the main thread; its first task posts a follow-up, which
    // must run after that task returns and after everything queued before it.
    loop.post([&] {
        loop.post(record(0, kPerSource));
        record(0, 0)();
    });
    for (int i = 1; i < kPerSource; ++i) loop.post(record(0, i));
    std::vector<std::thread> threads;
    for (int t = 1; t <= kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerSource; ++i) loop.post(record(t, i));
        });
    }
    for (auto& thread : threads) thread.join();

    const std::size_t total = (kThreads + 1) * kPerSource + 1;
    ASSERT_TRUE(runQtUntil([&] { return ran.size() == total; }));
    EXPECT_TRUE(allOnMainThread);
    std::vector<std::vector<int>> bySource(kThreads + 1);
    for (auto [source, seq] : ran) bySource[source].push_back(seq);
    for (int source = 0; source <= kThreads; ++source) {
        std::vector<int> expected;
        for (int i = 0; i < kPerSource + (source == 0 ? 1 : 0); ++i) expected.push_back(i);
        EXPECT_EQ(bySource[source], expected) << "source " << source;
    }
    EXPECT_EQ(ran.back(), std::pair(0, kPerSource));
}

TEST(QtRunLoopTest, PostAndWaitRunsInlineOnTheMainThreadAndBlocksElsewhere) {
    QtRunLoop loop;
    EXPECT_TRUE(loop.isMainThread());

    // On the main thread: at once, with no event loop running.
    bool ranInline = false;
    loop.postAndWait([&] { ranInline = true; });
    EXPECT_TRUE(ranInline);

    // From another thread, while the main thread runs QCoreApplication::exec.
    bool workerIsMain = true;
    bool taskOnMain = false;
    int value = 0;
    bool sawValue = false;
    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        workerIsMain = loop.isMainThread();
        loop.postAndWait([&] {
            taskOnMain = loop.isMainThread();
            // A nested wait on the main thread runs inline, not into a deadlock.
            loop.postAndWait([&] { value = 42; });
        });
        sawValue = value == 42;  // the task ran before postAndWait returned
        loop.postAndWait({});    // an empty task is ignored
        workerDone = true;
    });
    EXPECT_TRUE(runQtUntil([&] { return workerDone.load(); }));
    worker.join();
    EXPECT_FALSE(workerIsMain);
    EXPECT_TRUE(taskOnMain);
    EXPECT_TRUE(sawValue);
}

TEST(QtRunLoopTest, ExceptionsStopAtTheLoopsEdge) {
    QtRunLoop loop;
    testing::internal::CaptureStderr();
    bool after = false, timerRan = false;
    std::atomic<bool> workerReturned{false};
    loop.post([] { throw std::runtime_error("posted task failed"); });
    loop.post([&] { after = true; });
    loop.addOneShotTimer(0ms, [&] {
        timerRan = true;
        throw 7;
    });
    std::thread worker([&] {
        loop.postAndWait([] { throw std::logic_error("waited task failed"); });
        workerReturned = true;
    });
    const bool finished = runQtUntil([&] { return after && timerRan && workerReturned; });
    worker.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(finished);
    EXPECT_THAT(err, HasSubstr("posted task failed"));
    EXPECT_THAT(err, HasSubstr("waited task failed"));
    EXPECT_THAT(err, HasSubstr("unknown type"));
}

TEST(QtRunLoopTest, TimersOnTheMainThread) {
    QtRunLoop loop;
    int oneShot = 0, cancelled = 0, repeating = 0, longInterval = 0;
    const auto oneShotId = loop.addOneShotTimer(10ms, [&] { ++oneShot; });
    loop.cancelTimer(loop.addOneShotTimer(20ms, [&] { ++cancelled; }));
    RunLoop::TimerId repeatingId = 0;
    repeatingId = loop.addRepeatingTimer(5ms, 5ms, [&] {
        if (++repeating == 3) loop.cancelTimer(repeatingId);  // from its own task
    });
    // After the first firing the timer waits its interval, not `first` again.
    const auto longId = loop.addRepeatingTimer(1ms, 1h, [&] { ++longInterval; });

    ASSERT_TRUE(runQtUntil([&] { return oneShot >= 1 && repeating >= 3 && longInterval >= 1; }));
    spinQt(100ms);
    EXPECT_EQ(oneShot, 1);
    EXPECT_EQ(repeating, 3);
    EXPECT_EQ(longInterval, 1);
    EXPECT_EQ(cancelled, 0);

    // Finished, cancelled and unknown timers are ignored.
    loop.cancelTimer(oneShotId);
    loop.cancelTimer(repeatingId);
    loop.cancelTimer(987654);
    loop.cancelTimer(longId);
    EXPECT_NE(oneShotId, repeatingId);
}

TEST(QtRunLoopTest, TimersAddedAndCancelledFromAnotherThread) {
    QtRunLoop loop;
    std::atomic<int> cancelledFired{0}, oneShotFired{0}, ticks{0};
    std::atomic<bool> oneShotOnMain{false};
    RunLoop::TimerId repeatingId = 0;
    std::thread adder([&] {
        // Cancelled right after adding, while its creation is still queued.
        loop.cancelTimer(loop.addOneShotTimer(0ms, [&] { ++cancelledFired; }));
        loop.addOneShotTimer(5ms, [&] {
            oneShotOnMain = loop.isMainThread();
            ++oneShotFired;
        });
        repeatingId = loop.addRepeatingTimer(2ms, 2ms, [&] { ++ticks; });
    });
    adder.join();
    ASSERT_TRUE(runQtUntil([&] { return oneShotFired >= 1 && ticks >= 3; }));

    // Cancelled from another thread while it runs: not one more tick, even
    // if a timeout was already on its way.
    std::thread canceller([&] { loop.cancelTimer(repeatingId); });
    canceller.join();
    const int ticksAtCancel = ticks;
    spinQt(100ms);
    EXPECT_EQ(ticks, ticksAtCancel);
    EXPECT_EQ(oneShotFired, 1);
    EXPECT_TRUE(oneShotOnMain);
    EXPECT_EQ(cancelledFired, 0);
}

// ManualRunLoop

// main() fills the registry with every adapter domain code reaches: domain
// code has no fallback of its own.
TEST(LinuxPlatformTest, InstallsEveryAdapterDomainCodeReaches) {
    installLinuxPlatform();
    EXPECT_NE(Platform::find<Keychain>(), nullptr);
    EXPECT_NE(Platform::find<DistributedLockFactory>(), nullptr);
    EXPECT_NE(Platform::find<SerialNumber>(), nullptr);
    EXPECT_NE(Platform::find<CrashReporter>(), nullptr);
    EXPECT_NE(Platform::find<DistributedNotificationCenter>(), nullptr);
    EXPECT_NE(Platform::find<RunningApplications>(), nullptr);
    EXPECT_NE(Platform::find<OperatingSystem>(), nullptr);
    EXPECT_NE(Platform::find<PreferredLanguages>(), nullptr);
    EXPECT_NE(Platform::find<LegacyLoginItems>(), nullptr);
    EXPECT_NE(Platform::find<ChildProcesses>(), nullptr);
    EXPECT_NE(Platform::find<FileSystemEventStreams>(), nullptr);
    EXPECT_EQ(Platform::folders().home(), std::filesystem::path(std::getenv("HOME")));
    EXPECT_TRUE(Platform::hasRunLoop());
    Platform::reset();
}

TEST(ManualRunLoopTest, TimersFireAtTheirVirtualTimesInOrder) {
    ManualRunLoop loop;
    std::vector<std::pair<std::string, long>> fired;
    auto record = [&](std::string name) {
        return [&, name] { fired.emplace_back(name, static_cast<long>(loop.now().count())); };
    };
    loop.addRepeatingTimer(50ms, 30ms, record("repeat"));
    loop.addOneShotTimer(100ms, [&] {
        record("once")();
        loop.addOneShotTimer(15ms, record("added"));  // due within this advance
    });
    loop.addOneShotTimer(50ms, [&] {  // the same time as the first repeat: after it
        record("tie")();
        loop.post(record("posted"));  // runs at this virtual time
    });

    loop.advance(49ms);
    EXPECT_TRUE(fired.empty());
    loop.advance(151ms);
    EXPECT_THAT(fired, ElementsAre(Pair("repeat", 50), Pair("tie", 50), Pair("posted", 50),
                                   Pair("repeat", 80), Pair("once", 100), Pair("repeat", 110),
                                   Pair("added", 115), Pair("repeat", 140), Pair("repeat", 170),
                                   Pair("repeat", 200)));
    EXPECT_EQ(loop.now(), 200ms);
    EXPECT_EQ(loop.activeTimerCount(), 1u);  // fired one-shots are gone
}

TEST(ManualRunLoopTest, RepeatingTimerAcrossOneLongAdvance) {
    ManualRunLoop loop;
    std::vector<long> times;
    loop.addRepeatingTimer(0ms, 10ms, [&] { times.push_back(static_cast<long>(loop.now().count())); });
    loop.advance(0ms);
    EXPECT_THAT(times, ElementsAre(0));
    loop.advance(1000ms);
    ASSERT_EQ(times.size(), 101u);
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], static_cast<long>(i) * 10);
    loop.advance(-5ms);  // the clock never goes back
    EXPECT_EQ(loop.now(), 1000ms);
}

TEST(ManualRunLoopTest, CancelledTimersDoNotFire) {
    ManualRunLoop loop;
    int cancelled = 0, repeating = 0, oneShot = 0;
    loop.cancelTimer(loop.addOneShotTimer(10ms, [&] { ++cancelled; }));
    RunLoop::TimerId repeatingId = 0;
    repeatingId = loop.addRepeatingTimer(10ms, 10ms, [&] {
        if (++repeating == 3) loop.cancelTimer(repeatingId);
    });
    const auto oneShotId = loop.addOneShotTimer(5ms, [&] { ++oneShot; });
    loop.advance(1s);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(repeating, 3);
    EXPECT_EQ(oneShot, 1);
    EXPECT_EQ(loop.activeTimerCount(), 0u);
    loop.cancelTimer(oneShotId);  // finished
    loop.cancelTimer(424242);     // unknown
}

TEST(ManualRunLoopTest, RunPendingRunsTasksPostedWhileRunning) {
    ManualRunLoop loop;
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        loop.post([&] {
            order.push_back(3);
            loop.post([&] { order.push_back(4); });
        });
    });
    loop.post([&] { order.push_back(2); });
    loop.post({});  // ignored
    EXPECT_EQ(loop.runPending(), 4u);
    EXPECT_THAT(order, ElementsAre(1, 2, 3, 4));
    EXPECT_EQ(loop.runPending(), 0u);
}

// Waits (boundedly) until another thread has queued a task on `loop`.
bool waitForPendingTask(const ManualRunLoop& loop) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (loop.pendingTaskCount() == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ManualRunLoopTest, PostAndWaitFromAnotherThreadWaitsForTheDriver) {
    ManualRunLoop loop;
    bool inline_ = false;
    loop.postAndWait([&] { inline_ = true; });
    EXPECT_TRUE(inline_);

    std::atomic<bool> returned{false};
    bool ranOnMain = false;
    std::thread worker([&] {
        loop.postAndWait([&] { ranOnMain = loop.isMainThread(); });
        returned = true;
    });
    ASSERT_TRUE(waitForPendingTask(loop));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned);  // still waiting for the driver
    EXPECT_EQ(loop.runPending(), 1u);
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(ranOnMain);
}

TEST(ManualRunLoopTest, SetMainThreadHandsTheLoopToAnotherDriver) {
    ManualRunLoop loop;
    std::atomic<bool> driverReady{false}, stop{false};
    bool ranOnDriver = false;
    std::thread driver([&] {
        loop.setMainThread();
        driverReady = true;
        while (!stop) {
            loop.runPending();
            std::this_thread::sleep_for(1ms);
        }
    });
    while (!driverReady) std::this_thread::yield();
    EXPECT_FALSE(loop.isMainThread());
    loop.postAndWait([&] { ranOnDriver = loop.isMainThread(); });  // driven by runPending
    stop = true;
    driver.join();
    EXPECT_TRUE(ranOnDriver);
}

TEST(ManualRunLoopTest, DestroyingTheLoopReleasesWaiters) {
    auto loop = std::make_unique<ManualRunLoop>();
    bool ran = false;
    std::thread worker([&] { loop->postAndWait([&] { ran = true; }); });
    ASSERT_TRUE(waitForPendingTask(*loop));
    loop.reset();
    worker.join();  // would hang if the waiter were not released
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace nuv
