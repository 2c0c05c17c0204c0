/*
 * Builds every text the user is shown. Each getter looks its key up in the installed
 * LocalizedStrings table and falls back to the English text written beside it. Getters that take
 * an argument run the text they got through fillPlaceholder, which puts the argument, wrapped by
 * isolated, in place of the first placeholder and turns each doubled percent sign into one.
 * Getters without an argument return the text as it is, so a placeholder or a doubled percent sign
 * in such a translation reaches the user unchanged. Nothing is cached: the table is looked up
 * again at every call.
 */
#include "Lirvane/Messages.h"

#include "Lirvane/LocalizedStrings.h"
#include "platform/Platform.h"

namespace nuv {

// A translation wins whenever the table has an entry. Without a table, or without an entry for the
// key, a copy of the English text is returned.
std::string Messages::localizedString(std::string_view key, std::string_view english) {
    if (auto table = Platform::find<LocalizedStrings>()) {
        if (auto translated = table->localizedString(key)) return *translated;
    }
    return std::string(english);
}

// Wraps an argument so that its text cannot change the direction of the sentence around it. It
// opens one isolate, keeps the argument's own isolate marks balanced, and closes everything before
// returning.
std::string Messages::isolated(std::string_view argument) {
    // U+2066 LRI, U+2067 RLI, U+2068 FSI open an isolate; U+2069 PDI closes one.
    static constexpr std::string_view firstStrongIsolate = "\xE2\x81\xA8";
    static constexpr std::string_view popDirectionalIsolate = "\xE2\x81\xA9";
    // Room for the argument plus the opening and closing marks; extra closing marks added below
    // may grow the string further.
    std::string out;
    out.reserve(argument.size() + 2 * firstStrongIsolate.size());
    out += firstStrongIsolate;
    // How many of the argument's own isolates are open at this point; it never goes below zero.
    std::size_t open = 0;
    for (std::size_t i = 0; i < argument.size(); ++i) {
        // A mark is three bytes long, so one is only recognised when its third byte exists; two
        // lead bytes at the very end are copied as they are.
        if (argument.compare(i, 2, "\xE2\x81") == 0 && i + 2 < argument.size()) {
            const auto last = static_cast<unsigned char>(argument[i + 2]);
            // The three opening marks named above count as opened and are still copied into the
            // output.
            if (last >= 0xA6 && last <= 0xA8) {
                ++open;
            } else if (last == 0xA9) {
                // A closing mark with nothing of the argument's own to close
                // would end the isolation early: it is left out.
                if (open == 0) {
                    // Together with the loop's own step this skips all three bytes of the
                    // unmatched closing mark, so none of them is copied.
                    i += 2;
                    continue;
                }
                --open;
            }
        }
        // Every byte that was not a dropped closing mark is copied, openers included.
        out += argument[i];
    }
    // Isolates the argument left open are closed before the argument ends.
    for (; open > 0; --open) out += popDirectionalIsolate;
    // Closes the isolate opened at the start. For "ab" the result is the opening mark, "ab" and
    // one closing mark: 2 + 3 + 3 = 8 bytes.
    out += popDirectionalIsolate;
    return out;
}

// A printf-like fill of one argument: only "%@" or "%1$@" is a placeholder, "%%" is one percent
// sign, and every other '%' is copied as is.
std::string Messages::fillPlaceholder(std::string_view text,
                                      const std::optional<std::string>& argument) {
    static constexpr std::string_view placeholder = "%@";
    static constexpr std::string_view positional = "%1$@";
    std::string out;
    // The extra 6 covers the two three-byte marks that isolated adds, or the six characters of
    // "(null)".
    out.reserve(text.size() + (argument ? argument->size() + 6 : 6));
    // Only the first placeholder is filled; later ones are copied literally, byte by byte.
    bool filled = false;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '%') {
            out += text[i++];
            continue;
        }
        const std::string_view rest = text.substr(i);
        // Checked before placeholders, so "%%@" becomes a literal "%@" and is not filled. For
        // example, "100%% of %@" with "x" gives "100% of " followed by the isolated "x".
        if (rest.starts_with("%%")) {
            out += '%';
            i += 2;
        } else if (!filled && (rest.starts_with(placeholder) || rest.starts_with(positional))) {
            // A missing argument shows as "(null)", which is not wrapped in isolation marks.
            out += argument ? isolated(*argument) : std::string("(null)");
            i += rest.starts_with(placeholder) ? placeholder.size() : positional.size();
            filled = true;
        } else {
            // A '%' that starts no known sequence, such as "%2$@" or a trailing '%', is kept as
            // written.
            out += text[i++];
        }
    }
    return out;
}

namespace {

// For argument-less texts: the looked-up text is returned without any placeholder or percent-sign
// handling.
std::string text(std::string_view key, std::string_view english) {
    return Messages::localizedString(key, english);
}

// The placeholder handling runs on the text the table returned, so a translation may put the
// argument anywhere in its sentence.
std::string formatted(std::string_view key, std::string_view english,
                      const std::optional<std::string>& argument) {
    return Messages::fillPlaceholder(Messages::localizedString(key, english), argument);
}

}  // namespace

// Each title getter works the same way: the table's entry for its key, or the English title
// written here.
std::string Messages::getNoConnectionErrorTitle() {
    return text("NoConnectionErrorTitle",
                "No network connection");
}

std::string Messages::getGenericFileDownloadErrorTitle() {
    return text("GenericFileDownloadErrorTitle",
                "File Download Error");
}

std::string Messages::getOpeningFileNotificationTitle() {
    return text("OpeningFileNotificationTitle",
                "Opening from Nuv");
}

std::string Messages::getConflictDetectedErrorTitle() {
    return text("ConflictDetectedErrorTitle",
                "Conflict detected");
}

// The title shown with getDownloadFileConflictCopyToDesktopFailedErrorMessage.
std::string Messages::getDownloadFileConflictCopyToDesktopFailedErrorTitle() {
    return text("DownloadFileConflictCopyToDesktopFailedErrorTitle",
                "File Download Conflict");
}

std::string Messages::getDownloadFileSha1ValidationErrorTitle() {
    return text("DownloadFileSha1ValidationErrorTitle",
                "File Corrupted");
}

// This title and the two after it go with the three working-folder messages further down.
std::string Messages::getWorkingFolderKeptErrorTitle() {
    return text("WorkingFolderKeptErrorTitle",
                "Unsent Changes Kept");
}

std::string Messages::getWorkingFolderInUseErrorTitle() {
    return text("WorkingFolderInUseErrorTitle",
                "Document Still Open");
}

std::string Messages::getWorkingFolderMayHoldUnsentErrorTitle() {
    return text("WorkingFolderMayHoldUnsentErrorTitle",
                "Changes May Be Unsent");
}

std::string Messages::getGenericFileUploadErrorTitle() {
    return text("GenericFileUploadErrorTitle",
                "Unable to Save");
}

std::string Messages::getSavingFileNotificationtitle() {
    return text("SavingFileNotificationtitle",
                "Saving");
}

std::string Messages::getUnableToUploadFileErrorTitle() {
    return text("UnableToUploadFileErrorTitle",
                "Unable to upload to Nuv");
}

std::string Messages::getFileSavedNotificationTitle() {
    return text("FileSavedNotificationTitle",
                "File has been saved to Nuv");
}

std::string Messages::getCantSaveFileErrorTitle() {
    return text("CantSaveFileErrorTitle",
                "Can't save file");
}

std::string Messages::getFileUploadCorruptedErrorTitle() {
    return text("FileUploadCorruptedTitle",
                "File Upload Corrupted");
}

std::string Messages::getCantOpenFileErrorTitle() {
    return text("CantOpenFileErrorTitle",
                "Can't open file");
}

std::string Messages::getUnableToOpenFileErrorTitle() {
    return text("UnableToOpenFileErrorTitle",
                "Unable to Open File");
}

std::string Messages::getUnableToOpenErrorTitle() {
    return text("UnableToOpenErrorTitle",
                "Unable to Open");
}

std::string Messages::getUploadFileNotFoundErrorTitle() {
    return text("UploadFileNotFoundErrorTitle",
                "File not Found");
}

std::string Messages::getUploadFileSizeLimitExceededErrorTitle() {
    return text("UploadFileSizeLimitExceededErrorTitle",
                "File too Large");
}

std::string Messages::getUploadInsufficientPermissionsErrorTitle() {
    return text("UploadInsufficientPermissionsErrorTitle",
                "Insufficient Permissions");
}

std::string Messages::getUploadNotEnoughSpaceErrorTitle() {
    return text("getUploadNotEnoughSpaceErrorTitle",
                "Insufficient Storage Space");
}

std::string Messages::getCopyCreatedErrorTitle() {
    return text("CopyCreatedMessageTitle",
                "Copy Created");
}

std::string Messages::getNewCopyFolderNotFoundErrorTitle() {
    return text("NewCopyFolderNotFoundErrorTitle",
                "Folder not Found");
}

std::string Messages::getNewCopyFileNameTooLongErrorTitle() {
    return text("NewCopyFileNameTooLongErrorTitle",
                "File Name too Long");
}

std::string Messages::getNewCopyTrashedErrorTitle() {
    return text("NewCopyTrashedErrorTitle",
                "Folder Deleted");
}

// Used when no origin is known; getRequireConsentAlertWithOriginTitle is the variant that has one.
std::string Messages::getRequireConsentAlertWithoutOriginTitle() {
    return text("RequireConsentAlertWithoutOriginTitle",
                "Opening file from third party application");
}

// With the origin "Site" the English result is the isolated "Site" followed by " wants to open a
// file"; with no origin it reads "(null) wants to open a file".
std::string Messages::getRequireConsentAlertWithOriginTitle(const std::optional<std::string>& argument) {
    return formatted("RequireConsentAlertWithOriginTitle",
                     "%@ wants to open a file",
                     argument);
}

std::string Messages::getGenericFileDownloadErrorMessage() {
    return text("GenericFileDownloadErrorMessage",
                "There was an error while attempting to download the file for editing. If the issue continues, please contact your administrator.");
}

// For "a.docx" the English result is "Opening " followed by the isolated file name.
std::string Messages::getOpeningFileNotificationMessage(const std::optional<std::string>& argument) {
    return formatted("OpeningFileNotificationMessage",
                     "Opening %@",
                     argument);
}

// The message for a conflicting local copy that did reach the desktop; the next getter covers the
// case where that copy failed.
std::string Messages::getDownloadFileConflictErrorMessage(const std::optional<std::string>& argument) {
    return formatted("DownloadFileConflictErrorMessage",
                     "You have a local copy of the file %@ with changes that have not been saved to Nuv. The local copy has been saved to your desktop, and Nuv Edit will open the latest version from Nuv for editing.",
                     argument);
}

std::string Messages::getDownloadFileConflictCopyToDesktopFailedErrorMessage(const std::optional<std::string>& argument) {
    return formatted("DownloadFileConflictCopyToDesktopFailedErrorMessage",
                     "You have a local copy of the file %@ with changes that have not been saved to Nuv. The local copy could not be saved to the desktop: please save this copy locally using the 'Save As' option before continuing.",
                     argument);
}

std::string Messages::getDownloadFileSha1ValidationErrorMessage() {
    return text("DownloadFileSha1ValidationErrorMessage",
                "The downloaded file appears corrupted. Please download the file again.");
}

// Same English text as getDownloadUnauthorizedErrorMessage, but under its own key, so a
// translation may tell the two cases apart.
std::string Messages::getDownloadFileForbiddenErrorMessage(const std::optional<std::string>& argument) {
    return formatted("DownloadFileForbiddenErrorMessage",
                     "An error occurred while opening %@. Please try again.",
                     argument);
}

std::string Messages::getGenericFileUploadErrorMessage() {
    return text("GenericFileUploadErrorMessage",
                "There was an error while attempting to upload the file to Nuv. If the issue continues, please contact your administrator.");
}

std::string Messages::getSavingFileNotificationMessage(const std::optional<std::string>& argument) {
    return formatted("SavingFileNotificationMessage",
                     "Saving %@ to Nuv.",
                     argument);
}

std::string Messages::getUploadFailedNoConnectionErrorMessage(const std::optional<std::string>& argument) {
    return formatted("UploadFailedNoConnectionErrorMessage",
                     "%@ could not be saved to Nuv because you are not connected to the internet. The file will be saved to Nuv when network connectivity is restored.",
                     argument);
}

// The overload without a file name, looked up under its own key; the overload with an argument
// below names the file.
std::string Messages::getUploadFailedFileCopiedToDesktopErrorMessage() {
    return text("UploadFailedFileCopiedToDesktopErrorMessageNoFilename",
                "There was an error while attempting to upload the file to Nuv. A copy of the file has been saved to your desktop. If the issue continues, please contact your administrator. Please save changes to your open document using 'Save As...' to avoid losing any working changes.");
}

// Same English text as getFileTokenScopeUploadConflictFileLockedErrorMessage, under a different
// key.
std::string Messages::getFileLockedSFCMessage(const std::optional<std::string>& argument) {
    return formatted("FileLockedSFCMessage",
                     "A collaborator has locked %@ on Nuv. Your version was saved to your Desktop as it couldn't be uploaded to Nuv.",
                     argument);
}

std::string Messages::getVersionConflictSFCMessage(const std::optional<std::string>& argument) {
    return formatted("VersionConflictSFCMessage, file not saved on Nuv",
                     "A collaborator has edited %@ on Nuv. Your version was saved to your Desktop as it couldn't be uploaded to Nuv.",
                     argument);
}

std::string Messages::getUploadFileAsNewCopyFileLocked(const std::optional<std::string>& argument) {
    return formatted("UploadFileAsNewCopyFileLocked",
                     "A collaborator has locked %@ on Nuv. Your version has been saved as a copy on Nuv.",
                     argument);
}

std::string Messages::getUploadFileAsNewCopyFileConflict(const std::optional<std::string>& argument) {
    return formatted("UploadFileAsNewCopyFileConflict",
                     "A collaborator has edited %@ on Nuv. Your version has been saved as a copy on Nuv.",
                     argument);
}

std::string Messages::getFileSavedNotificationMessage(const std::optional<std::string>& argument) {
    return formatted("FileSavedNotificationMessage",
                     "%@ has been successfully saved to Nuv.",
                     argument);
}

std::string Messages::getUploadFailedFileCopiedToDesktopErrorMessage(const std::optional<std::string>& argument) {
    return formatted("UploadFailedFileCopiedToDesktopErrorMessage",
                     "There was an error saving %@. A copy of the file has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes.",
                     argument);
}

// The argument falls mid-sentence, before a period, so isolation keeps a right-to-left name from
// carrying that period or the following words with it.
std::string Messages::getWorkingFolderKeptErrorMessage(const std::optional<std::string>& argument) {
    return formatted("WorkingFolderKeptErrorMessage",
                     "A working folder of Nuv Edit holds changes that have not been saved to Nuv, and could not be removed yet: %@. Nuv Edit keeps it and tries again at its next check.",
                     argument);
}

// Same fill as the message above: one argument, placed before the sentence's period.
std::string Messages::getWorkingFolderInUseErrorMessage(const std::optional<std::string>& argument) {
    return formatted("WorkingFolderInUseErrorMessage",
                     "A working folder of Nuv Edit could not be removed yet because a program still has a file in it open: %@. Everything in it is already saved to Nuv or to your desktop. Nuv Edit keeps it and tries again at its next check.",
                     argument);
}

std::string Messages::getWorkingFolderMayHoldUnsentErrorMessage(const std::optional<std::string>& argument) {
    return formatted("WorkingFolderMayHoldUnsentErrorMessage",
                     "A working folder of Nuv Edit could not be removed yet, and it may hold changes that have not been saved to Nuv: %@. Nuv Edit keeps it and tries again at its next check.",
                     argument);
}

// The argument names the folder on the desktop where the unsent files went.
std::string Messages::getUnsentFilesMovedToDesktopFolderErrorMessage(const std::optional<std::string>& argument) {
    return formatted("UnsentFilesMovedToDesktopFolderErrorMessage",
                     "Files with changes that have not been saved to Nuv were moved to the folder %@ on your desktop.",
                     argument);
}

std::string Messages::getFileUploadCorruptedErrorMessage(const std::optional<std::string>& argument) {
    return formatted("FileUploadCorruptedErrorMessage",
                     "%@ was corrupted while uploading to Nuv. Your version was successfully saved to your Desktop, please try to upload again later.",
                     argument);
}

// Same English text as getNewCopyInsufficientPermissionsErrorMessage, under a different key.
std::string Messages::getFileUploadFailedInsufficientPermissions(const std::optional<std::string>& argument) {
    return formatted("FileUploadFailedInsufficientPermissions",
                     "You do not have permission to save %@ to the selected folder in Nuv. A copy has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes.",
                     argument);
}

std::string Messages::getCantOpenFileErrorMessage() {
    return text("CantOpenFileErrorMessage",
                "There was an error while trying to authorize the edit action. If the error persists, please contact your administrator.");
}

std::string Messages::getFailedToValidateDownload() {
    return text("FailedToValidateDownload",
                "Nuv Edit failed to validate the file download. Please wait a moment and try again. If the error persists, please contact your administrator.");
}

std::string Messages::getDownloadFileNotFoundErrorMessage(const std::optional<std::string>& argument) {
    return formatted("DownloadFileNotFoundErrorMessage",
                     "%@ could not be found. Please try again, or contact your administrator for more assistance.",
                     argument);
}

std::string Messages::getDownloadUnauthorizedErrorMessage(const std::optional<std::string>& argument) {
    return formatted("DownloadUnauthorizedErrorMessage",
                     "An error occurred while opening %@. Please try again.",
                     argument);
}

std::string Messages::getDownloadFileLockedErrorMessage(const std::optional<std::string>& argument) {
    return formatted("DownloadFileLockedErrorMessage",
                     "A collaborator has locked %@ in Nuv. The file must be unlocked before you can open it.",
                     argument);
}

std::string Messages::getDownloadInsufficientPermissionsErrorMessage() {
    return text("DownloadInsufficientPermissionsErrorMessage",
                "You do not have permission to open this file. Contact the file owner to request access.");
}

std::string Messages::getDownloadTrashedErrorMessage(const std::optional<std::string>& argument) {
    return formatted("DownloadTrashedErrorMessage",
                     "%@ could not be opened because it has been deleted.",
                     argument);
}

// The argument leads the sentence, so in English the result starts with the isolation mark.
std::string Messages::getGetFileInfoAuthorizationExpiredErrorMessage(const std::optional<std::string>& argument) {
    return formatted("GetFileInfoAuthorizationExpiredErrorMessage",
                     "%@ could not be saved to Nuv, because your authorization to edit the file has expired. A copy has been saved to your desktop. Please open the file from Nuv again to refresh your authorization.",
                     argument);
}

// Close to getNewCopyFileSizeLimitExceededErrorMessage; each has its own key and English text.
std::string Messages::getUploadFileSizeLimitExceededErrorMessage(const std::optional<std::string>& argument) {
    return formatted("UploadFileSizeLimitExceededErrorMessage",
                     "%@ could not be saved to Nuv because it is too large. A copy has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes.",
                     argument);
}

std::string Messages::getUploadNotEnoughSpaceErrorMessage(const std::optional<std::string>& argument) {
    return formatted("UploadNotEnoughSpaceErrorMessage",
                     "%@ could not be saved to Nuv because you do not have enough free space in your Nuv account. A copy has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes.",
                     argument);
}

std::string Messages::getUploadUnauthorizedErrorMessage(const std::optional<std::string>& argument) {
    return formatted("UploadUnauthorizedErrorMessage",
                     "An error occurred while saving %@ to Nuv. A copy has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes.",
                     argument);
}

// This and the two following upload messages tell that the version went to the service as a new
// copy, not to the desktop.
std::string Messages::getUploadForbiddenErrorMessage(const std::optional<std::string>& argument) {
    return formatted("UploadForbiddenErrorMessage",
                     "An error occurred while saving %@. Your version has been saved to Nuv as a new copy.",
                     argument);
}

std::string Messages::getUploadFileLockedErrorMessage(const std::optional<std::string>& argument) {
    return formatted("UploadFileLockedErrorMessage",
                     "A collaborator has locked %@ on Nuv. Your version has been saved as a new copy in Nuv.",
                     argument);
}

std::string Messages::getUploadTrashedErrorMessage(const std::optional<std::string>& argument) {
    return formatted("UploadTrashedErrorMessage",
                     "A collaborator has deleted %@ from Nuv. Your version has been saved to Nuv as a new copy.",
                     argument);
}

// This and the next two token-scope messages tell that the version went to the desktop instead of
// the service.
std::string Messages::getFileTokenScopeUploadConflictUploadForbiddenErrorMessage(const std::optional<std::string>& argument) {
    return formatted("FileTokenScopeUploadConflictUploadForbiddenErrorMessage",
                     "You have lost permission to access %@. Your version was saved to your Desktop as it couldn't be uploaded to Nuv.",
                     argument);
}

std::string Messages::getFileTokenScopeUploadConflictFileLockedErrorMessage(const std::optional<std::string>& argument) {
    return formatted("FileTokenScopeUploadConflictFileLockedErrorMessage",
                     "A collaborator has locked %@ on Nuv. Your version was saved to your Desktop as it couldn't be uploaded to Nuv.",
                     argument);
}

std::string Messages::getFileTokenScopeUploadConflictTrashedErrorMessage(const std::optional<std::string>& argument) {
    return formatted("FileTokenScopeUploadConflictTrashedErrorMessage",
                     "A collaborator has deleted %@ from Nuv. Your version was saved to your Desktop as it couldn't be uploaded to Nuv.",
                     argument);
}

std::string Messages::getNewCopyFolderNotFoundErrorMessage(const std::optional<std::string>& argument) {
    return formatted("NewCopyFolderNotFoundErrorMessage",
                     "%@ could not be saved to Nuv because a collaborator has removed the folder. A copy has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes.",
                     argument);
}

std::string Messages::getNewCopyInsufficientPermissionsErrorMessage(const std::optional<std::string>& argument) {
    return formatted("NewCopyInsufficientPermissionsErrorMessage",
                     "You do not have permission to save %@ to the selected folder in Nuv. A copy has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes.",
                     argument);
}

std::string Messages::getNewCopyFileNameTooLongErrorMessage(const std::optional<std::string>& argument) {
    return formatted("NewCopyFileNameTooLongErrorMessage",
                     "%@ could not be saved to Nuv because the file's name is too long. A copy has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes.",
                     argument);
}

std::string Messages::getNewCopyFileSizeLimitExceededErrorMessage(const std::optional<std::string>& argument) {
    return formatted("NewCopyFileSizeLimitExceededErrorMessage",
                     "%@ could not be saved to Nuv because the file is too large. A copy has been saved to your desktop. Please save changes to your open document using 'Save As...' to avoid losing any working changes.",
                     argument);
}

// Info text for the consent alert when an origin is known;
// getRequireConsentAlertInfoWithoutOriginMessage is used without one.
std::string Messages::getRequireConsentAlertInfoWithOriginMessage(const std::optional<std::string>& argument) {
    return formatted("RequireConsentAlertInfoWithOrigin",
                     "%@ would like to download and open a file from Nuv on your computer.",
                     argument);
}

std::string Messages::getRequireConsentAlertInfoWithoutOriginMessage() {
    return text("RequireConsentAlertInfoWithoutOrigin",
                "An unknown site is trying to open a file with Nuv Edit. Do you want to allow this operation?");
}

// This title and the two pairs after it go with the messages for a working copy that was opened as
// it is instead of being replaced.
std::string Messages::getDocumentStillBeingWrittenTitle() {
    return text("DocumentStillBeingWrittenTitle", "Document Still Being Saved");
}

// Filled with the document's name, which appears once, mid-sentence.
std::string Messages::getDocumentStillBeingWrittenMessage(const std::optional<std::string>& argument) {
    return formatted("DocumentStillBeingWrittenMessage",
                     "The local copy of %@ was still being written by another program, so Nuv Edit opened it as it "
                     "is instead of the version on Nuv. Your next save of it will be uploaded to Nuv.",
                     argument);
}

std::string Messages::getDocumentOpenForWritingTitle() {
    return text("DocumentOpenForWritingTitle", "Document Open in Another Program");
}

// One argument, used once; a second placeholder in a translation would stay literal.
std::string Messages::getDocumentOpenForWritingMessage(const std::optional<std::string>& argument) {
    return formatted("DocumentOpenForWritingMessage",
                     "%@ is open for writing in another program, so Nuv Edit opened your local copy as it is instead "
                     "of the newer version on Nuv. Close the document in that program, then open the file again to "
                     "get the newer version.",
                     argument);
}

std::string Messages::getDocumentWriterUnknownTitle() {
    return text("DocumentWriterUnknownTitle", "Document May Be Open in Another Program");
}

// Filled the same way as the two messages above.
std::string Messages::getDocumentWriterUnknownMessage(const std::optional<std::string>& argument) {
    return formatted("DocumentWriterUnknownMessage",
                     "Nuv Edit cannot tell whether another program is writing to the local copy of %@, so it opened "
                     "that copy as it is instead of the newer version on Nuv. Close the document in every program "
                     "that has it open, then open the file again to get the newer version.",
                     argument);
}

std::string Messages::getDownloadFileNotPutInPlaceErrorTitle() {
    return text("DownloadFileNotPutInPlaceErrorTitle", "Document Not Replaced");
}

// The argument closes the sentence after its colon, so whatever text the caller passes is shown
// isolated at the end.
std::string Messages::getDownloadFileNotPutInPlaceErrorMessage(const std::optional<std::string>& argument) {
    return formatted("DownloadFileNotPutInPlaceErrorMessage",
                     "The newer version could not take the place of your local copy, and the document was not "
                     "opened. Nothing you saved was deleted: %@",
                     argument);
}

std::string Messages::getNoApplicationForFileErrorTitle() {
    return text("NoApplicationForFileErrorTitle",
                "No Application for This File");
}

// One argument, at the start of the sentence.
std::string Messages::getNoApplicationForFileErrorMessage(const std::optional<std::string>& argument) {
    return formatted("NoApplicationForFileErrorMessage",
                     "%@ has been downloaded, but no application on this computer opens files of its type. You can "
                     "open it with an application of your choice: the changes you save to it are saved to Nuv.",
                     argument);
}

// The one text with a second key: without a file name it takes a text that
// names no file (still filled, so a translation with a placeholder reads "(null)").
std::string Messages::getDownloadFailedNoConnectionErrorMessage(
    const std::optional<std::string>& argument) {
    // With a name, the message that names the file is filled with it.
    if (argument) {
        return formatted("DownloadFailedNoConnectionErrorMessage",
                         "%@ could not be opened because you are not connected to the internet. "
                         "The file will be downloaded when network connectivity is restored.",
                         argument);
    }
    // The English default here has no placeholder, so for it fillPlaceholder only turns each
    // doubled percent sign into one.
    return formatted("DownloadFailedNoConnectionErrorMessageNoFilename",
                     "The file could not be opened because you are not connected to the internet. "
                     "It will be downloaded when network connectivity is restored.",
                     argument);
}

}  // namespace nuv
