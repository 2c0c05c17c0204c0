/*
 * Table-driven tests of DeviceIdManager::checkDevice against an in-memory preference store, a fake
 * serial number and a named semaphore unique to this process. Each case seeds the global (any
 * user) and local (current user) deviceId and deviceData keys and runs a fresh manager. It then
 * compares the local keys afterwards, the manager's errors and the metrics the manager replays.
 * Further tests check the logged steps, an unreadable serial number and a semaphore that cannot be
 * opened.
 */
#include <gtest/gtest.h>

#include <regex>

#include "DeviceId/DeviceIdManager.h"
#include "DeviceId/SemaphoreWrapper.h"
#include "DeviceId/tests/DeviceIdTestSupport.h"
#include "platform/testing/FakeSerialNumber.h"
#include "platform/testing/MemoryPreferences.h"

namespace nuv {
namespace {

using deviceidtest::RecordingLogger;
using deviceidtest::RecordingMetrics;
using deviceidtest::uniqueSemaphoreName;
using V = std::optional<plist::Value>;

const std::string kDomain(DeviceIdPreferencesHelper::applicationId);
constexpr const char* kNew = "<new>";  // a freshly made identifier
// Lowercase version-4 UUID: the third group starts with 4, and the fourth with 8, 9, a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

struct CheckCase {
    const char* name;
    std::optional<std::string> serial;
    // An empty V leaves that key unset before the check.
    V globalId, globalData, localId, localData;
    std::optional<std::string> localIdAfter;    // kNew: a new UUID
    // For both expectations, nullopt means the key must be absent after the check.
    std::optional<std::string> localDataAfter;
    std::vector<std::string> errors;
    std::vector<std::string> events;            // kNew stands for nothing here
};

class DeviceIdCheckTest : public ::testing::Test {
protected:
    // A nullopt serial leaves the fake unset, which the logging test shows is reported as a
    // service not found. The one-second wait keeps a held semaphore from stalling the suite for
    // the default limit.
    std::unique_ptr<DeviceIdManager> makeManager(std::optional<std::string> serial) {
        auto serialNumber = std::make_shared<FakeSerialNumber>();
        if (serial) serialNumber->set(*serial);
        return std::make_unique<DeviceIdManager>(
            logger_, false, DeviceIdPreferencesHelper(store_),
            std::make_unique<SemaphoreWrapper>(logger_, semaphoreName_,
                                               std::chrono::milliseconds(1000)),
            serialNumber);
    }
    void put(const char* key, const V& value, PreferenceUser user) {
        store_.setValue(key, value, kDomain, user, PreferenceHost::Current);
    }
    std::optional<std::string> local(const char* key) {
        auto value = store_.copyValue(key, kDomain, PreferenceUser::Current, PreferenceHost::Current);
        if (!value) return std::nullopt;
        // Non-text values map to "<not text>" so they can never equal an expected identifier
        // string.
        return value->string() ? *value->string() : "<not text>";
    }

    // Named semaphores outlive the process, so the name is removed after each test.
    void TearDown() override { ::sem_unlink(semaphoreName_.c_str()); }

    MemoryPreferences store_;
    std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
    std::string semaphoreName_ = uniqueSemaphoreName("check");
};

TEST_F(DeviceIdCheckTest, DecisionTable) {
    const std::string dataS = R"({"serialNumber":"S","version":1})";
    const std::string dataOther = R"({"serialNumber":"T","version":1})";
    // S followed by the UTF-8 bytes of U+FFFD, the stored form of a serial number whose last byte
    // is not valid UTF-8.
    const std::string dataReplaced = "{\"serialNumber\":\"S\xEF\xBF\xBD\",\"version\":1}";
    // Worked rows with serial S: local data of serial T trigger a new identifier and Changed:L.
    // Global data of version 2 win over everything: they remove both local keys and report Newer
    // without parsing the local data, so "bad" raises no error. Global data matching S also remove
    // the local keys. Global data of version 0 remove the local identifier but rewrite the local
    // data for S. A serial of space, S and newline is trimmed to S before comparing.
    const CheckCase cases[] = {
        {"nothing stored", "S", {}, {}, {}, {}, kNew, dataS, {}, {"New"}},
        {"local identifier and matching data", "S", {}, {}, V("L"), V(dataS), "L", dataS, {}, {}},
        {"local data of another serial", "S", {}, {}, V("L"), V(dataOther), kNew, dataS, {},
         {"Changed:L"}},
        {"global identifier without data", "S", V("G"), {}, {}, {}, kNew, dataS, {}, {"Changed:G"}},
        {"global newer version clears local", "S", V("G"), V(R"({"version":2,"serialNumber":"T"})"),
         V("L"), V(dataS), std::nullopt, std::nullopt, {}, {"Newer"}},
        {"global match clears local", "S", V("G"), V(dataS), V("L"), V(dataOther), std::nullopt,
         std::nullopt, {}, {}},
        {"global older version rewrites local data", "S", V("G"),
         V(R"({"version":0,"serialNumber":"S"})"), V("L"), V(dataOther), std::nullopt, dataS, {}, {}},
        {"global of another serial falls back to local", "S", V("G"), V(dataOther), V("L"),
         V(dataS), "L", dataS, {}, {}},
        {"global identifier not text", "S", V(7), V(dataS), V("L"), V(dataS), "L", dataS, {}, {}},
        {"local data not json", "S", {}, {}, V("L"), V("{oops"), kNew, dataS,
         {"RestoringLocalSavedData"}, {"Error:RestoringLocalSavedData", "Changed:L"}},
        {"global data not json, local fits", "S", V("G"), V("[x"), V("L"), V(dataS), "L", dataS,
         {"RestoringGlobalSavedData"}, {"Error:RestoringGlobalSavedData"}},
        {"global newer version leaves local unread", "S", V("G"), V(R"({"version":9})"), V("L"), V("bad"),
         std::nullopt, std::nullopt, {}, {"Newer"}},
        {"no serial number matches data without one", std::nullopt, {}, {}, V("L"),
         V(R"({"version":1})"), "L", R"({"version":1})", {}, {}},
        {"no serial number, data with one", std::nullopt, {}, {}, V("L"), V(dataS), kNew,
         R"({"version":1})", {}, {"Changed:L"}},
        {"serial number is trimmed", " S\n", {}, {}, V("L"), V(dataS), "L", dataS, {}, {}},
        // Bytes that are no UTF-8 are stored and compared as U+FFFD, so the
        // data encode and the identifier stays from one start to the next.
        {"serial number not UTF-8", "S\xFF", {}, {}, V("L"), V(dataReplaced), "L", dataReplaced, {}, {}},
        {"serial number not UTF-8, nothing stored", "S\xC3", {}, {}, {}, {}, kNew, dataReplaced, {},
         {"New"}},
    };
    // Every case starts from a cleared store and a new manager on the same semaphore name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_.clear();
        put("deviceId", c.globalId, PreferenceUser::Any);
        put("deviceData", c.globalData, PreferenceUser::Any);
        put("deviceId", c.localId, PreferenceUser::Current);
        put("deviceData", c.localData, PreferenceUser::Current);

        auto manager = makeManager(c.serial);
        manager->checkDevice();

        const auto localId = local("deviceId");
        // For a fresh identifier, createdDeviceId must report the same UUID that was stored; for
        // any other outcome it stays empty.
        if (c.localIdAfter && *c.localIdAfter == kNew) {
            ASSERT_TRUE(localId);
            EXPECT_TRUE(std::regex_match(*localId, kUuid)) << *localId;
            EXPECT_EQ(manager->createdDeviceId(), localId);
        } else {
            EXPECT_EQ(localId, c.localIdAfter);
            EXPECT_FALSE(manager->createdDeviceId());
        }
        EXPECT_EQ(local("deviceData"), c.localDataAfter);
        EXPECT_EQ(manager->errors(), c.errors);

        RecordingMetrics metrics;
        // Replays the events gathered during the check into the recording double.
        manager->recordDelayedMetricsWithTelvoro(metrics);
        EXPECT_EQ(metrics.events, c.events);
        for (const auto& path : metrics.paths)
            EXPECT_NE(path.find("DeviceIdManager.cpp"), std::string::npos) << path;
        // The global domain is never written.
        EXPECT_EQ(store_.copyValue("deviceId", kDomain, PreferenceUser::Any, PreferenceHost::Current),
                  c.globalId);
    }
}

// No global keys, a local identifier L with undecodable data, and no serial number walk the
// manager through its restore path to a new identifier. The logged function names, spellings
// included, are matched exactly.
TEST_F(DeviceIdCheckTest, LogsTheStepsWithTheirFunctions) {
    put("deviceId", V("L"), PreferenceUser::Current);
    put("deviceData", V("{oops"), PreferenceUser::Current);
    auto manager = makeManager(std::nullopt);
    manager->checkDevice();
    const char* expected[] = {
        "info init(logger:runAsRoot:preferencesHelper:semaphore:): Create DeviceIdChecker",
        "warn getMacSerialNumber(): Did not find IOPlatformExpertDevice service",
        "info restoreDeviceIdFromGlobalProperties(): No saved global properties of DeviceId",
        "info restoreDeviceDataFromGlobalProperites(): No saved global properties of DeviceData",
        "info restoreAndValidateLocalProperites(_:): Restored local DeviceId",
        "info restoreAndValidate(currentDeviceData:): Restored data do not match",
        "info generateNewDeviceId(): Generating new DeviceId",
    };
    for (const char* line : expected) EXPECT_TRUE(logger_->has(line)) << line;
    bool decodeLogged = false;
    // rfind at position 0 is a prefix test, needed because the decoder's own message follows the
    // colon.
    for (const auto& line : logger_->lines())
        decodeLogged |= line.rfind("error restoreDeviceDataFromLocalProperites(): Decoding locally "
                                   "saved json failed: ", 0) == 0;
    EXPECT_TRUE(decodeLogged);
}

// A NotReadable status is logged as an error rather than a warning, and the data stored for it
// carry only the version.
TEST_F(DeviceIdCheckTest, UnreadableSerialNumberIsLoggedAsAnError) {
    auto serialNumber = std::make_shared<FakeSerialNumber>();
    serialNumber->setReading({SerialNumber::Status::NotReadable, {}});
    DeviceIdManager manager(logger_, false, DeviceIdPreferencesHelper(store_),
                            std::make_unique<SemaphoreWrapper>(logger_, semaphoreName_),
                            serialNumber);
    manager.checkDevice();
    EXPECT_TRUE(logger_->has("error getMacSerialNumber(): Couldn't read serial number"));
    EXPECT_EQ(local("deviceData"), R"({"version":1})");
}

TEST_F(DeviceIdCheckTest, WithoutASemaphoreNothingIsReadOrWritten) {
    put("deviceId", V("L"), PreferenceUser::Current);
    // sem_open cannot open this name, so the check stops before touching preferences: L stays and
    // no deviceData is written.
    DeviceIdManager manager(logger_, false, DeviceIdPreferencesHelper(store_),
                            std::make_unique<SemaphoreWrapper>(logger_, "/bad/name"),
                            std::make_shared<FakeSerialNumber>("S"));
    manager.checkDevice();
    EXPECT_EQ(manager.errors(), std::vector<std::string>{"NoValidSemaphore"});
    EXPECT_TRUE(logger_->has("error checkDevice(): No valid semaphore to lock on"));
    EXPECT_EQ(local("deviceId"), "L");
    EXPECT_FALSE(local("deviceData"));

    const auto linesBefore = logger_->lines().size();
    manager.shutdown();
    EXPECT_EQ(logger_->lines().size(), linesBefore) << "shutdown does nothing";

    RecordingMetrics metrics;
    // The failure surfaces only as an error event; no identifier event follows it.
    manager.recordDelayedMetricsWithTelvoro(metrics);
    EXPECT_EQ(metrics.events, std::vector<std::string>{"Error:NoValidSemaphore"});
}

}  // namespace
}  // namespace nuv
