/*
 * Maps a file id to its folders under Application Support and refuses any id or name that is not
 * one path component before building a path. The documents folder holds the working copy and the
 * control folder holds the record. Folders are made through createFolderInApplicationSupport,
 * which rejects absolute or climbing paths and makes missing folders private to the owner. The
 * working copy is found through the record's fileName field, so reading, sizing and hashing it
 * depend on that field having been saved first; SHA-1 work is passed to Encryption.
 */
#include "Lirvane/NUVLocalFileOperations.h"

#include <fstream>
#include <system_error>

#include "Lirvane/Shell/LirvaneAppDelegate.h"
#include "logging/Encryption.h"
#include "logging/Log.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"
#include "platform/Platform.h"

namespace nuv {
namespace fs = std::filesystem;

namespace {

// A file id or name for a log line, with control characters shown as "?".
std::string printable(std::string_view text) {
    // Bytes below 0x20 and DEL become '?', so a file id cannot break or fake a log line; bytes of
    // 0x80 and above pass unchanged, which keeps UTF-8 text readable.
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// True means refuse: the id is logged with its control characters masked, and the caller answers
// nothing.
bool refusedFileId(std::string_view fileId) {
    if (isSinglePathComponent(fileId)) return false;
    NV_LOG_WARNING("[NUVLocalFileOperations] - refusing file id \"{}\": not a single folder name",
                   printable(fileId));
    return true;
}

}  // namespace

// A function-local static, so the first call's initialisation is thread-safe and later calls
// return the same instance.
NUVLocalFileOperations& NUVLocalFileOperations::sharedInstance() {
    // Lives until the process ends, like the delegate whose table it uses.
    static NUVLocalFileOperations* instance = new NUVLocalFileOperations(
        Platform::folders(), &LirvaneAppDelegate::shared().directoryWatchers());
    return *instance;
}

// Both folders are fixed here as path values; `watchers` is stored as a raw pointer and not owned.
NUVLocalFileOperations::NUVLocalFileOperations(const Folders& folders, DirectoryWatcherTable* watchers)
    : watchers_(watchers),
      nuvApplicationDirectory_(folders.applicationSupport()),
      desktopFolder_(folders.desktop()) {}

// --- paths and folders ------------------------------------------------------

std::optional<fs::path> NUVLocalFileOperations::fileDocumentFolderPathByFileId(std::string_view fileId) const {
    // Example: id "12345" gives <Application Support>/<documents folder>/12345.
    if (refusedFileId(fileId)) return std::nullopt;
    return nuvApplicationDirectory_ / kDocumentFolderName / std::string(fileId);
}

std::optional<fs::path> NUVLocalFileOperations::fileDocumentPathByName(std::string_view name,
                                                                       std::string_view fileId) const {
    auto folder = fileDocumentFolderPathByFileId(fileId);
    if (!folder) return std::nullopt;
    // The id is checked first, so a bad id is logged as an id; a name such as "a/b" or ".." is
    // refused here.
    if (!isSinglePathComponent(name)) {
        NV_LOG_WARNING("[NUVLocalFileOperations] - refusing file name \"{}\" of file id {}",
                       printable(name), fileId);
        return std::nullopt;
    }
    return *folder / std::string(name);
}

std::optional<fs::path> NUVLocalFileOperations::fileControlPathByFileId(std::string_view fileId) const {
    if (refusedFileId(fileId)) return std::nullopt;
    // The record lies at control folder / id / record file, and removeControlFolderByFileId
    // removes its parent, which is the id's whole control folder.
    return nuvApplicationDirectory_ / kControlFolderName / std::string(fileId) / kControlFileName;
}

std::string NUVLocalFileOperations::fileIdByfileDocumentURL(const fs::path& documentPath) {
    // "Documents/12345/Report.docx/" names the same item as without the slash.
    fs::path path = documentPath.lexically_normal();
    // A trailing slash leaves an empty filename, which this step drops, so
    // "Documents/12345/Report.docx/" yields "12345".
    if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
    return path.parent_path().filename().string();
}

std::optional<fs::path> NUVLocalFileOperations::createFolderInApplicationSupport(
    const fs::path& relativePath) const {
    // Checked lexically: an empty path, an absolute path, or one with any ".." component is
    // refused.
    if (relativePath.empty() || !relativePath.is_relative()) return std::nullopt;
    for (const auto& part : relativePath)
        if (part == "..") return std::nullopt;
    const fs::path path = nuvApplicationDirectory_ / relativePath;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the path counts as present and
    // nothing is made; a status error reads as not existing, so creation is tried.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        // Documents and records are the user's alone: every folder made here is 0700.
        const int e = makePrivateFolders(path);
        // e is 0 on success or an errno value shown through generic_category; a failure is only
        // logged.
        NV_LOG_DEBUG("[NUVLocalFileOperations createFolderInApplicationSupport] - created {}: {}, error: {}",
                     path.string(), e == 0, e == 0 ? "none" : std::generic_category().message(e));
    }
    return path;
}

std::optional<fs::path> NUVLocalFileOperations::createControlFolderForFileId(std::string_view fileId) const {
    if (refusedFileId(fileId)) return std::nullopt;
    return createFolderInApplicationSupport(fs::path(kControlFolderName) / std::string(fileId));
}

std::optional<fs::path> NUVLocalFileOperations::createDocumentFolderForFileId(std::string_view fileId) const {
    if (refusedFileId(fileId)) return std::nullopt;
    return createFolderInApplicationSupport(fs::path(kDocumentFolderName) / std::string(fileId));
}

bool NUVLocalFileOperations::removeFolderWithContent(const fs::path& path) const {
    // A missing path gives false with a warning, so callers can tell that nothing was removed.
    if (!fileExistsAtPath(path)) {
        NV_LOG_WARNING("[NUVLocalFileOperations removeFolderWithContent] - The folder does not exists.");
        return false;
    }
    std::error_code ec;
    // The error_code form does not throw; a partial removal still reports failure.
    fs::remove_all(path, ec);
    return !ec;
}

void NUVLocalFileOperations::restrictWorkingFoldersToOwner() const {
    // Only these two trees are restricted; the rest of Application Support keeps its modes.
    for (const char* folder : {kDocumentFolderName, kControlFolderName})
        restrictTreeToOwner(nuvApplicationDirectory_ / folder);
}

void NUVLocalFileOperations::removeControlFolderByFileId(std::string_view fileId) const {
    // A refused id does nothing; otherwise the record's folder goes, with the lock file kept in
    // it.
    if (auto record = fileControlPathByFileId(fileId)) removeFolderWithContent(record->parent_path());
}

bool NUVLocalFileOperations::fileExistsAtPath(const fs::path& path) const {
    std::error_code ec;
    // An error such as a permission failure reads as not existing.
    return fs::exists(path, ec);
}

// --- SHA-1 values --------------------------------------------------------------

std::string NUVLocalFileOperations::calculateSHA1ofData(std::span<const std::uint8_t> data) {
    return Encryption::calculateSHA1ofData(data);
}

std::string NUVLocalFileOperations::calculateSHA1ofFile(const fs::path& path) {
    return Encryption::calculateSHA1ofFile(path);
}

Encryption::FileDigest NUVLocalFileOperations::digestOfFile(const fs::path& path) {
    return Encryption::digestOfFile(path);
}

void NUVLocalFileOperations::saveCurrentFileSha1Field(std::string_view fileId) {
    // A missing working copy gives the digest of empty data; one that cannot
    // be read leaves the record as it is: its content is unknown.
    auto path = workingCopyPath(fileId);
    const Encryption::FileDigest digest = path ? digestOfFile(*path) : Encryption::FileDigest{};
    if (digest.outcome == Encryption::FileDigest::Outcome::Unreadable) {
        NV_LOG_ERROR("[NUVLocalFileOperations saveCurrentFileSha1Field] - the working copy {} of file ID {} cannot be "
                     "read ({}); its SHA-1 is not recorded",
                     path->filename().string(), fileId, digest.errorText());
        return;
    }
    saveControl(fileId, kSHA1ControlFieldName, Value(digest.read() ? digest.sha1 : calculateSHA1ofData({})));
}

// --- working copies --------------------------------------------------------------

std::optional<fs::path> NUVLocalFileOperations::workingCopyPath(std::string_view fileId) const {
    // The field must be a string; a missing field or any other type gives no path, and the name
    // must still pass the single-component check.
    auto name = readControl(fileId, kFileNameControlFieldName);
    if (!name || !name->string()) return std::nullopt;
    return fileDocumentPathByName(*name->string(), fileId);
}

std::optional<NUVLocalFileOperations::Bytes> NUVLocalFileOperations::readFileDataWithFileID(
    std::string_view fileId) const {
    auto path = workingCopyPath(fileId);
    // A missing file gives nothing rather than empty bytes, so an empty working copy differs from
    // an absent one.
    if (!path || !fileExistsAtPath(*path)) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    Bytes bytes;
    char buffer[64 * 1024];
    // Reads in 64 KiB chunks; the last short read sets eofbit and failbit, but gcount still gives
    // its byte count, so those bytes are appended before the loop stops.
    while (in) {
        in.read(buffer, sizeof buffer);
        bytes.insert(bytes.end(), buffer, buffer + in.gcount());
    }
    // A stream that never opened, or a read that failed before the end, has no eofbit; either case
    // gives nothing rather than partial bytes.
    if (!in.eof() || in.bad()) {
        NV_LOG_ERROR("[NUVLocalFileOperations readFileWithFileID] - Coordinated read failed for fileID: {}. Error: {}",
                     fileId, "the working copy could not be read");
        return std::nullopt;
    }
    return bytes;
}

std::uint64_t NUVLocalFileOperations::getFileSizeForFileID(std::string_view fileId,
                                                           std::string_view fileName) const {
    auto path = fileDocumentPathByName(fileName, fileId);
    if (!path) return 0;
    std::error_code ec;
    // A refused name, a missing file or a size error all give 0, so 0 does not tell an empty file
    // from an absent one.
    const auto size = fs::file_size(*path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

void NUVLocalFileOperations::getFileNameAndExtension(std::string_view fileName, std::string* name,
                                                     std::string* extension) {
    // The last path component, trailing slashes aside.
    while (fileName.size() > 1 && fileName.ends_with('/')) fileName.remove_suffix(1);
    if (auto slash = fileName.rfind('/'); slash != std::string_view::npos && fileName.size() > 1)
        fileName.remove_prefix(slash + 1);
    // The last dot splits: "a.tar.gz" gives "a.tar" and ".gz", and ".profile" gives an empty name
    // and ".profile".
    const auto dot = fileName.rfind('.');
    const std::string_view base = dot == std::string_view::npos ? fileName : fileName.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : fileName.substr(dot + 1);
    if (name) *name = std::string(base);
    // The dot is always prefixed, so an empty extension still yields "."; either output pointer
    // may be null to skip it.
    if (extension) *extension = "." + std::string(ext);
}

}  // namespace nuv
