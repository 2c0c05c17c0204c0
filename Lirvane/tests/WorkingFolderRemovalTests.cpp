#include "Lirvane/WorkingFolderRemoval.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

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
    ASSERT_FALSE(waitedFor.empty());
    for (const fs::path& waited : waitedFor)
        EXPECT_THAT(waited.filename().string(), HasSubstr(".removing-")) << "files are waited for once aside";
    EXPECT_FALSE(fs::exists(controlPath("1").parent_path())) << "the control record goes with the folder";
    // A rescued file moved out of the private folder is a file of the user's like any new one.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(folders->desktop() / "Renamed (1).docx").permissions(),
              static_cast<fs::perms>(0666 & ~mask));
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

// The rescued file leaves the folder in one rename: the editor that keeps it
// open writes its next save into the desktop file.
TEST_F(WorkingFolderRemovalTest, ASaveThatLandsAfterTheRescueLandsInTheDesktopFile) {
    const fs::path workingCopy = sentWorkingCopy("1", "Report.docx", "sent");
    std::ofstream(workingCopy) << "edited";
    UniqueFd editor(::open(workingCopy.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(editor);
    int rounds = 0;
    removal.setAfterCopies([&](const fs::path&) {
        if (rounds++ > 0) return;
        EXPECT_EQ(contentOf(folders->desktop() / "Report.docx"), "edited");
        ASSERT_EQ(::pwrite(editor.get(), "late!!", 6, 0), 6);
        // A save by rename into the working folder fails where the editor sees it.
        EXPECT_FALSE(std::ofstream(workingCopy.parent_path() / "Report.docx.sb-tmp"));
    });

    const WorkingFolderOutcome outcome = removal.removeWorkingFolder("1");
    EXPECT_TRUE(outcome.removed) << outcome.reason;
    EXPECT_EQ(rounds, 2);
    EXPECT_EQ(outcome.copiedToDesktop, (std::vector<std::string>{"Report.docx"}));
    EXPECT_EQ(contentOf(folders->desktop() / "Report.docx"), "late!!");
    EXPECT_THAT(desktopFiles(), ElementsAre("Report.docx"));
}

// A file that a program still holds open for writing keeps the folder aside,
// however long ago its last write: the program's next write would land in a
// deleted file.
TEST_F(WorkingFolderRemovalTest, AFolderWithAFileOpenForWritingStaysAsideUntilItIsClosed) {
    const fs::path workingCopy = sentWorkingCopy("1", "Report.docx", "sent");
    UniqueFd editor(::open(workingCopy.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(editor);
    const WorkingFolderOutcome kept = removal.removeWorkingFolder("1");
    EXPECT_FALSE(kept.removed);
    EXPECT_EQ(kept.reason, "Report.docx is still open for writing in a program");
    ASSERT_TRUE(fs::exists(kept.keptFolder / "Report.docx"));
    EXPECT_TRUE(fs::exists(controlPath("1"))) << "the record stays with the folder aside";

    editor.reset();
    const auto finished = removal.finishFoldersLeftAside();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].removed) << finished[0].reason;
    EXPECT_TRUE(fs::is_empty(documents()));
    EXPECT_TRUE(desktopFiles().empty());
}

// What a run rescued leaves the folder, or is recorded when it must stay: a
// folder kept aside (a file that cannot be placed, a writer, a run killed
// between a copy and the delete of its original) never gives the desktop a
// second copy.
TEST_F(WorkingFolderRemovalTest, AFolderKeptAsideIsNeverCopiedToTheDesktopAgain) {
    struct Case {
        const char* name;
        bool otherFileSystem;  // the desktop cannot take a rename
        bool writerHoldsUnsent;
        bool killedAfterCopy;
        bool otherFileRefused;
    };
    const Case cases[] = {
        {"one file refused, the desktop on the same file system", false, false, false, true},
        {"one file refused, the desktop on another file system", true, false, false, true},
        {"a writer holds the copied original", true, true, false, false},
        {"killed between the copy and the delete", true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(documents());
        fs::remove_all(folders->desktop());
        fs::remove_all(controlPath("1").parent_path());
        const fs::path workingCopy = sentWorkingCopy("1", "Report.docx", "sent");
        std::ofstream(workingCopy) << "unsent";
        if (c.otherFileRefused) std::ofstream(workingCopy.parent_path() / "Other.docx") << "other";
        UniqueFd editor;
        if (c.writerHoldsUnsent) editor.reset(::open(workingCopy.c_str(), O_WRONLY | O_CLOEXEC));
        const auto configure = [&](WorkingFolderRemoval& run) {
            run.setMoveFile([&](const fs::path& from, const fs::path& to) {
                if (c.otherFileRefused && from.filename() == "Other.docx") return EIO;
                return c.otherFileSystem ? EXDEV : moveExclusively(from, to);
            });
        };
        {
            WorkingFolderRemoval first(ops, [](const fs::path&) { return QuietWait::Quiet; });
            configure(first);
            if (c.killedAfterCopy) {
                first.setAfterCopy([](const fs::path&) { throw std::runtime_error("killed"); });
                EXPECT_THROW(first.removeWorkingFolder("1"), std::runtime_error);
            } else {
                const WorkingFolderOutcome kept = first.removeWorkingFolder("1");
                EXPECT_FALSE(kept.removed);
                EXPECT_EQ(kept.copiedToDesktop, (std::vector<std::string>{"Report.docx"}));
            }
        }
        EXPECT_THAT(desktopFiles(), ElementsAre("Report.docx"));
        for (int run = 0; run < 2; ++run) {
            WorkingFolderRemoval later(ops, [](const fs::path&) { return QuietWait::Quiet; });
            configure(later);
            const auto outcomes = later.finishFoldersLeftAside();
            ASSERT_EQ(outcomes.size(), 1u);
            EXPECT_TRUE(outcomes[0].copiedToDesktop.empty());
            EXPECT_EQ(outcomes[0].removed, !c.otherFileRefused && !c.writerHoldsUnsent) << outcomes[0].reason;
            if (outcomes[0].removed) break;
        }
        EXPECT_THAT(desktopFiles(), ElementsAre("Report.docx"));
        EXPECT_EQ(contentOf(folders->desktop() / "Report.docx"), "unsent");
        if (c.writerHoldsUnsent) {
            editor.reset();
            WorkingFolderRemoval last(ops, [](const fs::path&) { return QuietWait::Quiet; });
            configure(last);
            const auto outcomes = last.finishFoldersLeftAside();
            ASSERT_EQ(outcomes.size(), 1u);
            EXPECT_TRUE(outcomes[0].removed) << outcomes[0].reason;
            EXPECT_THAT(desktopFiles(), ElementsAre("Report.docx"));
        }
    }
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
