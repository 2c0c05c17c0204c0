/*
 * Tests reading the release manifest and choosing one entry from it. A table of manifests drives
 * NUVUpgradeInfo::initWithDictionary with the running version 4.32. It checks the order of choice
 * (version entry, then named track, then default) and which malformed shapes end the choice.
 * Further tests cover names that are not a single path component, how rollout values are read, and
 * which texts parseManifestJson accepts. A capturing log sink is installed for each test so the
 * lines logged along the way can be checked.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Lirvane/Autoupdate/ManifestJson.h"
#include "Lirvane/Autoupdate/NUVUpgradeInfo.h"
#include "logging/LogFacility.h"
#include "logging/NVLog.h"
#include "logging/tests/CapturingSink.h"

namespace nuv {
namespace {

using nlohmann::json;

// A complete entry for one version with a 40-character checksum; a discarded json passed as
// rollout leaves the key out.
json entry(const std::string& version, json rollout = 50) {
    json e = {{"mac_version", version},
              {"mac_download_url", "https://cdn.example/" + version + "/Installer.zip"},
              {"mac_checksum", std::string(40, 'a')},
              {"mac_install_executable", "Nuv Tools Installer.app"}};
    if (!rollout.is_discarded()) e["rollout"] = rollout;
    return e;
}

// Takes the entry by value and returns a copy without one key, making an incomplete entry.
json without(json e, const char* key) {
    e.erase(key);
    return e;
}

class UpgradeInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        NVLog::sharedLog().setGeneralLogLevel(15);
        sink_ = std::make_shared<testing::CapturingSink>();
        // Every other sink is removed so only this test's sink receives lines; TearDown removes it
        // again.
        LogFacility::shared().removeAllSinks();
        LogFacility::shared().addSink(sink_);
    }
    void TearDown() override {
        LogFacility::shared().flush();
        LogFacility::shared().removeAllSinks();
    }
    bool loggedContaining(const std::string& part) {
        // Flushes first, since lines may still be queued when the check runs.
        LogFacility::shared().flush();
        for (const auto& t : sink_->texts())
            if (t.find(part) != std::string::npos) return true;
        return false;
    }
    std::shared_ptr<testing::CapturingSink> sink_;
};

struct ChoiceCase {
    const char* name;
    json manifest;
    std::string track;
    const char* expectedVersion;  // null: no entry
};

// A version entry keyed by the running version is taken even when it is not newer, and an
// incomplete one falls through to the track. A missing track falls to default, but an incomplete
// named track ends the choice with no fallback, and an empty track name counts as no track.
TEST_F(UpgradeInfoTest, ChoosesVersionThenTrackThenDefault) {
    const std::string running = "4.32";
    const json complete = entry("5.0");
    const ChoiceCase cases[] = {
        {"version entry wins even when not newer",
         {{"mac", {{"4.32", entry("4.32")}, {"default", entry("5.0")}}}}, "", "4.32"},
        {"incomplete version entry falls to the track",
         {{"mac", {{"4.32", without(entry("4.32"), "mac_checksum")}, {"beta", entry("5.1")},
                   {"default", entry("5.0")}}}}, "beta", "5.1"},
        {"incomplete version entry, no track: default",
         {{"mac", {{"4.32", without(entry("4.32"), "mac_checksum")}, {"default", entry("5.0")}}}},
         "", "5.0"},
        {"named track missing: default", {{"mac", {{"default", entry("5.0")}}}}, "beta", "5.0"},
        {"incomplete track ends the choice",
         {{"mac", {{"beta", without(entry("5.1"), "mac_download_url")}, {"default", entry("5.0")}}}},
         "beta", nullptr},
        {"empty track is none", {{"mac", {{"", entry("9.0")}, {"default", entry("5.0")}}}}, "", "5.0"},
        {"no default", {{"mac", {{"other", entry("5.0")}}}}, "", nullptr},
        {"incomplete default", {{"mac", {{"default", without(entry("5.0"), "mac_version")}}}}, "", nullptr},
        {"no mac", {{"win", {{"default", entry("5.0")}}}}, "", nullptr},
        {"mac not an object", {{"mac", json::array({entry("5.0")})}}, "", nullptr},
        {"manifest an array", json::array({{{"mac", {{"default", entry("5.0")}}}}}), "", nullptr},
        {"version entry not an object: track",
         {{"mac", {{"4.32", "5.0"}, {"beta", entry("5.1")}}}}, "beta", "5.1"},
        {"track entry not an object: default",
         {{"mac", {{"beta", 7}, {"default", entry("5.0")}}}}, "beta", "5.0"},
        {"default not an object", {{"mac", {{"default", "5.0"}}}}, "", nullptr},
        {"required value a number", {{"mac", {{"default", [] {
                                          // A required value of the wrong kind fails the entry
                                          // like a missing key.
                                          auto e = entry("5.0");
                                          e["mac_checksum"] = 12;
                                          return e;
                                      }()}}}},
         "", nullptr},
        {"required value null", {{"mac", {{"default", [] {
                                        // A null required value fails the entry too.
                                        auto e = entry("5.0");
                                        e["mac_install_executable"] = nullptr;
                                        return e;
                                    }()}}}},
         "", nullptr},
    };
    for (const auto& c : cases) {
        const auto info = NUVUpgradeInfo::initWithDictionary(c.manifest, c.track, running);
        // A null expected version means initWithDictionary gives no object.
        if (!c.expectedVersion) {
            EXPECT_FALSE(info) << c.name;
        } else {
            ASSERT_TRUE(info) << c.name;
            EXPECT_EQ(info->versionString(), c.expectedVersion) << c.name;
            // The parsed version number keeps the exact text it was made from.
            EXPECT_EQ(info->versionNumber().stringValue(), c.expectedVersion) << c.name;
        }
    }
    // The three lines are checked once after all rows, so each need only come from some row.
    EXPECT_TRUE(loggedContaining("[NUVUpgradeInfo initWithDictionary:andReleaseTrack:] - No Mac download "
                                 "info in json upgrade, aborting update check"));
    EXPECT_TRUE(loggedContaining("Release track beta set in user's defaults not found in json. Let's "
                                 "try with default release track (default)."));
    EXPECT_TRUE(loggedContaining("[NUVUpgradeInfo initializeFieldsWithDictionary] - Error initializing "
                                 "fields with json's dictionary"));
}

TEST_F(UpgradeInfoTest, UnsafeFolderOrInstallerNameMakesTheEntryIncomplete) {
    // Dot names, slashes, an absolute path, control characters, an embedded NUL and DEL; each is
    // refused both as the version and as the installer name.
    const std::string badNames[] = {".", "..", "9/../../x", "a/b", "/abs", "4.0\n", std::string("a\0b", 3),
                                    "tab\there", "del\x7f"};
    for (const auto& name : badNames) {
        for (const char* key : {"mac_version", "mac_install_executable"}) {
            auto e = entry("5.0");
            e[key] = name;
            Error error;
            NUVUpgradeInfo info;
            // Refused with ReleaseTrackJSONErrorDomain -1, leaving the version text unset.
            EXPECT_FALSE(info.initializeFieldsWithDictionary(e, &error)) << key << " " << name;
            EXPECT_EQ(error.domain, "ReleaseTrackJSONErrorDomain");
            EXPECT_EQ(error.code, -1);
            EXPECT_TRUE(info.versionString().empty());
            // It falls through like a missing key.
            const json manifest = {{"mac", {{"4.32", e}, {"default", entry("6.0")}}}};
            // In the chooser a refused version entry falls through to default just as an
            // incomplete one does.
            const auto chosen = NUVUpgradeInfo::initWithDictionary(manifest, "", "4.32");
            ASSERT_TRUE(chosen);
            EXPECT_EQ(chosen->versionString(), "6.0");
        }
    }
    // The installer never takes the place of the attempt counter.
    auto counter = entry("5.0");
    // installCount is the attempt-counter file kept in the version folder, so it is refused as an
    // installer name.
    counter["mac_install_executable"] = "installCount";
    NUVUpgradeInfo counterInfo;
    EXPECT_FALSE(counterInfo.initializeFieldsWithDictionary(counter, nullptr));
    // An empty installer name is kept for the manager to refuse.
    auto e = entry("5.0");
    e["mac_install_executable"] = "";
    NUVUpgradeInfo empty;
    // An empty installer name passes here; the manager later fails it at unzip_artifact.
    EXPECT_TRUE(empty.initializeFieldsWithDictionary(e, nullptr));
    EXPECT_EQ(empty.executableFileName(), "");
}

TEST_F(UpgradeInfoTest, RolloutReadsLow32BitsAndFloorsAtZero) {
    // Only the low 32 bits count: 4294967296 + 7 gives 7, and 2147483648 sets the sign bit of
    // those bits, so it reads negative and floors to 0. The largest unsigned 64-bit value
    // saturates to INT64_MAX, whose low 32 bits are -1, again 0.
    struct Case {
        json value;
        std::int64_t expected;
    } cases[] = {
        {50, 50},
        {150, 150},
        {0, 0},
        {-5, 0},
        {json(), 0},                                  // missing
        {true, 0},                                    // neither number nor text
        {json::array({5}), 0},
        {"42", 42},                                   // text: its leading number
        {" 17abc", 17},
        {"abc", 0},
        {50.9, 50},                                   // fractional: truncated
        {"50.9", 50},
        {4294967296LL + 7, 7},                        // low 32 bits
        {2147483648LL, 0},                            // low 32 bits negative
        {18446744073709551615ULL, 0},                 // saturates to INT64_MAX: low bits -1
        {1e300, 0},
        {-1e300, 0},
        {"99999999999999999999999", 0},
    };
    for (const auto& c : cases) {
        // json() rows are passed as discarded, so entry() omits the rollout key and the
        // missing-key path runs.
        auto e = entry("5.0", c.value.is_null() ? json(json::value_t::discarded) : c.value);
        NUVUpgradeInfo info;
        ASSERT_TRUE(info.initializeFieldsWithDictionary(e, nullptr)) << c.value.dump();
        EXPECT_EQ(info.rollout(), c.expected) << c.value.dump();
    }
    EXPECT_TRUE(loggedContaining("No rollout field in track. Using default value 0."));
    // Some case logs the out-of-range line, yet values such as 150 are still stored as read.
    EXPECT_TRUE(loggedContaining("Rollout field is out of the accepted range [1,100]. Using default value 0."));
}

TEST_F(UpgradeInfoTest, ManifestTextMustBeJsonObjectOrArrayWithinDepth) {
    Error error;
    EXPECT_TRUE(parseManifestJson(R"({"mac":{}})", &error));
    EXPECT_TRUE(parseManifestJson("[1]", &error));
    // Empty text, HTML, a bare string or number, a truncated object, text after the value and
    // invalid UTF-8 inside a string all fail with NSCocoaErrorDomain 3840.
    for (const char* bad : {"", "<html><body>Not found</body></html>", "\"text\"", "12", "{\"a\":", "{} {}",
                            "{\"a\":\"\xff\"}"}) {
        error = {};
        EXPECT_FALSE(parseManifestJson(bad, &error)) << bad;
        EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
        EXPECT_EQ(error.code, 3840);
    }
    // Depth n is n opening brackets followed by n closing ones; 64 levels parse, 65 do not, and a
    // depth of 100000 also just fails.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parseManifestJson(nested(64), nullptr));
    EXPECT_FALSE(parseManifestJson(nested(65), nullptr));
    EXPECT_FALSE(parseManifestJson(nested(100000), nullptr));
}

}  // namespace
}  // namespace nuv
