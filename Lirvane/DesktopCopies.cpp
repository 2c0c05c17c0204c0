// Desktop copies of working files and the "(n)" numbering of their names.
//
// A copy never replaces a file on the desktop: each candidate name is created
// exclusively, and a name that is taken gives way to the next one.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Lirvane/NUVLocalFileOperations.h"
#include "Lirvane/Shell/ShellTables.h"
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

// Copies the regular file `source` to `target`, which must not exist yet
// (EEXIST otherwise). Keeps the permission bits and the times; a partly
// written target is removed. Answers 0 or an errno value.
int copyFileExclusively(const fs::path& source, const fs::path& target) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return errno;
    struct stat info {};
    const int statError = ::fstat(in.get(), &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : EINVAL;
    if (statError != 0) return statError;
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
    if (!out) return errno;
    int e = 0;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) e = errno;
        if (n <= 0) break;
        if ((e = writeAll(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)))) != 0) break;
    }
    if (e == 0) {
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ::futimens(out.get(), times);
        if (::fsync(out.get()) != 0) e = errno;
    }
    if (const int closed = out.close(); closed != 0 && e == 0) e = closed;
    if (e != 0) ::unlink(target.c_str());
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
    std::string candidate = *name;
    int e = EEXIST;
    for (int tries = 0; e == EEXIST && tries < kMaximumNameTries; ++tries) {
        const fs::path target = desktopFolder_ / candidate;
        e = isFolder ? copyFolderExclusively(filePath, target) : copyFileExclusively(filePath, target);
        if (e == EEXIST) candidate = incrementFileName(candidate);
    }
    if (e != 0) return fail(errnoError("Cannot copy " + filePath.string(), e).description());

    NV_LOG_INFO("[NUVLocalFileOperations copyFileToDesktop] - file copied to desktop");
    syncFolder(desktopFolder_);
    saveCurrentFileSha1Field(fileId);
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
    // The working copy now counts as synchronised: its SHA-1, not the data's.
    saveCurrentFileSha1Field(fileId);
    saveTimestampControlField(fileId);
    if (watchers_ && watchers_->watcherForFileId(std::string(fileId))) {
        NV_LOG_DEBUG("[NUVLocalFileOperations saveFileToDesktop] - stopping and removing the save watcher of file ID {}",
                     fileId);
        watchers_->removeWatcher(std::string(fileId));
    }
    saveControl(fileId, kDeletedControlFieldName, Value(std::string("1")));
    return true;
}

}  // namespace nuv
