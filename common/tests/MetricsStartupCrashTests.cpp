/*
 * Tests the startup crash check of NuvToolsMetricsImpl: how it picks the start of the look-back
 * window from the stored checkpoint, how crash-report application names map to metric component
 * names, and how a full check queries the installed CrashReporter and records Application_crash
 * events. The query is guarded by a CrashesLock directory in the metrics folder. Fixture tests
 * install a FakeCrashReporter through Platform::set and read the checkpoint back from the metadata
 * file after each run. The real-crash tests first crash helper processes and install a
 * SignalCrashReporter over the crash-report folder, and one of them forks two checking children
 * that a pipe releases together.
 */
#include <signal.h>

#include <map>
#include <set>

#include "common/tests/CrashTestSupport.h"
#include "common/tests/LockTestSupport.h"
#include "common/tests/MetricsStartupTestSupport.h"
#include "platform/Folders.h"
#include "platform/linux/SignalCrashReporter.h"
#include "platform/testing/FakeCrashReporter.h"

namespace nuv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using metricstest::ago;
using Date = plist::Date;

// The names the programs' crash reporters write (each program's main).
const std::vector<std::string> kAskedFor{"Nuv Local Com Server",    "Nuv Edit",
                                         "Nuv Device Trust",        "NuvEditFinderExtension",
                                         "NuvToolsSafariExtension", "Nuv Tools Installer"};

// The cases pin three regions of checkpoint age. An age of 8 hours or more gives a start of the
// checkpoint, clamped to 7 days, so 9 days yields now minus 604800 s. An age under 8 hours, down
// to 8 hours in the future, gives nullopt and the check is skipped. Beyond 8 hours in the future,
// or with no usable checkpoint, the start is now.
TEST(CrashCheckPoint, StartsAtTheCheckpointAtMost7DaysBackAndSkipsWithin8Hours) {
    const Date now = Date(std::chrono::seconds(1'800'000'000));
    struct Case {
        const char* what;
        std::optional<plist::Dictionary> metadata;
        std::optional<Date> start;
    };
    // A negative age puts the checkpoint in the future, as after the clock was set back.
    const auto at = [&](std::chrono::seconds age) { return plist::Value(now - age); };
    const std::vector<Case> cases{
        {"no metadata", std::nullopt, now},
        {"no checkpoint", plist::Dictionary{{"sendTimestamp", at(10s)}}, now},
        {"checkpoint not a date", plist::Dictionary{{"checkpoint", "yesterday"}}, now},
        {"9 days old", plist::Dictionary{{"checkpoint", at(9 * 86400s)}}, now - 604800s},
        {"exactly 7 days old", plist::Dictionary{{"checkpoint", at(604800s)}}, now - 604800s},
        {"1 day old", plist::Dictionary{{"checkpoint", at(86400s)}}, now - 86400s},
        {"exactly 8 hours old", plist::Dictionary{{"checkpoint", at(28800s)}}, now - 28800s},
        {"7 h 59 min old", plist::Dictionary{{"checkpoint", at(28740s)}}, std::nullopt},
        {"8 hours less 1 ms", plist::Dictionary{{"checkpoint", plist::Value(now - 28800s + 1ms)}},
         std::nullopt},
        {"1 hour ahead", plist::Dictionary{{"checkpoint", at(-3600s)}}, std::nullopt},
        {"8 hours ahead", plist::Dictionary{{"checkpoint", at(-28800s)}}, std::nullopt},
        {"more than 8 hours ahead (clock moved back)",
         plist::Dictionary{{"checkpoint", at(-28801s)}}, now},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NuvToolsMetricsImpl::calculateCrashCheckPointDateWithMetricsMetadata(c.metadata, now),
                  c.start)
            << c.what;
    }
}

// Matching is exact: a different case, a trailing space and the empty string all give Unknown,
// while both "Device Trust" and "Nuv Device Trust" give Device Trust.
TEST(CrashAppNames, MapExactlyAndEverythingElseIsUnknown) {
    const std::vector<std::pair<std::string, std::string>> table{
        {"Nuv Local Com Server", "Nuv Local Com Server"},
        {"Nuv Edit", "Nuv Edit Mac"},
        {"Device Trust", "Device Trust"},
        {"Nuv Device Trust", "Device Trust"},
        {"NuvEditFinderExtension", "Nuv Edit Finder Extension"},
        {"NuvToolsSafariExtension", "Nuv Edit Safari Extension"},
        {"Nuv Tools Mac dmg", "Unknown"},
        {"nuv edit", "Unknown"},
        {"Nuv Edit ", "Unknown"},
        {"", "Unknown"},
    };
    for (const auto& [name, metricName] : table)
        EXPECT_EQ(NuvToolsMetricsImpl::getMetricAppNameFromCrashAppName(name), metricName) << name;
}

class CrashCheckTest : public metricstest::MetricsStartupFixture {
protected:
    void SetUp() override {
        MetricsStartupFixture::SetUp();
        // Installed after the base setup so that every check in these tests queries the fake.
        Platform::set<CrashReporter>(reporter_);
    }
    std::shared_ptr<FakeCrashReporter> reporter_ = std::make_shared<FakeCrashReporter>();
};

TEST_F(CrashCheckTest, TheFirstCheckEverStartsNowAndWritesTheCheckpoint) {
    // This crash is 60 s old, before a start of now, so the first run records nothing.
    reporter_->addReport("old", {"Nuv Edit", ago(60s), "old crash"});
    const auto before = std::chrono::system_clock::now();
    NuvToolsMetricsImpl::checkForNuvToolsCrashesInternal();
    const auto after = std::chrono::system_clock::now();

    const auto queries = reporter_->queries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].applicationNames, kAskedFor);
    EXPECT_GE(queries[0].since, before);
    EXPECT_LE(queries[0].since, after);
    EXPECT_TRUE(wrapper_->records().empty());
    const auto checkpoint = metadataDate("checkpoint");
    ASSERT_TRUE(checkpoint.has_value());
    // The checkpoint may fall up to a second below the moment the run started.
    EXPECT_GE(*checkpoint, before - 1s);  // the file keeps whole seconds
    // The lock directory is gone once the run ends.
    EXPECT_FALSE(fs::exists(folder() / "CrashesLock"));

    // A second run within 8 hours asks nothing and keeps the checkpoint.
    NuvToolsMetricsImpl::checkForNuvToolsCrashesInternal();
    // The checkpoint is now under 8 hours old, so the second run makes no query.
    EXPECT_EQ(reporter_->queries().size(), 1u);
    EXPECT_EQ(metadataDate("checkpoint"), checkpoint);
}

TEST_F(CrashCheckTest, RecordsEachKnownApplicationsReportAfterReleasingTheLock) {
    writeMetadata({{"checkpoint", plist::Value(ago(9 * 86400s))}});
    // One hour ago, cut to whole seconds, plus 250 ms; crash_time must come out as the whole
    // seconds alone.
    const Date crashed = Date(std::chrono::seconds(
        std::chrono::duration_cast<std::chrono::seconds>(ago(3600s).time_since_epoch()).count()) + 250ms);
    reporter_->addReport("1", {"Nuv Edit", crashed, "report one"});
    // This name maps to Unknown, and the expected two records show that it yields none.
    reporter_->addReport("2", {"Nuv Tools Mac dmg", crashed, "installer report"});
    reporter_->addReport("3", {"NuvEditFinderExtension", crashed, "report three"});
    // Eight days old, before the 7-day start, so no record is expected from it.
    reporter_->addReport("4", {"Nuv Local Com Server", ago(8 * 86400s), "too old"});
    bool lockHeldDuringQuery = false;
    bool lockHeldWhileRecording = false;
    // Probes record whether the lock directory exists at query time and at any record call.
    reporter_->setOnQuery([&] { lockHeldDuringQuery = fs::exists(folder() / "CrashesLock"); });
    wrapper_->onRecord = [&] { lockHeldWhileRecording |= fs::exists(folder() / "CrashesLock"); };

    NuvToolsMetricsImpl::checkForNuvToolsCrashesInternal();

    const auto queries = reporter_->queries();
    ASSERT_EQ(queries.size(), 1u);
    const auto lookBack = std::chrono::system_clock::now() - queries[0].since;
    // The 9-day checkpoint is clamped to 604800 s; the extra 60 s covers the run time.
    EXPECT_GE(lookBack, 604800s);
    EXPECT_LT(lookBack, 604800s + 60s);
    EXPECT_TRUE(lockHeldDuringQuery);
    EXPECT_FALSE(lockHeldWhileRecording);

    const auto records = wrapper_->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].params.at("component"), "Nuv Edit Mac");
    EXPECT_EQ(records[0].params.at("detail"), "report one");
    EXPECT_EQ(records[1].params.at("component"), "Nuv Edit Finder Extension");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(crashed.time_since_epoch()).count();
    for (const auto& record : records) {
        EXPECT_EQ(record.name, "Application_crash");
        EXPECT_EQ(record.params.at("category"), "plugins_crashes");
        EXPECT_EQ(record.params.at("event_type"), "Unknown");
        EXPECT_EQ(record.params.at("crash_time"), std::to_string(seconds));
        EXPECT_EQ(record.params.at("application_version"), "4.5.6");
        EXPECT_EQ(record.params.at("environment"), "Prod");
        for (const char* field : {"event_guid", "created", "os_version"})
            EXPECT_FALSE(record.params.at(field).empty()) << field;
        // Records carry crash_time and must not carry event_time.
        EXPECT_EQ(record.params.count("event_time"), 0u);
    }
}

TEST_F(CrashCheckTest, AnEmptyAnswerStillSavesTheCheckpoint) {
    // Five seconds past the 8-hour threshold, so the check does query.
    writeMetadata({{"checkpoint", plist::Value(ago(28800s + 5s))}});
    const auto before = std::chrono::system_clock::now() - 1s;
    NuvToolsMetricsImpl::checkForNuvToolsCrashesInternal();
    // The answer is empty, yet the checkpoint still moves to about now.
    EXPECT_EQ(reporter_->queries().size(), 1u);
    EXPECT_GE(metadataDate("checkpoint").value(), before);
}

TEST_F(CrashCheckTest, ACrashesLockOfAnotherPartyStopsTheRun) {
    ASSERT_TRUE(NuvToolsMetricsImpl::metricsFolderExists());
    // A directory made beforehand stands for a run in another process holding the lock.
    fs::create_directory(folder() / "CrashesLock");
    NuvToolsMetricsImpl::checkForNuvToolsCrashesInternal();
    EXPECT_TRUE(reporter_->queries().empty());
    EXPECT_FALSE(metadataDate("checkpoint").has_value());
    // The run stops before querying and leaves the other party's lock in place.
    EXPECT_TRUE(fs::exists(folder() / "CrashesLock"));
}

// A program that really crashed: the report its handler wrote into the
// crash-report folder becomes one record, whichever of two programs checks.
class CrashCheckDeathTest : public metricstest::MetricsStartupFixture {};

TEST_F(CrashCheckDeathTest, WithoutAnInstalledCrashReporterTheProgramEnds) {
    writeMetadata({{"checkpoint", plist::Value(ago(9 * 3600s))}});
    // This fixture installs no CrashReporter, so a due check ends the process with a message
    // naming it.
    EXPECT_DEATH(NuvToolsMetricsImpl::checkForNuvToolsCrashesInternal(), "CrashReporter");
}

class RealCrashTest : public metricstest::MetricsStartupFixture {};

TEST_F(RealCrashTest, AChildThatCrashedIsRecordedOnceAcrossTwoProcesses) {
    writeMetadata({{"checkpoint", plist::Value(ago(9 * 3600s))}});
    const fs::path reports = Platform::folders().crashReports();
    // Each helper writes its report into this folder, and the reporter reads it back from there.
    Platform::set<CrashReporter>(std::make_shared<SignalCrashReporter>(reports));
    const auto ending = crashtest::runHelper({reports.string(), "Nuv Edit", "segv"});
    ASSERT_TRUE(ending.signalled);
    ASSERT_EQ(ending.code, SIGSEGV);
    // This name maps to Unknown, so its abort must not add a second record.
    const auto other = crashtest::runHelper({reports.string(), "Nuv Tools Mac dmg", "abort"});
    ASSERT_TRUE(other.signalled);

    // Two processes check at once: exactly one records the crash.
    NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
    // Flushed before forking so that buffered log output is not written again by both children.
    LogFacility::shared().flush();
    int barrier[2];
    ASSERT_EQ(::pipe(barrier), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        // Each child blocks on the pipe; the read returns at end of file only once every write end
        // is closed, and it runs the check when it wakes.
        children.push_back(locktest::spawnChild([&] {
            ::close(barrier[1]);
            char c;
            (void)::read(barrier[0], &c, 1);
            NuvToolsMetricsImpl::checkForNuvToolsCrashesInternal();
            const auto records = wrapper_->records();
            // A child that lost the race returns 0, and a duplicate would return 2.
            if (records.size() != 1) return static_cast<int>(records.size());
            const auto& p = records[0].params;
            const bool shaped = records[0].name == "Application_crash" && p.at("component") == "Nuv Edit Mac" &&
                                p.at("detail").find("Signal: 11 (SIGSEGV)") != std::string::npos &&
                                p.at("category") == "plugins_crashes";
            // A wrong record returns 10, so it can never sum to 1.
            return shaped ? 1 : 10;
        }));
    }
    ::close(barrier[0]);
    ::close(barrier[1]);
    int total = 0;
    for (pid_t child : children) total += locktest::waitChild(child);
    // A total of 1 means exactly one child recorded the SIGSEGV crash with the right shape.
    EXPECT_EQ(total, 1);

    // The checkpoint moved on: the same crash is not recorded again.
    NuvToolsMetricsImpl::checkForNuvToolsCrashesInternal();
    // Children record into their own process memory, so the parent starts empty. The checkpoint a
    // child saved is now under 8 hours old, so no record appears.
    EXPECT_TRUE(wrapper_->records().empty());
}


// Each program the suite installs dies under the name its main gives its crash
// reporter; one check reports every one of them.
TEST_F(RealCrashTest, EveryInstalledProgramsCrashIsReported) {
    writeMetadata({{"checkpoint", plist::Value(ago(9 * 3600s))}});
    const fs::path reports = Platform::folders().crashReports();
    Platform::set<CrashReporter>(std::make_shared<SignalCrashReporter>(reports));
    // Keys are the names each helper crashes under, and values are the components expected in the
    // records.
    const std::map<std::string, std::string> programs{
        {"Nuv Edit", "Nuv Edit Mac"},
        {"Nuv Local Com Server", "Nuv Local Com Server"},
        {"Nuv Device Trust", "Device Trust"},
        {"NuvEditFinderExtension", "Nuv Edit Finder Extension"},
        {"NuvToolsSafariExtension", "Nuv Edit Safari Extension"},
    };
    for (const auto& [program, component] : programs)
        ASSERT_TRUE(crashtest::runHelper({reports.string(), program, "segv"}).signalled) << program;

    NuvToolsMetricsImpl::checkForNuvToolsCrashesInternal();

    std::set<std::string> reported;
    for (const auto& record : wrapper_->records()) reported.insert(record.params.at("component"));
    std::set<std::string> expected;
    for (const auto& [program, component] : programs) expected.insert(component);
    // Sets are compared, so neither the order of records nor the order of crashes matters.
    EXPECT_EQ(reported, expected);
}

}  // namespace
}  // namespace nuv
