/*
 * Tests the desktop copies of NUVLocalFileOperations. incrementFileName and fitFileName are
 * checked as pure functions on tables of names. The fixture tests then drive copyFileToDesktop and
 * both forms of saveFileToDesktop against a temporary desktop folder. They use the fixture's ops,
 * folders, watchers, root and helpers such as makeWorkingCopy, contentOf and text. A snapshot
 * taken with snapshotWorkingCopy is released with removeSnapshot at the end of its test. Some
 * tests fork a child, run threads or change the process umask and then restore it.
 */
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "Lirvane/Shell/testing/RecordingPresenters.h"
#include "Lirvane/tests/LocalFileOperationsFixture.h"
#include "platform/FileIO.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using plist::Value;
using DesktopCopies = testing::LocalFileOperationsTest;

// In these cases only the text after the last dot counts as the extension, so "archive.tar.gz"
// numbers before ".gz", and ".profile" has an empty stem and becomes " (1).profile". A "(digits)"
// right before the extension is read as a number and bumped, so "(007)" gives "(8)" and "(000)"
// gives "(1)". Any other text, including "()" or a number followed by more words, gets " (1)"
// appended to the stem.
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
    // The name streamed after each check says which case failed.
    for (const auto& [name, next] : cases) EXPECT_EQ(NUVLocalFileOperations::incrementFileName(name), next) << name;
}

// Repeats part n times; the tests use it to build names of an exact byte length, and n of zero or
// less gives an empty string.
std::string times(const std::string& part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
}

// Worked case: 250 "a" plus " (1).docx" is 259 bytes, so the 9-byte suffix is kept and the stem is
// cut to 246, giving exactly 255. With a limit of 10, " (1).docx" takes 9 bytes and leaves only
// "R". An extension longer than the limit allows is cut itself: "a." plus 253 "x" is 255 bytes.
TEST(FitFileName, NamesAreCutToTheLimitKeepingNumberAndExtension) {
    // The character is two bytes, so odd byte budgets fall inside it. With 125 copies plus "
    // (1).txt" (258 bytes), 247 bytes remain for the stem, which is cut back to 123 characters
    // (246 bytes).
    const std::string e = "\xc3\xa9";  // "é", two bytes
    const struct {
        std::string name;
        std::size_t limit;
        std::string fitted;
    } cases[] = {
        {"Report (1).docx", 255, "Report (1).docx"},
        {times("a", 250) + ".docx", 255, times("a", 250) + ".docx"},
        {times("a", 251) + ".docx", 255, times("a", 250) + ".docx"},
        {times("a", 250) + " (1).docx", 255, times("a", 246) + " (1).docx"},
        {times("a", 246) + " (10).docx", 255, times("a", 245) + " (10).docx"},
        {times("a", 256), 255, times("a", 255)},
        {times("a", 255) + " (1)", 255, times("a", 251) + " (1)"},
        // Cut on a character's boundary, never inside it.
        {times(e, 125) + " (1).txt", 255, times(e, 123) + " (1).txt"},
        {times(e, 130) + ".txt", 255, times(e, 125) + ".txt"},
        // An extension too long to keep whole is cut itself; the number stays.
        {"a." + times("x", 300), 255, "a." + times("x", 253)},
        {"a (1)." + times("x", 300), 255, "a (1)." + times("x", 249)},
        {"Report (1).docx", 10, "R (1).docx"},
    };
    // Besides the exact result, every case must fit the limit and stay valid UTF-8, so a cut
    // inside a multibyte character fails here.
    for (const auto& c : cases) {
        const std::string fitted = NUVLocalFileOperations::fitFileName(c.name, c.limit);
        EXPECT_EQ(fitted, c.fitted) << c.name.size() << " bytes: " << c.name.substr(0, 20);
        EXPECT_LE(fitted.size(), c.limit);
        EXPECT_TRUE(isValidUtf8(fitted));
    }
}

// The desktop already holds the 255-byte name, so each save needs a numbered name. " (1)" adds 4
// bytes, leaving a 246-byte stem, and " (10)" adds 5 bytes, leaving 245. Ten saves must take (1)
// through (10) in order.
TEST_F(DesktopCopies, ALongNameIsShortenedForEveryCandidateSoEverySaveLands) {
    const std::string name = times("a", 250) + ".docx";  // 255 bytes, the most a name holds
    makeWorkingCopy("1", name, "edited");
    fs::create_directories(folders->desktop());
    std::ofstream(folders->desktop() / name) << "the user's own";

    // failure receives the reason when no snapshot can be taken, and the ASSERT prints it.
    std::string failure;
    auto snapshot = ops.snapshotWorkingCopy("1", &failure);
    ASSERT_TRUE(snapshot) << failure;
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
        std::string taken;
        ASSERT_TRUE(ops.saveFileToDesktop("1", *snapshot, &taken)) << i;
        names.push_back(taken);
    }
    EXPECT_EQ(names.front(), times("a", 246) + " (1).docx");
    EXPECT_EQ(names.back(), times("a", 245) + " (10).docx");
    EXPECT_TRUE(ops.copyFileToDesktop("1"));
    EXPECT_TRUE(ops.saveFileToDesktop("1", std::vector<std::uint8_t>{'d'}));
    EXPECT_EQ(contentOf(folders->desktop() / (times("a", 245) + " (12).docx")), "d");
    EXPECT_EQ(contentOf(folders->desktop() / name), "the user's own");
    NUVLocalFileOperations::removeSnapshot(*snapshot);
}

// Every way to the desktop, for tables of cases: a copy of the working copy,
// a save of data, a save of a snapshot.
enum class Way { Copy, Data, Snapshot };
const Way kWays[] = {Way::Copy, Way::Data, Way::Snapshot};

class DesktopCopyWays : public DesktopCopies {
protected:
    // Sends file "1" to the desktop by the chosen way. The trailing false is reached only for a
    // value outside the three enumerators.
    bool toDesktop(Way way, const std::vector<std::uint8_t>& data, const NUVLocalFileOperations::Snapshot& snapshot) {
        switch (way) {
            case Way::Copy: return ops.copyFileToDesktop("1");
            case Way::Data: return ops.saveFileToDesktop("1", data);
            case Way::Snapshot: return ops.saveFileToDesktop("1", snapshot);
        }
        return false;
    }
};

// The content is 4 MiB (4 << 20), well past the 1 MiB size limit set in the child, so each way
// must die partway through its write.
TEST_F(DesktopCopyWays, AKilledCopyLeavesNothingUnderTheDocumentsNameAndTheNextStartRemovesIt) {
    const std::string content(4 << 20, 'x');
    makeWorkingCopy("1", "Report.docx", content);
    const std::vector<std::uint8_t> data(content.begin(), content.end());
    std::string failure;
    auto snapshot = ops.snapshotWorkingCopy("1", &failure);
    ASSERT_TRUE(snapshot) << failure;
    const fs::path desktop = folders->desktop();
    fs::create_directories(desktop);
    std::ofstream(desktop / ".hidden") << "the user's own";

    for (Way way : kWays) {
        SCOPED_TRACE(static_cast<int>(way));
        // The copy dies past its first megabyte (a file-size limit kills it
        // there, as a kill would).
        const pid_t child = ::fork();
        if (child == 0) {
            const rlimit limit{1 << 20, 1 << 20};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            toDesktop(way, data, *snapshot);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Only death by SIGXFSZ proves the copy was cut off; a normal exit fails here.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;

        // Exactly one entry besides the user's .hidden must remain, and its name starts with a
        // dot. The half-written data therefore sits under a hidden name and never under
        // "Report.docx". Each iteration removes its leftover, so the count stays one for every
        // way.
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(desktop))
            if (entry.path().filename() != ".hidden") left.push_back(entry.path());
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].filename().string()[0], '.') << left[0];

        // A copy that is still being written (its writer holds it) stays.
        UniqueFd writer(::open(left[0].c_str(), O_RDONLY | O_CLOEXEC));
        // An exclusive flock on the leftover makes it look like a copy still being written.
        // removeUnfinishedDesktopCopies must keep it while the lock is held and remove it once
        // writer.close() releases the lock.
        ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
        ops.removeUnfinishedDesktopCopies();
        EXPECT_TRUE(fs::exists(left[0]));
        writer.close();
        ops.removeUnfinishedDesktopCopies();
        EXPECT_FALSE(fs::exists(left[0]));
        // The user's own dot-file is never taken for an unfinished copy, though its name also
        // starts with a dot.
        EXPECT_EQ(contentOf(desktop / ".hidden"), "the user's own");
    }
    // What an earlier version's desktop save left when it was killed.
    std::ofstream(desktop / ".nuv-desktop-save-aB3dE9") << "half a save";
    // An unlocked leftover with this prefix is removed as well, and .hidden is still untouched.
    ops.removeUnfinishedDesktopCopies();
    EXPECT_FALSE(fs::exists(desktop / ".nuv-desktop-save-aB3dE9"));
    EXPECT_EQ(contentOf(desktop / ".hidden"), "the user's own");
    NUVLocalFileOperations::removeSnapshot(*snapshot);
}

// The working copy is 0600, yet each way must give the desktop file 0666 & ~umask. For example,
// 022 gives 0644, 077 gives 0600 and 002 gives 0664.
TEST_F(DesktopCopyWays, ADesktopCopyGetsTheModeOfTheUsersNewFiles) {
    makeWorkingCopy("1", "Report.docx", "edited");
    fs::permissions(*ops.fileDocumentPathByName("Report.docx", "1"), fs::perms(0600));
    std::string failure;
    auto snapshot = ops.snapshotWorkingCopy("1", &failure);
    ASSERT_TRUE(snapshot) << failure;
    fs::create_directories(folders->desktop());
    // umask returns the previous mask; it is put back after the loop so the process keeps its
    // original umask.
    const mode_t before = ::umask(022);
    for (mode_t mask : {022, 077, 002}) {
        ::umask(mask);
        for (Way way : kWays) {
            // Removing the earlier result makes every way write "Report.docx" itself, so the stat
            // below reads the file just written.
            fs::remove_all(folders->desktop() / "Report.docx");
            ASSERT_TRUE(toDesktop(way, {'d'}, *snapshot));
            struct stat info {};
            ASSERT_EQ(::stat((folders->desktop() / "Report.docx").c_str(), &info), 0);
            // Masking with 07777 drops the file-type bits from st_mode and keeps the permission
            // and special bits.
            EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask) << std::oct << mask << " " << static_cast<int>(way);
        }
    }
    ::umask(before);
    NUVLocalFileOperations::removeSnapshot(*snapshot);
}

// With "Report.docx" and "Report (1).docx" taken, the copy must land at "(2)" and leave both files
// unchanged. The record then holds the SHA-1 of the working file and a timestamp, and no deleted
// mark.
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
    // The desktop folder was removed, so the copy must create it and use the plain name.
    EXPECT_TRUE(ops.copyFileToDesktop("1"));
    EXPECT_EQ(contentOf(desktop / "Report.docx"), "edited");
}

// A dangling link still takes its name. fs::exists follows links, so a false result at 647 means
// nothing was created at the link's target.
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

// The working file is removed, so the copy fails, the SHA-1 and timestamp fields keep their
// earlier values, and nothing appears on the desktop.
TEST_F(DesktopCopies, AFailedCopyChangesNoRecordField) {
    makeWorkingCopy("1", "Report.docx", "edited");
    ops.saveControl("1", kSHA1ControlFieldName, Value("old-sha"));
    ops.saveControl("1", kTimestampControlFieldName, Value("2020-01-01 00:00:00 +0000"));
    fs::remove(*ops.fileDocumentPathByName("Report.docx", "1"));

    EXPECT_FALSE(ops.copyFileToDesktop("1"));
    EXPECT_EQ(text("1", kSHA1ControlFieldName), "old-sha");
    EXPECT_EQ(text("1", kTimestampControlFieldName), "2020-01-01 00:00:00 +0000");
    EXPECT_FALSE(fs::exists(folders->desktop() / "Report.docx"));

    // A recorded name with "../" must not be treated as a path: the save fails and nothing appears
    // beside the desktop folder.
    ops.saveControl("1", kFileNameControlFieldName, Value("../Report.docx"));  // never a path
    EXPECT_FALSE(ops.saveFileToDesktop("1", std::vector<std::uint8_t>{'x'}));
    EXPECT_FALSE(fs::exists(folders->desktop().parent_path() / "Report.docx"));
}

// As the expectations show, the save lands on the desktop under the record's name, not at the path
// passed as the third argument. It leaves the watcher running and records the SHA-1 of the saved
// data rather than of the newer working copy.
TEST_F(DesktopCopies, ADesktopSaveRecordsWhatReachedTheDesktopAndKeepsTheWorkingFileWatched) {
    // The working copy was saved again after the data was read: that newer
    // save must still count as unsent, so the record keeps the data's SHA-1.
    makeWorkingCopy("1", "Report.docx", "a newer save");
    auto watcher = std::make_shared<testing::RecordingSaveWatcher>();
    watchers.setWatcher("1", watcher);
    // The comma operator creates the desktop folder first and then yields the path, so the stream
    // opens a file in a folder that now exists.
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
    // The snapshot holds the SHA-1 and the size of the working copy at this moment: "a newer save"
    // is 12 bytes.
    auto snapshot = ops.snapshotWorkingCopy("1", &failure);
    ASSERT_TRUE(snapshot) << failure;
    EXPECT_EQ(snapshot->sha1, NUVLocalFileOperations::calculateSHA1ofFile(*ops.fileDocumentPathByName("Report.docx", "1")));
    EXPECT_EQ(snapshot->size, std::string("a newer save").size());
    // Overwriting the working copy after the snapshot must not change what reaches the desktop,
    // which gets the snapshot's bytes under "(2)", the first free name.
    makeWorkingCopy("1", "Report.docx", "saved while the snapshot was sent");
    std::string name;
    EXPECT_TRUE(ops.saveFileToDesktop("1", *snapshot, &name));
    EXPECT_EQ(name, "Report (2).docx");
    EXPECT_EQ(contentOf(folders->desktop() / name), "a newer save");
    EXPECT_EQ(text("1", kSHA1ControlFieldName), snapshot->sha1);
    NUVLocalFileOperations::removeSnapshot(*snapshot);
    // removeSnapshot deletes the snapshot's file at snapshot->path.
    EXPECT_FALSE(fs::exists(snapshot->path));
}

// A regular file sits where the desktop folder should be, so the save fails. The watcher, the
// deleted mark, the SHA-1 and the absent timestamp must all stay as they were.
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

// Eight threads save different data under the same name at once. Eight distinct contents on the
// desktop mean that no save overwrote another's file.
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

// A folder named "Slides.key" already sits on the desktop, so the folder copy takes "Slides
// (1).key" and leaves the existing folder empty. Under umask 027, folders get 0777 & ~027 = 0750
// and files get 0666 & ~027 = 0640, whatever the working copy's 0700 and 0600 were.
TEST_F(DesktopCopies, AFolderWorkingCopyIsCopiedWithItsContent) {
    ops.createControlFolderForFileId("1");
    auto folder = *ops.createDocumentFolderForFileId("1");
    ops.saveControl("1", kFileNameControlFieldName, Value("Slides.key"));
    fs::create_directories(folder / "Slides.key/Data");
    std::ofstream(folder / "Slides.key/Data/one.bin") << "1";
    fs::create_directories(folders->desktop() / "Slides.key");

    fs::permissions(folder / "Slides.key", fs::perms(0700));
    fs::permissions(folder / "Slides.key/Data/one.bin", fs::perms(0600));

    const mode_t before = ::umask(027);
    EXPECT_TRUE(ops.copyFileToDesktop("1"));
    ::umask(before);
    EXPECT_EQ(contentOf(folders->desktop() / "Slides (1).key/Data/one.bin"), "1");
    EXPECT_TRUE(fs::is_empty(folders->desktop() / "Slides.key"));
    // The user's own new folder and file modes, not the working folder's.
    EXPECT_EQ(fs::status(folders->desktop() / "Slides (1).key").permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(folders->desktop() / "Slides (1).key/Data").permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(folders->desktop() / "Slides (1).key/Data/one.bin").permissions(), fs::perms(0640));
    EXPECT_EQ(std::distance(fs::directory_iterator(folders->desktop()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace nuv
