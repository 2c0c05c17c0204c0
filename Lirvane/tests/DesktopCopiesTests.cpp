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

TEST_F(DesktopCopies, ADesktopSaveGivesTheWorkingFileUp) {
    makeWorkingCopy("1", "Report.docx", "working copy");
    auto watcher = std::make_shared<testing::RecordingSaveWatcher>();
    watchers.setWatcher("1", watcher);
    std::ofstream((fs::create_directories(folders->desktop()), folders->desktop() / "Report.docx")) << "kept";

    const std::string data = "saved data";
    EXPECT_TRUE(ops.saveFileToDesktop("1", std::vector<std::uint8_t>(data.begin(), data.end()),
                                      "/elsewhere/Ignored.txt"));
    EXPECT_EQ(contentOf(folders->desktop() / "Report (1).docx"), data);
    EXPECT_EQ(contentOf(folders->desktop() / "Report.docx"), "kept");
    EXPECT_EQ(watcher->stops(), 1);
    EXPECT_EQ(watchers.watcherForFileId("1"), nullptr);
    EXPECT_EQ(text("1", kDeletedControlFieldName), "1");
    EXPECT_EQ(text("1", kSHA1ControlFieldName), NUVLocalFileOperations::calculateSHA1ofData(
                                                    std::vector<std::uint8_t>{'w', 'o', 'r', 'k', 'i', 'n', 'g',
                                                                              ' ', 'c', 'o', 'p', 'y'}));
    EXPECT_TRUE(ops.readTimestampControlField("1"));
    // Nothing temporary is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folders->desktop()), fs::directory_iterator()), 2);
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
