/*
 * Unit tests for DeviceData's JSON reading, writing and equality, and for how
 * DeviceIdPreferencesHelper reads, writes and chooses the stored identifier, each test using its
 * own in-memory preference store.
 */
#include <gtest/gtest.h>

#include "DeviceId/DeviceData.h"
#include "DeviceId/DeviceIdPreferencesHelper.h"
#include "platform/testing/MemoryPreferences.h"

namespace nuv {
namespace {

TEST(DeviceDataTest, ReadsStoredForms) {
    struct Case {
        const char* json;
        bool readable;
        std::int64_t version;
        std::optional<std::string> serial;
    } cases[] = {
        {R"({"version":1})", true, 1, std::nullopt},
        {R"({"version":2,"serialNumber":"C02X","other":true})", true, 2, "C02X"},
        {R"({"serialNumber":null,"version":1})", true, 1, std::nullopt},
        {R"({"version":3.0})", true, 3, std::nullopt},
        {R"({"serialNumber":"X"})", false, 0, std::nullopt},
        {R"({"version":"1"})", false, 0, std::nullopt},
        {R"({"version":1.5})", false, 0, std::nullopt},
        {R"({"version":1,"serialNumber":7})", false, 0, std::nullopt},
        {R"([1])", false, 0, std::nullopt},
        {"not json", false, 0, std::nullopt},
        {"", false, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        // Tags any failure with its JSON text, since all cases share one test.
        SCOPED_TRACE(c.json);
        if (!c.readable) {
            EXPECT_THROW(DeviceData::fromJSON(c.json), DeviceDataError);
            continue;
        }
        const DeviceData data = DeviceData::fromJSON(c.json);
        EXPECT_EQ(data.version, c.version);
        EXPECT_EQ(data.serialNumber, c.serial);
    }
}

TEST(DeviceDataTest, WritesCompactJsonThatReadsBack) {
    const DeviceData data(1, "C02X  Y");
    const auto json = data.serializeToJSON();
    ASSERT_TRUE(json);
    // Keys come out sorted with no whitespace, and the serial number keeps its inner double space
    // byte for byte.
    EXPECT_EQ(*json, R"({"serialNumber":"C02X  Y","version":1})");
    // A default DeviceData has version 1 and no serial number, so the serialNumber key is left out
    // entirely.
    EXPECT_EQ(DeviceData().serializeToJSON(), R"({"version":1})");
    const DeviceData back = DeviceData::fromJSON(*json);
    EXPECT_EQ(back.version, 1);
    EXPECT_EQ(back.serialNumber, "C02X  Y");
    // A serial number that is not UTF-8 cannot be encoded.
    EXPECT_THROW(DeviceData(1, std::string("\xff\xfe")).serializeToJSON(), DeviceDataError);
}

TEST(DeviceDataTest, EqualityIsBySerialNumberOnly) {
    // Version is ignored and serial numbers compare case-sensitively; a missing serial equals only
    // another missing one.
    EXPECT_EQ(DeviceData(1, "A"), DeviceData(2, "A"));
    EXPECT_EQ(DeviceData(1), DeviceData(5));
    EXPECT_NE(DeviceData(1, "A"), DeviceData(1));
    EXPECT_NE(DeviceData(1, "A"), DeviceData(1, "a"));
}

TEST(DeviceIdPreferencesHelperTest, ReadsTextAndReportsWhyNot) {
    MemoryPreferences store;
    const std::string domain(DeviceIdPreferencesHelper::applicationId);
    // Four entries: text for any user, an integer and an array for the current user, and text
    // stored for any host, which this helper does not read.
    store.setValue("deviceId", plist::Value(" text "), domain, PreferenceUser::Any,
                   PreferenceHost::Current);
    store.setValue("deviceData", plist::Value(42), domain, PreferenceUser::Current,
                   PreferenceHost::Current);
    store.setValue("deviceId", plist::Value(plist::Array{plist::Value("a")}), domain,
                   PreferenceUser::Current, PreferenceHost::Current);
    // Another host's value is not this host's.
    store.setValue("deviceData", plist::Value("{}"), domain, PreferenceUser::Any,
                   PreferenceHost::Any);
    const DeviceIdPreferencesHelper helper(store);

    EXPECT_EQ(std::get<std::string>(helper.getGlobalValue("deviceId")), " text ");
    // Only the any-host entry exists for this key, so the read reports valueNotFound instead of
    // returning "{}".
    EXPECT_EQ(helper.getGlobalValue("deviceData"),
              PreferenceRead(CFPreferencesValueReadError::valueNotFound));
    // A number and an array are both refused as not convertible rather than turned into text.
    EXPECT_EQ(helper.getLocalValue("deviceData"),
              PreferenceRead(CFPreferencesValueReadError::valueNotConvertible));
    EXPECT_EQ(helper.getLocalValue("deviceId"),
              PreferenceRead(CFPreferencesValueReadError::valueNotConvertible));

    helper.setLocalValue("deviceData", std::string("{\"version\":1}"));
    EXPECT_EQ(std::get<std::string>(helper.getLocalValue("deviceData")), "{\"version\":1}");
    // Writing nullopt removes the key, so the next read reports valueNotFound again.
    helper.setLocalValue("deviceData", std::nullopt);
    EXPECT_EQ(helper.getLocalValue("deviceData"),
              PreferenceRead(CFPreferencesValueReadError::valueNotFound));
    EXPECT_EQ(helper.getGlobalValue("deviceId"), PreferenceRead(std::string(" text ")))
        << "a local write leaves the global domain alone";
}

TEST(DeviceIdPreferencesHelperTest, StoredDeviceIdPrefersLocalUnlessBlank) {
    // Each case stores a local and a global deviceId; a nullopt leaves that key unset.
    struct Case {
        std::optional<plist::Value> local, global;
        std::optional<std::string> expected;
    } cases[] = {
        {plist::Value("  "), plist::Value("abc"), "abc"},
        {plist::Value(" x "), plist::Value("abc"), " x "},
        {std::nullopt, plist::Value("abc"), "abc"},
        {plist::Value(5), plist::Value("abc"), "abc"},
        {std::nullopt, plist::Value("\t "), std::nullopt},
        {plist::Value("\n"), std::nullopt, "\n"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    // Per the table: a local of only spaces yields to the global "abc", and a local with text
    // inside spaces comes back untrimmed. A non-text local is skipped, a global of only tab and
    // space gives nothing, and a lone newline local with no global is returned unchanged.
    for (const auto& c : cases) {
        MemoryPreferences store;
        const std::string domain(DeviceIdPreferencesHelper::applicationId);
        store.setValue("deviceId", c.local, domain, PreferenceUser::Current, PreferenceHost::Current);
        store.setValue("deviceId", c.global, domain, PreferenceUser::Any, PreferenceHost::Current);
        EXPECT_EQ(DeviceIdPreferencesHelper::storedDeviceId(store), c.expected);
    }
}

}  // namespace
}  // namespace nuv
