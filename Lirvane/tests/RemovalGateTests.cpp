/*
 * Tests the removal gate: an item may be unlinked or replaced only while it is still what a
 * whole-file digest saw, or still absent where absence was checked, and no descriptor opened for
 * writing holds it. checkedNow turns a digest into a CheckedItem. Each table row then alters the
 * item or holds a descriptor before asking mayRemove, mayRemoveEach and the callable from
 * removalGateFor, which must all agree. The second test fixes which digests count as a check.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Lirvane/RemovalGate.h"
#include "platform/FileIO.h"
#include "platform/testing/TestFolders.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;

// An unreadable item fails the test but returns nothingThere, so the row still runs to its end.
CheckedItem checkedNow(const fs::path& item) {
    const std::optional<CheckedItem> checked = CheckedItem::fromDigest(Encryption::digestOfFile(item));
    if (!checked) ADD_FAILURE() << item << " could not be read whole";
    return checked.value_or(CheckedItem::nothingThere());
}

// The one rule before an item that may hold a save is unlinked or replaced:
// only what a digest read (or nothing, where nothing was), and never while a
// program writes to it. A program that only reads does not keep it.
TEST(RemovalGate, AnItemGoesOnlyAsItsDigestSawItAndWithNoWriter) {
    struct Row {
        const char* what;
        bool checkedNothing;  // the check found nothing there
        std::function<void(const fs::path&)> meanwhile;
        // O_RDONLY stands for a reader and O_RDWR for a writer.
        int holdMode;  // -1: no descriptor; otherwise the open flags of one held across the ask
        RemovalVerdict expected;
    };
    const auto saveInPlace = [](const fs::path& f) { std::ofstream(f, std::ios::app) << " and more"; };
    // The new content has the same bytes and size but lands on another inode, so the gate must
    // compare identity, not content alone.
    const auto saveByRename = [](const fs::path& f) {
        std::ofstream(f.string() + ".new") << "as checked";  // same size, another item
        fs::rename(f.string() + ".new", f);
    };
    const auto none = [](const fs::path&) {};
    const auto folder = [](const fs::path& f) {
        fs::remove(f);
        fs::create_directory(f);
    };
    const auto link = [](const fs::path& f) {
        fs::remove(f);
        fs::create_symlink("/etc/hostname", f);
    };
    const auto removed = [](const fs::path& f) { fs::remove(f); };
    // Each item is written before it is checked, so the two rows that check nothing skip the read.
    // Removing the file keeps the absence, while leaving it in place makes a save appear.
    const Row rows[] = {
        {"as checked", false, none, -1, RemovalVerdict::Allowed},
        {"as checked, a reader holds it", false, none, O_RDONLY, RemovalVerdict::Allowed},
        {"as checked, a writer holds it", false, none, O_RDWR, RemovalVerdict::InUse},
        {"saved in place", false, saveInPlace, -1, RemovalVerdict::Changed},
        {"saved by rename", false, saveByRename, -1, RemovalVerdict::Changed},
        {"a folder in its place", false, folder, -1, RemovalVerdict::Changed},
        {"a link in its place", false, link, -1, RemovalVerdict::Changed},
        {"gone", false, removed, -1, RemovalVerdict::Changed},
        {"nothing there, still nothing", true, removed, -1, RemovalVerdict::Allowed},
        {"nothing there, then a save", true, none, -1, RemovalVerdict::Changed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testing::TemporaryDirectory dir("removal-gate");
        const fs::path item = dir.path() / "Report.docx";
        std::ofstream(item) << "as checked";
        const CheckedItem checked = row.checkedNothing ? CheckedItem::nothingThere() : checkedNow(item);
        row.meanwhile(item);
        UniqueFd held;
        // The descriptor is opened after the change and held across all three asks, so a reader
        // leaves the item allowed while a writer makes it InUse.
        if (row.holdMode >= 0) held = UniqueFd(::open(item.c_str(), row.holdMode | O_CLOEXEC));
        EXPECT_EQ(mayRemove(item, checked), row.expected);
        EXPECT_EQ(mayRemoveEach({{item, checked}}), std::vector<RemovalVerdict>{row.expected});
        // Seeded with Changed, so the rows expecting Allowed or InUse prove the gate wrote it.
        RemovalVerdict last = RemovalVerdict::Changed;
        const ItemVerdict asked = removalGateFor(checked, &last)(item);
        EXPECT_EQ(last, row.expected);
        EXPECT_EQ(asked, asItemVerdict(row.expected));
    }
}

// Only a digest that read the item whole, and saw it unchanged, checks it.
TEST(RemovalGate, ADigestThatReadNothingWholeChecksNothing) {
    testing::TemporaryDirectory dir("removal-gate");
    const fs::path item = dir.path() / "Report.docx";
    // No digest checks a missing path or a folder.
    EXPECT_FALSE(CheckedItem::fromDigest(Encryption::digestOfFile(item))) << "missing";
    fs::create_directory(item);
    EXPECT_FALSE(CheckedItem::fromDigest(Encryption::digestOfFile(item))) << "a folder";
    // A hand-built digest that was read whole with a 40-character SHA-1; only changedWhileRead
    // differs between the two asks.
    Encryption::FileDigest changing;
    changing.outcome = Encryption::FileDigest::Outcome::Read;
    changing.sha1 = std::string(40, 'a');
    changing.identity = FileIdentity{};
    changing.changedWhileRead = true;
    EXPECT_FALSE(CheckedItem::fromDigest(changing)) << "changed while read";
    changing.changedWhileRead = false;
    const std::optional<CheckedItem> whole = CheckedItem::fromDigest(changing);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->sha1(), changing.sha1);
    EXPECT_FALSE(whole->isNothing());
    EXPECT_TRUE(CheckedItem::nothingThere().isNothing());
}

}  // namespace
}  // namespace nuv
