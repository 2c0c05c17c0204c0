#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Lirvane/Messages.h"
#include "Lirvane/NUVCacheFileScanner.h"
#include "Lirvane/tests/WorkflowFixture.h"

namespace nuv::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class CacheScanTest : public WorkflowTest {
protected:
    void age(const std::filesystem::path& path, std::chrono::hours ago) {
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - ago);
    }
    void scan() {
        NUVCacheFileScanner(editing()).scanExistingFiles();
        loop->runPending();
    }
    bool entryExists(const std::string& id) {
        return std::filesystem::exists(*ops.fileDocumentFolderPathByFileId(id)) ||
               std::filesystem::exists(controlPath(id).parent_path());
    }
};

TEST(CacheRetention, PeriodAndAge) {
    struct Case {
        std::optional<double> days;
        const char* environment;
        float period;
    } cases[] = {{std::nullopt, "Prod", 7}, {3, "Prod", 3},  {2.2, "Prod", 3}, {2.2, "Stage", 2.2f},
                 {0, "Prod", 7},            {-1, "Prod", 7}, {7, "Prod", 7},   {10, "Prod", 7},
                 {6.5, "Prod", 7}};
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(NUVCacheFileScanner::retentionPeriod(c.days, c.environment), c.period)
            << c.days.value_or(-99) << " " << c.environment;
    }
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(NUVCacheFileScanner::ageInDays(now - 7 * 24h - 23h, now), 7);
    EXPECT_EQ(NUVCacheFileScanner::ageInDays(now - 8 * 24h, now), 8);
    EXPECT_EQ(NUVCacheFileScanner::ageInDays(now + 10 * 24h, now), 10) << "the future counts by its distance";
}

TEST_F(CacheScanTest, RetainedCopiesAreUploadedWhenChangedAndWatchedAgain) {
    const std::string changed = downloaded("Changed.docx", "v1");
    const std::string same = downloaded("Same.docx", "s1");
    const std::string plain = downloaded("README", "r1");
    save(changed, "edited while not running");
    age(workingCopy(changed), 7 * 24h + 23h);
    watchers.removeAllWatchers();
    ops.saveControl(plain, kTimestampControlFieldName, plist::Value("2020-01-01 00:00:00 +0000"));

    scan();
    EXPECT_EQ(currentContent(changed), "edited while not running");
    EXPECT_EQ(cloud->file(same)->versions.size(), 1u);
    EXPECT_TRUE(watchers.watcherForFileId(changed));
    EXPECT_TRUE(watchers.watcherForFileId(same));
    EXPECT_FALSE(watchers.watcherForFileId(plain)) << "a name without a dot is not watched";
    EXPECT_EQ(recordField(plain, kTimestampControlFieldName), "2020-01-01 00:00:00 +0000");
    EXPECT_TRUE(processing.fileIds().empty());
}

TEST_F(CacheScanTest, RemovalsKeepUnsentEditsOnTheDesktop) {
    // Given up by a desktop save, then edited again in the still open editor.
    const std::string given = downloaded("Given.docx", "g1", "file");
    save(given, "edited after the desktop save");
    ops.saveControl(given, kDeletedControlFieldName, plist::Value("1"));
    ASSERT_TRUE(processing.addFileIdIfAbsent(given));  // the mark wins over the list
    // Marked, unchanged.
    const std::string clean = downloaded("Clean.docx", "c1");
    ops.saveControl(clean, kDeletedControlFieldName, plist::Value("1"));
    // Expired with unsent edits, and expired clean (its watcher goes too).
    const std::string stale = downloaded("Stale.docx", "t1");
    save(stale, "old unsent edits");
    age(workingCopy(stale), 8 * 24h);
    const std::string expired = downloaded("Expired.docx", "e1");
    age(workingCopy(expired), 8 * 24h);
    // Beside a clean working copy: a "Save As" and a renamed copy, never sent.
    std::ofstream(workingCopy(expired).parent_path() / "Expired, saved as.docx") << "saved as";
    std::ofstream(workingCopy(expired).parent_path() / "Renamed.docx") << "renamed";
    // A folder with other files only, not modified for long; and a dot name.
    const std::string odd = "odd";
    ops.createControlFolderForFileId(odd);
    std::ofstream(*ops.createDocumentFolderForFileId(odd) / "x.tmp") << "x";
    age(*ops.fileDocumentPathByName("x.tmp", odd), 30 * 24h);
    std::filesystem::create_directories(ops.nuvApplicationDirectory() / kDocumentFolderName / ".hidden");

    scan();
    EXPECT_FALSE(entryExists(given));
    EXPECT_FALSE(tokenRecord(given)) << "the token record of a given-up entry goes";
    EXPECT_FALSE(entryExists(clean));
    EXPECT_FALSE(entryExists(stale));
    EXPECT_TRUE(tokenRecord(stale)) << "an expired entry keeps its token record";
    EXPECT_FALSE(entryExists(expired));
    EXPECT_FALSE(watchers.watcherForFileId(expired));
    EXPECT_FALSE(entryExists(odd));
    EXPECT_TRUE(std::filesystem::exists(ops.nuvApplicationDirectory() / kDocumentFolderName / ".hidden"));
    EXPECT_THAT(desktopFiles(),
                ElementsAre("Expired, saved as.docx", "Given.docx", "Renamed.docx", "Stale.docx", "x.tmp"));
    EXPECT_EQ(contentOf(ops.desktopFolder() / "Given.docx"), "edited after the desktop save");
    EXPECT_EQ(contentOf(ops.desktopFolder() / "Expired, saved as.docx"), "saved as");
    const auto shown = alertsShown();
    ASSERT_EQ(shown.size(), 4u);
    std::vector<std::string> messages;
    for (const auto& alert : shown) {
        EXPECT_EQ(alert.kind, Shown::Error);
        EXPECT_EQ(alert.content.title, Messages::getGenericFileUploadErrorTitle());
        messages.push_back(alert.content.message);
    }
    EXPECT_THAT(messages, ::testing::UnorderedElementsAre(
                              Messages::getUploadFailedFileCopiedToDesktopErrorMessage("Given.docx"),
                              Messages::getUploadFailedFileCopiedToDesktopErrorMessage("Stale.docx"),
                              Messages::getUploadFailedFileCopiedToDesktopErrorMessage(
                                  "Expired, saved as.docx, Renamed.docx"),
                              Messages::getUploadFailedFileCopiedToDesktopErrorMessage("x.tmp")));
}

TEST_F(CacheScanTest, AnEntryWhoseEditsCannotReachTheDesktopStays) {
    const std::string id = downloaded("Report.docx", "v1");
    save(id, "unsent");
    ops.saveControl(id, kDeletedControlFieldName, plist::Value("1"));
    std::filesystem::remove_all(ops.desktopFolder());
    std::ofstream(ops.desktopFolder()) << "not a folder";
    scan();
    EXPECT_EQ(contentOf(workingCopy(id)), "unsent");
    EXPECT_TRUE(tokenRecord(id));
}

TEST_F(CacheScanTest, TokensKeptInTheRecordMoveToTheKeychain) {
    ops.createControlFolderForFileId("m1");
    ops.createDocumentFolderForFileId("m1");
    ops.saveControl("m1", kFileNameControlFieldName, plist::Value("a.txt"));
    std::ofstream(*ops.fileDocumentPathByName("a.txt", "m1")) << "a";
    // Written straight into the property list, as before the token record existed.
    ops.saveControl("m1", kTimestampControlFieldName, plist::Value("2020-01-01 00:00:00 +0000"));
    auto record = *ops.readControlDictionaryForFileId("m1");
    record[kAccessTokenControlFieldName] = plist::Value("at");
    record[kRefreshTokenControlFieldName] = plist::Value("rt");
    ASSERT_TRUE(plist::writeFileAtomically(controlPath("m1"), plist::Value(record)));
    NUVCacheFileScanner(editing()).migrateDataFileToKeychain("m1");
    const auto json = nlohmann::json::parse(*tokenRecord("m1"));
    EXPECT_EQ(json["accessToken"], "at");
    EXPECT_EQ(json["refreshToken"], "rt");
    EXPECT_FALSE(ops.readControlDuringDataMigration("m1", kAccessTokenControlFieldName));
}

}  // namespace
}  // namespace nuv::testing
