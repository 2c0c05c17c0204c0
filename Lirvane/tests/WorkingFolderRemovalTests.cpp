#include "Lirvane/WorkingFolderRemoval.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <stdexcept>

#include <gmock/gmock.h>

#include "Lirvane/tests/LocalFileOperationsFixture.h"
#include "Lirvane/NUVFileManager.h"
#include "Lirvane/RemovalGate.h"
#include "Lirvane/WorkflowRecord.h"
#include "platform/FileIO.h"
#include "platform/testing/OtherUser.h"
#include "platform/testing/PermissionsObeyed.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using plist::Value;
using namespace std::chrono_literals;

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
    // No working folder, desktop or control record left by an earlier row.
    void startAfresh() {
        fs::remove_all(documents());
        fs::remove_all(folders->desktop());
        fs::remove_all(controlPath("1").parent_path());
    }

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
    const fs::path elsewhere = root.path() / "Private.txt";  // a private file outside the working folders
    std::ofstream(elsewhere) << "private";
    ::chmod(elsewhere.c_str(), 0600);
    fs::create_hard_link(elsewhere, folder / "Linked.txt");  // a second link to it, in the folder
    fs::create_directories(folder / "an empty folder");
    fs::create_directories(folders->desktop());
    std::ofstream(folders->desktop() / "Renamed.docx") << "the user's own";

    const WorkingFolderOutcome outcome = removal.removeWorkingFolder("1");
    EXPECT_TRUE(outcome.removed) << outcome.reason;
    EXPECT_EQ(outcome.fileId, "1");
    EXPECT_EQ(outcome.copiedToDesktop,
              (std::vector<std::string>{"Linked.txt", "Renamed (1).docx", "Report v2.docx", "Twin A.txt"}));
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
    // A file with other links is copied: the desktop gets a new file, and the
    // file elsewhere keeps its mode and content and loses only its link here.
    EXPECT_EQ(contentOf(folders->desktop() / "Linked.txt"), "private");
    EXPECT_EQ(fs::status(folders->desktop() / "Linked.txt").permissions(), static_cast<fs::perms>(0666 & ~mask));
    EXPECT_EQ(fs::status(elsewhere).permissions(), static_cast<fs::perms>(0600));
    EXPECT_EQ(contentOf(elsewhere), "private");
    EXPECT_EQ(fs::hard_link_count(elsewhere), 1u);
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

// On a file system without leases the look at the user's processes tells
// whether a program writes to a file: an idle process of the user that is not
// dumpable (an ssh-agent, whose descriptors only root may read) keeps no
// folder aside.
TEST_F(WorkingFolderRemovalTest, AnIdleProcessThatIsNotDumpableKeepsNoFolderAside) {
    if (!testing::OtherUserProcess::possible()) GTEST_SKIP() << "needs root to act as another user";
    const fs::path folder = sentWorkingCopy("1", "Report.docx", "sent").parent_path();
    std::ofstream(folder / "Report v2.docx") << "saved as";
    fs::create_directories(folders->desktop());
    ASSERT_EQ(::lchown(root.path().c_str(), testing::kOtherUser, testing::kOtherUser), 0);
    for (const auto& item : fs::recursive_directory_iterator(root.path()))
        ASSERT_EQ(::lchown(item.path().c_str(), testing::kOtherUser, testing::kOtherUser), 0) << item.path();

    testing::OtherUserProcess child([&] {
        setLeasesUnavailableForTesting(true);
        testing::NonDumpableProcess agent;
        if (!agent.ready()) return 10;
        const WorkingFolderOutcome outcome = removal.removeWorkingFolder("1");
        if (outcome.removed) return 0;
        std::fprintf(stderr, "kept: %s\n", outcome.reason.c_str());
        return 1;
    });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::is_empty(documents()));
    EXPECT_THAT(desktopFiles(), ElementsAre("Report v2.docx"));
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
        startAfresh();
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

// A folder kept aside (a writer held it, or its files were still being
// written) and finished after the document was opened again: what the
// service had is what the record knew when the folder went aside, not the
// newer version the opening recorded since. Also when the new working folder
// went first: the record stays for the folder still aside.
TEST_F(WorkingFolderRemovalTest, AFolderFinishedAfterTheDocumentWasOpenedAgainKnowsWhatTheServiceHad) {
    struct Case {
        const char* name;
        bool writer;  // kept by a writer; otherwise by files still being written
        bool newFolderRemovedFirst;
    };
    const Case cases[] = {
        {"kept by a writer", true, false},
        {"kept while being written", false, false},
        {"the new working folder removed first", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        const fs::path workingCopy = sentWorkingCopy("1", "Report.docx", "version 1");
        UniqueFd editor;
        if (c.writer) editor.reset(::open(workingCopy.c_str(), O_WRONLY | O_CLOEXEC));
        {
            WorkingFolderRemoval first(ops, [&](const fs::path&) {
                return c.writer ? QuietWait::Quiet : QuietWait::NotQuiet;
            });
            const WorkingFolderOutcome kept = first.removeWorkingFolder("1");
            ASSERT_FALSE(kept.removed);
            ASSERT_TRUE(fs::exists(kept.keptFolder / "Report.docx"));
        }
        editor.reset();
        // Opened again: a newer version of the document in a new working folder.
        sentWorkingCopy("1", "Report.docx", "version 2");
        if (c.newFolderRemovedFirst) {
            WorkingFolderRemoval removal(ops, [](const fs::path&) { return QuietWait::Quiet; });
            const WorkingFolderOutcome outcome = removal.removeWorkingFolder("1");
            EXPECT_TRUE(outcome.removed) << outcome.reason;
            EXPECT_TRUE(outcome.copiedToDesktop.empty());
        }

        WorkingFolderRemoval later(ops, [](const fs::path&) { return QuietWait::Quiet; });
        const auto finished = later.finishFoldersLeftAside();
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_TRUE(finished[0].removed) << finished[0].reason;
        EXPECT_TRUE(finished[0].copiedToDesktop.empty());
        EXPECT_TRUE(desktopFiles().empty()) << "a version the service has is not presented as unsent";
        if (c.newFolderRemovedFirst) {
            EXPECT_FALSE(fs::exists(controlPath("1").parent_path())) << "the record goes with the last folder";
            continue;
        }
        EXPECT_EQ(contentOf(workingCopy), "version 2");
        EXPECT_EQ(controlText(ops, "1", kSHA1ControlFieldName), Encryption::calculateSHA1ofData("version 2"));
        EXPECT_FALSE(ops.readControl("1", kFoldersAsideControlFieldName)) << "dropped with the folder";
    }
}

// A rescue killed part way (after a move, before its copy was recorded,
// between two files of one document's desktop folder) is finished by the
// next run in the same place: one desktop folder, named in its alert, no
// file twice, every file with the mode of the user's new files.
TEST_F(WorkingFolderRemovalTest, ARescueCutShortIsFinishedInOnePlaceWithNoFileTwice) {
    enum class Kill { InTheMove, BeforeTheRecord, AfterTheFirstCopy };
    struct Case {
        const char* name;
        bool otherFileSystem;
        bool inSubfolder;
        Kill kill;
    };
    const Case cases[] = {
        {"moved, killed before the mode was set", false, false, Kill::InTheMove},
        {"copied, killed before its record", true, false, Kill::BeforeTheRecord},
        {"copied into the document's folder, killed before its record", true, true, Kill::BeforeTheRecord},
        {"copied into the document's folder, killed after the first file", true, true, Kill::AfterTheFirstCopy},
    };
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        const fs::path folder = sentWorkingCopy("1", "Report.docx", "sent").parent_path();
        const fs::path place = c.inSubfolder ? fs::path("Drafts") : fs::path();
        fs::create_directories(folder / place);
        std::ofstream(folder / place / "A.txt") << "first";
        std::ofstream(folder / place / "B.txt") << "second";
        ::chmod((folder / place / "A.txt").c_str(), 0600);
        ::chmod((folder / place / "B.txt").c_str(), 0600);
        const auto configure = [&](WorkingFolderRemoval& run, bool kills) {
            run.setMoveFile([&, kills](const fs::path& from, const fs::path& to) {
                if (c.otherFileSystem) return EXDEV;
                const int e = moveExclusively(from, to);
                if (kills && c.kill == Kill::InTheMove) throw std::runtime_error("killed");
                return e;
            });
            if (!kills) return;
            if (c.kill == Kill::BeforeTheRecord)
                run.setAfterPlaced([](const fs::path&) { throw std::runtime_error("killed"); });
            if (c.kill == Kill::AfterTheFirstCopy)
                run.setAfterCopy([](const fs::path&) { throw std::runtime_error("killed"); });
        };
        {
            WorkingFolderRemoval first(ops, [](const fs::path&) { return QuietWait::Quiet; });
            configure(first, true);
            EXPECT_THROW(first.removeWorkingFolder("1"), std::runtime_error);
        }
        WorkingFolderRemoval later(ops, [](const fs::path&) { return QuietWait::Quiet; });
        configure(later, false);
        const auto outcomes = later.finishFoldersLeftAside();
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_TRUE(outcomes[0].removed) << outcomes[0].reason;
        if (c.inSubfolder) {
            EXPECT_EQ(outcomes[0].desktopFolder, "Report") << "the alert names the one folder";
        }

        std::vector<std::string> files;
        for (const auto& item : fs::recursive_directory_iterator(folders->desktop())) {
            if (!item.is_regular_file()) continue;
            files.push_back(item.path().lexically_relative(folders->desktop()).string());
            EXPECT_EQ(fs::status(item.path()).permissions(), static_cast<fs::perms>(0666 & ~mask)) << files.back();
        }
        std::sort(files.begin(), files.end());
        if (c.inSubfolder) {
            EXPECT_THAT(files, ElementsAre("Report/Drafts/A.txt", "Report/Drafts/B.txt"));
        } else {
            EXPECT_THAT(files, ElementsAre("A.txt", "B.txt"));
        }
        EXPECT_TRUE(fs::is_empty(documents()));
    }
}

// A save that lands between the last read of a file and its delete (an
// editor that saves by writing a new file and renaming it over the old one),
// or a file a program writes into the folder after it went aside (its working
// directory, or a folder descriptor it holds, follows the folder), is never
// deleted unread: the removal deletes only what its gate judged, as it judged
// it, and the save is rescued like any other.
TEST_F(WorkingFolderRemovalTest, ASaveThatLandsAfterTheLastReadIsRescuedNotDeleted) {
    enum class When { AfterCopy, BeforeDelete, BeforeUnlink, BeforeWriterCheck };
    enum class How {
        NewFile,   // a new file where there was none
        ByRename,  // a new file renamed over what is there
        HeldOpen,  // what is there opened for writing, written through once the removal is over
        // what is there opened for writing before its move into the bin, then
        // written through and closed in the bin, before the writer check
        ClosedBeforeWriterCheck,
    };
    struct Case {
        const char* name;
        bool otherFileSystem;
        When when;
        const char* saved;  // where the save lands, in the folder aside
        How how;
        std::vector<std::string> desktop;
        const char* rescued;  // where the save is on the desktop
    };
    const Case cases[] = {
        {"over a copied original", true, When::AfterCopy, "Report.docx", How::ByRename,
         {"Report (1).docx", "Report.docx"}, "Report (1).docx"},
        {"over a listed file once the gate let it go", false, When::BeforeDelete, "Report.docx", How::ByRename,
         {"Report.docx"}, "Report.docx"},
        {"a new file once the gate judged the others", false, When::BeforeDelete, "Notes.txt", How::NewFile,
         {"Notes.txt"}, "Notes.txt"},
        {"a new file in a new subfolder", false, When::BeforeDelete, "Drafts/Notes.txt", How::NewFile,
         {"Report"}, "Report/Drafts/Notes.txt"},
        {"over a listed file between its last look and its unlink", false, When::BeforeUnlink, "Report.docx",
         How::ByRename, {"Report.docx"}, "Report.docx"},
        {"through a listed file opened for writing once the gate let it go", false, When::BeforeDelete,
         "Report.docx", How::HeldOpen, {"Report.docx"}, "Report.docx"},
        {"through a listed file opened before its move, closed before the writer check", false, When::BeforeWriterCheck,
         "Report.docx", How::ClosedBeforeWriterCheck, {"Report.docx"}, "Report.docx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        const fs::path workingCopy = sentWorkingCopy("1", "Report.docx", "sent");
        if (c.when == When::AfterCopy) std::ofstream(workingCopy) << "unsent";
        bool saved = false;
        UniqueFd writer;
        const auto save = [&](const fs::path& file) {
            if (saved) return;
            saved = true;
            fs::create_directories(file.parent_path());
            switch (c.how) {
                case How::NewFile:
                    std::ofstream(file) << "saved later";
                    return;
                case How::ByRename:
                    std::ofstream(file.string() + ".sb-tmp") << "saved later";
                    fs::rename(file.string() + ".sb-tmp", file);
                    return;
                case How::HeldOpen:
                case How::ClosedBeforeWriterCheck:
                    writer.reset(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
                    ASSERT_TRUE(writer);
                    return;
            }
        };
        WorkingFolderRemoval run(ops, [](const fs::path&) { return QuietWait::Quiet; });
        run.setMoveFile([&](const fs::path& from, const fs::path& to) {
            return c.otherFileSystem ? EXDEV : moveExclusively(from, to);
        });
        switch (c.when) {
            case When::AfterCopy: run.setAfterCopy(save); break;
            case When::BeforeDelete: run.setBeforeDelete([&](const fs::path& aside) { save(aside / c.saved); }); break;
            case When::BeforeUnlink:
                run.setBeforeUnlink([&](const fs::path& item) { save(item.parent_path() / c.saved); });
                break;
            case When::BeforeWriterCheck:
                run.setBeforeUnlink([&](const fs::path& item) {
                    if (item.filename() == c.saved) save(item);
                });
                run.setBeforeWriterCheck([&](const std::vector<fs::path>&) {
                    if (!writer) return;
                    EXPECT_EQ(writeAll(writer.get(), "saved later"), 0);
                    writer.reset();
                });
                break;
        }

        WorkingFolderOutcome outcome = run.removeWorkingFolder("1");
        EXPECT_TRUE(saved);
        if (c.how == How::HeldOpen) {
            // The program writes its save once the removal is over: into a
            // file that is still there, in the folder kept aside.
            ASSERT_EQ(::ftruncate(writer.get(), 0), 0);
            ASSERT_EQ(writeAll(writer.get(), "saved later"), 0);
            struct stat written {};
            ASSERT_EQ(::fstat(writer.get(), &written), 0);
            EXPECT_EQ(written.st_nlink, 1u) << "the file written to was unlinked";
            EXPECT_FALSE(outcome.removed);
            EXPECT_EQ(outcome.kept, WorkingFolderOutcome::Kept::OpenInProgram) << outcome.reason;
            EXPECT_TRUE(desktopFiles().empty());
            // The program ends: the next run rescues what it wrote.
            writer.reset();
            const std::vector<WorkingFolderOutcome> finished = run.finishFoldersLeftAside();
            ASSERT_EQ(finished.size(), 1u);
            outcome = finished[0];
        }
        EXPECT_TRUE(outcome.removed) << outcome.reason;
        EXPECT_EQ(desktopFiles(), c.desktop);
        EXPECT_EQ(contentOf(folders->desktop() / c.rescued), "saved later");
        EXPECT_TRUE(fs::is_empty(documents()));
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

// A removal killed while a file it took out of the working folder is in its
// bin: the file is in the bin under its own name, in the folder it came from,
// and the next run reads and judges it there as in any folder aside. A save
// written into it after its last look reaches the desktop under its own name,
// never deleted unread and never under a number.
TEST_F(WorkingFolderRemovalTest, ABinAKilledRemovalLeftIsFinishedAsAFolderAside) {
    const fs::path workingCopy = sentWorkingCopy("1", "Report.docx", "sent");
    fs::create_directories(workingCopy.parent_path() / "Drafts");
    std::ofstream(workingCopy.parent_path() / "Drafts" / "notes.txt") << "sent";  // known content

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        WorkingFolderRemoval run(ops, [](const fs::path&) { return QuietWait::Quiet; });
        int writer = -1;
        run.setBeforeUnlink([&](const fs::path& item) {
            if (item.filename() == "notes.txt") writer = ::open(item.c_str(), O_WRONLY | O_CLOEXEC);
        });
        run.setBeforeWriterCheck([&](const std::vector<fs::path>&) {
            if (writer < 0) return;
            // A program writes its save into the file in the bin; the removal
            // is killed before it looks.
            const bool written = writeAll(writer, "saved later") == 0;
            ::_exit(written ? 42 : 1);
        });
        run.removeWorkingFolder("1");
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << "the removal was not killed in its bin";

    std::vector<fs::path> bins;
    for (const auto& e : fs::directory_iterator(documents()))
        if (e.path().filename().string().size() > kRemovalAsidePrefix.size() + 36) bins.push_back(e.path());
    ASSERT_EQ(bins.size(), 1u) << "a bin is left";
    EXPECT_EQ(WorkingFolderRemoval::fileIdOfAsideName(bins[0].filename().string()), "1");
    EXPECT_EQ(contentOf(bins[0] / "Drafts" / "notes.txt"), "saved later") << "in the bin as it was named";

    const std::vector<WorkingFolderOutcome> finished = removal.finishFoldersLeftAside();
    ASSERT_EQ(finished.size(), 2u) << "the folder aside and the bin";
    std::vector<std::string> rescued;
    for (const WorkingFolderOutcome& outcome : finished) {
        EXPECT_EQ(outcome.fileId, "1");
        EXPECT_TRUE(outcome.removed) << outcome.reason;
        rescued.insert(rescued.end(), outcome.copiedToDesktop.begin(), outcome.copiedToDesktop.end());
    }
    EXPECT_THAT(rescued, ElementsAre("Drafts/notes.txt"));
    EXPECT_THAT(desktopFiles(), ElementsAre("Report"));
    EXPECT_EQ(contentOf(folders->desktop() / "Report" / "Drafts" / "notes.txt"), "saved later");
    EXPECT_TRUE(fs::is_empty(documents()));
}

// An opening takes the file id's lock before it writes anything for the id:
// the removal waits for it, decides again, and leaves the entry it opened
// alone, record and all.
TEST_F(WorkingFolderRemovalTest, AnEntryOpenedWhileTheRemovalWaitsForItsLockIsLeftAlone) {
    const fs::path workingCopy = sentWorkingCopy("1", "Report.docx", "sent");
    NUVFileManager files;
    removal.setFileLocks(&files);
    int forgotten = 0;
    removal.setForgetEntry([&](const std::string&, bool markedDeleted) {
        EXPECT_FALSE(markedDeleted);
        ++forgotten;
    });
    std::unique_lock opening(*files.addFileID("1"));
    std::atomic<bool> asked{false};
    auto removing = std::async(std::launch::async, [&] {
        return removal.removeWorkingFolder("1", [&] {
            asked = true;
            return controlText(ops, "1", kDeletedControlFieldName) == "1";
        });
    });
    EXPECT_EQ(removing.wait_for(200ms), std::future_status::timeout) << "the removal waits for the opening";
    EXPECT_FALSE(asked);
    ops.deleteControl("1", kDeletedControlFieldName);  // what the opening writes
    opening.unlock();
    const WorkingFolderOutcome outcome = removing.get();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(outcome.leftAlone);
    EXPECT_FALSE(outcome.removed);
    EXPECT_EQ(contentOf(workingCopy), "sent");
    EXPECT_TRUE(fs::exists(controlPath("1")));
    EXPECT_EQ(forgotten, 0);

    // Still to go: the folder, then the record and the rest, by one rule.
    const WorkingFolderOutcome gone = removal.removeWorkingFolder("1", [] { return true; });
    EXPECT_TRUE(gone.removed) << gone.reason;
    EXPECT_FALSE(fs::exists(controlPath("1").parent_path()));
    EXPECT_EQ(forgotten, 1);
}

// Two runs never finish one folder aside at once: the one that holds the lock
// file does, the other leaves it.
TEST_F(WorkingFolderRemovalTest, ASecondRunLeavesFoldersAsideToTheRunThatHoldsThem) {
    const fs::path folder = sentWorkingCopy("1", "Report.docx", "sent").parent_path();
    std::ofstream(folder / "Unsent.docx") << "unsent";
    fs::rename(folder, documents() / ".removing-1-1");
    sentWorkingCopy("2", "Other.docx", "sent");
    ASSERT_FALSE(removal.finishFoldersLeftAside().empty());  // this run holds the lock from here on
    fs::create_directories(documents() / ".removing-2-1");
    WorkingFolderRemoval second(ops, [](const fs::path&) { return QuietWait::Quiet; });
    EXPECT_TRUE(second.finishFoldersLeftAside().empty());
    const WorkingFolderOutcome outcome = second.removeWorkingFolder("2");
    EXPECT_TRUE(outcome.leftAlone);
    EXPECT_FALSE(outcome.removed);
    EXPECT_TRUE(fs::exists(documents() / ".removing-2-1"));
    EXPECT_TRUE(fs::exists(documents() / "2" / "Other.docx"));
    EXPECT_THAT(desktopFiles(), ElementsAre("Unsent.docx"));
}

// Parts that cannot be read (a subfolder that cannot be listed, a path longer
// than PATH_MAX) keep the folder aside, but every readable unsent file beside
// them is rescued, in a desktop folder named after the document since they
// lie in subfolders.
TEST_F(WorkingFolderRemovalTest, ThePartsThatCanBeReadAreRescuedAndTheFolderStaysAside) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> unreadablePart;
        const char* why;
    };
    const Case cases[] = {
        {"a subfolder that cannot be listed",
         [](const fs::path& folder) {
             fs::create_directories(folder / "Locked");
             std::ofstream(folder / "Locked" / "secret.txt") << "unseen";
             fs::permissions(folder / "Locked", fs::perms::none);
         },
         "Locked in it cannot be read (Permission denied)"},
        {"a path longer than PATH_MAX",
         [](const fs::path& folder) {
             UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             const std::string part(200, 'd');
             for (int depth = 0; depth < 25; ++depth) {
                 ASSERT_EQ(::mkdirat(at.get(), part.c_str(), 0700), 0);
                 at.reset(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                 ASSERT_TRUE(at);
             }
         },
         "(File name too long)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folders->desktop());
        const fs::path folder = sentWorkingCopy("1", "Report.docx", "sent").parent_path();
        fs::create_directories(folder / "Drafts");
        std::ofstream(folder / "Drafts" / "Report v2.docx") << "saved as";
        std::ofstream(folder / "Notes.txt") << "notes";
        c.unreadablePart(folder);
        fs::create_directories(folders->desktop() / "Report");  // the user's own folder of that name

        WorkingFolderOutcome kept;
        {
            testing::PermissionsObeyed obeyed;
            kept = removal.removeWorkingFolder("1");
        }
        EXPECT_FALSE(kept.removed);
        EXPECT_THAT(kept.reason, HasSubstr(c.why));
        EXPECT_EQ(kept.desktopFolder, "Report (1)");
        EXPECT_EQ(contentOf(folders->desktop() / "Report (1)" / "Drafts" / "Report v2.docx"), "saved as");
        EXPECT_EQ(contentOf(folders->desktop() / "Report (1)" / "Notes.txt"), "notes");
        EXPECT_FALSE(fs::exists(kept.keptFolder / "Drafts" / "Report v2.docx")) << "rescued files leave the folder";
        EXPECT_TRUE(fs::exists(kept.keptFolder / "Report.docx"));
        // Cleared for the next row, as a user would once told where it is.
        std::error_code ec;
        for (const auto& item : fs::recursive_directory_iterator(kept.keptFolder, ec))
            fs::permissions(item.path(), fs::perms::owner_all, ec);
        fs::permissions(kept.keptFolder / "Locked", fs::perms::owner_all, ec);
        // Deeper than PATH_MAX: removed by a tool that walks by descriptors.
        const int status = ::system(("rm -rf '" + kept.keptFolder.string() + "'").c_str());
        EXPECT_EQ(status, 0);
        ASSERT_FALSE(fs::exists(kept.keptFolder));
    }
}

// A working folder that is a symbolic link, or a link inside one (also one
// made after the last look), leads out of the working folders: the removal
// takes the link and never what it leads to.
TEST_F(WorkingFolderRemovalTest, ALinkIsRemovedAndNeverFollowed) {
    const fs::path outside = root.path() / "outside";
    fs::create_directories(outside / "sub");
    std::ofstream(outside / "Private.docx") << "not the entry's";
    std::ofstream(outside / "sub" / "Deeper.docx") << "not the entry's either";
    sentWorkingCopy("1", "Report.docx", "sent");
    fs::remove_all(documents() / "1");
    fs::create_directory_symlink(outside, documents() / "1");
    const fs::path folder = sentWorkingCopy("2", "Other.docx", "sent").parent_path();
    fs::create_directory_symlink(outside, folder / "Linked");
    fs::create_symlink(outside / "Private.docx", folder / "Link.docx");
    // One more made once the gate judged the folder's files, before they go.
    removal.setBeforeDelete([&](const fs::path& aside) {
        if (!fs::is_symlink(aside) && !fs::exists(fs::symlink_status(aside / "Later")))
            fs::create_directory_symlink(outside, aside / "Later");
    });

    for (const char* id : {"1", "2"}) {
        const WorkingFolderOutcome outcome = removal.removeWorkingFolder(id);
        EXPECT_TRUE(outcome.removed) << id << ": " << outcome.reason;
        EXPECT_TRUE(outcome.copiedToDesktop.empty()) << id;
    }
    EXPECT_TRUE(desktopFiles().empty());
    EXPECT_EQ(contentOf(outside / "Private.docx"), "not the entry's");
    EXPECT_EQ(contentOf(outside / "sub" / "Deeper.docx"), "not the entry's either");
    EXPECT_TRUE(fs::is_empty(documents()));
}

// Folders kept read-only are opened so their files can go, and a FIFO goes
// as the look saw it; a file put in its place after the look is a save like
// any other and reaches the desktop.
TEST_F(WorkingFolderRemovalTest, ReadOnlyFoldersAndSpecialFilesGoAsTheLookSawThem) {
    const fs::path folder = sentWorkingCopy("1", "Report.docx", "sent").parent_path();
    fs::create_directories(folder / "Frozen" / "Deeper");
    std::ofstream(folder / "Frozen" / "Deeper" / "Report.docx") << "sent";
    fs::permissions(folder / "Frozen" / "Deeper", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(folder / "Frozen", fs::perms::owner_read | fs::perms::owner_exec);
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((folder / "Frozen" / "queue").c_str(), 0600), 0);
    removal.setBeforeDelete([](const fs::path& aside) {
        static bool replaced = false;
        if (replaced) return;
        replaced = true;
        fs::remove(aside / "pipe");
        std::ofstream(aside / "pipe") << "written later";
    });

    WorkingFolderOutcome outcome;
    {
        testing::PermissionsObeyed obeyed;
        outcome = removal.removeWorkingFolder("1");
    }
    EXPECT_TRUE(outcome.removed) << outcome.reason;
    EXPECT_THAT(desktopFiles(), ElementsAre("pipe"));
    EXPECT_EQ(contentOf(folders->desktop() / "pipe"), "written later");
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
