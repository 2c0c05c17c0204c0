/*
 * End-to-end tests of NuvToolsDeviceIdManager with the platform wired to an in-memory preference
 * store, a fake serial number padded with whitespace, and a fixed operating system. Each test
 * starts and ends with both Platform and the facade reset. Each uses a semaphore name unique to
 * the process with a one-second wait, and by default sends every record's fields into records_
 * instead of the metrics library.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>

#include <mutex>

#include "DeviceId/DeviceIdPreferencesHelper.h"
#include "DeviceId/NuvToolsDeviceIdManager.h"
#include "DeviceId/tests/DeviceIdTestSupport.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "platform/Platform.h"
#include "platform/testing/FakeSerialNumber.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/MemoryPreferences.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;

const std::string kDomain(DeviceIdPreferencesHelper::applicationId);

class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resetting first clears anything an earlier test installed before this test's doubles go
        // in.
        Platform::reset();
        NuvToolsDeviceIdManager::reset();
        Platform::setPreferences(store_);
        Platform::set<SerialNumber>(serial_);
        Platform::set<OperatingSystem>(std::make_shared<FixedOperatingSystem>("12"));
        settings_.semaphoreName = deviceidtest::uniqueSemaphoreName("facade");
        settings_.semaphoreWaitLimit = 1000ms;
        settings_.recordSink = [this](const MetricParams& fields) { records_.push_back(fields); };
    }
    void TearDown() override {
        ::sem_unlink(settings_.semaphoreName.c_str());
        NuvToolsDeviceIdManager::reset();
        Platform::reset();
    }
    void put(const char* key, const std::string& value, PreferenceUser user) {
        store_->setValue(key, plist::Value(value), kDomain, user, PreferenceHost::Current);
    }
    std::vector<std::string> eventTypes() const {
        std::vector<std::string> types;
        for (const auto& r : records_) types.push_back(r.at("event_type"));
        return types;
    }

    std::shared_ptr<MemoryPreferences> store_ = std::make_shared<MemoryPreferences>();
    // The padding shows the split: stored data hold the trimmed "SER1", while records carry the
    // raw value.
    std::shared_ptr<FakeSerialNumber> serial_ = std::make_shared<FakeSerialNumber>(" SER1 \t");
    NuvToolsDeviceIdManager::Settings settings_;
    std::vector<MetricParams> records_;
};

TEST_F(FacadeTest, NewIdentifierIsStoredReturnedAndReported) {
    NuvToolsDeviceIdManager::init(settings_);
    const std::string deviceId = NuvToolsDeviceIdManager::getDeviceId();
    // 36 characters is a UUID in its hyphenated text form.
    EXPECT_EQ(deviceId.size(), 36u);
    EXPECT_EQ(store_->copyValue("deviceData", kDomain, PreferenceUser::Current,
                                PreferenceHost::Current),
              plist::Value(R"({"serialNumber":"SER1","version":1})"));

    NuvToolsDeviceIdManager::recordMetrics();
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].at("event_type"), "DeviceIdNew");
    EXPECT_EQ(records_[0].at("fq_rm"), " SER1 \t") << "the serial number as the platform gives it";
    EXPECT_NE(records_[0].at("result_details").find("DeviceIdManager.cpp"), std::string::npos);
    // A newly created identifier replaces no earlier one, so its record carries no result field.
    EXPECT_FALSE(records_[0].count("result"));
    NuvToolsDeviceIdManager::shutdown();
}

TEST_F(FacadeTest, MatchingGlobalIdentifierIsTheOneInUse) {
    // The global data match the trimmed serial, so the global identifier wins over the local one
    // and no record follows.
    put("deviceId", "global-id", PreferenceUser::Any);
    put("deviceData", R"({"version":1,"serialNumber":"SER1"})", PreferenceUser::Any);
    put("deviceId", "old-local", PreferenceUser::Current);
    NuvToolsDeviceIdManager::init(settings_);
    EXPECT_EQ(NuvToolsDeviceIdManager::getDeviceId(), "global-id");
    NuvToolsDeviceIdManager::recordMetrics();
    EXPECT_TRUE(records_.empty());
}

TEST_F(FacadeTest, NewerVersionGivesOneRecordAfterTheErrors) {
    put("deviceId", "global-id", PreferenceUser::Any);
    put("deviceData", R"({"version":2})", PreferenceUser::Any);
    // Global data of version 2 outrank the current version, so only a newer-version record is
    // produced, and it carries no serial number field.
    put("deviceId", "   ", PreferenceUser::Current);
    NuvToolsDeviceIdManager::init(settings_);
    NuvToolsDeviceIdManager::recordMetrics();
    EXPECT_EQ(eventTypes(), std::vector<std::string>{"DeviceIdNewerVersionFound"});
    EXPECT_FALSE(records_[0].count("fq_rm"));
}

TEST_F(FacadeTest, LockedOutCheckFallsBackToTheInstallationId) {
    store_->setValue("installationID", plist::Value("install-42"), kNuvToolsGroupSuite,
                     PreferenceUser::Current, PreferenceHost::Any);
    // The test takes the semaphore itself and never posts, so init's lock runs into the one-second
    // limit and getDeviceId falls back to the group's installationID.
    sem_t* held = ::sem_open(settings_.semaphoreName.c_str(), O_CREAT, 0666, 1U);
    ASSERT_NE(held, SEM_FAILED);
    ASSERT_EQ(::sem_wait(held), 0);  // as a process that died holding it would

    NuvToolsDeviceIdManager::init(settings_);
    EXPECT_EQ(NuvToolsDeviceIdManager::getDeviceId(), "install-42");
    NuvToolsDeviceIdManager::recordMetrics();
    ASSERT_EQ(eventTypes(), std::vector<std::string>{"DeviceIdError"});
    // The timed-out lock is reported as a DeviceIdError whose result names the cause.
    EXPECT_EQ(records_[0].at("result"), "NoSemaphoreLock");
    ::sem_close(held);
}

TEST_F(FacadeTest, SerialNumberReportAndCallsBeforeInit) {
    // Before init, both calls find no manager and return without effect.
    NuvToolsDeviceIdManager::recordMetrics();  // no manager yet: nothing
    NuvToolsDeviceIdManager::shutdown();
    NuvToolsDeviceIdManager::init(settings_);
    // Goes through the collector that init stored, so the record reaches settings_.recordSink with
    // just the event type and the raw serial.
    NuvToolsDeviceIdManager::recordMetricWithMacSerialNumber();
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0], (MetricParams{{"event_type", "DeviceIdMacSerialNumber"},
                                         {"fq_rm", " SER1 \t"}}));
}

// Stands in for the metrics library's wrapper; the mutex guards records in case a record arrives
// from another thread.
class CapturingWrapper final : public NuvToolsMetricsWrapper {
public:
    void RecordMetric(const std::string& name, const MetricParams& params) override {
        std::lock_guard lock(mutex);
        records.emplace_back(name, params);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, MetricParams>> records;
};

TEST_F(FacadeTest, RecordsReachTheMetricsLibraryThroughTheBuilder) {
    auto wrapper = std::make_shared<CapturingWrapper>();
    NuvToolsMetricsImpl::setMetricsWrapper(wrapper);
    put("deviceId", "L", PreferenceUser::Current);
    // The local data name another serial, so the check replaces identifier L and reports it as
    // changed.
    put("deviceData", R"({"version":1,"serialNumber":"OTHER"})", PreferenceUser::Current);
    // An empty sink makes the collector use the record builder, which forwards to the wrapper
    // installed above.
    settings_.recordSink = nullptr;  // the real builder
    NuvToolsDeviceIdManager::init(settings_);
    NuvToolsDeviceIdManager::recordMetrics();
    // Cleared before the assertions, so a failing assertion cannot leave this wrapper installed
    // for later tests.
    NuvToolsMetricsImpl::setMetricsWrapper(nullptr);

    ASSERT_EQ(wrapper->records.size(), 1u);
    const auto& [name, fields] = wrapper->records[0];
    EXPECT_EQ(name, "DeviceId");
    EXPECT_EQ(fields.at("event_type"), "DeviceIdChanged");
    EXPECT_EQ(fields.at("result"), "L");
    EXPECT_EQ(fields.at("fq_rm"), " SER1 \t");
}

// The serial number is never read from the machine's own /sys behind a
// test's back.
TEST(FacadeDeathTest, WithoutAnInstalledSerialNumberTheProgramEnds) {
    Platform::reset();
    // With no SerialNumber installed, the lookup ends the process, and its message must mention
    // the type.
    EXPECT_DEATH(NuvToolsDeviceIdManager::getMacSerialNumber(), "SerialNumber");
}

}  // namespace
}  // namespace nuv
