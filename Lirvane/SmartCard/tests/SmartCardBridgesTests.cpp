// The log and metrics bridges: the level gate and line of SmartCardLogger, and
// the three "SmartCard" records of the metrics wrapper.

#include <gtest/gtest.h>

#include "Lirvane/SmartCard/NuvSmartCardWrapper.h"
#include "Lirvane/SmartCard/SmartCardLogger.h"
#include "Lirvane/SmartCard/SmartCardMetrics.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "common/NuvToolsMetrics/testing/CapturingMetricsWrapper.h"
#include "logging/LogFacility.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Platform.h"
#include "platform/testing/FakeSecurityAPI.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/FixedPreferredLanguages.h"
#include "platform/testing/MemoryPreferences.h"

namespace nuv {
namespace {

// Each test gets a capturing log sink and a capturing metrics wrapper, so written lines and
// records can be read back.
class SmartCardBridges : public ::testing::Test {
protected:
    // Installs a fresh sink as the only sink. Registers fixed platform fakes and the capturing
    // metrics wrapper so that every log line and record lands where the tests read it.
    void SetUp() override {
        sink_ = std::make_shared<testing::CapturingSink>();
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
        Platform::setMainBundle(Bundle("/opt/Nuv/Applications/Nuv Edit.app",
                                       {{"CFBundleIdentifier", "com.nuv.Nuv-Edit"}, {"CFBundleVersion", "7.1.2"}}));
        Platform::set<OperatingSystem>(std::make_shared<FixedOperatingSystem>("12"));
        Platform::set<PreferredLanguages>(
            std::make_shared<FixedPreferredLanguages>(std::vector<std::string>{"en-GB"}));
        NuvToolsMetricsImpl::setMetricsWrapper(wrapper_);
        Platform::set<security::SmartCardPlatform>(std::make_shared<testing::FakeSmartCardPlatform>());
    }
    // Drains pending metrics before detaching the capturing wrapper. Restores the default log
    // level, which one test changes, and clears every Platform registration.
    void TearDown() override {
        NuvToolsMetricsImpl::waitForBackgroundMetrics();
        NuvToolsMetricsImpl::setMetricsWrapper(nullptr);
        LogFacility::shared().removeAllSinks();
        NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
        Platform::reset();
    }
    // Flushes the facility before reading, so lines written just before are counted.
    std::vector<std::string> lines() {
        LogFacility::shared().flush();
        return sink_->texts();
    }

    std::shared_ptr<testing::CapturingSink> sink_;
    // Built with the fixture, before SetUp hands it to NuvToolsMetricsImpl; each record in these
    // tests is read from it.
    std::shared_ptr<testing::CapturingMetricsWrapper> wrapper_ = std::make_shared<testing::CapturingMetricsWrapper>();
};

TEST_F(SmartCardBridges, TheLevelGateDecidesAndTheLineNamesTheFunction) {
    // One pass at the default level and one with debug enabled. Each pass gets a fresh sink, so
    // the first pass's lines do not count in the second.
    for (std::int32_t level : {LogLevelDefault, LogLevelDebugEnabled}) {
        sink_ = std::make_shared<testing::CapturingSink>();
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
        // SmartCardLogger::enabled reads this level, so debug messages are formatted and written
        // only in the debug pass.
        NVLog::sharedLog().setGeneralLogLevel(level);
        NuvSmartCardWrapper wrapper(std::make_shared<SmartCardMetricsWrapper>());
        wrapper.executeCommand(R"({"command":"nothing"})");
        const auto written = lines();
        const bool debugWritten =
            std::find(written.begin(), written.end(),
                      "[SmartCard NuvSmartCardWrapper] - NuvSmartCardWrapper: Instance initialized") != written.end();
        // The initialization line must appear exactly when the level enables debug.
        EXPECT_EQ(debugWritten, level == LogLevelDebugEnabled);
        // The executing line must appear at both levels, with the function name in brackets and
        // the request text verbatim.
        EXPECT_NE(std::find(written.begin(), written.end(),
                            "[SmartCard executeCommand] - NuvSmartCardWrapper: Executing SmartCard command: "
                            "{\"command\":\"nothing\"}"),
                  written.end());
    }
}

// The three record calls must give three records named "SmartCard", in call order, made on the
// test thread.
TEST_F(SmartCardBridges, EachMetricBecomesOneSmartCardRecord) {
    SmartCardMetricsWrapper wrapper;
    wrapper.recordCommandMetric("SignHashCommand", "Error", "UserCanceled", "12");
    wrapper.recordAvailableReadersMetric("Success", "3");
    wrapper.recordUnexpectedExceptionMetric("Key.signHash.SecurityFramework", "Context: x");
    // Waits for metrics sent in the background before the records are read.
    NuvToolsMetricsImpl::waitForBackgroundMetrics();
    const auto records = wrapper_->records();
    ASSERT_EQ(records.size(), 3u);
    // Expected fields per record in call order. The two records built without a time must read
    // back an empty total_time, and the exception record's location shows under result.
    const struct {
        const char* eventType;
        const char* result;
        const char* details;
        const char* time;
    } expected[] = {{"SignHashCommand", "Error", "UserCanceled", "12"},
                    {"AvailableReaders", "Success", "3", ""},
                    {"UnexpectedException", "Key.signHash.SecurityFramework", "Context: x", ""}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].name, "SmartCard");
        EXPECT_EQ(records[i].params.at("event_type"), expected[i].eventType);
        EXPECT_EQ(records[i].params.at("result"), expected[i].result);
        EXPECT_EQ(records[i].params.at("result_details"), expected[i].details);
        EXPECT_EQ(records[i].params.at("total_time"), expected[i].time);
        EXPECT_EQ(records[i].thread, std::this_thread::get_id());
    }
}

// Repeated calls to SmartCardMetricsWrapper::shared() must return the same pointer, the one its
// slot made on first use.
TEST_F(SmartCardBridges, TheSharedEntryAndWrapperAreMadeOnce) {
    EXPECT_EQ(&NuvSmartCardWrapper::shared(), &NuvSmartCardWrapper::shared());
    EXPECT_EQ(SmartCardMetricsWrapper::shared(), SmartCardMetricsWrapper::shared());
}

}  // namespace
}  // namespace nuv
