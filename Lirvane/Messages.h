#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuv {

// The titles and texts the editing workflow shows to the user in alerts,
// notifications and the consent prompt. Each text is looked up by its key in
// the localised-strings table on every call, falling back to its English text.
//
// An operation that takes an argument fills the text's one "%@" with it; the
// text is never used as a printf or fmt format. The argument (a file name, an
// origin: outside text) goes in isolated, between U+2068 FIRST STRONG ISOLATE
// and U+2069 POP DIRECTIONAL ISOLATE, so that its direction controls cannot
// reorder the text around it. A missing argument is written "(null)". A translated text without the placeholder comes back without the
// argument; a second placeholder in a translation stays as written.
class Messages {
public:
    static std::string getNoConnectionErrorTitle();
    static std::string getGenericFileDownloadErrorTitle();
    static std::string getOpeningFileNotificationTitle();
    static std::string getConflictDetectedErrorTitle();
    static std::string getDownloadFileConflictCopyToDesktopFailedErrorTitle();
    static std::string getDownloadFileSha1ValidationErrorTitle();
    static std::string getGenericFileUploadErrorTitle();
    static std::string getWorkingFolderKeptErrorTitle();
    static std::string getWorkingFolderInUseErrorTitle();
    static std::string getWorkingFolderMayHoldUnsentErrorTitle();
    static std::string getSavingFileNotificationtitle();
    static std::string getUnableToUploadFileErrorTitle();
    static std::string getFileSavedNotificationTitle();
    static std::string getCantSaveFileErrorTitle();
    static std::string getFileUploadCorruptedErrorTitle();
    static std::string getCantOpenFileErrorTitle();
    static std::string getUnableToOpenFileErrorTitle();
    static std::string getUnableToOpenErrorTitle();
    static std::string getUploadFileNotFoundErrorTitle();
    static std::string getUploadFileSizeLimitExceededErrorTitle();
    static std::string getUploadInsufficientPermissionsErrorTitle();
    static std::string getUploadNotEnoughSpaceErrorTitle();
    static std::string getCopyCreatedErrorTitle();
    static std::string getNewCopyFolderNotFoundErrorTitle();
    static std::string getNewCopyFileNameTooLongErrorTitle();
    static std::string getNewCopyTrashedErrorTitle();
    static std::string getRequireConsentAlertWithoutOriginTitle();
    static std::string getRequireConsentAlertWithOriginTitle(const std::optional<std::string>& argument);
    static std::string getDownloadFailedNoConnectionErrorMessage(const std::optional<std::string>& argument);
    static std::string getGenericFileDownloadErrorMessage();
    static std::string getOpeningFileNotificationMessage(const std::optional<std::string>& argument);
    static std::string getDownloadFileConflictErrorMessage(const std::optional<std::string>& argument);
    static std::string getDownloadFileConflictCopyToDesktopFailedErrorMessage(const std::optional<std::string>& argument);
    static std::string getDownloadFileSha1ValidationErrorMessage();
    static std::string getDownloadFileForbiddenErrorMessage(const std::optional<std::string>& argument);
    static std::string getGenericFileUploadErrorMessage();
    static std::string getSavingFileNotificationMessage(const std::optional<std::string>& argument);
    static std::string getUploadFailedNoConnectionErrorMessage(const std::optional<std::string>& argument);
    static std::string getUploadFailedFileCopiedToDesktopErrorMessage();
    static std::string getFileLockedSFCMessage(const std::optional<std::string>& argument);
    static std::string getVersionConflictSFCMessage(const std::optional<std::string>& argument);
    static std::string getUploadFileAsNewCopyFileLocked(const std::optional<std::string>& argument);
    static std::string getUploadFileAsNewCopyFileConflict(const std::optional<std::string>& argument);
    static std::string getFileSavedNotificationMessage(const std::optional<std::string>& argument);
    static std::string getUploadFailedFileCopiedToDesktopErrorMessage(const std::optional<std::string>& argument);
    // The argument: where the folder is and why it stays.
    static std::string getWorkingFolderKeptErrorMessage(const std::optional<std::string>& argument);
    static std::string getWorkingFolderInUseErrorMessage(const std::optional<std::string>& argument);
    static std::string getWorkingFolderMayHoldUnsentErrorMessage(const std::optional<std::string>& argument);
    // The argument: the name of the folder on the desktop.
    static std::string getUnsentFilesMovedToDesktopFolderErrorMessage(const std::optional<std::string>& argument);
    static std::string getFileUploadCorruptedErrorMessage(const std::optional<std::string>& argument);
    static std::string getFileUploadFailedInsufficientPermissions(const std::optional<std::string>& argument);
    static std::string getCantOpenFileErrorMessage();
    static std::string getFailedToValidateDownload();
    static std::string getDownloadFileNotFoundErrorMessage(const std::optional<std::string>& argument);
    static std::string getDownloadUnauthorizedErrorMessage(const std::optional<std::string>& argument);
    static std::string getDownloadFileLockedErrorMessage(const std::optional<std::string>& argument);
    static std::string getDownloadInsufficientPermissionsErrorMessage();
    static std::string getDownloadTrashedErrorMessage(const std::optional<std::string>& argument);
    static std::string getGetFileInfoAuthorizationExpiredErrorMessage(const std::optional<std::string>& argument);
    static std::string getUploadFileSizeLimitExceededErrorMessage(const std::optional<std::string>& argument);
    static std::string getUploadNotEnoughSpaceErrorMessage(const std::optional<std::string>& argument);
    static std::string getUploadUnauthorizedErrorMessage(const std::optional<std::string>& argument);
    static std::string getUploadForbiddenErrorMessage(const std::optional<std::string>& argument);
    static std::string getUploadFileLockedErrorMessage(const std::optional<std::string>& argument);
    static std::string getUploadTrashedErrorMessage(const std::optional<std::string>& argument);
    static std::string getFileTokenScopeUploadConflictUploadForbiddenErrorMessage(const std::optional<std::string>& argument);
    static std::string getFileTokenScopeUploadConflictFileLockedErrorMessage(const std::optional<std::string>& argument);
    static std::string getFileTokenScopeUploadConflictTrashedErrorMessage(const std::optional<std::string>& argument);
    static std::string getNewCopyFolderNotFoundErrorMessage(const std::optional<std::string>& argument);
    static std::string getNewCopyInsufficientPermissionsErrorMessage(const std::optional<std::string>& argument);
    static std::string getNewCopyFileNameTooLongErrorMessage(const std::optional<std::string>& argument);
    static std::string getNewCopyFileSizeLimitExceededErrorMessage(const std::optional<std::string>& argument);
    static std::string getRequireConsentAlertInfoWithOriginMessage(const std::optional<std::string>& argument);
    static std::string getRequireConsentAlertInfoWithoutOriginMessage();
    // A document opened again while a program was still writing it.
    static std::string getDocumentStillBeingWrittenTitle();
    static std::string getDocumentStillBeingWrittenMessage(const std::optional<std::string>& argument);
    // A document opened again while a program held its local copy open for
    // writing, or while whether one did could not be told.
    static std::string getDocumentOpenForWritingTitle();
    static std::string getDocumentOpenForWritingMessage(const std::optional<std::string>& argument);
    static std::string getDocumentWriterUnknownTitle();
    static std::string getDocumentWriterUnknownMessage(const std::optional<std::string>& argument);
    // A download that could not take the local copy's place; the message
    // takes the reason, which names where a save was kept.
    static std::string getDownloadFileNotPutInPlaceErrorTitle();
    static std::string getDownloadFileNotPutInPlaceErrorMessage(const std::optional<std::string>& argument);

    // A downloaded document that no application on this computer opens; the
    // message takes the path of the working copy.
    static std::string getNoApplicationForFileErrorTitle();
    static std::string getNoApplicationForFileErrorMessage(const std::optional<std::string>& argument);

    // The look-up and the substitution every operation goes through.
    static std::string localizedString(std::string_view key, std::string_view english);
    static std::string fillPlaceholder(std::string_view text,
                                       const std::optional<std::string>& argument);

    // `argument` between U+2068 and U+2069. Isolates it opens and leaves open
    // are closed before the final U+2069, and a U+2069 of its own that closes
    // nothing of it is dropped, so the isolation holds whatever it carries.
    static std::string isolated(std::string_view argument);
};

}  // namespace nuv
