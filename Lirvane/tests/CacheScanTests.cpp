#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "Lirvane/Messages.h"
#include "Lirvane/NUVCacheFileScanner.h"
#include "Lirvane/tests/WorkflowFixture.h"
#include "platform/testing/PermissionsObeyed.h"

namespace nuv::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class CacheScanTest : public WorkflowTest {
protected:
    void age(const std::filesystem::path& path, std::chrono::hours ago) {
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - ago);
    }
    // Dates the item itself, a symbolic link too, `ago` in the past.
    static void ageItem(const std::filesystem::path& path, std::chrono::hours ago) {
        const auto when = std::chrono::system_clock::now() - ago;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    void scan() {
        // Files the test just wrote are quiet within moments.
        NUVCacheFileScanner(editing(), SaveQuietRule{std::chrono::milliseconds(20), std::chrono::milliseconds(200)})
            .scanExistingFiles();
        loop->runPending();
    }
    std::filesystem::path documents() { return ops.nuvApplicationDirectory() / kDocumentFolderName; }
    // Where a file named `name` lies in the documents folder, at any depth
    // (a folder that could not go stays under its name aside).
    std::optional<std::filesystem::path> keptFile(const std::string& name) {
        for (const auto& item : std::filesystem::recursive_directory_iterator(documents()))
            if (item.path().filename() == name) return item.path();
        return std::nullopt;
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

// A process killed between exchanging a download into the working copy's
// place and comparing what came out: at start-up the download is recorded as
// the version it is, never sent as a save, and what came out (the version
// the record knew) goes.
TEST_F(CacheScanTest, ADownloadThatAKilledProcessPutInPlaceIsRecordedNotSent) {
    const std::string id = downloaded("Report.docx", "v1");
    cloud->addVersion(id, "v2");
    const auto path = leaveDownloadInPlaceAsAKilledProcessWould(id, "v2");
    watchers.removeAllWatchers();

    scan();
    EXPECT_EQ(cloud->file(id)->versions.size(), 2u) << "nothing was sent";
    EXPECT_FALSE(cloud->findFile("0", "Report (1).docx")) << "nothing was sent";
    EXPECT_EQ(recordField(id, kSHA1ControlFieldName), Encryption::calculateSHA1ofData(std::string("v2")));
    EXPECT_FALSE(text(id, kStagedSha1ControlFieldName));
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
        entries.push_back(e.path().filename().string());
    EXPECT_THAT(entries, ElementsAre("Report.docx"));
    EXPECT_TRUE(alertsShown().empty());
    EXPECT_TRUE(watchers.watcherForFileId(id));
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
    age(workingCopy(expired).parent_path() / "Expired, saved as.docx", 8 * 24h);
    age(workingCopy(expired).parent_path() / "Renamed.docx", 8 * 24h);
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

// The user is told at every scan that keeps an entry, and why: edits that
// sit in a hidden folder until the desktop takes them, or a document a
// program still holds whose content the service already has.
TEST_F(CacheScanTest, AnEntryThatCannotGoStaysAndTheAlertSaysWhy) {
    struct Case {
        const char* name;
        bool unsent;  // an edit the desktop cannot take; otherwise the service's content, held by a program
        const char* reason;
    };
    const Case cases[] = {
        {"edits that cannot reach the desktop", true,
         "Report.docx could not be copied to the desktop (Not a directory)"},
        {"held open by a program", false, "Report.docx is still open for writing in a program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(documents());
        std::filesystem::remove_all(ops.desktopFolder());
        const std::size_t shownBefore = alertsShown().size();
        const std::string id = downloaded("Report.docx", "v1");
        UniqueFd editor;
        if (c.unsent) {
            save(id, "unsent");
            std::filesystem::remove_all(ops.desktopFolder());
            std::ofstream(ops.desktopFolder()) << "not a folder";
        } else {
            editor.reset(::open(workingCopy(id).c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(editor);
        }
        ops.saveControl(id, kDeletedControlFieldName, plist::Value("1"));
        scan();
        const auto kept = keptFile("Report.docx");
        ASSERT_TRUE(kept);
        EXPECT_EQ(contentOf(*kept), c.unsent ? "unsent" : "v1");
        EXPECT_TRUE(tokenRecord(id));
        EXPECT_TRUE(std::filesystem::exists(controlPath(id)));
        std::vector<Shown> shown = alertsShown();
        shown.erase(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(shownBefore));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].kind, Shown::Error);
        const std::string where = kept->parent_path().string() + " (" + c.reason + ")";
        if (c.unsent) {
            EXPECT_EQ(shown[0].content.title, Messages::getWorkingFolderKeptErrorTitle());
            EXPECT_EQ(shown[0].content.message, Messages::getWorkingFolderKeptErrorMessage(where));
        } else {
            // Nothing unsent is there: the alert says the document is open.
            EXPECT_EQ(shown[0].content.title, Messages::getWorkingFolderInUseErrorTitle());
            EXPECT_EQ(shown[0].content.message, Messages::getWorkingFolderInUseErrorMessage(where));
            EXPECT_EQ(shown[0].content.title.find("Unsent"), std::string::npos) << shown[0].content.title;
            EXPECT_EQ(shown[0].content.message.find("not been saved"), std::string::npos) << shown[0].content.message;
        }
    }
}

TEST_F(CacheScanTest, ExpiryLooksAtEveryFileAtAnyDepthAndRescuesThemAll) {
    namespace fs = std::filesystem;
    const auto old = 8 * 24h;
    // An old document with a "Save As" written a minute ago into a folder
    // made from the editor's save dialog: the entry stays whole.
    const std::string fresh = downloaded("Fresh.docx", "f1");
    age(workingCopy(fresh), old);
    fs::create_directories(workingCopy(fresh).parent_path() / "Drafts");
    std::ofstream(workingCopy(fresh).parent_path() / "Drafts" / "Fresh v2.docx") << "saved a minute ago";
    // Expired, with a "Save As" into a subfolder, a nested one, and a link to
    // a file outside that is never followed.
    const std::string deep = downloaded("Deep.docx", "d1");
    const fs::path deepFolder = workingCopy(deep).parent_path();
    fs::create_directories(deepFolder / "Drafts" / "Older");
    std::ofstream(deepFolder / "Drafts" / "Deep v2.docx") << "saved as, in a folder";
    std::ofstream(deepFolder / "Drafts" / "Older" / "Deep v1.docx") << "saved as, deeper";
    std::ofstream(root.path() / "outside.docx") << "not the entry's";
    fs::create_symlink(root.path() / "outside.docx", deepFolder / "Link.docx");
    fs::create_directory_symlink(root.path(), deepFolder / "Linked folder");
    for (const fs::path& item : {deepFolder / "Drafts" / "Older" / "Deep v1.docx", deepFolder / "Drafts" / "Older",
                                 deepFolder / "Drafts" / "Deep v2.docx", deepFolder / "Drafts", workingCopy(deep),
                                 deepFolder / "Link.docx", deepFolder / "Linked folder"})
        ageItem(item, old);
    // Expired, its working copy replaced by a folder of the same name.
    const std::string replaced = downloaded("Deck.key", "k1");
    fs::remove(workingCopy(replaced));
    fs::create_directories(workingCopy(replaced) / "Data");
    std::ofstream(workingCopy(replaced) / "Index.xml") << "the document, now a package";
    std::ofstream(workingCopy(replaced) / "Data" / "image.png") << "a picture";
    for (const fs::path& item : {workingCopy(replaced) / "Data" / "image.png", workingCopy(replaced) / "Data",
                                 workingCopy(replaced) / "Index.xml", workingCopy(replaced)})
        ageItem(item, old);
    // Given up by a desktop save, with a fresh file in a subfolder.
    const std::string given = downloaded("Given.docx", "g1");
    ops.saveControl(given, kDeletedControlFieldName, plist::Value("1"));
    fs::create_directories(workingCopy(given).parent_path() / "Exports");
    std::ofstream(workingCopy(given).parent_path() / "Exports" / "Given.pdf") << "exported";

    scan();
    ASSERT_TRUE(entryExists(fresh));
    EXPECT_EQ(contentOf(workingCopy(fresh).parent_path() / "Drafts" / "Fresh v2.docx"), "saved a minute ago");
    EXPECT_FALSE(entryExists(deep));
    EXPECT_FALSE(entryExists(replaced));
    EXPECT_FALSE(entryExists(given));
    // Files from subfolders keep their places, in one desktop folder named
    // after the document.
    EXPECT_THAT(desktopFiles(), ElementsAre("Deck", "Deep", "Given"));
    const fs::path desktop = ops.desktopFolder();
    EXPECT_EQ(contentOf(desktop / "Deep" / "Drafts" / "Deep v2.docx"), "saved as, in a folder");
    EXPECT_EQ(contentOf(desktop / "Deep" / "Drafts" / "Older" / "Deep v1.docx"), "saved as, deeper");
    EXPECT_EQ(contentOf(desktop / "Deck" / "Deck.key" / "Index.xml"), "the document, now a package");
    EXPECT_EQ(contentOf(desktop / "Deck" / "Deck.key" / "Data" / "image.png"), "a picture");
    EXPECT_EQ(contentOf(desktop / "Given" / "Exports" / "Given.pdf"), "exported");
    std::vector<std::string> messages;
    for (const auto& alert : alertsShown()) messages.push_back(alert.content.message);
    EXPECT_THAT(messages, ::testing::UnorderedElementsAre(
                              Messages::getUnsentFilesMovedToDesktopFolderErrorMessage("Deck"),
                              Messages::getUnsentFilesMovedToDesktopFolderErrorMessage("Deep"),
                              Messages::getUnsentFilesMovedToDesktopFolderErrorMessage("Given")));
    EXPECT_EQ(contentOf(root.path() / "outside.docx"), "not the entry's") << "a link's target is not the entry's";
    EXPECT_TRUE(fs::exists(root.path() / "outside.docx"));
    for (const auto& item : fs::directory_iterator(documents()))
        if (item.path().filename() != fresh) ADD_FAILURE() << "left in the documents folder: " << item.path().filename();
}

TEST_F(CacheScanTest, AFolderLeftAsideByAKilledRunIsFinished) {
    namespace fs = std::filesystem;
    const std::string id = downloaded("Report.docx", "sent");
    std::ofstream(workingCopy(id).parent_path() / "Unsent.docx") << "never sent";
    // A removal killed after its rename: the folder waits under its aside name.
    fs::rename(workingCopy(id).parent_path(), documents() / (".removing-1-" + id));

    scan();
    EXPECT_THAT(desktopFiles(), ElementsAre("Unsent.docx"));
    EXPECT_EQ(contentOf(ops.desktopFolder() / "Unsent.docx"), "never sent");
    EXPECT_FALSE(fs::exists(documents() / (".removing-1-" + id)));
    EXPECT_FALSE(entryExists(id));
}

TEST_F(CacheScanTest, AFileThatCannotBeReadIsNeverTakenForSentContent) {
    // A 0-byte document: its recorded SHA-1 is that of empty content.
    const std::string id = downloaded("Empty.docx", "");
    const std::filesystem::path notes = workingCopy(id).parent_path() / "Notes.txt";
    std::ofstream(notes) << "a week of notes";
    std::filesystem::permissions(notes, std::filesystem::perms::none);
    age(notes, 8 * 24h);
    age(workingCopy(id), 8 * 24h);
    {
        PermissionsObeyed obeyed;  // reading Notes.txt fails with EACCES, as for its user
        scan();
    }
    // The folder stays, wherever the removal left it, for the next scan.
    const auto kept = keptFile("Notes.txt");
    ASSERT_TRUE(kept) << "the unreadable file was deleted";
    std::filesystem::permissions(*kept, std::filesystem::perms::owner_read);
    EXPECT_EQ(contentOf(*kept), "a week of notes");
    EXPECT_TRUE(desktopFiles().empty());
    EXPECT_TRUE(std::filesystem::exists(controlPath(id)));
    // Whether its content reached the service cannot be told: it may hold unsent changes.
    const auto shown = alertsShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].content.title, Messages::getWorkingFolderMayHoldUnsentErrorTitle());
    EXPECT_EQ(shown[0].content.message,
              Messages::getWorkingFolderMayHoldUnsentErrorMessage(kept->parent_path().string() +
                                                                  " (Notes.txt cannot be read (Permission denied))"));

    scan();  // readable again: rescued, then removed
    EXPECT_THAT(desktopFiles(), ElementsAre("Notes.txt"));
    EXPECT_FALSE(entryExists(id));
}

// An old document opened again while the scan is about to remove it: the
// opening holds the file id's lock while it writes the record (here it
// downloads nothing, so the working copy stays old), and the removal, under
// the same lock, sees the record changed and leaves the entry whole.
TEST_F(CacheScanTest, AnEntryOpenedWhileTheScanRemovesItStaysRecordedAndWatched) {
    const std::string id = downloaded("Old.docx", "v1");
    age(workingCopy(id), 8 * 24h);
    const std::shared_ptr<SaveWatcher> watcher = watchers.watcherForFileId(id);
    ASSERT_TRUE(watcher) << "the download installed the entry's save watcher";
    std::unique_lock opening(*fileManager.addFileID(id));
    auto scanning = std::async(std::launch::async, [&] { scan(); });
    // The scan holds the file id in its list from its decision on.
    for (int i = 0; i < 6000 && !processing.containsFileId(id); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(processing.containsFileId(id));
    ops.saveTimestampControlField(id);  // what the opening writes
    ops.saveControl(id, kTokenScopeControlFieldName, plist::Value("file"));
    opening.unlock();
    scanning.get();
    EXPECT_TRUE(entryExists(id));
    EXPECT_EQ(contentOf(workingCopy(id)), "v1");
    EXPECT_EQ(recordField(id, kTokenScopeControlFieldName), "file");
    EXPECT_TRUE(tokenRecord(id));
    EXPECT_EQ(watchers.watcherForFileId(id), watcher) << "the entry's save watcher stays installed";
    EXPECT_TRUE(desktopFiles().empty());
}

// The fixture's look-up of a working copy fails the test, and only the test,
// when the record names none.
TEST_F(CacheScanTest, AWorkingCopyWithoutARecordFailsTheTestCleanly) {
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        workingCopy("no-such-file");
    }
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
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
