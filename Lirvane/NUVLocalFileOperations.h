#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Lirvane/ControlFields.h"
#include "logging/Encryption.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"

namespace nuv {

class DirectoryWatcherTable;
class Folders;

// Everything Nuv Edit knows locally about a stored file: its working folder
// with the downloaded working copy, its control record "fileinfo.plist" (an
// XML property list, replaced atomically at every change) and the fields of
// its token record, which live in the keychain.
//
// A file id names one folder, so every operation refuses (answers nothing,
// false or 0 and changes nothing) a file id that is empty, ".", "..", or holds
// "/" or NUL, and a working-copy name that could not stand as one file name.
// A field change is one read-modify-write under a lock of the file id's record
// (an flock of "fileinfo.plist.lock" in the control folder, which serialises
// threads and processes alike), so changes made at the same moment all survive.
class NUVLocalFileOperations {
public:
    using Dictionary = plist::Dictionary;
    using Value = plist::Value;
    using Date = std::chrono::system_clock::time_point;
    using Bytes = std::vector<std::uint8_t>;

    // The instance on the Platform folders, whose desktop saves drop save
    // watchers from the application delegate's table.
    static NUVLocalFileOperations& sharedInstance();

    // Takes Application Support and the desktop from `folders`. `watchers` may
    // be null: a build without save watchers.
    NUVLocalFileOperations(const Folders& folders, DirectoryWatcherTable* watchers);
    NUVLocalFileOperations(const NUVLocalFileOperations&) = delete;
    NUVLocalFileOperations& operator=(const NUVLocalFileOperations&) = delete;

    const std::filesystem::path& nuvApplicationDirectory() const { return nuvApplicationDirectory_; }
    const std::filesystem::path& desktopFolder() const { return desktopFolder_; }

    // --- paths and folders
    std::optional<std::filesystem::path> fileDocumentFolderPathByFileId(std::string_view fileId) const;
    std::optional<std::filesystem::path> fileDocumentPathByName(std::string_view name,
                                                                std::string_view fileId) const;
    std::optional<std::filesystem::path> fileControlPathByFileId(std::string_view fileId) const;
    // The name of the working copy's folder, i.e. its file id.
    static std::string fileIdByfileDocumentURL(const std::filesystem::path& documentPath);

    // Creates <Application Support>/<relativePath> with its parents when nothing
    // is there and answers the path whether or not that worked. A path that
    // is not relative or climbs with ".." is refused.
    std::optional<std::filesystem::path> createFolderInApplicationSupport(
        const std::filesystem::path& relativePath) const;
    std::optional<std::filesystem::path> createControlFolderForFileId(std::string_view fileId) const;
    std::optional<std::filesystem::path> createDocumentFolderForFileId(std::string_view fileId) const;
    bool removeFolderWithContent(const std::filesystem::path& path) const;
    // At start-up: takes group and other access away from the documents and
    // control folders and everything in them, where an earlier version left
    // them open (folders 0700, files 0600). New ones are made so.
    void restrictWorkingFoldersToOwner() const;
    void removeControlFolderByFileId(std::string_view fileId) const;
    bool fileExistsAtPath(const std::filesystem::path& path) const;

    // --- the control record
    // The whole record; nothing when there is no record file; an empty record
    // when the file does not parse as a dictionary.
    std::optional<Dictionary> readControlDictionaryForFileId(std::string_view fileId) const;
    std::optional<Value> readControl(std::string_view fileId, std::string_view fieldName) const;
    std::optional<Value> readControlDuringDataMigration(std::string_view fileId,
                                                        std::string_view fieldName) const;
    std::optional<Value> readControl(std::string_view fileId, std::string_view fieldName,
                                     bool forceMetadataAccess) const;
    void saveControl(std::string_view fileId, std::string_view fieldName, const Value& fieldContent);
    void deleteControl(std::string_view fileId, std::string_view fieldName);
    void deleteControlDuringDataMigration(std::string_view fileId, std::string_view fieldName);
    void deleteControl(std::string_view fileId, std::string_view fieldName, bool forceMetadataAccess);
    void deleteControlFile(std::string_view fileId);
    static bool saveFieldToKeychain(std::string_view fieldName);
    static std::string keychainIdFromFileId(std::string_view fileId);

    // --- timestamps, SHA-1 values and the SHA-1 filter
    void saveTimestampControlField(std::string_view fileId);
    std::optional<Date> readTimestampControlField(std::string_view fileId) const;
    void saveCurrentFileSha1Field(std::string_view fileId);
    static std::string calculateSHA1ofData(std::span<const std::uint8_t> data);
    static std::string calculateSHA1ofFile(const std::filesystem::path& path);
    // The digest of a file, or whether it is missing or unreadable: content
    // that cannot be read is never known to be sent.
    static Encryption::FileDigest digestOfFile(const std::filesystem::path& path);
    // Replaces the filter with the one entry sha1 -> date (the empty text without a date).
    void addSha1FilterToControl(std::string_view fileId, const std::string& sha1,
                                std::optional<Date> modifiedDate);
    // The filter's value for sha1: a date or the empty text; nothing when absent.
    std::optional<Value> getSha1FilterTimestamp(std::string_view fileId, const std::string& sha1) const;

    // --- working copies
    // The working copy's bytes, read as a stream; nothing when it is missing or unreadable.
    std::optional<Bytes> readFileDataWithFileID(std::string_view fileId) const;
    std::uint64_t getFileSizeForFileID(std::string_view fileId, std::string_view fileName) const;
    // "Report.docx" -> "Report" and ".docx"; "Report" -> "Report" and ".".
    static void getFileNameAndExtension(std::string_view fileName, std::string* name,
                                        std::string* extension);

    // --- snapshots of saves
    // The working copy as it was when an upload started: a copy beside the
    // control record that nothing else writes, hashed as it was copied. It is
    // what the upload sends, what a failed upload puts on the desktop, and
    // its SHA-1 is what the record then keeps.
    struct Snapshot {
        std::filesystem::path path;
        std::uint64_t size = 0;
        std::string sha1;
    };
    // Nothing (with `failure` saying why) when the working copy cannot be
    // read or the copy cannot be written (a full disk, say).
    std::optional<Snapshot> snapshotWorkingCopy(std::string_view fileId, std::string* failure) const;
    static void removeSnapshot(const Snapshot& snapshot);

    // --- desktop copies
    // The next name of the "(n)" numbering: "Report.docx" -> "Report (1).docx",
    // "Report (9)" -> "Report (10)". The number grows as decimal text.
    static std::string incrementFileName(std::string_view name);
    // `name` cut to at most `maxBytes` bytes on a UTF-8 character boundary,
    // keeping its "(n)" number and its extension: the text before them is
    // cut, or, when the extension alone is too long, the extension itself.
    static std::string fitFileName(std::string_view name, std::size_t maxBytes);
    bool copyFileToDesktop(std::string_view fileId);
    bool copyFileToDesktop(std::string_view fileId, const std::filesystem::path& filePath);
    bool saveFileToDesktop(std::string_view fileId, std::span<const std::uint8_t> fileData);
    // `filePath` is not used: the name always comes from the record.
    bool saveFileToDesktop(std::string_view fileId, std::span<const std::uint8_t> fileData,
                           const std::filesystem::path& filePath);
    // The snapshot to the desktop under a free name; its SHA-1 becomes the
    // record's. `savedName` gets the name it took.
    bool saveFileToDesktop(std::string_view fileId, const Snapshot& snapshot, std::string* savedName = nullptr);
    // Copies the regular file `source` into `folder` under the first free
    // name from `name`, as a desktop copy is made (whole or not at all); its
    // SHA-1 as copied and the name taken go out. 0 or an errno value.
    int copyToFreeName(const std::filesystem::path& source, const std::filesystem::path& folder,
                       const std::string& name, std::string* sha1, std::string* takenName);
    // Gives `source` the mode a new file of the user gets, then moves it
    // into `folder` under the first free name from `name` by `move` (an
    // exclusive move: never replaces). EXDEV, with nothing changed, where it
    // must be copied instead: `folder` lies on another file system, or
    // `source` is a file with other links, whose mode, owner and content are
    // not the rescue's to change. 0 or an errno value; `takenName` gets the
    // name.
    using MoveFile = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
    int moveToFreeName(const std::filesystem::path& source, const std::filesystem::path& folder,
                       const std::string& name, std::string* takenName, const MoveFile& move = moveExclusively);
    // The name of a regular file in `folder` holding `sha1` (`size` bytes)
    // under `name` or a numbered form of it, tried in the order the free-name
    // search takes them up to the first free one: a copy placed there by a
    // run that did not live to record it. Nothing when there is none.
    std::optional<std::string> findCopyAtFreeName(const std::filesystem::path& folder, const std::string& name,
                                                  const std::string& sha1, off_t size) const;
    // Makes a new empty folder in `folder` under the first free name from
    // `name` (the mode of the user's new folders). 0 or an errno value.
    int makeFolderAtFreeName(const std::filesystem::path& folder, const std::string& name, std::string* takenName);
    // At start-up: removes what a desktop copy killed half-way left on the
    // desktop (its temporary file), leaving copies still being written.
    void removeUnfinishedDesktopCopies() const;

private:
    // The working copy's path from the record's fileName.
    std::optional<std::filesystem::path> workingCopyPath(std::string_view fileId) const;
    // The record's fileName when it can name a file on the desktop, with the
    // desktop folder made; nothing otherwise.
    std::optional<std::string> desktopCopyName(std::string_view fileId);
    // Copies the regular file `source` to the desktop under the first free
    // name from `name`; its SHA-1 as copied and the name taken go out.
    // 0 or an errno value.
    int copyToFreeDesktopName(const std::filesystem::path& source, const std::string& name, std::string* sha1,
                              std::string* takenName);
    // Writes `record` in place of the record file; false when the control
    // folder is missing or the write failed.
    bool writeRecord(std::string_view fileId, const Dictionary& record) const;
    // Runs `change` on the whole record (empty when none) and writes it back,
    // under the record's lock.
    template <class Change>
    bool changeRecord(std::string_view fileId, Change&& change);
    void saveKeychainField(std::string_view fileId, std::string_view fieldName, const Value& value);
    // False when the property list must not be touched afterwards.
    bool deleteKeychainField(std::string_view fileId, std::string_view fieldName);

    DirectoryWatcherTable* watchers_;
    std::filesystem::path nuvApplicationDirectory_;
    std::filesystem::path desktopFolder_;
};

}  // namespace nuv
