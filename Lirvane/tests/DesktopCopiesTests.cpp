#include <set>
#include <thread>

#include "Lirvane/Shell/testing/RecordingPresenters.h"
#include "Lirvane/tests/LocalFileOperationsFixture.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using plist::Value;
using DesktopCopies = testing::LocalFileOperationsTest;

TEST(IncrementFileName, NumberingSteps) {
    const std::pair<const char*, const char*> cases[] = {
        {"Report.docx", "Report (1).docx"},
        {"Report (1).docx", "Report (2).docx"},
        {"Report (9)", "Report (10)"},
        {"Report(007).txt", "Report(8).txt"},
        {"A (1).B (2).txt", "A (1).B (3).txt"},
        {"archive.tar.gz", "archive.tar (1).gz"},
        {"Report (1) final.docx", "Report (1) final (1).docx"},
        {"Report", "Report (1)"},
        {"Report (1)", "Report (2)"},
        {"Report (000).txt", "Report (1).txt"},
        {"Report ().txt", "Report () (1).txt"},
        {".profile", " (1).profile"},
        // Past any integer type: the number grows as text.
        {"Report (2147483647).txt", "Report (2147483648).txt"},
        {"Report (99999999999999999999999).txt", "Report (100000000000000000000000).txt"},
    };
    for (const auto& [name, next] : cases) EXPECT_EQ(NUVLocalFileOperations::incrementFileName(name), next) << name;
}

TEST_F(DesktopCopies, ACopyTakesTheFirstFreeNameAndReplacesNothing) {
    const fs::path desktop = folders->desktop();
    fs::create_directories(desktop);
    std::ofstream(desktop / "Report.docx") << "first";
    std::ofstream(desktop / "Report (1).docx") << "second";
    makeWorkingCopy("1", "Report.docx", "edited");

    EXPECT_TRUE(ops.copyFileToDesktop("1"));
    EXPECT_EQ(contentOf(desktop / "Report (2).docx"), "edited");
    EXPECT_EQ(contentOf(desktop / "Report.docx"), "first");
    EXPECT_EQ(contentOf(desktop / "Report (1).docx"), "second");
    EXPECT_EQ(text("1", kSHA1ControlFieldName), NUVLocalFileOperations::calculateSHA1ofFile(
                                                    *ops.fileDocumentPathByName("Report.docx", "1")));
    EXPECT_TRUE(ops.readTimestampControlField("1"));
    EXPECT_FALSE(ops.readControl("1", kDeletedControlFieldName));  // a copy keeps the entry

    // On an empty desktop the copy keeps its name; a missing desktop is made.
    fs::remove_all(desktop);
    EXPECT_TRUE(ops.copyFileToDesktop("1"));
    EXPECT_EQ(contentOf(desktop / "Report.docx"), "edited");
}

TEST_F(DesktopCopies, ANameTakenByADanglingLinkIsNotWrittenThrough) {
    const fs::path desktop = folders->desktop();
    fs::create_directories(desktop);
    const fs::path outside = root.path() / "outside.docx";
    fs::create_symlink(outside, desktop / "Report.docx");
    makeWorkingCopy("1", "Report.docx", "edited");
    const std::vector<std::uint8_t> data{'d'};
    EXPECT_TRUE(ops.copyFileToDesktop("1"));
    EXPECT_TRUE(ops.saveFileToDesktop("1", data));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_EQ(contentOf(desktop / "Report (1).docx"), "edited");
    EXPECT_EQ(contentOf(desktop / "Report (2).docx"), "d");
}

TEST_F(DesktopCopies, AFailedCopyChangesNoRecordField) {
    makeWorkingCopy("1", "Report.docx", "edited");
    ops.saveControl("1", kSHA1ControlFieldName, Value("old-sha"));
    ops.saveControl("1", kTimestampControlFieldName, Value("2020-01-01 00:00:00 +0000"));
    fs::remove(*ops.fileDocumentPathByName("Report.docx", "1"));

    EXPECT_FALSE(ops.copyFileToDesktop("1"));
    EXPECT_EQ(text("1", kSHA1ControlFieldName), "old-sha");
    EXPECT_EQ(text("1", kTimestampControlFieldName), "2020-01-01 00:00:00 +0000");
    EXPECT_FALSE(fs::exists(folders->desktop() / "Report.docx"));

    ops.saveControl("1", kFileNameControlFieldName, Value("../Report.docx"));  // never a path
    EXPECT_FALSE(ops.saveFileToDesktop("1", std::vector<std::uint8_t>{'x'}));
    EXPECT_FALSE(fs::exists(folders->desktop().parent_path() / "Report.docx"));
}

TEST_F(DesktopCopies, ADesktopSaveRecordsWhatReachedTheDesktopAndKeepsTheWorkingFileWatched) {
    // The working copy was saved again after the data was read: that newer
    // save must still count as unsent, so the record keeps the data's SHA-1.
    makeWorkingCopy("1", "Report.docx", "a newer save");
    auto watcher = std::make_shared<testing::RecordingSaveWatcher>();
    watchers.setWatcher("1", watcher);
    std::ofstream((fs::create_directories(folders->desktop()), folders->desktop() / "Report.docx")) << "kept";

    const std::string data = "saved data";
    EXPECT_TRUE(ops.saveFileToDesktop("1", std::vector<std::uint8_t>(data.begin(), data.end()),
                                      "/elsewhere/Ignored.txt"));
    EXPECT_EQ(contentOf(folders->desktop() / "Report (1).docx"), data);
    EXPECT_EQ(contentOf(folders->desktop() / "Report.docx"), "kept");
    EXPECT_EQ(watcher->stops(), 0);
    EXPECT_EQ(watchers.watcherForFileId("1"), watcher);
    EXPECT_FALSE(ops.readControl("1", kDeletedControlFieldName));
    EXPECT_EQ(text("1", kSHA1ControlFieldName), NUVLocalFileOperations::calculateSHA1ofData(
                                                    std::vector<std::uint8_t>(data.begin(), data.end())));
    EXPECT_TRUE(ops.readTimestampControlField("1"));
    // Nothing temporary is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folders->desktop()), fs::directory_iterator()), 2);

    // A snapshot goes the same way, and a copy of the working copy records the bytes it copied.
    std::string failure;
    auto snapshot = ops.snapshotWorkingCopy("1", &failure);
    ASSERT_TRUE(snapshot) << failure;
    EXPECT_EQ(snapshot->sha1, NUVLocalFileOperations::calculateSHA1ofFile(*ops.fileDocumentPathByName("Report.docx", "1")));
    EXPECT_EQ(snapshot->size, std::string("a newer save").size());
    makeWorkingCopy("1", "Report.docx", "saved while the snapshot was sent");
    std::string name;
    EXPECT_TRUE(ops.saveFileToDesktop("1", *snapshot, &name));
    EXPECT_EQ(name, "Report (2).docx");
    EXPECT_EQ(contentOf(folders->desktop() / name), "a newer save");
    EXPECT_EQ(text("1", kSHA1ControlFieldName), snapshot->sha1);
    NUVLocalFileOperations::removeSnapshot(*snapshot);
    EXPECT_FALSE(fs::exists(snapshot->path));
}

TEST_F(DesktopCopies, BeforeAFolderGoesEveryFileNotOnTheServiceReachesTheDesktop) {
    makeWorkingCopy("1", "Report.docx", "sent");
    ops.saveControl("1", kSHA1ControlFieldName, Value(NUVLocalFileOperations::calculateSHA1ofFile(*ops.fileDocumentPathByName("Report.docx", "1"))));
    const fs::path folder = *ops.fileDocumentFolderPathByFileId("1");
    std::ofstream(folder / "Report v2.docx") << "saved as";         // "Save As" beside the working copy
    std::ofstream(folder / "Renamed.docx") << "renamed, unsent";    // the working copy renamed
    std::ofstream(folder / "Copy of Report.docx") << "sent";        // holds what the service holds
    fs::create_directories(folder / "a folder");
    fs::create_directories(folders->desktop());
    std::ofstream(folders->desktop() / "Renamed.docx") << "the user's own";

    std::vector<std::string> copied;
    EXPECT_TRUE(ops.rescueUnsentFiles("1", &copied));
    EXPECT_EQ(copied, (std::vector<std::string>{"Renamed (1).docx", "Report v2.docx"}));
    EXPECT_EQ(contentOf(folders->desktop() / "Renamed (1).docx"), "renamed, unsent");
    EXPECT_EQ(contentOf(folders->desktop() / "Report v2.docx"), "saved as");
    EXPECT_EQ(contentOf(folders->desktop() / "Renamed.docx"), "the user's own");

    // A desktop that takes nothing: the answer says the folder must stay.
    fs::remove_all(folders->desktop());
    std::ofstream(folders->desktop()) << "not a folder";
    copied.clear();
    EXPECT_FALSE(ops.rescueUnsentFiles("1", &copied));
    EXPECT_TRUE(copied.empty());
}

TEST_F(DesktopCopies, AFailedSaveKeepsTheWatcherAndSetsNoMark) {
    makeWorkingCopy("1", "Report.docx", "working copy");
    ops.saveControl("1", kSHA1ControlFieldName, Value("old-sha"));
    auto watcher = std::make_shared<testing::RecordingSaveWatcher>();
    watchers.setWatcher("1", watcher);
    // A desktop that is a file takes nothing.
    fs::create_directories(folders->desktop().parent_path());
    std::ofstream(folders->desktop()) << "not a folder";

    EXPECT_FALSE(ops.saveFileToDesktop("1", std::vector<std::uint8_t>{'x'}));
    EXPECT_EQ(watchers.watcherForFileId("1"), watcher);
    EXPECT_EQ(watcher->stops(), 0);
    EXPECT_FALSE(ops.readControl("1", kDeletedControlFieldName));
    EXPECT_EQ(text("1", kSHA1ControlFieldName), "old-sha");
    EXPECT_FALSE(ops.readControl("1", kTimestampControlFieldName));
}

TEST_F(DesktopCopies, SavesOfTheSameNameAtTheSameMomentAllLand) {
    makeWorkingCopy("1", "Report.docx", "working copy");
    constexpr int savers = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < savers; ++i)
        threads.emplace_back([this, i] {
            const std::string data = "save " + std::to_string(i);
            EXPECT_TRUE(ops.saveFileToDesktop("1", std::vector<std::uint8_t>(data.begin(), data.end())));
        });
    for (auto& t : threads) t.join();
    std::set<std::string> contents;
    for (const auto& entry : fs::directory_iterator(folders->desktop())) contents.insert(contentOf(entry.path()));
    EXPECT_EQ(contents.size(), std::size_t(savers));
}

TEST_F(DesktopCopies, AFolderWorkingCopyIsCopiedWithItsContent) {
    ops.createControlFolderForFileId("1");
    auto folder = *ops.createDocumentFolderForFileId("1");
    ops.saveControl("1", kFileNameControlFieldName, Value("Slides.key"));
    fs::create_directories(folder / "Slides.key/Data");
    std::ofstream(folder / "Slides.key/Data/one.bin") << "1";
    fs::create_directories(folders->desktop() / "Slides.key");

    EXPECT_TRUE(ops.copyFileToDesktop("1"));
    EXPECT_EQ(contentOf(folders->desktop() / "Slides (1).key/Data/one.bin"), "1");
    EXPECT_TRUE(fs::is_empty(folders->desktop() / "Slides.key"));
}

}  // namespace
}  // namespace nuv
