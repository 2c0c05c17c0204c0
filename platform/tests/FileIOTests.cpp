#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "platform/FileIO.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t entryCount(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(FileIO, ReplacesAFileWholeWithItsModeAndLeavesNoTemporary) {
    testing::TemporaryDirectory folder;
    const fs::path target = folder.path() / "item.desktop";
    const std::string bytes("first\0second", 12);
    ASSERT_TRUE(replaceFileAtomically(target, bytes, 0640));
    EXPECT_EQ(contents(target), bytes);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

    ASSERT_TRUE(replaceFileAtomically(target, "", 0600));
    EXPECT_EQ(contents(target), "");
    EXPECT_EQ(entryCount(folder.path()), 1u);
}

TEST(FileIO, ATargetWithTheLongestNameIsReplacedToo) {
    testing::TemporaryDirectory folder;
    std::string name;
    while (name.size() + 2 <= 255) name += "\xC3\xA9";  // 254 bytes of "é"
    name += "x";
    ASSERT_TRUE(replaceFileAtomically(folder.path() / name, "long", 0600));
    EXPECT_EQ(contents(folder.path() / name), "long");
    EXPECT_EQ(entryCount(folder.path()), 1u);
}

TEST(FileIO, AnAtomicFileLeavesTheTargetAloneUntilItsCommit) {
    testing::TemporaryDirectory folder;
    const fs::path target = folder.path() / "data";
    ASSERT_TRUE(replaceFileAtomically(target, "old", 0600));
    {
        AtomicFile file;
        ASSERT_TRUE(file.open(target, 0600));
        ASSERT_TRUE(file.write("new, not committed"));
        EXPECT_EQ(file.temporaryPath().parent_path(), folder.path());
        EXPECT_EQ(contents(target), "old");
        EXPECT_EQ(entryCount(folder.path()), 2u);
    }  // goes without a commit
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(entryCount(folder.path()), 1u);

    AtomicFile file;
    ASSERT_TRUE(file.open(target, 0600));
    ASSERT_TRUE(file.write("new"));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(contents(target), "new");
    EXPECT_EQ(entryCount(folder.path()), 1u);
}

// The temporary file of openUnnamed is in no folder until the commit: a
// process that ends before then leaves nothing behind.
TEST(FileIO, AnUnnamedAtomicFileHasNoEntryUntilItsCommit) {
    testing::TemporaryDirectory folder;
    const fs::path target = folder.path() / "data";
    ASSERT_TRUE(replaceFileAtomically(target, "old", 0600));
    {
        AtomicFile file;
        ASSERT_TRUE(file.openUnnamed(target, 0640));
        ASSERT_TRUE(file.write("new, not committed"));
        EXPECT_EQ(entryCount(folder.path()), 1u);
    }
    EXPECT_EQ(contents(target), "old");

    AtomicFile file;
    ASSERT_TRUE(file.openUnnamed(target, 0640));
    ASSERT_TRUE(file.write("new"));
    EXPECT_EQ(entryCount(folder.path()), 1u);
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(contents(target), "new");
    EXPECT_EQ(entryCount(folder.path()), 1u);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, static_cast<fs::perms>(0640 & ~mask));
}

// A target as a check saw it, and a download staged beside it, not yet named.
struct StagedBesideTarget {
    testing::TemporaryDirectory dir{"fileio"};
    fs::path target = dir.path() / "Report.docx";
    struct stat checked {};
    AtomicFile file;
    // Where what came out of the target's place is unlinked: outside its folder.
    testing::TemporaryDirectory binRoot{"fileio-bin"};
    RemovalBinPlace bin{binRoot.path(), ".bin-", "", dir.path()};

    StagedBesideTarget() {
        std::ofstream(target) << "as checked";
        EXPECT_EQ(::lstat(target.c_str(), &checked), 0);
        EXPECT_TRUE(file.openUnnamed(target, 0600));
        EXPECT_TRUE(file.write("the download"));
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        return names;
    }
};

// A replace guarded by what a check saw: the new file takes the target's
// place only while the target is still that; anything else (a save by rename,
// one written in place, a folder or a link put there) stays, and the new file
// waits for another attempt. The same with and without the exchange.
TEST(FileIO, AGuardedReplaceNeverRemovesWhatTheCheckDidNotSee) {
    struct Change {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool isFile;
    };
    const Change changes[] = {
        {"saved by rename",
         [](const fs::path& t) {
             std::ofstream(t.string() + ".new") << "a save";
             fs::rename(t.string() + ".new", t);
         },
         true},
        {"saved in place", [](const fs::path& t) { std::ofstream(t, std::ios::app) << " and more"; }, true},
        {"a folder in its place",
         [](const fs::path& t) {
             fs::remove(t);
             fs::create_directory(t);
         },
         false},
        {"a link in its place",
         [](const fs::path& t) {
             fs::remove(t);
             fs::create_symlink("/etc/hostname", t);
         },
         false},
    };
    for (const bool exchange : {true, false}) {
        AtomicFile::setExchangeUnavailableForTesting(!exchange);
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(change.what) + (exchange ? ", by exchange" : ", moved aside"));
            StagedBesideTarget staged;
            const fs::path& target = staged.target;
            const struct stat& checked = staged.checked;
            AtomicFile& file = staged.file;
            ASSERT_TRUE(file.sync());
            change.make(target);
            struct stat changed {};
            ASSERT_EQ(::lstat(target.c_str(), &changed), 0);
            Error error;
            EXPECT_EQ(file.commitOver(FileIdentity::of(checked), {}, staged.bin, &error), GuardedReplace::TargetChanged)
                << error.description();
            struct stat now {};
            ASSERT_EQ(::lstat(target.c_str(), &now), 0);
            EXPECT_EQ(now.st_ino, changed.st_ino) << "the change stays in place";
            if (change.isFile) {
                EXPECT_EQ(FileIdentity::of(now), FileIdentity::of(changed));
                // The next attempt, with what a new check sees, goes through.
                EXPECT_EQ(file.commitOver(FileIdentity::of(now), {}, staged.bin, &error), GuardedReplace::Replaced)
                    << error.description();
                EXPECT_EQ(readSmallFile(target).value_or(""), "the download");
            } else {
                file.discard();
            }
            EXPECT_EQ(staged.entries(), std::vector<std::string>{"Report.docx"}) << "nothing is left beside it";
        }
        // Nothing there, as checked: the new file moves in only where nothing is.
        testing::TemporaryDirectory dir("fileio");
        const fs::path target = dir.path() / "Plan.txt";
        AtomicFile file;
        ASSERT_TRUE(file.openUnnamed(target, 0600));
        ASSERT_TRUE(file.write("the download"));
        std::ofstream(target) << "a save made meanwhile";
        EXPECT_EQ(file.commitOver(std::nullopt, {}, {}), GuardedReplace::TargetChanged);
        EXPECT_EQ(readSmallFile(target).value_or(""), "a save made meanwhile");
        fs::remove(target);
        EXPECT_EQ(file.commitOver(std::nullopt, {}, {}), GuardedReplace::Replaced);
        EXPECT_EQ(readSmallFile(target).value_or(""), "the download");
    }
    AtomicFile::setExchangeUnavailableForTesting(false);
}

// The caller's rule is asked of the target before anything moves and again
// of what came out of its place: a target it keeps (a program writes to it)
// is never out of its place when the replace ends, and the new file waits.
// A save that replaces the new file in the moment it is in place stays, and
// the new content is kept for the next attempt.
TEST(FileIO, AGuardedReplaceKeepsWhatTheCallersRuleKeepsAndTheNewestSave) {
    struct Ending {
        GuardedReplace outcome;
        const char* inPlace;
        bool keptAside;  // what came out stays beside the target under a hidden name
    };
    struct Row {
        const char* what;
        int ask;                 // the ask (1: the target, 2: what came out) the rule answers `verdict` to
        ItemVerdict verdict;
        bool saveWhileOut;       // at the second ask, a save by rename lands in the target's place
        Ending byExchange, movedAside;
    };
    const Row rows[] = {
        {"held before anything moves", 1, ItemVerdict::Held, false,
         {GuardedReplace::TargetInUse, "as checked", false}, {GuardedReplace::TargetInUse, "as checked", false}},
        {"held once out of its place", 2, ItemVerdict::Held, false,
         {GuardedReplace::TargetInUse, "as checked", false}, {GuardedReplace::TargetInUse, "as checked", false}},
        // Two saves around the swap: the first makes what came out another
        // version, the second replaces the new file while it is in place.
        {"saved twice around the swap", 2, ItemVerdict::Changed, true,
         {GuardedReplace::TargetChanged, "the newest save", false},
         {GuardedReplace::TargetChanged, "the newest save", true}},
        // A save after the replace is a later save like any other.
        {"saved once the new file is in", 2, ItemVerdict::Removable, true,
         {GuardedReplace::Replaced, "the newest save", false},
         {GuardedReplace::TargetChanged, "the newest save", false}},
    };
    for (const bool exchange : {true, false}) {
        AtomicFile::setExchangeUnavailableForTesting(!exchange);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (exchange ? ", by exchange" : ", moved aside"));
            const Ending& ending = exchange ? row.byExchange : row.movedAside;
            StagedBesideTarget staged;
            const fs::path& target = staged.target;
            const struct stat& checked = staged.checked;
            AtomicFile& file = staged.file;
            int asks = 0;
            const MayRemoveItem rule = [&](const fs::path& item) {
                ++asks;
                EXPECT_EQ(readSmallFile(item).value_or(""), "as checked") << "only what the check saw is asked about";
                if (asks == 2 && row.saveWhileOut) {
                    std::ofstream(target.string() + ".new") << "the newest save";
                    fs::rename(target.string() + ".new", target);
                }
                return asks == row.ask ? row.verdict : ItemVerdict::Removable;
            };
            Error error;
            EXPECT_EQ(file.commitOver(FileIdentity::of(checked), rule, staged.bin, &error), ending.outcome) << error.description();
            // What came out and may go is asked about once more before its unlink.
            EXPECT_EQ(asks, row.ask == 1 ? 1 : row.verdict == ItemVerdict::Removable ? 3 : 2);
            EXPECT_EQ(readSmallFile(target).value_or(""), ending.inPlace);
            struct stat now {};
            ASSERT_EQ(::lstat(target.c_str(), &now), 0);
            if (!row.saveWhileOut) {
                EXPECT_EQ(now.st_ino, checked.st_ino) << "the kept file is the same item";
            }
            std::size_t aside = 0;
            for (const auto& e : fs::directory_iterator(staged.dir.path())) {
                const std::string name = e.path().filename().string();
                if (name.rfind(".Report.docx.old-", 0) == 0) {
                    ++aside;
                    EXPECT_EQ(readSmallFile(e.path()).value_or(""), "as checked");
                    fs::remove(e.path());
                }
            }
            EXPECT_EQ(aside, ending.keptAside ? 1u : 0u);
            if (ending.outcome != GuardedReplace::Replaced) {
                // The next attempt, with what a new check sees, puts the download in place.
                EXPECT_EQ(file.commitOver(FileIdentity::of(now), {}, staged.bin, &error), GuardedReplace::Replaced)
                    << error.description();
                EXPECT_EQ(readSmallFile(target).value_or(""), "the download");
            }
            EXPECT_EQ(staged.entries(), std::vector<std::string>{"Report.docx"}) << "nothing is left beside it";
        }
    }
    AtomicFile::setExchangeUnavailableForTesting(false);
}

// What came out of the target's place is unlinked only from a folder of the
// replace's own, once the rule was asked again there: a program that opened
// it for writing in the moment after the rule let it go keeps it, beside the
// target under its hidden name, and its writes land in a file that is there;
// so does a program that writes and closes it in the bin just before the
// rule's writer check, whose write the look after that check sees.
TEST(FileIO, WhatCameOutIsNeverUnlinkedUnderAProgramThatOpenedIt) {
    enum class Writer { StillOpen, ClosedBeforeTheCheck };
    for (const bool exchange : {true, false}) {
        for (const Writer how : {Writer::StillOpen, Writer::ClosedBeforeTheCheck}) {
            // Each row reports on its own: an assertion ends only its row.
            [&] {
                AtomicFile::setExchangeUnavailableForTesting(!exchange);
                SCOPED_TRACE(exchange ? "by exchange" : "moved aside");
                SCOPED_TRACE(how == Writer::StillOpen ? "still open" : "closed before the writer check");
                StagedBesideTarget staged;
                UniqueFd writer;
                int asks = 0;
                const MayRemoveItem rule = [&](const fs::path& item) {
                    ++asks;
                    // Out of its place and let go: a program opens it just then.
                    if (asks == 2) writer.reset(::open(item.c_str(), O_WRONLY | O_CLOEXEC));
                    // In the bin: it writes and closes just before the writer check.
                    if (asks == 3 && how == Writer::ClosedBeforeTheCheck && writer) {
                        EXPECT_EQ(writeAll(writer.get(), "saved later"), 0);
                        writer.reset();
                    }
                    // What a look at the writers sees from then on.
                    return asks > 2 && writer ? ItemVerdict::Held : ItemVerdict::Removable;
                };
                Error error;
                EXPECT_EQ(staged.file.commitOver(FileIdentity::of(staged.checked), rule, staged.bin, &error),
                          GuardedReplace::Replaced)
                    << error.description();
                EXPECT_EQ(readSmallFile(staged.target).value_or(""), "the download");
                if (how == Writer::StillOpen) {
                    ASSERT_TRUE(writer);
                    ASSERT_EQ(writeAll(writer.get(), "saved later"), 0);
                    struct stat written {};
                    ASSERT_EQ(::fstat(writer.get(), &written), 0);
                    EXPECT_EQ(written.st_nlink, 1u) << "it was unlinked under the program";
                }
                std::vector<std::string> beside = staged.entries();
                std::erase(beside, "Report.docx");
                ASSERT_EQ(beside.size(), 1u) << "what came out is kept beside the target";
                EXPECT_EQ(stemOfHiddenItem(beside[0]), "Report.docx");
                EXPECT_EQ(readSmallFile(staged.dir.path() / beside[0]).value_or(""), "saved later");
                EXPECT_TRUE(fs::is_empty(staged.binRoot.path())) << "the bin goes once it is empty";
            }();
        }
    }
    AtomicFile::setExchangeUnavailableForTesting(false);
}

// The hidden items beside a target are known by their names, and only they:
// the name a new file gets is read back as its target's, a long one as cut.
TEST(FileIO, OnlyTheNamesOfHiddenItemsGiveTheirTargetsName) {
    EXPECT_EQ(stemOfHiddenItem(".Report.docx.tmp-0123456789ab"), "Report.docx");
    EXPECT_EQ(stemOfHiddenItem(".Report.docx.old-zzzzzzzzzzzz"), "Report.docx");
    EXPECT_FALSE(stemOfHiddenItem("Report.docx.tmp-0123456789ab")) << "not hidden";
    EXPECT_FALSE(stemOfHiddenItem(".Report.docx.tmp-0123456789")) << "a suffix too short";
    EXPECT_FALSE(stemOfHiddenItem(".Report.docx.tmp-0123456789AB")) << "not the random alphabet";
    EXPECT_FALSE(stemOfHiddenItem(".tmp-0123456789ab")) << "no name";
    EXPECT_FALSE(stemOfHiddenItem(".upload-snapshot"));
    testing::TemporaryDirectory dir("fileio");
    // The long name's cut falls inside its "é", which goes whole.
    const std::string longName = std::string(199, 'a') + "\xC3\xA9x.txt";
    EXPECT_EQ(temporaryStem(longName), std::string(199, 'a'));
    for (const std::string& name : {std::string("Report.docx"), longName}) {
        AtomicFile file;
        ASSERT_TRUE(file.open(dir.path() / name, 0600));
        EXPECT_EQ(stemOfHiddenItem(file.temporaryPath().filename().string()), temporaryStem(name));
        file.discard();
    }
}

TEST(FileIO, FailuresSayWhatFailedAndLeaveNothingBehind) {
    testing::TemporaryDirectory folder;
    Error error;
    EXPECT_FALSE(replaceFileAtomically(folder.path() / "missing" / "file", "x", 0600, &error));
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_NE(error.message.find("missing"), std::string::npos) << error.message;

    // A target that is a non-empty folder cannot be replaced by a file.
    fs::create_directories(folder.path() / "taken" / "inside");
    EXPECT_FALSE(replaceFileAtomically(folder.path() / "taken", "x", 0600, &error));
    EXPECT_NE(error.message.find("Cannot replace"), std::string::npos) << error.message;
    EXPECT_EQ(entryCount(folder.path()), 1u);

    // A write to a descriptor that cannot take one gives its errno.
    UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(readOnly);
    EXPECT_EQ(writeAll(readOnly.get(), "x"), EBADF);
    EXPECT_EQ(writeAll(readOnly.get(), ""), 0);
}

TEST(FileIO, ADescriptorOwnerClosesOnceAndHandsOver) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd first(raw);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), raw);
        UniqueFd third;
        third = std::move(second);
        EXPECT_EQ(third.get(), raw);
        EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
    }
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed when its owner went

    UniqueFd owner(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int released = owner.release();
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(owner.close(), 0);
    EXPECT_GE(::fcntl(released, F_GETFD), 0);
    ::close(released);
}

TEST(FileIO, Utf8IsDecodedStrictly) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9t\xC3\xA9", true},              // é
        {"\xE2\x82\xAC", true},                   // €
        {"\xF0\x9F\x98\x80", true},               // U+1F600
        {"\xF4\x8F\xBF\xBF", true},               // U+10FFFF
        {"\xC0\xAF", false},                      // overlong '/'
        {"\xE0\x80\xAF", false},                  // overlong
        {"\xF0\x80\x80\xAF", false},              // overlong
        {"\xED\xA0\x80", false},                  // a surrogate
        {"\xF4\x90\x80\x80", false},              // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xC3", false},                          // cut
        {"\xE2\x82", false},
        {"a\x80z", false},                        // a lone continuation byte
        {std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);

    const std::string text = "A\xC3\xA9\xFF\xF0\x9F\x98\x80";
    std::size_t at = 0;
    EXPECT_EQ(decodeUtf8(text, at), U'A');
    EXPECT_EQ(decodeUtf8(text, at), U'\u00E9');
    EXPECT_EQ(decodeUtf8(text, at), std::nullopt);
    EXPECT_EQ(at, 4u);  // past the one bad byte
    EXPECT_EQ(decodeUtf8(text, at), U'\U0001F600');
    EXPECT_EQ(at, text.size());
    EXPECT_EQ(decodeUtf8(text, at), std::nullopt);
    EXPECT_EQ(at, text.size());
    EXPECT_EQ(utf8SequenceLength(text, 4), 4u);
    EXPECT_EQ(utf8SequenceLength(text, 5), 0u);
}

// A file that opens but cannot be read (a /proc file of a process that ends in
// between fails with ESRCH; a folder fails with EISDIR) gives nothing: the
// stream-iterator read it replaces threw out of the caller instead.
TEST(FileIO, ASmallFileIsReadWholeAndAFailingReadGivesNothing) {
    testing::TemporaryDirectory folder;
    const auto file = folder.path() / "f";
    std::ofstream(file) << "one two";
    EXPECT_EQ(readSmallFile(file), "one two");
    EXPECT_EQ(readSmallFile(file, 3), std::nullopt);
    EXPECT_EQ(readSmallFile(folder.path()), std::nullopt);
    EXPECT_EQ(readSmallFile(folder.path() / "missing"), std::nullopt);
    const auto stat = readSmallFile("/proc/self/stat");
    ASSERT_TRUE(stat);
    EXPECT_NE(stat->find(')'), std::string::npos);
}

}  // namespace
}  // namespace nuv
