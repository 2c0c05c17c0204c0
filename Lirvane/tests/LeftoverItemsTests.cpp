/*
 * Tests how leftover hidden items in a file's working folder are recovered. The fixture's recover
 * runs recoverLeftoverItems under the per-ID mutex that fileManager.addFileID returns, with a
 * conflicting-save sender for that same ID. The table test builds one scenario per row: the
 * working copy's content, a hidden item named with a marker, an optional staged SHA-1 and an
 * optional open writer. It then checks the folder's entries, the control record's fields, any copy
 * on the service or the desktop, the file's versions and the alerts shown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <mutex>
#include <optional>

#include "Lirvane/LeftoverItems.h"
#include "Lirvane/Messages.h"
#include "Lirvane/tests/WorkflowFixture.h"
#include "platform/FileIO.h"

namespace nuv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// The control record stores content as its SHA-1, so expected record fields are compared through
// this helper, never as raw text.
std::string sha1Of(const std::string& content) { return Encryption::calculateSHA1ofData(content); }

class LeftoverItemsTest : public WorkflowTest {
protected:
    // Dereferences the optional folder path without a check, so it must only be called for an ID
    // whose document folder exists.
    std::vector<std::string> entries(const std::string& id) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(*ops.fileDocumentFolderPathByFileId(id)))
            names.push_back(e.path().filename().string());
        return names;
    }
    // Recovery runs while holding the mutex for this ID, and the sender it gets is bound to the
    // same ID.
    LeftoverOutcome recover(const std::string& id) {
        auto operations = this->operations();
        std::lock_guard hold(*fileManager.addFileID(id));
        return recoverLeftoverItems(ops, id, sendAsConflictingSave(*operations, id));
    }
};

// What a download cut short left hidden in a working folder (a process
// killed between the exchange and the compare, or a move back that met a
// newer save on a file system without the exchange) is recovered: nothing
// that may hold a save is lost or left unseen, and the download in the
// working copy's place is not taken for a save.
TEST_F(LeftoverItemsTest, EachHiddenItemIsTheDownloadKnownContentOrASave) {
    const std::string unsent = "a save never sent";
    // Rows are filled by aggregate order, so fields left out at the end of a row keep these
    // defaults: no item stays, the recorded content stays "v1", and there is no copy, desktop file
    // or alert.
    struct Row {
        const char* what;
        std::string name;
        std::string scope;
        std::optional<std::string> workingCopy;  // nothing: no working copy
        std::string marker;
        std::string item;
        bool staged = false;     // the record notes the download of v2
        bool heldOpen = false;   // a program holds the item open for writing
        // Expected afterwards.
        bool itemStays = false;
        std::optional<std::string> workingCopyAfter;
        std::string recordedAfter = "v1";
        std::optional<std::string> copyOnService;  // holds the unsent save
        std::optional<std::string> onDesktop;      // holds the unsent save
        std::optional<std::string> alertTitle;
    } rows[] = {
        {"a .tmp- holding the staged SHA-1 is the download: removed", "Report.docx", "folder", "v1", ".tmp-", "v2",
         true, false, false, "v1"},
        {"killed after the exchange: the download in place is recorded, the save in .tmp- becomes a conflict copy",
         "Plan.docx", "folder", "v2", ".tmp-", unsent, true, false, false, "v2", "v2", "Plan (1).docx", std::nullopt,
         Messages::getConflictDetectedErrorTitle()},
        {"the same with a file-scoped token: the save goes to the desktop", "Notes.docx", "file", "v2", ".tmp-",
         unsent, true, false, false, "v2", "v2", std::nullopt, "Notes.docx",
         Messages::getUnableToUploadFileErrorTitle()},
        {"an .old- holding the recorded content beside a later save: removed", "Budget.docx", "folder", "a later save",
         ".old-", "v1", false, false, false, "a later save"},
        {"an .old- holding a save that a newer save kept from its place: sent", "Memo.docx", "folder",
         "the newer save", ".old-", unsent, false, false, false, "the newer save", "v1", "Memo (1).docx",
         std::nullopt, Messages::getConflictDetectedErrorTitle()},
        {"no working copy: the item moves back", "Agenda.docx", "folder", std::nullopt, ".old-", "v1", false, false,
         false, "v1"},
        {"an item a program holds open for writing stays", "Draft.docx", "folder", "v1", ".tmp-", unsent, false,
         true, true, "v1"},
        {"a name longer than the hidden name keeps: matched to its working copy", std::string(220, 'l') + ".docx",
         "folder", "v1", ".tmp-", "v1", false, false, false, "v1"},
    };
    // Each file is downloaded as v1 and the service then gains v2, so a staged SHA-1 of "v2"
    // matches the service's latest version.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string id = downloaded(row.name, "v1", row.scope);
        cloud->addVersion(id, "v2");
        const std::filesystem::path path = workingCopy(id);
        if (row.workingCopy) {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << *row.workingCopy;
        } else {
            std::filesystem::remove(path);
        }
        // The hidden name is "." + name (cut to 200 characters) + marker + a 12-character suffix.
        // For example, Report.docx with ".tmp-" gives ".Report.docx.tmp-0123456789ab", and the
        // 220-character name keeps only its first 200 characters.
        const std::string stem = row.name.size() > 200 ? row.name.substr(0, 200) : row.name;
        const std::filesystem::path item = path.parent_path() / ("." + stem + row.marker + "0123456789ab");
        std::ofstream(item, std::ios::binary) << row.item;
        if (row.staged) ops.saveControl(id, kStagedSha1ControlFieldName, plist::Value(sha1Of("v2")));
        // An O_WRONLY descriptor stands for a program writing to the item, and -1 means no writer.
        // writer.reset() after recovery closes it before the folder is checked.
        UniqueFd writer(row.heldOpen ? ::open(item.c_str(), O_WRONLY | O_CLOEXEC) : -1);
        const std::size_t alertsBefore = alertsShown().size();

        const LeftoverOutcome outcome = recover(id);
        writer.reset();

        // The folder should hold exactly the working copy (when one is expected) plus the hidden
        // item (only when it is kept), and nothing else.
        std::vector<std::string> expected;
        if (row.workingCopyAfter) expected.push_back(row.name);
        if (row.itemStays) expected.push_back(item.filename().string());
        EXPECT_THAT(entries(id), UnorderedElementsAreArray(expected));
        EXPECT_EQ(outcome.kept, row.itemStays ? 1 : 0);
        if (row.workingCopyAfter) {
            EXPECT_EQ(contentOf(path), *row.workingCopyAfter);
        }
        EXPECT_EQ(recordField(id, kSHA1ControlFieldName), sha1Of(row.recordedAfter));
        EXPECT_EQ(recordField(id, kFileNameControlFieldName), row.name);
        EXPECT_FALSE(text(id, kStagedSha1ControlFieldName)) << "the note goes with the download";
        EXPECT_FALSE(text(id, kNewFileIdControlFieldName)) << "later saves go to the file opened";
        EXPECT_FALSE(text(id, kDesktopSavesControlFieldName)) << "later saves go to the file opened";
        // The conflict copy is looked up in folder "0" under the incremented name. For example,
        // "Plan.docx" gives "Plan (1).docx", and such a copy must exist exactly when the row
        // expects one.
        const auto copy = cloud->findFile("0", NUVLocalFileOperations::incrementFileName(row.name));
        EXPECT_EQ(copy.has_value(), row.copyOnService.has_value());
        if (row.copyOnService && copy) {
            EXPECT_EQ(copy->name, *row.copyOnService);
            EXPECT_EQ(cloud->content(copy->id), unsent);
        }
        if (row.onDesktop) {
            EXPECT_EQ(contentOf(ops.desktopFolder() / *row.onDesktop), unsent);
        }
        // Recovery never uploads the leftover as a new version, so the service keeps the two
        // versions the test created.
        EXPECT_EQ(cloud->file(id)->versions.size(), 2u) << "v1 and v2 alone: nothing was sent as a version";
        const auto shown = alertsShown();
        // A row with a title expects exactly one new alert carrying that title; any other row
        // expects no new alert.
        if (row.alertTitle) {
            ASSERT_EQ(shown.size(), alertsBefore + 1);
            EXPECT_EQ(shown.back().content.title, *row.alertTitle);
        } else {
            EXPECT_EQ(shown.size(), alertsBefore);
        }
    }
}

}  // namespace
}  // namespace nuv::testing
