/*
 * Tests of the metrics folder, the metadata file and the timed sender and crash-check runs of
 * NuvToolsMetricsImpl. As these tests show, a send run takes SendLock and reads sendTimestamp
 * under MetadataLock. It flushes only if the last send is not recent, then saves the new time and
 * releases the lock. The crash check writes a checkpoint. The log-line constants measure how far a
 * run got. Timers are driven by the fixture's manual run loop, and forked child processes compete
 * for the shared folder's locks.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/DistributedLockUtils.h"
#include "common/tests/LockTestSupport.h"
#include "common/NuvToolsMetrics/testing/CapturingMetricsWrapper.h"
#include "common/tests/MetricsStartupTestSupport.h"
#include "platform/Error.h"
#include "platform/testing/FakeCrashReporter.h"
#include "platform/testing/FakeDistributedLock.h"

namespace nuv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using metricstest::ago;

// countLines compares whole lines, so these must match the logged text exactly.
const std::string kAcquired = "[NuvToolsMetricsImpl sendNuvToolsMetrics] - Send Metrics Lock acquired";
const std::string kRecentlySent = "[NuvToolsMetricsImpl sendNuvToolsMetrics] - Metrics have been recently sent";
const std::string kReleased = "[NuvToolsMetricsImpl sendNuvToolsMetrics] - Send Metrics Lock released";
const std::string kCrashStart = "[NuvToolsMetricsImpl checkForNuvToolsCrashes] - Starting to check for crashes";

class MetricsFolderTest : public metricstest::MetricsStartupFixture {};

TEST_F(MetricsFolderTest, IsMadeInTheGroupContainerAndAFailureIsLoggedOnce) {
    // The folder lies under the test home's group container, and its expected path ends in a
    // separator.
    const fs::path expected = dir_.path() /
        "home/.local/share/Nuv/Group Containers/T4KQ9WZR2J.com.nuv.tools/Library/Application Support/";
    EXPECT_EQ(folder(), expected);
    EXPECT_TRUE(NuvToolsMetricsImpl::metricsFolderExists());
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_TRUE(NuvToolsMetricsImpl::metricsFolderExists());  // already there

    // A file where the container's "Library" folder belongs.
    fs::remove_all(expected.parent_path().parent_path());
    // Replacing the Library folder with a regular file makes creating the metrics folder below it
    // fail.
    std::ofstream(expected.parent_path().parent_path()) << "x";
    EXPECT_FALSE(NuvToolsMetricsImpl::metricsFolderExists());
    LogFacility::shared().flush();
    int errors = 0;
    // Only the single failing call so far is counted; the runs below come after this count.
    for (const auto& line : sink_->lines()) {
        if (!line.text.starts_with("[NuvToolsMetricsImpl metricsFolderExists] - ")) continue;
        ++errors;
        EXPECT_EQ(line.flag, LogFlagError);
    }
    EXPECT_EQ(errors, 1);

    // The runs stop at their first step: no lock, no metadata, no flush.
    NuvToolsMetricsImpl::sendNuvToolsMetricsInternal();
    // The crash check logs its start line before it stops, while the sender stops before logging
    // that its lock was acquired.
    NuvToolsMetricsImpl::checkForNuvToolsCrashesInternal();
    EXPECT_EQ(wrapper_->flushes, 0);
    EXPECT_EQ(countLines(kAcquired), 0);
    EXPECT_EQ(countLines(kCrashStart), 1);
}

class MetadataTest : public metricstest::MetricsStartupFixture {};

TEST_F(MetadataTest, ReadsNothingWithoutAFileAndSavingKeepsOtherKeys) {
    ASSERT_TRUE(NuvToolsMetricsImpl::metricsFolderExists());
    // With no file the read gives nullopt, and it still leaves no lock entry behind.
    EXPECT_FALSE(NuvToolsMetricsImpl::readMetadataInMetricsFolder(folder()).has_value());
    EXPECT_FALSE(fs::exists(folder() / "MetadataLock"));

    // An unrelated key and an hour-old checkpoint have to survive the save, which adds
    // sendTimestamp next to them.
    writeMetadata({{"other", "kept"}, {"checkpoint", plist::Value(ago(3600s))}});
    // The one second of slack on each side allows for how precisely the saved date is stored.
    const auto before = std::chrono::system_clock::now() - 1s;
    ASSERT_TRUE(NuvToolsMetricsImpl::saveMetadataInMetricsFolder(folder(), "sendTimestamp"));
    const auto metadata = NuvToolsMetricsImpl::readMetadataInMetricsFolder(folder());
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(*plist::find(*metadata, "other")->string(), "kept");
    ASSERT_TRUE(plist::find(*metadata, "checkpoint")->date());
    const auto* sent = plist::find(*metadata, "sendTimestamp");
    ASSERT_TRUE(sent && sent->date());
    EXPECT_GE(*sent->date(), before);
    EXPECT_LE(*sent->date(), std::chrono::system_clock::now() + 1s);
    EXPECT_FALSE(fs::exists(folder() / "MetadataLock"));  // released after each access
}

// Unreadable text is read as an empty dictionary, not as a failure, so the sender acts as if
// nothing was ever sent.
TEST_F(MetadataTest, AnUnreadableFileCountsAsEmpty) {
    ASSERT_TRUE(NuvToolsMetricsImpl::metricsFolderExists());
    std::ofstream(metadataFile()) << "not a property list";
    const auto metadata = NuvToolsMetricsImpl::readMetadataInMetricsFolder(folder());
    ASSERT_TRUE(metadata.has_value());
    EXPECT_TRUE(metadata->empty());

    // So the sender flushes, and the save replaces the unreadable text.
    NuvToolsMetricsImpl::sendNuvToolsMetricsInternal();
    EXPECT_EQ(wrapper_->flushes, 1);
    EXPECT_TRUE(metadataDate("sendTimestamp").has_value());
}

TEST_F(MetadataTest, AMetadataLockThatCannotBeTakenSkipsTheRunAndSaysWhy) {
    // Fake locks replace the folder locks here, so taking one named lock can be made to fail with
    // a chosen error.
    auto locks = std::make_shared<FakeDistributedLocks>();
    Platform::set<DistributedLockFactory>(locks);
    ASSERT_TRUE(NuvToolsMetricsImpl::metricsFolderExists());
    writeMetadata({});
    locks->failAttempts(folder() / "MetadataLock", Error("NSPOSIXErrorDomain", 13, "Permission denied"));

    Error error;
    // A failed lock gives nullopt, and the lock's error, code 13 here, is passed out through the
    // pointer.
    EXPECT_FALSE(NuvToolsMetricsImpl::readMetadataInMetricsFolder(folder(), &error).has_value());
    EXPECT_EQ(error.code, 13);
    EXPECT_FALSE(NuvToolsMetricsImpl::saveMetadataInMetricsFolder(folder(), "checkpoint"));

    // The sender still takes and releases SendLock (one release line) but skips the flush. Neither
    // SendLock nor CrashesLock is left behind.
    NuvToolsMetricsImpl::sendNuvToolsMetricsInternal();
    NuvToolsMetricsImpl::checkForNuvToolsCrashesInternal();
    EXPECT_EQ(wrapper_->flushes, 0);
    EXPECT_FALSE(locks->exists(folder() / "SendLock"));
    EXPECT_FALSE(locks->exists(folder() / "CrashesLock"));
    EXPECT_EQ(countLines(kReleased), 1);
    int why = 0;
    for (const auto& line : logLines()) why += line.find("Metadata Lock not acquired") != std::string::npos;
    // A lower bound: the reason appears in at least three lines across the failed accesses above.
    EXPECT_GE(why, 3);
}

class SenderTest : public metricstest::MetricsStartupFixture {};

// With no metadata file, the first run flushes.
TEST_F(SenderTest, FlushesAtMostOncePer600SecondsAndRecordsTheSendTime) {
    const auto before = std::chrono::system_clock::now() - 1s;
    NuvToolsMetricsImpl::sendNuvToolsMetricsInternal();  // no metadata yet
    EXPECT_EQ(wrapper_->flushes, 1);
    const auto sent = metadataDate("sendTimestamp");
    ASSERT_TRUE(sent.has_value());
    EXPECT_GE(*sent, before);

    NuvToolsMetricsImpl::sendNuvToolsMetricsInternal();
    EXPECT_EQ(wrapper_->flushes, 1);
    // The second run finds the time just saved, so it skips the flush and leaves the date
    // unchanged. It still takes and releases the lock, as the counts of 2 show.
    EXPECT_EQ(metadataDate("sendTimestamp"), sent);  // not rewritten
    EXPECT_EQ(countLines(kRecentlySent), 1);
    EXPECT_EQ(countLines(kAcquired), 2);
    EXPECT_EQ(countLines(kReleased), 2);
    EXPECT_FALSE(fs::exists(folder() / "SendLock"));

    // Worked cases for the 600 s interval: 595 s old is recent, so no flush; 605 s old flushes. 30
    // s or 600 s in the future still count as recent, while a year in the future counts as a clock
    // moved back and flushes.
    struct Case {
        std::chrono::seconds age;
        bool flushes;
    };
    // Ahead of the clock: within an interval it still counts as recent;
    // further ahead the clock was moved back, and sending goes on.
    for (const Case& c : {Case{595s, false}, Case{605s, true}, Case{-30s, false}, Case{-600s, false},
                          Case{-3600 * 24 * 365s, true}}) {
        // Each case replaces the whole file with only sendTimestamp and checks that one run added
        // 0 or 1 flushes.
        writeMetadata({{"sendTimestamp", plist::Value(ago(c.age))}});
        const int flushesBefore = wrapper_->flushes;
        NuvToolsMetricsImpl::sendNuvToolsMetricsInternal();
        EXPECT_EQ(wrapper_->flushes - flushesBefore, c.flushes ? 1 : 0) << c.age.count();
    }
}

TEST_F(SenderTest, ASendLockOfAnotherPartyStopsTheRunSilentlyUntilItIsAbandoned) {
    ASSERT_TRUE(NuvToolsMetricsImpl::metricsFolderExists());
    const fs::path sendLock = folder() / "SendLock";
    // The empty folder entry stands for a lock that another process holds.
    fs::create_directory(sendLock);  // the platform lock's entry, made just now
    locktest::backdate(sendLock, 590s);  // whole seconds: well inside the threshold
    // A lock held by someone else ends the run before anything is logged: no acquired or released
    // line, and the entry stays in place.
    NuvToolsMetricsImpl::sendNuvToolsMetricsInternal();
    EXPECT_EQ(wrapper_->flushes, 0);
    EXPECT_TRUE(fs::exists(sendLock));
    EXPECT_EQ(countLines(kAcquired), 0);
    EXPECT_EQ(countLines(kReleased), 0);

    // At 601 s the entry counts as abandoned: the run takes it, flushes and removes it afterwards.
    locktest::backdate(sendLock, 601s);  // left behind by a process that died
    NuvToolsMetricsImpl::sendNuvToolsMetricsInternal();
    EXPECT_EQ(wrapper_->flushes, 1);
    EXPECT_FALSE(fs::exists(sendLock));
}

TEST_F(SenderTest, WithoutAWrapperNothingFlushesButTheRunStillCompletes) {
    // With both slots empty the run still takes and releases the lock and saves the send time.
    NuvToolsMetricsImpl::setMetricsWrapper(nullptr);
    NuvToolsMetricsImpl::setLibraryWrapper(nullptr);
    NuvToolsMetricsImpl::sendNuvToolsMetricsInternal();
    EXPECT_EQ(countLines(kReleased), 1);
    EXPECT_TRUE(metadataDate("sendTimestamp").has_value());
}

TEST_F(SenderTest, AnotherRecordWrapperLeavesSendingAndShutdownToTheLibraryWrapper) {
    // Records go elsewhere (a capturing wrapper, say): the library is still
    // flushed and shut down.
    NuvToolsMetricsImpl::setMetricsWrapper(std::make_shared<testing::CapturingMetricsWrapper>());
    // The flush goes to the library wrapper, wrapper_, even though records now go to the capturing
    // wrapper.
    NuvToolsMetricsImpl::sendNuvToolsMetricsInternal();
    EXPECT_EQ(wrapper_->flushes, 1);
    NuvToolsMetricsImpl::shutdown();
    EXPECT_EQ(wrapper_->shutdowns, 1);
}

class TimersTest : public metricstest::MetricsStartupFixture {};

TEST_F(TimersTest, TheSenderFiresAfter5SecondsThenEvery600OnANewThread) {
    std::atomic<int> flushesOnMainThread{0};
    // Counts flushes made on the run loop's main thread; zero at the end shows each timed run
    // worked on another thread.
    wrapper_->onFlush = [&] { flushesOnMainThread += runLoop_->isMainThread() ? 1 : 0; };
    NuvToolsMetricsImpl::initMetricsSender();
    EXPECT_EQ(runLoop_->activeTimerCount(), 1u);
    // Nothing runs at 4999 ms, and the extra 1 ms reaches the 5 s first firing. waitForTimedRuns
    // lets the started run finish before the log is counted.
    runLoop_->advance(4999ms);
    NuvToolsMetricsImpl::waitForTimedRuns();
    EXPECT_EQ(countLines(kAcquired), 0);
    runLoop_->advance(1ms);
    NuvToolsMetricsImpl::waitForTimedRuns();
    EXPECT_EQ(countLines(kAcquired), 1);
    EXPECT_EQ(wrapper_->flushes, 1);

    // The next firing comes 600 s after the first. The saved send time is on the real clock and
    // only moments old, so that run finds it recent and does not flush.
    runLoop_->advance(599999ms);
    NuvToolsMetricsImpl::waitForTimedRuns();
    EXPECT_EQ(countLines(kAcquired), 1);
    runLoop_->advance(1ms);
    NuvToolsMetricsImpl::waitForTimedRuns();
    EXPECT_EQ(countLines(kAcquired), 2);
    EXPECT_EQ(countLines(kRecentlySent), 1);  // on the real clock, just flushed
    // After two firings one timer is still active, so the sender timer repeats.
    EXPECT_EQ(runLoop_->activeTimerCount(), 1u);
    EXPECT_EQ(flushesOnMainThread, 0);
}

TEST_F(TimersTest, TheCrashCheckFiresAfterHalfASecondThenEvery8Hours) {
    auto reporter = std::make_shared<FakeCrashReporter>();
    Platform::set<CrashReporter>(reporter);
    std::atomic<int> onMainThread{0};
    reporter->setOnQuery([&] { onMainThread += runLoop_->isMainThread() ? 1 : 0; });
    NuvToolsMetricsImpl::initCrashCollector();
    // The first check comes at 500 ms and the next 28800 s, that is 8 hours, later.
    runLoop_->advance(499ms);
    NuvToolsMetricsImpl::waitForTimedRuns();
    EXPECT_EQ(countLines(kCrashStart), 0);
    runLoop_->advance(1ms);
    NuvToolsMetricsImpl::waitForTimedRuns();
    EXPECT_EQ(countLines(kCrashStart), 1);
    EXPECT_TRUE(metadataDate("checkpoint").has_value());

    runLoop_->advance(28800s - 1ms);
    NuvToolsMetricsImpl::waitForTimedRuns();
    EXPECT_EQ(countLines(kCrashStart), 1);
    runLoop_->advance(1ms);
    NuvToolsMetricsImpl::waitForTimedRuns();
    EXPECT_EQ(countLines(kCrashStart), 2);
    EXPECT_EQ(reporter->queries().size(), 1u);  // the second run found the checkpoint recent
    EXPECT_EQ(onMainThread, 0);
}

// Two processes share the folder: only one of them works per interval.
class TwoProcessTest : public metricstest::MetricsStartupFixture {
protected:
    // Forks two children that wait at a barrier, then run `run` together;
    // each exits with the number of flushes or records it made.
    std::vector<int> runInTwoProcesses(void (*run)()) {
        NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);  // children write no log lines
        LogFacility::shared().flush();
        // The pipe works as a barrier: read returns end-of-file only once every write end is
        // closed, so each child closes its own copy. The children then wait until the parent
        // closes the last write end.
        int barrier[2];
        EXPECT_EQ(::pipe(barrier), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 2; ++i) {
            children.push_back(locktest::spawnChild([&] {
                ::close(barrier[1]);
                char c;
                (void)::read(barrier[0], &c, 1);
                run();
                // After fork each child has its own copy of the fake, so its exit value counts
                // only the flushes and records it made itself.
                return wrapper_->flushes + static_cast<int>(wrapper_->records().size());
            }));
        }
        ::close(barrier[0]);
        ::close(barrier[1]);  // both start
        std::vector<int> results;
        for (pid_t child : children) results.push_back(locktest::waitChild(child));
        return results;
    }
};

TEST_F(TwoProcessTest, OnlyOneOfTwoSendersFlushes) {
    // The 300 ms flush keeps the winning sender holding SendLock while the other one tries.
    wrapper_->flushDelay = 300ms;
    ASSERT_TRUE(NuvToolsMetricsImpl::metricsFolderExists());
    const auto results = runInTwoProcesses(&NuvToolsMetricsImpl::sendNuvToolsMetricsInternal);
    ASSERT_EQ(results.size(), 2u);
    // Together the two children made exactly one flush, whichever child it was.
    EXPECT_EQ(results[0] + results[1], 1) << results[0] << " " << results[1];
    EXPECT_TRUE(metadataDate("sendTimestamp").has_value());
    EXPECT_FALSE(fs::exists(folder() / "SendLock"));

    // A later process finds the recent send time.
    const auto again = runInTwoProcesses(&NuvToolsMetricsImpl::sendNuvToolsMetricsInternal);
    // Both children in the second round find the saved time recent, so neither flushes.
    EXPECT_EQ(again[0] + again[1], 0);
}

}  // namespace
}  // namespace nuv
