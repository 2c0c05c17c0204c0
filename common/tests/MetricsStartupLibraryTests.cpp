/*
 * Tests of starting the metrics library through NuvToolsMetricsImpl. The fixture clears both
 * wrappers, so a start has to build one through the installed maker, which hands out the fixture's
 * fake every time and counts how often it was called. Every configuration field is checked inside
 * the fake's onInitialize hook, at the moment the library is initialised. Further tests cover
 * folder and store permissions under umask 022, a metrics folder that cannot be made, the log
 * helper's level mapping, and where fedRampMode is read from.
 */
#include <sys/stat.h>

#include <fstream>

#include "common/NuvToolsMetrics/NuvToolsMetricsLogHelper.h"
#include "common/tests/MetricsStartupTestSupport.h"
#include "metrics/NuvToolsMetricsConfig.h"
#include "platform/Deployment.h"

namespace nuv {
namespace {
namespace fs = std::filesystem;

class LibraryStartTest : public metricstest::MetricsStartupFixture {
protected:
    void SetUp() override {
        MetricsStartupFixture::SetUp();
        NuvToolsMetricsImpl::setMetricsWrapper(nullptr);  // not started yet
        NuvToolsMetricsImpl::setLibraryWrapper(nullptr);
        Platform::setDeployment(Deployment(plist::Dictionary{{"MetricsEndpointHost", "metrics.example.test"}}));
        made_ = 0;
        // The maker returns the same fake each time, so made_ counts starts while the fake's
        // counters keep adding up across them.
        NuvToolsMetricsImpl::setMetricsWrapperMaker([this] {
            ++made_;
            return wrapper_;
        });
        // Keeps the device ID of each start, which is nullopt when the start has none. It also
        // pins the fixed settings: posting every 600 s with no initial delay, postMaxRecords 0 and
        // a store capped at 5000 records.
        wrapper_->onInitialize = [this](const NuvToolsMetricsConfig& config) {
            deviceId_ = config.deviceID();
            EXPECT_EQ(config.applicationID(), "Nuv Tools Mac dmg");
            EXPECT_EQ(config.applicationName(), "Nuv Tools Mac dmg");
            EXPECT_EQ(config.applicationVersion(), "4.5.6");
            EXPECT_EQ(config.metricCollectionURL(),
                      "https://metrics.example.test/index.php?rm=nuv_gen204_sync_record");
            EXPECT_EQ(fs::path(config.metricDataPath()), folder() / "NuvTools_Metrics.db");
            EXPECT_EQ(fs::path(config.metricsFolderPath()), folder());
            EXPECT_EQ(config.postIntervalInSeconds(), 600);
            EXPECT_EQ(config.initialPostDelaySeconds(), 0);
            EXPECT_EQ(config.postMaxRecords(), 0);
            EXPECT_EQ(config.dbMaxRecords(), 5000);
            EXPECT_TRUE(std::dynamic_pointer_cast<NuvToolsMetricsLogHelper>(config.logHelper()));
            // The wrapper is in place before the library starts.
            EXPECT_EQ(NuvToolsMetricsImpl::metricsWrapper(), wrapper_);
        };
    }
    int made_ = 0;
    std::optional<std::string> deviceId_;
};

TEST_F(LibraryStartTest, StartsTheLibraryWithTheConfigurationAndKeepsTheWrapper) {
    NuvToolsMetricsImpl::initMetricsLibrary("DEVICE-1");
    EXPECT_EQ(made_, 1);
    EXPECT_EQ(wrapper_->initializations, 1);
    EXPECT_EQ(deviceId_, "DEVICE-1");
    EXPECT_TRUE(fs::is_directory(folder()));

    // The second start calls the maker again and overwrites deviceId_. made_ going from 1 to 2
    // shows the wrapper was built anew rather than reused.
    NuvToolsMetricsImpl::initMetricsLibraryWithoutDeviceId();  // replaces the wrapper
    EXPECT_EQ(made_, 2);
    EXPECT_EQ(deviceId_, std::nullopt);

    NuvToolsMetricsImpl::shutdown();
    EXPECT_EQ(wrapper_->shutdowns, 1);
    // shutdown() calls Shutdown on the library but leaves both wrapper slots set.
    EXPECT_EQ(NuvToolsMetricsImpl::metricsWrapper(), wrapper_);  // stays after shutdown
    EXPECT_EQ(NuvToolsMetricsImpl::libraryWrapper(), wrapper_);
}

TEST_F(LibraryStartTest, TheMetricsFolderAndItsStoreAreTheUsersAlone) {
    const auto modeOf = [](const fs::path& path) { return fs::status(path).permissions(); };
    // With umask 022, ordinary creation would give 0755 folders and 0644 files, so the 0700 and
    // 0600 results come from the start-up code itself. The old mask is put back after the second
    // start.
    const mode_t before = ::umask(022);
    NuvToolsMetricsImpl::initMetricsLibrary("DEVICE-1");
    EXPECT_EQ(modeOf(folder()), fs::perms(0700));
    EXPECT_EQ(modeOf(folder() / "NuvTools_Metrics.db"), fs::perms(0600));  // made before the collector opens it

    // What an earlier version left open is tightened at the next start.
    fs::permissions(folder(), fs::perms(0755));
    // Opening in append mode creates each file without truncating it, and 0644 stands for
    // permissions looser than the store should have.
    for (const char* name : {"NuvTools_Metrics.db", "NuvTools_Metrics.db-journal", "MetricsMetadata.plist"}) {
        std::ofstream(folder() / name, std::ios::app) << "";
        fs::permissions(folder() / name, fs::perms(0644));
    }
    NuvToolsMetricsImpl::initMetricsLibrary("DEVICE-1");
    ::umask(before);
    EXPECT_EQ(modeOf(folder()), fs::perms(0700));
    for (const char* name : {"NuvTools_Metrics.db", "NuvTools_Metrics.db-journal", "MetricsMetadata.plist"})
        EXPECT_EQ(modeOf(folder() / name), fs::perms(0600)) << name;
}

TEST_F(LibraryStartTest, WithoutAMetricsFolderNothingStartsAndNothingIsRecorded) {
    // folder() ends in a separator, so the first parent_path only drops the empty last part. Two
    // calls therefore reach the container's Library folder, and a regular file put there blocks
    // the metrics folder.
    const fs::path library = folder().parent_path().parent_path();
    fs::create_directories(library.parent_path());
    std::ofstream(library) << "x";
    // With no folder, the maker is never called and both wrapper slots stay null.
    NuvToolsMetricsImpl::initMetricsLibrary("DEVICE-1");
    EXPECT_EQ(made_, 0);
    EXPECT_EQ(NuvToolsMetricsImpl::metricsWrapper(), nullptr);
    EXPECT_EQ(NuvToolsMetricsImpl::libraryWrapper(), nullptr);
    NuvToolsMetricsImpl::shutdown();  // nothing to shut down
    // With no wrapper the record has nowhere to go, so the fake still holds no records afterwards.
    NuvToolsMetricsImpl::metricForPNA("dropped");
    EXPECT_EQ(wrapper_->shutdowns, 0);
    EXPECT_TRUE(wrapper_->records().empty());
}

TEST_F(LibraryStartTest, TheLogHelperMapsLevelsToLogFlags) {
    NuvToolsMetricsLogHelper helper;
    // Levels 0 to 3 map to debug, info, warning and error in turn. Out-of-range values on either
    // side, 7 and -1, both fall back to error.
    const std::vector<std::pair<std::int32_t, std::int32_t>> levels{
        {0, LogFlagDebug}, {1, LogFlagInfo}, {2, LogFlagWarning}, {3, LogFlagError}, {7, LogFlagError},
        {-1, LogFlagError}};
    for (const auto& [level, flag] : levels) helper.logWithLevel(level, "line " + std::to_string(level));
    LogFacility::shared().flush();
    std::vector<std::pair<std::int32_t, std::string>> got;
    for (const auto& line : sink_->lines())
        if (line.text.starts_with("[NUVLogLevelHelper")) got.emplace_back(line.flag, line.text);
    ASSERT_EQ(got.size(), levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i) {
        EXPECT_EQ(got[i].first, levels[i].second);
        EXPECT_EQ(got[i].second, "[NUVLogLevelHelper logWithLevel] - line " + std::to_string(levels[i].first));
    }
}

TEST_F(LibraryStartTest, FedRampModeComesFromTheProgramsDefaultsBeforeTheSuite) {
    // Standard defaults are checked before the group suite: YES in the suite turns the mode on,
    // and NO in standard defaults turns it off again.
    EXPECT_FALSE(NuvToolsMetricsImpl::getFedRampMode());
    UserDefaults::suite(kNuvToolsGroupSuite).set("fedRampMode", "YES");
    EXPECT_TRUE(NuvToolsMetricsImpl::getFedRampMode());
    UserDefaults::standard().set("fedRampMode", "NO");
    EXPECT_FALSE(NuvToolsMetricsImpl::getFedRampMode());
}

}  // namespace
}  // namespace nuv
