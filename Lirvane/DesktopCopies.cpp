// Desktop copies of working files and the "(n)" numbering of their names.
//
// A copy never replaces a file on the desktop: each candidate name is created
// exclusively, and a name that is taken gives way to the next one.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <system_error>

#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Shell/ShellTables.h"
#include "logging/Encryption.h"
#include "logging/Log.h"
#include "platform/Error.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"

namespace nuv {
namespace fs = std::filesystem;

namespace {

// More names than any desktop holds; a bound against a file system that
// answers "exists" for every name.
constexpr int kMaximumNameTries = 100000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal text one above `digits`, without leading zeros ("007" -> "8").
std::string incrementDecimal(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    std::string out(digits);
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return out;
        }
        *it = '0';
    }
    return "1" + out;
}

// Copies what is left to read of `in` to `out`, hashing it on the way.
// Answers 0 or an errno value.
int copyHashing(int in, int out, Encryption::Sha1& sha1, std::uint64_t* copied) {
    constexpr std::size_t kChunk = 1 << 20;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kChunk]);
    if (!buffer) return ENOMEM;
    for (;;) {
        const ssize_t n = ::read(in, buffer.get(), kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        const std::string_view bytes(buffer.get(), static_cast<std::size_t>(n));
        sha1.update(bytes);
        if (const int e = writeAll(out, bytes); e != 0) return e;
        if (copied) *copied += static_cast<std::uint64_t>(n);
    }
}

// Copies the regular file `source` to `target`, which must not exist yet
// (EEXIST otherwise). Keeps the permission bits and the times; a partly
// written target is removed. The SHA-1 of the bytes copied goes to `sha1`.
// Answers 0 or an errno value.
int copyFileExclusively(const fs::path& source, const fs::path& target, std::string* sha1) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!in) return errno;
    struct stat info {};
    const int statError = ::fstat(in.get(), &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : EINVAL;
    if (statError != 0) return statError;
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
    if (!out) return errno;
    Encryption::Sha1 digest;
    int e = copyHashing(in.get(), out.get(), digest, nullptr);
    if (e == 0) {
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ::futimens(out.get(), times);
        if (::fsync(out.get()) != 0) e = errno;
    }
    if (const int closed = out.close(); closed != 0 && e == 0) e = closed;
    if (e != 0) ::unlink(target.c_str());
    if (e == 0 && sha1) *sha1 = digest.finish();
    return e;
}

// Copies the folder `source` with its content to `target`, made exclusively.
int copyFolderExclusively(const fs::path& source, const fs::path& target) {
    if (::mkdir(target.c_str(), 0700) != 0) return errno;
    std::error_code ec;
    fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (!ec) fs::permissions(target, fs::status(source, ec).permissions(), ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(target, ignored);
        return ec.value() ? ec.value() : EIO;
    }
    return 0;
}

// Moves the file `temp` to `target` unless something is there (EEXIST).
int moveExclusively(const fs::path& temp, const fs::path& target) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // A file system without the exclusive rename: a hard link is exclusive too.
    if (::link(temp.c_str(), target.c_str()) != 0) return errno;
    ::unlink(temp.c_str());
    return 0;
}

}  // namespace

std::string NUVLocalFileOperations::incrementFileName(std::string_view name) {
    // The last "(<digits>)" followed by "." or the end of the name.
    std::size_t open = std::string_view::npos, close = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '(') continue;
        std::size_t j = i + 1;
        while (j < name.size() && isDigit(name[j])) ++j;
        if (j > i + 1 && j < name.size() && name[j] == ')' && (j + 1 == name.size() || name[j + 1] == '.')) {
            open = i;
            close = j;
        }
    }
    if (open != std::string_view::npos) {
        return std::string(name.substr(0, open + 1)) +
               incrementDecimal(name.substr(open + 1, close - open - 1)) +
               std::string(name.substr(close));
    }
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos)
        return std::string(name.substr(0, dot)) + " (1)" + std::string(name.substr(dot));
    return std::string(name) + " (1)";
}

bool NUVLocalFileOperations::copyFileToDesktop(std::string_view fileId) {
    auto source = workingCopyPath(fileId);
    if (!source) {
        NV_LOG_WARNING("[NUVLocalFileOperations copyFileToDesktop] - Could not copy file ID {} to desktop. error {}",
                       fileId, "the control record names no working copy");
        return false;
    }
    return copyFileToDesktop(fileId, *source);
}

std::optional<std::string> NUVLocalFileOperations::desktopCopyName(std::string_view fileId) {
    auto name = readControl(fileId, kFileNameControlFieldName);
    if (!name || !name->string() || !isSinglePathComponent(*name->string())) return std::nullopt;
    std::error_code ec;
    fs::create_directories(desktopFolder_, ec);
    return *name->string();
}

bool NUVLocalFileOperations::copyFileToDesktop(std::string_view fileId, const fs::path& filePath) {
    NV_LOG_DEBUG("[NUVLocalFileOperations copyFileToDesktop] - saving file ID {} to desktop", fileId);
    const auto fail = [&](const std::string& error) {
        NV_LOG_WARNING("[NUVLocalFileOperations copyFileToDesktop] - Could not copy file ID {} to desktop. error {}",
                       fileId, error);
        return false;
    };
    const auto name = desktopCopyName(fileId);
    if (!name) return fail("the control record holds no usable file name");

    std::error_code ec;
    const bool isFolder = fs::is_directory(filePath, ec);
    std::string copiedSha1;
    std::string candidate = *name;
    int e = EEXIST;
    for (int tries = 0; e == EEXIST && tries < kMaximumNameTries; ++tries) {
        const fs::path target = desktopFolder_ / candidate;
        e = isFolder ? copyFolderExclusively(filePath, target) : copyFileExclusively(filePath, target, &copiedSha1);
        if (e == EEXIST) candidate = incrementFileName(candidate);
    }
    if (e != 0) return fail(errnoError("Cannot copy " + filePath.string(), e).description());

    NV_LOG_INFO("[NUVLocalFileOperations copyFileToDesktop] - file copied to desktop");
    syncFolder(desktopFolder_);
    // What reached the desktop is synchronised: the bytes copied, not the
    // working copy as it is now (an editor may have saved meanwhile).
    if (isFolder) {
        saveCurrentFileSha1Field(fileId);
    } else {
        saveControl(fileId, kSHA1ControlFieldName, Value(copiedSha1));
    }
    saveTimestampControlField(fileId);
    return true;
}

bool NUVLocalFileOperations::saveFileToDesktop(std::string_view fileId,
                                               std::span<const std::uint8_t> fileData) {
    return saveFileToDesktop(fileId, fileData, workingCopyPath(fileId).value_or(fs::path()));
}

bool NUVLocalFileOperations::saveFileToDesktop(std::string_view fileId,
                                               std::span<const std::uint8_t> fileData,
                                               const fs::path& /*filePath*/) {
    NV_LOG_DEBUG("[NUVLocalFileOperations saveFileToDesktop] - saving file ID {} to desktop", fileId);
    const auto fail = [&](const std::string& error) {
        NV_LOG_WARNING("[NUVLocalFileOperations saveFileToDesktop] - Could not copy file ID {} to desktop. error {}",
                       fileId, error);
        return false;
    };
    const auto name = desktopCopyName(fileId);
    if (!name) return fail("the control record holds no usable file name");

    // The data goes to a temporary file first, then takes the first free name.
    std::string temp = (desktopFolder_ / ".nuv-desktop-save-XXXXXX").string();
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return fail(errnoError("Cannot create a file in " + desktopFolder_.string(), errno).description());
    int e = writeAll(fd.get(), std::string_view(reinterpret_cast<const char*>(fileData.data()), fileData.size()));
    if (e == 0 && ::fsync(fd.get()) != 0) e = errno;
    if (const int closed = fd.close(); closed != 0 && e == 0) e = closed;
    if (e != 0) {
        ::unlink(temp.c_str());
        return fail(errnoError("Cannot write " + temp, e).description());
    }
    std::string candidate = *name;
    e = EEXIST;
    for (int tries = 0; e == EEXIST && tries < kMaximumNameTries; ++tries) {
        e = moveExclusively(temp, desktopFolder_ / candidate);
        if (e == EEXIST) candidate = incrementFileName(candidate);
    }
    if (e != 0) {
        ::unlink(temp.c_str());
        return fail(errnoError("Cannot save " + candidate, e).description());
    }
    syncFolder(desktopFolder_);

    NV_LOG_INFO("[NUVLocalFileOperations saveFileToDesktop] - file copied to desktop");
    // What reached the desktop is synchronised: these bytes, whatever the
    // working copy holds now. A later save differs and counts as unsent.
    saveControl(fileId, kSHA1ControlFieldName, Value(calculateSHA1ofData(fileData)));
    saveTimestampControlField(fileId);
    return true;
}

int NUVLocalFileOperations::copyToFreeDesktopName(const fs::path& source, const std::string& name, std::string* sha1,
                                                  std::string* takenName) {
    std::error_code ec;
    fs::create_directories(desktopFolder_, ec);
    std::string candidate = name;
    int e = EEXIST;
    for (int tries = 0; e == EEXIST && tries < kMaximumNameTries; ++tries) {
        e = copyFileExclusively(source, desktopFolder_ / candidate, sha1);
        if (e == EEXIST) candidate = incrementFileName(candidate);
    }
    if (e == 0) {
        syncFolder(desktopFolder_);
        if (takenName) *takenName = candidate;
    }
    return e;
}

bool NUVLocalFileOperations::saveFileToDesktop(std::string_view fileId, const Snapshot& snapshot,
                                               std::string* savedName) {
    NV_LOG_DEBUG("[NUVLocalFileOperations saveFileToDesktop] - saving file ID {} to desktop", fileId);
    const auto name = desktopCopyName(fileId);
    std::string copiedSha1;
    const int e = name ? copyToFreeDesktopName(snapshot.path, *name, &copiedSha1, savedName) : EINVAL;
    if (e != 0) {
        NV_LOG_WARNING("[NUVLocalFileOperations saveFileToDesktop] - Could not copy file ID {} to desktop. error {}",
                       fileId,
                       name ? errnoError("Cannot save " + *name, e).description()
                            : std::string("the control record holds no usable file name"));
        return false;
    }
    NV_LOG_INFO("[NUVLocalFileOperations saveFileToDesktop] - file copied to desktop");
    if (copiedSha1 != snapshot.sha1) {
        // Nothing else writes a snapshot; should something have, the record
        // keeps what really reached the desktop.
        NV_LOG_WARNING("[NUVLocalFileOperations saveFileToDesktop] - the snapshot of file ID {} changed after it was "
                       "taken",
                       fileId);
    }
    saveControl(fileId, kSHA1ControlFieldName, Value(copiedSha1));
    saveTimestampControlField(fileId);
    return true;
}

std::optional<NUVLocalFileOperations::Snapshot> NUVLocalFileOperations::snapshotWorkingCopy(std::string_view fileId,
                                                                                          std::string* failure) const {
    const auto fail = [&](std::string why) -> std::optional<Snapshot> {
        if (failure) *failure = std::move(why);
        return std::nullopt;
    };
    const auto source = workingCopyPath(fileId);
    const auto folder = createControlFolderForFileId(fileId);
    if (!source || !folder) return fail("the control record names no working copy");
    UniqueFd in(::open(source->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat info {};
    int e = !in ? errno : ::fstat(in.get(), &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : EINVAL;
    if (e != 0) return fail(errnoError("Cannot read " + source->string(), e).description());
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    Snapshot snapshot;
    snapshot.path = *folder / ".upload-snapshot";
    // One upload of a file id runs at a time: its snapshot is replaced whole.
    ::unlink(snapshot.path.c_str());
    UniqueFd out(::open(snapshot.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return fail(errnoError("Cannot create " + snapshot.path.string(), errno).description());
    Encryption::Sha1 digest;
    e = copyHashing(in.get(), out.get(), digest, &snapshot.size);
    if (const int closed = out.close(); closed != 0 && e == 0) e = closed;
    if (e != 0) {
        ::unlink(snapshot.path.c_str());
        return fail(errnoError("Cannot copy " + source->string() + " to " + snapshot.path.string(), e).description());
    }
    snapshot.sha1 = digest.finish();
    return snapshot;
}

void NUVLocalFileOperations::removeSnapshot(const Snapshot& snapshot) {
    if (!snapshot.path.empty()) ::unlink(snapshot.path.c_str());
}

bool NUVLocalFileOperations::rescueUnsentFiles(std::string_view fileId, std::vector<std::string>* copied) {
    const auto folder = fileDocumentFolderPathByFileId(fileId);
    if (!folder) return true;
    const auto recordedValue = readControl(fileId, kSHA1ControlFieldName);
    const std::optional<std::string> recorded =
        recordedValue && recordedValue->string() ? std::optional(*recordedValue->string()) : std::nullopt;
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (it->symlink_status(typeError).type() == fs::file_type::regular) files.push_back(it->path());
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
        NV_LOG_ERROR("[NUVLocalFileOperations rescueUnsentFiles] - cannot list the folder of file ID {}: {}", fileId,
                     ec.message());
        return false;
    }
    std::sort(files.begin(), files.end());
    bool allSafe = true;
    for (const fs::path& file : files) {
        if (recorded && calculateSHA1ofFile(file) == *recorded) continue;  // on the service or the desktop
        std::string sha1, taken;
        const int e = copyToFreeDesktopName(file, file.filename().string(), &sha1, &taken);
        if (e != 0) {
            NV_LOG_ERROR("[NUVLocalFileOperations rescueUnsentFiles] - could not copy {} of file ID {} to the "
                         "desktop: {}",
                         file.filename().string(), fileId, errnoError("Cannot copy", e).description());
            allSafe = false;
            continue;
        }
        NV_LOG_WARNING("[NUVLocalFileOperations rescueUnsentFiles] - {} of file ID {} was never sent; copied to the "
                       "desktop as {}",
                       file.filename().string(), fileId, taken);
        if (copied) copied->push_back(taken);
    }
    return allSafe;
}

}  // namespace nuv
