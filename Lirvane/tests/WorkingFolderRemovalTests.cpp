#include "Lirvane/WorkingFolderRemoval.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "Lirvane/tests/LocalFileOperationsFixture.h"
#include "platform/FileIO.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using plist::Value;

class WorkingFolderRemovalTest : public testing::LocalFileOperationsTest {
protected:
    // A working copy whose content the record says is on the service.
    fs::path sentWorkingCopy(const std::string& id, const std::string& name, const std::string& content) {
        makeWorkingCopy(id, name, content);
        ops.saveControl(id, kSHA1ControlFieldName, Value(Encryption::calculateSHA1ofData(content)));
        return *ops.fileDocumentPathByName(name, id);
    }
    std::vector<std::string> desktopFiles() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folders->desktop(), ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path documents() { return ops.nuvApplicationDirectory() / kDocumentFolderName; }

    std::vector<fs::path> waitedFor;
    WorkingFolderRemoval removal{ops, [this](const fs::path& folder) {
                                     waitedFor.push_back(folder);
                                     return QuietWait::Quiet;
                                 }};
};

TEST_F(WorkingFolderRemovalTest, EveryFileNotKnownToBeSentGoesToTheDesktopOnceThenTheFolderGoes) {
    const fs::path folder = sentWorkingCopy("1", "Report.docx", "sent").parent_path();
    std::ofstream(folder / "Report v2.docx") << "saved as";       // "Save As" beside the working copy
    std::ofstream(folder / "Renamed.docx") << "renamed, unsent";  // the working copy renamed
    std::ofstream(folder / "Copy of Report.docx") << "sent";      // holds what the service holds
    std::ofstream(folder / "Twin A.txt") << "twins";              // the same unsent content twice
    std::ofstream(folder / "Twin B.txt") << "twins";
    fs::create_directories(folder / "an empty folder");
    fs::create_directories(folders->desktop());
    std::ofstream(folders->desktop() / "Renamed.docx") << "the user's own";

    const WorkingFolderOutcome outcome = removal.removeWorkingFolder("1");
    EXPECT_TRUE(outcome.removed) << outcome.reason;
    EXPECT_EQ(outcome.fileId, "1");
    EXPECT_EQ(outcome.copiedToDesktop,
              (std::vector<std::string>{"Renamed (1).docx", "Report v2.docx", "Twin A.txt"}));
    EXPECT_EQ(contentOf(folders->desktop() / "Renamed (1).docx"), "renamed, unsent");
    EXPECT_EQ(contentOf(folders->desktop() / "Renamed.docx"), "the user's own");
    EXPECT_EQ(contentOf(folders->desktop() / "Twin A.txt"), "twins");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::is_empty(documents())) << "nothing is left aside";
    ASSERT_EQ(waitedFor.size(), 1u);
    EXPECT_THAT(waitedFor[0].filename().string(), HasSubstr(".removing-")) << "files are waited for once aside";
    EXPECT_TRUE(fs::exists(controlPath("1"))) << "the control folder is the caller's";
    EXPECT_TRUE(removal.removeWorkingFolder("1").removed) << "no folder: nothing to do";
}

TEST_F(WorkingFolderRemovalTest, AFolderWhoseFilesCannotReachTheDesktopStaysAsideUntilALaterRun) {
    const fs::path folder = sentWorkingCopy("1", "Report.docx", "sent").parent_path();
    std::ofstream(folder / "Report v2.docx") << "saved as";
    fs::remove_all(folders->desktop());
    std::ofstream(folders->desktop()) << "not a folder";

    const WorkingFolderOutcome kept = removal.removeWorkingFolder("1");
    EXPECT_FALSE(kept.removed);
    EXPECT_THAT(kept.reason, HasSubstr("Report v2.docx could not be copied to the desktop ("));
    ASSERT_TRUE(fs::exists(kept.keptFolder / "Report v2.docx"));
    EXPECT_EQ(kept.keptFolder.parent_path(), documents());
    EXPECT_EQ(WorkingFolderRemoval::fileIdOfAsideName(kept.keptFolder.filename().string()), "1");

    // The next run finishes it once the desktop takes files again.
    fs::remove(folders->desktop());
    const auto finished = removal.finishFoldersLeftAside();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].removed) << finished[0].reason;
    EXPECT_EQ(finished[0].fileId, "1");
    EXPECT_THAT(desktopFiles(), ElementsAre("Report v2.docx"));
    EXPECT_TRUE(fs::is_empty(documents()));
}

TEST_F(WorkingFolderRemovalTest, ASaveThatLandsAfterTheCopiesIsCopiedBeforeTheFolderGoes) {
    const fs::path workingCopy = sentWorkingCopy("1", "Report.docx", "sent");
    std::ofstream(workingCopy) << "edited";
    // The editor keeps the document open and writes its next save in place.
    UniqueFd editor(::open(workingCopy.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(editor);
    int rounds = 0;
    removal.setAfterCopies([&](const fs::path& aside) {
        if (rounds++ > 0) return;
        EXPECT_EQ(contentOf(aside / "Report.docx"), "edited");
        ASSERT_EQ(::pwrite(editor.get(), "late!!", 6, 0), 6);
        // A save by rename into the working folder fails where the editor sees it.
        EXPECT_FALSE(std::ofstream(workingCopy.parent_path() / "Report.docx.sb-tmp"));
    });

    const WorkingFolderOutcome outcome = removal.removeWorkingFolder("1");
    EXPECT_TRUE(outcome.removed) << outcome.reason;
    EXPECT_EQ(rounds, 2);
    EXPECT_EQ(outcome.copiedToDesktop, (std::vector<std::string>{"Report.docx", "Report (1).docx"}));
    EXPECT_EQ(contentOf(folders->desktop() / "Report (1).docx"), "late!!");
}

TEST_F(WorkingFolderRemovalTest, TheInstallersRemovalTakesEveryFolderAndFinishesThoseLeftAside) {
    sentWorkingCopy("1", "Clean.docx", "sent");
    const fs::path left = sentWorkingCopy("2", "Report.docx", "sent").parent_path();
    std::ofstream(left / "Unsent.docx") << "never sent";
    fs::rename(left, documents() / ".removing-3-2");  // a removal killed after its rename
    fs::create_directories(documents() / ".hidden");  // no record: nothing in it is known
    std::ofstream(documents() / ".hidden" / "notes.txt") << "notes";

    const std::vector<WorkingFolderOutcome> outcomes = removal.removeEveryWorkingFolder();
    std::vector<std::string> fileIds;
    for (const auto& outcome : outcomes) {
        EXPECT_TRUE(outcome.removed) << outcome.fileId << ": " << outcome.reason;
        fileIds.push_back(outcome.fileId);
    }
    EXPECT_EQ(fileIds, (std::vector<std::string>{"2", ".hidden", "1"}));
    EXPECT_THAT(desktopFiles(), ElementsAre("Unsent.docx", "notes.txt"));
    EXPECT_TRUE(fs::is_empty(documents()));
}

TEST(WorkingFolderRemovalNames, OnlyNamesSetAsideGiveAFileId) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {".removing-1-12345", "12345"}, {".removing-17-a-b", "a-b"}, {".removing-1-", std::nullopt},
        {".removing--12345", std::nullopt}, {".removing-x-12345", std::nullopt}, {"12345", std::nullopt},
        {".hidden", std::nullopt},       {".removing-1-..", std::nullopt},
    };
    for (const auto& [name, fileId] : cases) EXPECT_EQ(WorkingFolderRemoval::fileIdOfAsideName(name), fileId) << name;
}

}  // namespace
}  // namespace nuv
