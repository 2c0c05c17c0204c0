/*
 * Tests the Messages operations that produce user-facing titles and messages. A table pairs each
 * operation with the key it must look up, its English fallback, and whether it is passed a name, a
 * missing name or nothing. With no localized strings installed, each operation must answer its
 * English text. With a table installed, each must look up its own key. Further tests cover
 * translations with odd placeholders and keys that differ from their operation's name. A passed
 * name is wrapped in Unicode directional isolates. The tests check that the argument is never read
 * as a format and that its own direction controls cannot escape that wrap.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>

#include "Lirvane/LocalizedStrings.h"
#include "Lirvane/Messages.h"
#include "platform/Platform.h"

namespace nuv {
namespace {

// Every Name row passes this one value, so expected texts can be built from it.
const std::string kName = "Report.docx";
// An argument as a text holds it: isolated from the text around it.
std::string isolated(const std::string& argument) { return "\u2068" + argument + "\u2069"; }
// How kName shows inside every filled message: between a first-strong isolate (U+2068) and a pop
// directional isolate (U+2069).
const std::string kShownName = isolated(kName);

// What an operation is called with: nothing, kName, or a missing name.
enum Argument { None, Name, Missing };

// One row of the table, checked by every test that walks pairs().
struct Pair {
    // Printed on failure to show which row broke. It need not be unique: two overloads each appear
    // twice.
    const char* operation;
    // Calls the operation with the argument the row's Argument value describes.
    std::function<std::string()> call;
    Argument argument;
    // The key the operation must look up. It may differ from the operation's name;
    // KeysThatDifferFromTheirOperation checks those cases.
    std::string key;
    // The fallback before filling; in a Name row each %@ stands for kShownName.
    std::string english;
};

// Every operation with its key and English text, in the order of the class.
const std::vector<Pair>& pairs() {
    // A function-local static, built on the first call and shared by every test. The closures
    // capture nothing and call Messages directly. getUploadFailedFileCopiedToDesktopErrorMessage
    // appears with and without a name, and getDownloadFailedNoConnectionErrorMessage with a name
    // and with nullopt, each under a separate key.
    static const std::vector<Pair> table = {
    {"getNoConnectionErrorTitle", [] { return Messages::getNoConnectionErrorTitle(); }, None,
     "NoConnectionErrorTitle",
     "No network connection"},
    {"getGenericFileDownloadErrorTitle", [] { return Messages::getGenericFileDownloadErrorTitle(); }, None,
     "GenericFileDownloadErrorTitle",
     "File Download Error"},
    {"getOpeningFileNotificationTitle", [] { return Messages::getOpeningFileNotificationTitle(); }, None,
     "OpeningFileNotificationTitle",
     "Opening from Nuv"},
    {"getConflictDetectedErrorTitle", [] { return Messages::getConflictDetectedErrorTitle(); }, None,
     "ConflictDetectedErrorTitle",
     "Conflict detected"},
    {"getDownloadFileConflictCopyToDesktopFailedErrorTitle", [] { return Messages::getDownloadFileConflictCopyToDesktopFailedErrorTitle(); }, None,
     "DownloadFileConflictCopyToDesktopFailedErrorTitle",
     "File Download Conflict"},
    {"getDownloadFileSha1ValidationErrorTitle", [] { return Messages::getDownloadFileSha1ValidationErrorTitle(); }, None,
     "DownloadFileSha1ValidationErrorTitle",
     "File Corrupted"},
    {"getGenericFileUploadErrorTitle", [] { return Messages::getGenericFileUploadErrorTitle(); }, None,
     "GenericFileUploadErrorTitle",
     "Unable to Save"},
    {"getSavingFileNotificationtitle", [] { return Messages::getSavingFileNotificationtitle(); }, None,
     "SavingFileNotificationtitle",
     "Saving"},
    {"getUnableToUploadFileErrorTitle", [] { return Messages::getUnableToUploadFileErrorTitle(); }, None,
     "UnableToUploadFileErrorTitle",
     "Unable to upload to Nuv"},
    {"getFileSavedNotificationTitle", [] { return Messages::getFileSavedNotificationTitle(); }, None,
     "FileSavedNotificationTitle",
     "File has been saved to Nuv"},
    {"getCantSaveFileErrorTitle", [] { return Messages::getCantSaveFileErrorTitle(); }, None,
     "CantSaveFileErrorTitle",
     "Can't save file"},
    {"getFileUploadCorruptedErrorTitle", [] { return Messages::getFileUploadCorruptedErrorTitle(); }, None,
     "FileUploadCorruptedTitle",
     "File Upload Corrupted"},
    {"getCantOpenFileErrorTitle", [] { return Messages::getCantOpenFileErrorTitle(); }, None,
     "CantOpenFileErrorTitle",
     "Can't open file"},
    {"getUnableToOpenFileErrorTitle", [] { return Messages::getUnableToOpenFileErrorTitle(); }, None,
     "UnableToOpenFileErrorTitle",
     "Unable to Open File"},
    {"getUnableToOpenErrorTitle", [] { return Messages::getUnableToOpenErrorTitle(); }, None,
     "UnableToOpenErrorTitle",
     "Unable to Open"},
    {"getUploadFileNotFoundErrorTitle", [] { return Messages::getUploadFileNotFoundErrorTitle(); }, None,
     "UploadFileNotFoundErrorTitle",
     "File not Found"},
    {"getUploadFileSizeLimitExceededErrorTitle", [] { return Messages::getUploadFileSizeLimitExceededErrorTitle(); }, None,
     "UploadFileSizeLimitExceededErrorTitle",
     "File too Large"},
    {"getUploadInsufficientPermissionsErrorTitle", [] { return Messages::getUploadInsufficientPermissionsErrorTitle(); }, None,
     "UploadInsufficientPermissionsErrorTitle",
     "Insufficient Permissions"},
    {"getUploadNotEnoughSpaceErrorTitle", [] { return Messages::getUploadNotEnoughSpaceErrorTitle(); }, None,
     "getUploadNotEnoughSpaceErrorTitle",
     "Insufficient Storage Space"},
    {"getCopyCreatedErrorTitle", [] { return Messages::getCopyCreatedErrorTitle(); }, None,
     "CopyCreatedMessageTitle",
     "Copy Created"},
    {"getNewCopyFolderNotFoundErrorTitle", [] { return Messages::getNewCopyFolderNotFoundErrorTitle(); }, None,
     "NewCopyFolderNotFoundErrorTitle",
     "Folder not Found"},
    {"getNewCopyFileNameTooLongErrorTitle", [] { return Messages::getNewCopyFileNameTooLongErrorTitle(); }, None,
     "NewCopyFileNameTooLongErrorTitle",
     "File Name too Long"},
    {"getNewCopyTrashedErrorTitle", [] { return Messages::getNewCopyTrashedErrorTitle(); }, None,
     "NewCopyTrashedErrorTitle",
     "Folder Deleted"},
    {"getRequireConsentAlertWithoutOriginTitle", [] { return Messages::getRequireConsentAlertWithoutOriginTitle(); }, None,
     "RequireConsentAlertWithoutOriginTitle",
     "Opening file from third party application"},
    {"getRequireConsentAlertWithOriginTitle", [] { return Messages::getRequireConsentAlertWithOriginTitle(kName); }, Name,
     "RequireConsentAlertWithOriginTitle",
     "%@ wants to open a file"},
    {"getDownloadFailedNoConnectionErrorMessage", [] { return Messages::getDownloadFailedNoConnectionErrorMessage(kName); }, Name,
     "DownloadFailedNoConnectionErrorMessage",
     "%@ could not be opened because you are not connected to the internet. The file will be downloaded when network connectivity is restored."},
    {"getDownloadFailedNoConnectionErrorMessage(nullopt)", [] { return Messages::getDownloadFailedNoConnectionErrorMessage(std::nullopt); }, Missing,
     "DownloadFailedNoConnectionErrorMessageNoFilename",
     "The file could not be opened because you are not connected to the internet. It will be downloaded when network connectivity is restored."},
    {"getGenericFileDownloadErrorMessage", [] { return Messages::getGenericFileDownloadErrorMessage(); }, None,
     "GenericFileDownloadErrorMessage",
     "There was an error while attempting to download the file for editing. If the issue continues, please contact your administrator."},
    {"getOpeningFileNotificationMessage", [] { return Messages::getOpeningFileNotificationMessage(kName); }, Name,
     "OpeningFileNotificationMessage",
     "Opening %@"},
    {"getDownloadFileConflictErrorMessage", [] { return Messages::getDownloadFileConflictErrorMessage(kName); }, Name,
     "DownloadFileConflictErrorMessage",
     "You have a local copy of the file %@ with changes that have not been saved to Nuv. The local copy has been saved to your desktop, and Nuv Edit will open the latest version from Nuv for editing."},
    {"getDownloadFileConflictCopyToDesktopFailedErrorMessage", [] { return Messages::getDownloadFileConflictCopyToDesktopFailedErrorMessage(kName); }, Name,
     "DownloadFileConflictCopyToDesktopFailedErrorMessage",
     "You have a local copy of the file %@ with changes that have not been saved to Nuv. The local copy could not be saved to the desktop: please save this copy locally using the 'Save As' option before continuing."},
    {"getDownloadFileSha1ValidationErrorMessage", [] { return Messages::getDownloadFileSha1ValidationErrorMessage(); }, None,
     "DownloadFileSha1ValidationErrorMessage",
     "The downloaded file appears corrupted. Please download the file again."},
    {"getDownloadFileForbiddenErrorMessage", [] { return Messages::getDownloadFileForbiddenErrorMessage(kName); }, Name,
     "DownloadFileForbiddenErrorMessage",
     "An error occurred while opening %@. Please try again."},
    {"getGenericFileUploadErrorMessage", [] { return Messages::getGenericFileUploadErrorMessage(); }, None,
     "GenericFileUploadErrorMessage",
     "There was an error while attempting to upload the file to Nuv. If the issue continues, please contact your administrator."},
    {"getSavingFileNotificationMessage", [] { return Messages::getSavingFileNotificationMessage(kName); }, Name,
     "SavingFileNotificationMessage",
     "Saving %@ to Nuv."},
    {"getUploadFailedNoConnectionErrorMessage", [] { return Messages::getUploadFailedNoConnectionErrorMessage(kName); }, Name,
     "UploadFailedNoConnectionErrorMessage",
     "%@ could not be saved to Nuv because you are not connected to the internet. The file will be saved to Nuv when network connectivity is restored."},
    {"getUploadFailedFileCopiedToDesktopErrorMessage", [] { return Messages::getUploadFailedFileCopiedToDesktopErrorMessage(); }, None,
     "UploadFailedFileCopiedToDesktopErrorMessageNoFilename",
     "There was an error while attempting to upload the file to Nuv. A copy of the file has been saved to your desktop. If the issue continues, please contact your administrator. Please save changes to your open document using 'Save As...' to avoid losing any working changes."},
    {"getFileLockedSFCMessage", [] { return Messages::getFileLockedSFCMessage(kName); }, Name,
     "FileLockedSFCMessage",
     "A collaborator has locked %@ on Nuv. Your version was saved to your Desktop as it couldn't be uploaded to Nuv."},
    {"getVersionConflictSFCMessage", [] { return Messages::getVersionConflictSFCMessage(kName); }, Name,
     "VersionConflictSFCMessage, file not saved on Nuv",
     "A collaborator has edited %@ on Nuv. Your version was saved to your Desktop as it couldn't be uploaded to Nuv."},
    {"getUploadFileAsNewCopyFileLocked", [] { return Messages::getUploadFileAsNewCopyFileLocked(kName); }, Name,
     "UploadFileAsNewCopyFileLocked",
     "A collaborator has locked %@ on Nuv. Your version has been saved as a copy on Nuv."},
    {"getUploadFileAsNewCopyFileConflict", [] { return Messages::getUploadFileAsNewCopyFileConflict(kName); }, Name,
     "UploadFileAsNewCopyFileConflict",
     "A collaborator has edited %@ on Nuv. Your version has been saved as a copy on Nuv."},
    {"getFileSavedNotificationMessage", [] { return Messages::getFileSavedNotificationMessage(kName); }, Name,
     "FileSavedNotificationMessage",
     "%@ has been successfully saved to Nuv."},
    {"getUploadFailedFileCopiedToDesktopErrorMessage", [] { return Messages::getUploadFailedFileCopiedToDesktopErrorMessage(kName); }, Name,
     "UploadFailedFileCopiedToDesktopErrorMessage",
     "There was an error saving %@. A copy of the file has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes."},
    {"getFileUploadCorruptedErrorMessage", [] { return Messages::getFileUploadCorruptedErrorMessage(kName); }, Name,
     "FileUploadCorruptedErrorMessage",
     "%@ was corrupted while uploading to Nuv. Your version was successfully saved to your Desktop, please try to upload again later."},
    {"getFileUploadFailedInsufficientPermissions", [] { return Messages::getFileUploadFailedInsufficientPermissions(kName); }, Name,
     "FileUploadFailedInsufficientPermissions",
     "You do not have permission to save %@ to the selected folder in Nuv. A copy has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes."},
    {"getCantOpenFileErrorMessage", [] { return Messages::getCantOpenFileErrorMessage(); }, None,
     "CantOpenFileErrorMessage",
     "There was an error while trying to authorize the edit action. If the error persists, please contact your administrator."},
    {"getFailedToValidateDownload", [] { return Messages::getFailedToValidateDownload(); }, None,
     "FailedToValidateDownload",
     "Nuv Edit failed to validate the file download. Please wait a moment and try again. If the error persists, please contact your administrator."},
    {"getDownloadFileNotFoundErrorMessage", [] { return Messages::getDownloadFileNotFoundErrorMessage(kName); }, Name,
     "DownloadFileNotFoundErrorMessage",
     "%@ could not be found. Please try again, or contact your administrator for more assistance."},
    {"getDownloadUnauthorizedErrorMessage", [] { return Messages::getDownloadUnauthorizedErrorMessage(kName); }, Name,
     "DownloadUnauthorizedErrorMessage",
     "An error occurred while opening %@. Please try again."},
    {"getDownloadFileLockedErrorMessage", [] { return Messages::getDownloadFileLockedErrorMessage(kName); }, Name,
     "DownloadFileLockedErrorMessage",
     "A collaborator has locked %@ in Nuv. The file must be unlocked before you can open it."},
    {"getDownloadInsufficientPermissionsErrorMessage", [] { return Messages::getDownloadInsufficientPermissionsErrorMessage(); }, None,
     "DownloadInsufficientPermissionsErrorMessage",
     "You do not have permission to open this file. Contact the file owner to request access."},
    {"getDownloadTrashedErrorMessage", [] { return Messages::getDownloadTrashedErrorMessage(kName); }, Name,
     "DownloadTrashedErrorMessage",
     "%@ could not be opened because it has been deleted."},
    {"getGetFileInfoAuthorizationExpiredErrorMessage", [] { return Messages::getGetFileInfoAuthorizationExpiredErrorMessage(kName); }, Name,
     "GetFileInfoAuthorizationExpiredErrorMessage",
     "%@ could not be saved to Nuv, because your authorization to edit the file has expired. A copy has been saved to your desktop. Please open the file from Nuv again to refresh your authorization."},
    {"getUploadFileSizeLimitExceededErrorMessage", [] { return Messages::getUploadFileSizeLimitExceededErrorMessage(kName); }, Name,
     "UploadFileSizeLimitExceededErrorMessage",
     "%@ could not be saved to Nuv because it is too large. A copy has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes."},
    {"getUploadNotEnoughSpaceErrorMessage", [] { return Messages::getUploadNotEnoughSpaceErrorMessage(kName); }, Name,
     "UploadNotEnoughSpaceErrorMessage",
     "%@ could not be saved to Nuv because you do not have enough free space in your Nuv account. A copy has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes."},
    {"getUploadUnauthorizedErrorMessage", [] { return Messages::getUploadUnauthorizedErrorMessage(kName); }, Name,
     "UploadUnauthorizedErrorMessage",
     "An error occurred while saving %@ to Nuv. A copy has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes."},
    {"getUploadForbiddenErrorMessage", [] { return Messages::getUploadForbiddenErrorMessage(kName); }, Name,
     "UploadForbiddenErrorMessage",
     "An error occurred while saving %@. Your version has been saved to Nuv as a new copy."},
    {"getUploadFileLockedErrorMessage", [] { return Messages::getUploadFileLockedErrorMessage(kName); }, Name,
     "UploadFileLockedErrorMessage",
     "A collaborator has locked %@ on Nuv. Your version has been saved as a new copy in Nuv."},
    {"getUploadTrashedErrorMessage", [] { return Messages::getUploadTrashedErrorMessage(kName); }, Name,
     "UploadTrashedErrorMessage",
     "A collaborator has deleted %@ from Nuv. Your version has been saved to Nuv as a new copy."},
    {"getFileTokenScopeUploadConflictUploadForbiddenErrorMessage", [] { return Messages::getFileTokenScopeUploadConflictUploadForbiddenErrorMessage(kName); }, Name,
     "FileTokenScopeUploadConflictUploadForbiddenErrorMessage",
     "You have lost permission to access %@. Your version was saved to your Desktop as it couldn't be uploaded to Nuv."},
    {"getFileTokenScopeUploadConflictFileLockedErrorMessage", [] { return Messages::getFileTokenScopeUploadConflictFileLockedErrorMessage(kName); }, Name,
     "FileTokenScopeUploadConflictFileLockedErrorMessage",
     "A collaborator has locked %@ on Nuv. Your version was saved to your Desktop as it couldn't be uploaded to Nuv."},
    {"getFileTokenScopeUploadConflictTrashedErrorMessage", [] { return Messages::getFileTokenScopeUploadConflictTrashedErrorMessage(kName); }, Name,
     "FileTokenScopeUploadConflictTrashedErrorMessage",
     "A collaborator has deleted %@ from Nuv. Your version was saved to your Desktop as it couldn't be uploaded to Nuv."},
    {"getNewCopyFolderNotFoundErrorMessage", [] { return Messages::getNewCopyFolderNotFoundErrorMessage(kName); }, Name,
     "NewCopyFolderNotFoundErrorMessage",
     "%@ could not be saved to Nuv because a collaborator has removed the folder. A copy has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes."},
    {"getNewCopyInsufficientPermissionsErrorMessage", [] { return Messages::getNewCopyInsufficientPermissionsErrorMessage(kName); }, Name,
     "NewCopyInsufficientPermissionsErrorMessage",
     "You do not have permission to save %@ to the selected folder in Nuv. A copy has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes."},
    {"getNewCopyFileNameTooLongErrorMessage", [] { return Messages::getNewCopyFileNameTooLongErrorMessage(kName); }, Name,
     "NewCopyFileNameTooLongErrorMessage",
     "%@ could not be saved to Nuv because the file's name is too long. A copy has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes."},
    {"getNewCopyFileSizeLimitExceededErrorMessage", [] { return Messages::getNewCopyFileSizeLimitExceededErrorMessage(kName); }, Name,
     "NewCopyFileSizeLimitExceededErrorMessage",
     "%@ could not be saved to Nuv because the file is too large. A copy has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes."},
    {"getRequireConsentAlertInfoWithOriginMessage", [] { return Messages::getRequireConsentAlertInfoWithOriginMessage(kName); }, Name,
     "RequireConsentAlertInfoWithOrigin",
     "%@ would like to download and open a file from Nuv on your computer."},
    {"getRequireConsentAlertInfoWithoutOriginMessage", [] { return Messages::getRequireConsentAlertInfoWithoutOriginMessage(); }, None,
     "RequireConsentAlertInfoWithoutOrigin",
     "An unknown site is trying to open a file with Nuv Edit. Do you want to allow this operation?"},
    {"getNoApplicationForFileErrorTitle", [] { return Messages::getNoApplicationForFileErrorTitle(); }, None,
     "NoApplicationForFileErrorTitle",
     "No Application for This File"},
    {"getNoApplicationForFileErrorMessage", [] { return Messages::getNoApplicationForFileErrorMessage(kName); }, Name,
     "NoApplicationForFileErrorMessage",
     "%@ has been downloaded, but no application on this computer opens files of its type. You can open it with an application of your choice: the changes you save to it are saved to Nuv."},
    {"getDocumentStillBeingWrittenTitle", [] { return Messages::getDocumentStillBeingWrittenTitle(); }, None,
     "DocumentStillBeingWrittenTitle",
     "Document Still Being Saved"},
    {"getDocumentStillBeingWrittenMessage", [] { return Messages::getDocumentStillBeingWrittenMessage(kName); }, Name,
     "DocumentStillBeingWrittenMessage",
     "The local copy of %@ was still being written by another program, so Nuv Edit opened it as it is instead of the version on Nuv. Your next save of it will be uploaded to Nuv."},
    {"getDocumentOpenForWritingTitle", [] { return Messages::getDocumentOpenForWritingTitle(); }, None,
     "DocumentOpenForWritingTitle",
     "Document Open in Another Program"},
    {"getDocumentOpenForWritingMessage", [] { return Messages::getDocumentOpenForWritingMessage(kName); }, Name,
     "DocumentOpenForWritingMessage",
     "%@ is open for writing in another program, so Nuv Edit opened your local copy as it is instead of the newer version on Nuv. Close the document in that program, then open the file again to get the newer version."},
    {"getDocumentWriterUnknownTitle", [] { return Messages::getDocumentWriterUnknownTitle(); }, None,
     "DocumentWriterUnknownTitle",
     "Document May Be Open in Another Program"},
    {"getDocumentWriterUnknownMessage", [] { return Messages::getDocumentWriterUnknownMessage(kName); }, Name,
     "DocumentWriterUnknownMessage",
     "Nuv Edit cannot tell whether another program is writing to the local copy of %@, so it opened that copy as it is instead of the newer version on Nuv. Close the document in every program that has it open, then open the file again to get the newer version."},
    {"getDownloadFileNotPutInPlaceErrorTitle", [] { return Messages::getDownloadFileNotPutInPlaceErrorTitle(); }, None,
     "DownloadFileNotPutInPlaceErrorTitle",
     "Document Not Replaced"},
    {"getDownloadFileNotPutInPlaceErrorMessage", [] { return Messages::getDownloadFileNotPutInPlaceErrorMessage(kName); }, Name,
     "DownloadFileNotPutInPlaceErrorMessage",
     "The newer version could not take the place of your local copy, and the document was not opened. Nothing you saved was deleted: %@"},
    };
    // Returned by reference; the table lives until the program exits.
    return table;
}

// Searches on from just past the inserted text, so text inside a replacement is never matched
// again. Example: replacing "%@" with "x%@" in "%@%@" finds position 0, giving "x%@%@"; the next
// search starts at 3 and finds the second, giving "x%@x%@"; the search from 6 finds nothing and
// the loop ends.
std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// Answers from a fixed map and gives nullopt for unknown keys, so a test can install exact
// translations key by key.
class TableStrings final : public LocalizedStrings {
public:
    // The map's std::less<> comparator lets find take the string_view key without building a
    // std::string.
    explicit TableStrings(std::map<std::string, std::string, std::less<>> entries)
        : entries_(std::move(entries)) {}
    std::optional<std::string> localizedString(std::string_view key) const override {
        auto it = entries_.find(key);
        // A key not in the map gives nullopt, not an empty string.
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, std::string, std::less<>> entries_;
};

// Platform is reset before and after each test, so a table installed by one test is not seen by
// the next. Tests that install nothing get the English fallbacks.
class MessagesTest : public ::testing::Test {
protected:
    void SetUp() override { Platform::reset(); }
    void TearDown() override { Platform::reset(); }
    // Each call installs a new table. The loop in TranslationsWithMissingOrExtraPlaceholders
    // relies on the latest one answering.
    void install(std::map<std::string, std::string, std::less<>> entries) {
        Platform::set<LocalizedStrings>(std::make_shared<TableStrings>(std::move(entries)));
    }
};

// The system's 68 pairs, the two of a document that no application opens,
// the two of a document opened while it was still being written, the four of
// one opened while a program writes to it (or that cannot be told) and the
// two of a download that could not take the local copy's place.
TEST_F(MessagesTest, TableHoldsSeventyEightDistinctPairs) {
    // Keys go into a set, so duplicates would collapse.
    std::set<std::string> keys;
    for (const auto& p : pairs()) keys.insert(p.key);
    // Equal sizes of 78 prove no two rows share a key, even though operation names repeat.
    EXPECT_EQ(pairs().size(), 78u);
    EXPECT_EQ(keys.size(), 78u);
}

TEST_F(MessagesTest, WithoutATableEveryOperationAnswersItsEnglishText) {
    for (const auto& p : pairs()) {
        // A Name row expects every %@ replaced by the isolated name. None and Missing rows take
        // their English unchanged; the Missing row's NoFilename text has no %@ to fill.
        const std::string expected =
            p.argument == Name ? replaceAll(p.english, "%@", kShownName) : p.english;
        EXPECT_EQ(p.call(), expected) << p.operation;
        // No answer may keep a placeholder. This catches a Name row whose English text lacks %@
        // only if the operation leaves one in.
        EXPECT_EQ(p.call().find("%@"), std::string::npos) << p.operation;
    }
}

TEST_F(MessagesTest, EveryOperationLooksUpItsOwnKey) {
    std::map<std::string, std::string, std::less<>> entries;
    // Each installed text names its own key and ends in one %@. An operation that looked up
    // another key, or filled differently, then gives a different answer.
    for (const auto& p : pairs()) entries[p.key] = "<" + p.key + "> %@";
    install(entries);
    for (const auto& p : pairs()) {
        // An operation without an argument answers the looked-up text unchanged.
        const std::string filled =
            p.argument == Name ? kShownName : p.argument == Missing ? "(null)" : "%@";
        const std::string expected = "<" + p.key + "> " + filled;
        // The whole answer is compared, so even extra text around the filled name fails the row.
        EXPECT_EQ(p.call(), expected) << p.operation;
    }
}

TEST_F(MessagesTest, KeysThatDifferFromTheirOperation) {
    // Keys that differ from their operation's name: "Title" written "title", a leading "get",
    // "Message" for "Error", "Corrupted" without "Error", a NoFilename suffix on the overload
    // without a name, and text after a comma.
    install({{"FileUploadCorruptedTitle", "a"},
             {"getUploadNotEnoughSpaceErrorTitle", "b"},
             {"CopyCreatedMessageTitle", "c"},
             {"UploadFailedFileCopiedToDesktopErrorMessageNoFilename", "d"},
             {"VersionConflictSFCMessage, file not saved on Nuv", "e %@"},
             {"SavingFileNotificationtitle", "f"}});
    EXPECT_EQ(Messages::getFileUploadCorruptedErrorTitle(), "a");
    EXPECT_EQ(Messages::getUploadNotEnoughSpaceErrorTitle(), "b");
    EXPECT_EQ(Messages::getCopyCreatedErrorTitle(), "c");
    // The overload without a name looks up the NoFilename key.
    EXPECT_EQ(Messages::getUploadFailedFileCopiedToDesktopErrorMessage(), "d");
    // Only this installed text has a %@, which is filled with the isolated argument.
    EXPECT_EQ(Messages::getVersionConflictSFCMessage("x"), "e " + isolated("x"));
    EXPECT_EQ(Messages::getSavingFileNotificationtitle(), "f");
}

TEST_F(MessagesTest, NoConnectionDownloadWithoutANameNamesNoFile) {
    // nullopt selects the separate NoFilename English text rather than putting "(null)" into the
    // named one.
    const std::string text = Messages::getDownloadFailedNoConnectionErrorMessage(std::nullopt);
    EXPECT_TRUE(text.starts_with("The file could not be opened")) << text;
    EXPECT_EQ(text.find("%@"), std::string::npos);
    // Checks that no literal "(null)" leaked in, unlike the opening message below, which fills it.
    EXPECT_EQ(text.find("(null)"), std::string::npos);
    // With a name, the named text is used and begins with the isolated name.
    EXPECT_TRUE(Messages::getDownloadFailedNoConnectionErrorMessage("a.txt").starts_with(
        isolated("a.txt") + " could not be opened"));
}

TEST_F(MessagesTest, TheArgumentIsNeverReadAsAFormat) {
    // Mixes printf conversions, brace formats and a literal %@. All of it must come out verbatim
    // inside the isolate, so the name is inserted as text, not passed to a formatter.
    const std::string hostile = "100% {} %@ %s %n {0}.docx";
    EXPECT_EQ(Messages::getOpeningFileNotificationMessage(hostile), "Opening " + isolated(hostile));
    // An origin URL is wrapped just like a file name.
    EXPECT_EQ(Messages::getRequireConsentAlertWithOriginTitle("https://x.example"),
              isolated("https://x.example") + " wants to open a file");
    // With nullopt this operation fills "(null)" with no isolate, since it has no text of its own
    // for a missing name.
    EXPECT_EQ(Messages::getOpeningFileNotificationMessage(std::nullopt), "Opening (null)");
}

TEST_F(MessagesTest, TranslationsWithMissingOrExtraPlaceholders) {
    struct Case {
        std::string translation;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Wird geöffnet", "Wird geöffnet"},           // no placeholder: no name
        {"%@ und %@", kShownName + " und %@"},        // a second one is never filled
        {"100%% von %1$@", "100% von " + kShownName}, // escaped percent, positional form
        {"%d %s %@", "%d %s " + kShownName},          // other conversions stay text
    };
    // Each pass installs a one-key table. Only the translation under
    // OpeningFileNotificationMessage answers, and the English fallback is never used.
    for (const auto& c : cases) {
        install({{"OpeningFileNotificationMessage", c.translation}});
        EXPECT_EQ(Messages::getOpeningFileNotificationMessage(kName), c.expected) << c.translation;
    }
}

// A name's own direction controls stay inside its isolate: the isolates it
// opens are closed within it, and a closing mark that would end ours early is
// dropped. Other controls (overrides, embeddings) end with the isolate.
TEST_F(MessagesTest, ArgumentsAreIsolatedWhateverDirectionControlsTheyCarry) {
    // Code points for the left-to-right, right-to-left and first-strong isolates and their pop,
    // then the right-to-left override and its pop.
    const std::string lri = "\u2066", rli = "\u2067", fsi = "\u2068", pdi = "\u2069";
    const std::string rlo = "\u202E", pdf = "\u202C";
    struct Case {
        std::string argument;
        std::string shown;
    };
    // The name's isolates are balanced inside ours. In lri a fsi b, two isolates open and none
    // close, so two PDIs are added before our own. In a pdi rlo b, the PDI has nothing open to
    // close, so it is dropped rather than ending our isolate and leaving the override on the text
    // after it.
    const std::vector<Case> cases = {
        {"", isolated("")},
        {"\u05D3\u05D5\u05D7.docx", isolated("\u05D3\u05D5\u05D7.docx")},   // right-to-left name
        {"cod" + rlo + "fdp.exe", isolated("cod" + rlo + "fdp.exe")},            // override ends with the isolate
        {"a" + pdi + rlo + "b", isolated("a" + rlo + "b")},                      // early close dropped
        {rli + "a" + pdi + pdi + "b", isolated(rli + "a" + pdi + "b")},          // balanced kept, extra dropped
        {lri + "a" + fsi + "b", isolated(lri + "a" + fsi + "b" + pdi + pdi)},    // left open: closed
        {"x" + pdf + "\xE2\x81", isolated("x" + pdf + "\xE2\x81")},            // a cut sequence stays as it is
    };
    for (const auto& c : cases) {
        // Checked both directly and through a message, so the message applies the same wrapping.
        EXPECT_EQ(Messages::isolated(c.argument), c.shown) << c.argument;
        // The same argument is wrapped the same way when filled into a message.
        EXPECT_EQ(Messages::getOpeningFileNotificationMessage(c.argument), "Opening " + c.shown);
    }
}

}  // namespace
}  // namespace nuv
