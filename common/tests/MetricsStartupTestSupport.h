/*
 * Shared support for the metrics start-up tests: a fake library wrapper and a fixture built around
 * it. SetUp resets Platform and then installs test folders, in-memory preferences, OS version
 * "12", en-GB, a manual run loop, folder-based distributed locks and a bundle with version 4.5.6.
 * It puts the one fake in both the library and the metrics wrapper slot and captures the log at
 * debug level. TearDown waits for timed runs before it clears the wrappers and resets Platform, so
 * no background run is left using them. Helpers read the captured log and the metadata property
 * list.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsLibraryWrapper.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"
#include "platform/Platform.h"
#include "platform/PropertyList.h"
#include "platform/linux/FolderDistributedLock.h"
#include "platform/testing/FixedOperatingSystem.h"
#include "platform/testing/FixedPreferredLanguages.h"
#include "platform/testing/ManualRunLoop.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestFolders.h"

namespace nuv::metricstest {

// A wrapper that counts what the start-up code asks of the library and keeps
// every record. A flush can be made slow, and a hook runs at each record.
class FakeLibraryWrapper final : public NuvToolsMetricsLibraryWrapper {
public:
    // One RecordMetric call, with the name and parameters it was given.
    struct Record {
        std::string name;
        MetricParams params;
    };

    // The hook runs before the counter is raised, so inside the hook initializations counts only
    // the earlier starts.
    void InitializeMetricsWithConfig(const NuvToolsMetricsConfig& config) override {
        if (onInitialize) onInitialize(config);
        ++initializations;
    }
    // The hook runs first, then the optional sleep, then the count. The sleep keeps a flush in
    // progress for longer, so another process can try to send while it is still running.
    void FlushMetrics() override {
        if (onFlush) onFlush();
        if (flushDelay.count() > 0) std::this_thread::sleep_for(flushDelay);
        ++flushes;
    }
    void Shutdown() override { ++shutdowns; }
    // onRecord runs outside the lock. The vector is guarded so that records() can copy it while a
    // record arrives on another thread.
    void RecordMetric(const std::string& name, const MetricParams& params) override {
        if (onRecord) onRecord();
        std::lock_guard lock(mutex_);
        records_.push_back({name, params});
    }
    std::vector<Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

    // Atomic, so runs on other threads can raise these counters while the test reads them.
    std::atomic<int> initializations{0}, flushes{0}, shutdowns{0};
    std::function<void(const NuvToolsMetricsConfig&)> onInitialize;
    std::chrono::milliseconds flushDelay{0};
    std::function<void()> onRecord;
    std::function<void()> onFlush;

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// Test folders, preferences, a manual run loop, a fake wrapper and a log
// capture with debug lines on.
class MetricsStartupFixture : public ::testing::Test {
protected:
    // Platform is reset first, so nothing installed by an earlier test remains before the
    // replacements go in.
    void SetUp() override {
        Platform::reset();
        Platform::setFolders(testing::makeTestFolders(dir_.path()));
        Platform::setPreferences(std::make_shared<MemoryPreferences>());
        Platform::set<OperatingSystem>(std::make_shared<FixedOperatingSystem>("12"));
        Platform::set<PreferredLanguages>(std::make_shared<FixedPreferredLanguages>(std::vector<std::string>{"en-GB"}));
        Platform::setRunLoop(runLoop_);
        Platform::set<DistributedLockFactory>(std::make_shared<FolderDistributedLockFactory>());
        Platform::setMainBundle(Bundle({}, plist::Dictionary{{"CFBundleVersion", "4.5.6"}, {"CFBundleIdentifier", "com.nuv.metricstest"}}));
        NuvToolsMetricsImpl::setLibraryWrapper(wrapper_);
        NuvToolsMetricsImpl::setMetricsWrapper(wrapper_);
        NVLog::sharedLog().setGeneralLogLevel(LogLevelDebugEnabled);
        LogFacility::shared().addSink(sink_);
    }

    void TearDown() override {
        // Timed runs are awaited first, because a run still in progress could otherwise find its
        // wrapper or platform services already gone.
        NuvToolsMetricsImpl::waitForTimedRuns();
        NuvToolsMetricsImpl::setMetricsWrapper(nullptr);
        NuvToolsMetricsImpl::setLibraryWrapper(nullptr);
        NuvToolsMetricsImpl::setMetricsWrapperMaker(nullptr);
        LogFacility::shared().flush();
        LogFacility::shared().removeAllSinks();
        NVLog::sharedLog().setGeneralLogLevel(LogLevelDefault);
        Platform::reset();
    }

    // Flushes first, so the returned texts include every line logged so far.
    std::vector<std::string> logLines() {
        LogFacility::shared().flush();
        return sink_->texts();
    }
    // Counts lines equal to the whole text; a line that only contains the text does not count.
    int countLines(const std::string& text) {
        int n = 0;
        for (const auto& line : logLines()) n += line == text ? 1 : 0;
        return n;
    }

    std::filesystem::path folder() const { return NuvToolsMetricsImpl::metricsFolderPath(); }
    std::filesystem::path metadataFile() const { return folder() / "MetricsMetadata.plist"; }

    // Creates the folder if needed and replaces the file atomically. A failed ASSERT here returns
    // only from this helper, not from the test.
    void writeMetadata(plist::Dictionary values) {
        std::filesystem::create_directories(folder());
        ASSERT_TRUE(plist::writeFileAtomically(metadataFile(), plist::Value(std::move(values))));
    }
    // Gives nullopt when the file is missing, unreadable or not a dictionary, or when the key is
    // absent or holds no date.
    std::optional<plist::Date> metadataDate(const std::string& key) {
        auto value = plist::readFile(metadataFile());
        if (!value || !value->dictionary()) return std::nullopt;
        const auto* entry = plist::find(*value->dictionary(), key);
        if (!entry || !entry->date()) return std::nullopt;
        return *entry->date();
    }

    testing::TemporaryDirectory dir_{"metrics"};
    std::shared_ptr<ManualRunLoop> runLoop_ = std::make_shared<ManualRunLoop>();
    std::shared_ptr<FakeLibraryWrapper> wrapper_ = std::make_shared<FakeLibraryWrapper>();
    std::shared_ptr<testing::CapturingSink> sink_ = std::make_shared<testing::CapturingSink>();
};

// A negative age gives a time in the future, which the sender test uses for a clock that has been
// moved.
inline plist::Date ago(std::chrono::seconds age) { return std::chrono::system_clock::now() - age; }

}  // namespace nuv::metricstest
