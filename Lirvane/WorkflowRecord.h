#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "Lirvane/ControlFields.h"
#include "Lirvane/NUVLocalFileOperations.h"
#include "logging/Encryption.h"
#include "logging/Log.h"

namespace nuv {

// A control field of the file id when it holds a text.
inline std::optional<std::string> controlText(const NUVLocalFileOperations& ops, const std::string& fileId,
                                              const char* field) {
    const auto value = ops.readControl(fileId, field);
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

// Records that a download has taken the working copy's place: the download
// that put it there, the revision download, or the recovery of leftovers
// that finds one a process cut short put there. The working copy is the
// service's version `sha1`, named `name` (`fileSha1`, `fileName`, then
// `lastSavedTime` = now). What described the copy it replaced goes first: a
// new copy on the service that its saves went to (`newFileName`,
// `newFileId`) and the desktop that they went to (`desktopSaves`), so the
// next save goes to the service as a version of this one; cut short in
// between, the record still names the earlier version, and the recovery of
// leftovers records the download again. The deletion mark is an opening's to
// drop, and `uploadingSha1` stays: it names what this program sent, whichever
// version the working copy holds.
inline void recordDownloadInPlace(NUVLocalFileOperations& ops, const std::string& fileId, const std::string& name,
                                  const std::string& sha1) {
    for (const char* field : {kNewFileNameControlFieldName, kNewFileIdControlFieldName, kDesktopSavesControlFieldName})
        ops.deleteControl(fileId, field);
    ops.saveControl(fileId, kSHA1ControlFieldName, plist::Value(sha1));
    ops.saveControl(fileId, kFileNameControlFieldName, plist::Value(name));
    ops.saveTimestampControlField(fileId);
}

// The modification date of the item at `path` itself (a link is not
// followed); nothing when it cannot be examined.
inline std::optional<std::chrono::system_clock::time_point> itemModificationDate(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The SHA-1 of the working copy at `path`, to compare with a recorded one
// (calculateSHA1ofFile's answer). A copy that is there but cannot be read
// answers the empty text, which equals no SHA-1, and is logged by name under
// `context`: its content is not known to be sent, so it is never deleted or
// replaced as if it were, and the next event or scan tries it again.
inline std::string workingCopySha1(const std::string& fileId, const std::filesystem::path& path,
                                   std::string_view context) {
    const Encryption::FileDigest digest = Encryption::digestOfFile(path);
    if (digest.outcome == Encryption::FileDigest::Outcome::Unreadable) {
        NV_LOG_ERROR("{} - {} of file ID {} cannot be read ({}); its content is not known to be sent", context,
                     path.filename().string(), fileId, digest.errorText());
    }
    return digest.text();
}

}  // namespace nuv
