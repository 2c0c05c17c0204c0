/*
 * Tests that drive the static NuvToolsMetricsImplementation calls (initialize, record, flush, shut
 * down) against a local HTTP server or a fake client. Each test checks three outcomes: what
 * reaches the peer, what remains in the SQLite store, and which log lines reach the recording
 * helper. The fixture registers in-memory preferences and a lock factory before any library call
 * and creates the metrics folder. After each test it shuts the library down and resets the
 * platform, so no collector or setting carries over to the next test. Tests that initialize more
 * than once call Shutdown between runs.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "RecordingLogHelper.h"
#include "metrics/MetricsHttpService.h"
#include "metrics/NuvToolsMetricsImplementation.h"
#include "platform/Platform.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/FolderDistributedLock.h"
#include "platform/testing/FakeDistributedLock.h"
#include "platform/testing/FakeHttpClient.h"
#include "platform/testing/LoopbackHttpServer.h"
#include "platform/testing/MemoryPreferences.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;
using Implementation = NuvToolsMetricsImplementation;
using testing::LoopbackHttpServer;

// Polls every 20 ms and returns true as soon as the predicate holds. The predicate is always
// checked at least once, and false comes only once the deadline has passed with the predicate
// still false. With the default 10 s that is roughly 500 polls.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class MetricsLibraryTest : public ::testing::Test {
protected:
    // Registers the preferences and the folder-backed lock factory before any test initializes the
    // library. Creates the folder because a missing metrics folder makes every call log an error
    // and do nothing.
    void SetUp() override {
        Platform::setPreferences(preferences_);
        Platform::set<DistributedLockFactory>(std::make_shared<FolderDistributedLockFactory>());
        std::filesystem::create_directories(folder_);
    }
    // Shutdown runs while the services the library was initialized with are still registered. The
    // post time limit goes back to 30 s because one test lowers it to 300 ms.
    void TearDown() override {
        Implementation::Shutdown();
        MetricsHttpService::setPostTimeLimit(30s);
        Platform::reset();
    }

    // The collector posts only when a test flushes: its first timed post is ten
    // minutes away (an initial delay of 0 would post at once from its own thread
    // and could delete a record before the test counts it).
    NuvToolsMetricsConfig config(std::optional<std::string> deviceId = "dev-1",
                                 const std::string& url = "https://metrics.test/index.php") {
        return NuvToolsMetricsConfig(deviceId, "Nuv Tools Mac dmg", "Nuv Tools Mac dmg", "1.2.3",
                                     url, database_.string(), 600, 600, 0, 0, helper_,
                                     folder_.string());
    }

    // Returns -1 when the database cannot be opened or the query fails, for example when no
    // records table exists yet, so "no store" is not mistaken for zero rows. The read-only
    // connection never creates the file. Close and finalize are no-ops on null handles, so they
    // run on every path.
    int storedRecords() const {
        sqlite3* db = nullptr;
        int count = -1;
        if (sqlite3_open_v2(database_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);  // the collector's thread may be writing
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW) {
                count = sqlite3_column_int(s, 0);
            }
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return count;
    }

    // Declaration order matters: folder_ is built from root_ and database_ from folder_, and
    // members initialize in the order declared.
    testing::TemporaryDirectory root_{"metrics"};
    std::filesystem::path folder_ = root_.path() / "Group" / "Library" / "Application Support";
    std::filesystem::path database_ = folder_ / "NuvTools_Metrics.db";
    std::shared_ptr<MemoryPreferences> preferences_ = std::make_shared<MemoryPreferences>();
    std::shared_ptr<testing::RecordingLogHelper> helper_ =
        std::make_shared<testing::RecordingLogHelper>();
};

// A default Reply counts as accepted, so this test exercises the full round trip, including
// deletion of the record once the post succeeds.
TEST_F(MetricsLibraryTest, ARecordTravelsToThePeerAndAnAcceptedPostDeletesIt) {
    LoopbackHttpServer server([](const auto&) { return LoopbackHttpServer::Reply{}; });
    Implementation::InitializeMetricsWithConfig(config("dev-1", server.url("/index.php?rm=x")));
    Implementation::RecordMetric("Open_with", "/src/Lirvane/NUVFile.m", MetricFields{{"a", "1"}},
                                 MetricFields{{"b", "2"}});
    // RecordMetric stores the record on the caller's thread before it returns.
    EXPECT_EQ(storedRecords(), 1);
    // The first timed post is 600 s away, so nothing can have been sent before the explicit flush.
    EXPECT_TRUE(server.requests().empty());
    Implementation::FlushMetrics();

    ASSERT_TRUE(server.waitForRequests(1, 10s));
    auto request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/index.php?rm=x");
    EXPECT_EQ(request.headers.value("Content-Type"), "application/json");
    // The body is a JSON array with one object per record; both field maps are merged flat next to
    // the name, installation_id and created timestamp.
    auto batch = nlohmann::json::parse(request.body);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0]["name"], "Open_with");
    EXPECT_EQ(batch[0]["a"], "1");
    EXPECT_EQ(batch[0]["b"], "2");
    EXPECT_EQ(batch[0]["installation_id"], "dev-1");
    EXPECT_TRUE(batch[0]["created"].is_string());
    // Deletion happens on the collector's thread after the reply, hence the polling.
    EXPECT_TRUE(eventually([&] { return storedRecords() == 0; }));
}

// Runs two cases: a 500 reply and a post that never gets an answer. Both must log a level-2 line
// and keep the record for a later retry.
TEST_F(MetricsLibraryTest, RefusedOrUnansweredPostsKeepTheRecords) {
    struct Case {
        std::string what;
        LoopbackHttpServer::Reply reply;
        std::string logged;
    };
    LoopbackHttpServer::Reply refused;
    refused.status = 500;
    LoopbackHttpServer::Reply silent;
    silent.never = true;
    // Keeps the unanswered case short: with 300 ms the post gives up quickly and, as the expected
    // text shows, is logged as status 0.
    MetricsHttpService::setPostTimeLimit(300ms);
    for (const auto& c : {Case{"status 500", refused, "answered 500"},
                          Case{"no answer", silent, "answered 0"}}) {
        // Each case starts from an empty store so that exactly one record is counted.
        std::filesystem::remove(database_);
        LoopbackHttpServer server([&](const auto&) { return c.reply; });
        Implementation::InitializeMetricsWithConfig(config("dev-1", server.url("/m")));
        Implementation::RecordMetric("AU", "AU.m");
        Implementation::FlushMetrics();
        ASSERT_TRUE(server.waitForRequests(1, 10s)) << c.what;
        // The collector's own log line reaches the LogHelper through LogCallback.
        EXPECT_TRUE(eventually([&] { return helper_->has(c.logged); })) << c.what;
        EXPECT_EQ(helper_->levelOf(c.logged), 2) << c.what;
        EXPECT_EQ(storedRecords(), 1) << c.what;
        // Stops the collector before the next iteration initializes it again.
        Implementation::Shutdown();
    }
}

// Resolution order for installation_id: a record's own field is kept; otherwise the configured
// identifier is used, then the one stored in preferences. With neither, the field is left out
// entirely.
TEST_F(MetricsLibraryTest, InstallationIdIsAddedOnlyWhenMissingAndKnown) {
    struct Case {
        std::string what;
        std::optional<std::string> configured;
        std::optional<std::string> stored;
        MetricFields fields;
        std::optional<std::string> expected;
    } cases[] = {
        {"configured identifier", "cfg-id", "stored-id", {}, "cfg-id"},
        {"record's own identifier kept", "cfg-id", std::nullopt, {{"installation_id", "own"}}, "own"},
        {"stored identifier", std::nullopt, "stored-id", {{"x", "1"}}, "stored-id"},
        {"no identifier anywhere", std::nullopt, std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(database_);
        // A nullopt clears the stored identifier, so a value from an earlier case cannot leak into
        // this one.
        preferences_->setValue("deviceId", c.stored ? std::optional<plist::Value>(*c.stored) : std::nullopt,
                               "com.nuv.deviceId", PreferenceUser::Current, PreferenceHost::Current);
        auto client = std::make_shared<testing::FakeHttpClient>();
        Implementation::InitializeMetricsWithConfig(config(c.configured), nullptr, client);
        Implementation::RecordMetric("DeviceId", "DeviceIdMetricsImpl.swift", c.fields, std::nullopt);
        Implementation::FlushMetrics();
        ASSERT_TRUE(eventually([&] { return !client->requests().empty(); })) << c.what;
        auto record = nlohmann::json::parse(client->requests()[0].body)[0];
        if (c.expected) {
            EXPECT_EQ(record["installation_id"], *c.expected) << c.what;
        } else {
            EXPECT_FALSE(record.contains("installation_id")) << c.what;
        }
        // deviceId() follows the same fallback, configured first and stored second, independent of
        // the record's own field.
        EXPECT_EQ(Implementation::deviceId(), c.configured ? c.configured : c.stored) << c.what;
        Implementation::Shutdown();
    }
}

// Lock log lines must appear at level 0 and in call order, each acquire paired with a release, one
// pair per library call.
TEST_F(MetricsLibraryTest, EveryCollectorCallHoldsTheLibraryLock) {
    Implementation::InitializeMetricsWithConfig(config(), nullptr,
                                                std::make_shared<testing::FakeHttpClient>());
    Implementation::RecordMetric("AU", "AU.m");
    Implementation::FlushMetrics();
    std::vector<std::string> lockLines;
    for (const auto& [level, text] : helper_->lines()) {
        if (text.find("Metric Library lock") == std::string::npos) continue;
        EXPECT_EQ(level, 0) << text;
        lockLines.push_back(text);
    }
    const std::vector<std::string> expected = {
        "[NuvToolsMetricsImplementation InitializeMetricsWithConfig] - Metric Library lock acquired",
        "[NuvToolsMetricsImplementation InitializeMetricsWithConfig] - Releasing Metric Library lock",
        "[NuvToolsMetricsImplementation RecordMetric] - Metric Library lock acquired",
        "[NuvToolsMetricsImplementation RecordMetric] - Releasing Metric Library lock",
        "[NuvToolsMetricsImplementation FlushMetrics] - Metric Library lock acquired",
        "[NuvToolsMetricsImplementation FlushMetrics] - Releasing Metric Library lock",
    };
    EXPECT_EQ(lockLines, expected);
    // Once released, the folder lock leaves no lock file behind.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "MetricsLibraryLock"));
}

// A planted lock 121 s old counts as stale, so initialization breaks it exactly once and proceeds.
TEST_F(MetricsLibraryTest, AStaleLockIsBrokenAndAFailedWaitSkipsTheWork) {
    auto locks = std::make_shared<FakeDistributedLocks>();
    Platform::set<DistributedLockFactory>(locks);
    const auto lockPath = folder_ / "MetricsLibraryLock";
    locks->plant(lockPath, std::chrono::system_clock::now() - 121s);
    Implementation::InitializeMetricsWithConfig(config(), nullptr,
                                                std::make_shared<testing::FakeHttpClient>());
    EXPECT_EQ(locks->breaks(lockPath), 1);
    EXPECT_FALSE(locks->exists(lockPath));

    // From here every lock attempt fails, so RecordMetric must skip the store and log a level-3
    // line.
    locks->failAttempts(lockPath, Error("NSPOSIXErrorDomain", 13, "Permission denied"));
    Implementation::RecordMetric("AU", "AU.m");
    EXPECT_EQ(storedRecords(), 0);
    EXPECT_EQ(helper_->levelOf("[NuvToolsMetricsImplementation RecordMetric] - Couldn't acquire Metric Library lock"), 3);
}

// With the folder missing, every entry point, Shutdown included, logs a level-2 error naming the
// path instead of calling the collector.
TEST_F(MetricsLibraryTest, WithoutAMetricsFolderTheCollectorIsNeverCalled) {
    auto missing = root_.path() / "missing";
    auto c = config();
    c.setMetricsFolderPath(missing.string());
    Implementation::InitializeMetricsWithConfig(c);
    Implementation::RecordMetric("AU", "AU.m");
    Implementation::FlushMetrics();
    Implementation::Shutdown();
    for (const char* caller : {"InitializeMetricsWithConfig", "RecordMetric", "FlushMetrics", "Shutdown"}) {
        const std::string line = std::string("[NuvToolsMetricsImplementation ") + caller +
                                 "] - Invalid metrics folder path: " + missing.string();
        EXPECT_EQ(helper_->levelOf(line), 2) << line;
    }
    // The library must not create the folder or the database on its own.
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_FALSE(std::filesystem::exists(database_));
}

// An integer field value makes the whole record fail: nothing is stored and a level-3 exception
// line is logged.
TEST_F(MetricsLibraryTest, ARecordWithAValueThatIsNotTextIsDroppedAndLogged) {
    Implementation::InitializeMetricsWithConfig(config(), nullptr,
                                                std::make_shared<testing::FakeHttpClient>());
    Implementation::RecordMetric("AU", "AU.m", MetricFields{{"count", 3}}, std::nullopt);
    EXPECT_EQ(storedRecords(), 0);
    EXPECT_EQ(helper_->levelOf("[NuvToolsMetricsImplementation RecordMetric] - Exception: a field of AU is not text"), 3);
}

// The callback is a plain function whose context argument is unused, so it writes through this
// global, which the test sets first.
std::vector<std::string>* callerLines = nullptr;
void callerLogCallback(void*, std::int32_t, const char* message) { callerLines->emplace_back(message); }

TEST_F(MetricsLibraryTest, ACallersLogCallbackReplacesTheDefault) {
    std::vector<std::string> lines;
    callerLines = &lines;
    Implementation::InitializeMetricsWithConfig(config(), callerLogCallback,
                                                std::make_shared<testing::FakeHttpClient>());
    Implementation::Shutdown();
    // Cleared only after Shutdown, once the library has stopped logging through the callback.
    callerLines = nullptr;
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("Telvoro: started"), std::string::npos);
    EXPECT_FALSE(helper_->has("Telvoro: started"));
}

}  // namespace
}  // namespace nuv
