#pragma once

// The names shared by every program that reads or writes the working folder,
// the per-file control records and the per-file token records.

namespace nuv {

// Folders below Application Support.
inline constexpr const char* kDocumentFolderName = "Nuv/Nuv Edit/Documents";
inline constexpr const char* kControlFolderName = "Nuv/Nuv Edit/Control";
inline constexpr const char* kControlFileName = "fileinfo.plist";
// Beside the documents folder: the lock a run holds while it removes
// working folders or finishes folders set aside.
inline constexpr const char* kRemovalLockFileName = ".removal.lock";

// Fields of the control record "fileinfo.plist".
inline constexpr const char* kFileNameControlFieldName = "fileName";
inline constexpr const char* kTimestampControlFieldName = "lastSavedTime";
inline constexpr const char* kSHA1ControlFieldName = "fileSha1";
inline constexpr const char* kTokenScopeControlFieldName = "tokenScope";
inline constexpr const char* kDeletedControlFieldName = "deleted";
inline constexpr const char* kSharedLinkControlFieldName = "sharedLink";
inline constexpr const char* kIsAccessibleViaSharedLinkControlFieldName = "isAccessibleViaSharedLink";
inline constexpr const char* kUserIdControlFieldName = "userId";
inline constexpr const char* kUserLoginFieldName = "userLogin";
inline constexpr const char* kOwnerIdControlFieldName = "ownerId";
inline constexpr const char* kOwnerNameControlFieldName = "ownerName";
inline constexpr const char* kNewFileNameControlFieldName = "newFileName";
inline constexpr const char* kNewFileIdControlFieldName = "newFileId";
inline constexpr const char* kSha1FilterDictControlFieldName = "Sha1FilterDict";
// Set once a save of the working copy went to the desktop in place of the
// service: {title, message, warning}, the alert that told the user why. Every
// later save of it goes to the desktop with the same alert.
inline constexpr const char* kDesktopSavesControlFieldName = "desktopSaves";
// The SHA-1 of the content last sent to the service, written before it is
// sent: a version whose answer was lost is known by it.
inline constexpr const char* kUploadingSha1ControlFieldName = "uploadingSha1";
// The SHA-1 values of files a removal copied to the desktop from a folder it
// set aside but could not delete yet (an array of texts): no later run
// copies them again. Kept in the folder's entry of `foldersAside`; an
// earlier version kept it in the record itself.
inline constexpr const char* kRescuedSha1ControlFieldName = "rescuedSha1";
// The SHA-1 of a download about to take the working copy's place, written
// before its staging file is named and dropped once it is in place or
// abandoned: a hidden item that holds it is the download, not a save.
inline constexpr const char* kStagedSha1ControlFieldName = "stagedSha1";
// What a removal knew of each folder it set aside, keyed by the folder's
// name aside (a dictionary of dictionaries), written before the folder moves
// and dropped with it: the record's `fileSha1` of that moment (what the
// service had), the `rescuedSha1` values of files copied from it, and the
// `desktopFolder` that takes its files from subfolders.
inline constexpr const char* kFoldersAsideControlFieldName = "foldersAside";
inline constexpr const char* kDesktopFolderAsideFieldName = "desktopFolder";

inline constexpr const char* kTokenScopeFolderValue = "folder";
inline constexpr const char* kTokenScopeFileValue = "file";

// Fields of the token record, which lives in the keychain.
inline constexpr const char* kAccessTokenControlFieldName = "accessToken";
inline constexpr const char* kRefreshTokenControlFieldName = "refreshToken";
inline constexpr const char* kExpiresInControlFieldName = "expires_in";
inline constexpr const char* kSharedAccessCodeControlFieldName = "sharedAccessCode";

// The keychain service of the token records; the account is "file_id - <file id>".
inline constexpr const char* kKeychainServiceControlFieldName = "Nuv Edit Finder Extension";

}  // namespace nuv
