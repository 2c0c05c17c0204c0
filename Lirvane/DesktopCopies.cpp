// Desktop copies of working files and the "(n)" numbering of their names.
//
// A copy never replaces a file on the desktop, and never shows under a
// document's name before it is whole: it is written under a hidden name of
// its own, flushed, and then moved to the first free name with a rename that
// replaces nothing. Names are cut to what the desktop's file system takes.

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <memory>
#include <new>
#include <random>
#include <system_error>
#include <utility>

#include "Lirvane/Denylist.h"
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

// A desktop copy being written is called this, followed by a random part: a
// hidden name that no document of the user's takes. Its writer holds an
// flock on it until it has its final name, so one that nobody holds is what
// a killed run left.
constexpr std::string_view kUnfinishedCopyPrefix = ".nuv-edit-unfinished-copy-";
// What earlier versions called a desktop save being written: this and six
// random characters. Those versions are not running any more.
constexpr std::string_view kEarlierUnfinishedSavePrefix = ".nuv-desktop-save-";

bool isUnfinishedCopyName(std::string_view name) {
    return name.starts_with(kUnfinishedCopyPrefix) ||
           (name.starts_with(kEarlierUnfinishedSavePrefix) && name.size() == kEarlierUnfinishedSavePrefix.size() + 6);
}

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

// Where the last "(<digits>)" followed by "." or the end of `name` opens and
// closes; npos when there is none.
std::pair<std::size_t, std::size_t> lastNumber(std::string_view name) {
    std::size_t open = std::string_view::npos, close = std::string_view::npos;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '(') continue;
        std::size_t j = i + 1;
        while (j < name.size() && isDigit(name[j])) ++j;
        if (j > i + 1 && j < name.size() && name[j] == ')' && (j + 1 == name.size() || name[j + 1] == '.')) {
            open = i;
            close = j;
        }
    }
    return {open, close};
}

// How many bytes of `text`, at most `maxBytes`, end on a character boundary.
std::size_t utf8Prefix(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    std::size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

// The longest name, in bytes, that `folder`'s file system takes.
std::size_t nameLimitOf(const fs::path& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

std::string unfinishedCopyName() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name(kUnfinishedCopyPrefix);
    for (int i = 0; i < 16; ++i) name += kDigits[random() % 16];
    return name;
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

// Copies the bytes and times of the regular file `source` into `out` and
// flushes it to disk; the SHA-1 of the bytes goes to `sha1`. 0 or an errno
// value.
int copyFileInto(const fs::path& source, int out, std::string* sha1) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!in) return errno;
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    Encryption::Sha1 digest;
    if (const int e = copyHashing(in.get(), out, digest, nullptr); e != 0) return e;
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ::futimens(out, times);
    if (::fsync(out) != 0) return errno;
    if (sha1) *sha1 = digest.finish();
    return 0;
}

// Copies what the folder `source` holds into the folder `target`: folders
// and files are made as the user's new ones are (0777 and 0666, less the
// umask), links are copied as links. 0 or an errno value.
int copyFolderContent(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path to = target / it->path().filename();
        const fs::file_type type = it->symlink_status(ec).type();
        if (ec) break;
        int e = 0;
        if (type == fs::file_type::directory) {
            e = ::mkdir(to.c_str(), 0777) != 0 ? errno : copyFolderContent(it->path(), to);
        } else if (type == fs::file_type::symlink) {
            fs::copy_symlink(it->path(), to, ec);
            e = ec.value();
        } else {
            UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
            e = !out ? errno : copyFileInto(it->path(), out.get(), nullptr);
            if (const int closed = out ? out.close() : 0; e == 0) e = closed;
        }
        if (e != 0) return e;
    }
    return ec ? ec.value() : 0;
}

// Makes a new item (a folder when `isFolder`) under an unfinished-copy name
// in `folder`, with the mode the user's new items get, and holds it.
int createUnfinishedCopy(const fs::path& folder, bool isFolder, fs::path* temp, UniqueFd* held) {
    for (int tries = 0; tries < 100; ++tries) {
        *temp = folder / unfinishedCopyName();
        if (!isFolder) {
            held->reset(::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        } else if (::mkdir(temp->c_str(), 0777) == 0) {
            held->reset(::open(temp->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
            if (!*held) {
                const int e = errno;
                ::rmdir(temp->c_str());
                return e;
            }
        }
        if (*held) return ::flock(held->get(), LOCK_EX) == 0 ? 0 : errno;
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// Tries the first free name from `name` in `folder`, each candidate cut to
// the folder's limit: `take(candidate path)` answers 0, EEXIST for a name
// in use (the next one is tried) or another errno value, which ends it.
// `takenName` gets the name taken.
template <class Take>
int takeFreeName(const fs::path& folder, const std::string& name, Take&& take, std::string* takenName) {
    const std::size_t limit = nameLimitOf(folder);
    std::string candidate = NUVLocalFileOperations::fitFileName(name, limit);
    for (int tries = 0;; ++tries) {
        const int e = take(folder / candidate);
        if (e == 0 && takenName) *takenName = candidate;
        if (e != EEXIST || tries + 1 >= kMaximumNameTries) return e;
        candidate = NUVLocalFileOperations::fitFileName(NUVLocalFileOperations::incrementFileName(candidate), limit);
    }
}

// Writes a new desktop copy in `folder` through `fill` (given the unfinished
// copy's path and descriptor; it flushes what it writes) and moves it to the
// first free name from `name`. A copy that fails leaves nothing behind. 0 or
// an errno value; `takenName` gets the name.
template <class Fill>
int placeNewCopy(const fs::path& folder, const std::string& name, bool isFolder, Fill&& fill,
                 std::string* takenName) {
    fs::path temp;
    UniqueFd held;
    int e = createUnfinishedCopy(folder, isFolder, &temp, &held);
    if (e != 0) return e;
    e = fill(temp, held.get());
    if (e == 0) e = takeFreeName(folder, name, [&](const fs::path& to) { return moveExclusively(temp, to); }, takenName);
    if (e != 0) {
        removeTree(temp);
        return e;
    }
    syncFolder(folder);
    return 0;
}

// The permission bits a new file of the user gets: 0666 less the umask (read
// from /proc, since setting the umask to learn it would race other threads).
mode_t newFileMode() {
    mode_t mask = 022;
    if (const auto status = readSmallFile("/proc/self/status")) {
        if (const auto at = status->find("\nUmask:"); at != std::string::npos) {
            mask = static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8)) & 0777;
        }
    }
    return 0666 & ~mask;
}

}  // namespace

std::string NUVLocalFileOperations::incrementFileName(std::string_view name) {
    if (const auto [open, close] = lastNumber(name); open != std::string_view::npos) {
        return std::string(name.substr(0, open + 1)) +
               incrementDecimal(name.substr(open + 1, close - open - 1)) +
               std::string(name.substr(close));
    }
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos)
        return std::string(name.substr(0, dot)) + " (1)" + std::string(name.substr(dot));
    return std::string(name) + " (1)";
}

std::string NUVLocalFileOperations::fitFileName(std::string_view name, std::size_t maxBytes) {
    if (name.size() <= maxBytes) return std::string(name);
    // What stays whole: the number with the blank before it and what follows
    // it, or else the extension with its dot.
    std::size_t keptFrom = name.size(), numberEnd = keptFrom;
    if (const auto [open, close] = lastNumber(name); open != std::string_view::npos) {
        keptFrom = open > 0 && name[open - 1] == ' ' ? open - 1 : open;
        numberEnd = close + 1;
    } else if (const std::string extension = fileNameExtension(name); !extension.empty()) {
        keptFrom = numberEnd = name.size() - extension.size() - 1;
    }
    const std::string_view head = name.substr(0, keptFrom), kept = name.substr(keptFrom);
    if (kept.size() < maxBytes) {
        const std::size_t n = utf8Prefix(head, maxBytes - kept.size());
        if (n > 0) return std::string(head.substr(0, n)) + std::string(kept);
    }
    // The extension alone is too long: the name keeps its first character and
    // its number, and the extension is cut.
    std::size_t first = std::min<std::size_t>(1, head.size());
    while (first < head.size() && (static_cast<unsigned char>(head[first]) & 0xC0) == 0x80) ++first;
    const std::string_view number = name.substr(keptFrom, numberEnd - keptFrom), rest = name.substr(numberEnd);
    const std::size_t used = first + number.size();
    const std::size_t restBytes = used < maxBytes ? utf8Prefix(rest, maxBytes - used) : 0;
    return std::string(head.substr(0, first)) + std::string(number) + std::string(rest.substr(0, restBytes));
}

void NUVLocalFileOperations::removeUnfinishedDesktopCopies() const {
    std::vector<fs::path> unfinished;
    std::error_code ec;
    for (fs::directory_iterator it(desktopFolder_, ec), end; !ec && it != end; it.increment(ec)) {
        if (isUnfinishedCopyName(it->path().filename().string())) unfinished.push_back(it->path());
    }
    for (const fs::path& item : unfinished) {
        struct stat info {};
        if (::lstat(item.c_str(), &info) != 0 || info.st_uid != ::geteuid() ||
            !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)))
            continue;
        UniqueFd fd(::open(item.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        // A writer still holds it: a copy being made right now.
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        NV_LOG_WARNING("[NUVLocalFileOperations removeUnfinishedDesktopCopies] - removing {}, a desktop copy that was "
                       "never finished",
                       item.string());
        removeTree(item);
    }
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
    const int e = placeNewCopy(
        desktopFolder_, *name, isFolder,
        [&](const fs::path& temp, int fd) {
            return isFolder ? copyFolderContent(filePath, temp) : copyFileInto(filePath, fd, &copiedSha1);
        },
        nullptr);
    if (e != 0) return fail(errnoError("Cannot copy " + filePath.string(), e).description());

    NV_LOG_INFO("[NUVLocalFileOperations copyFileToDesktop] - file copied to desktop");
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

    const int e = placeNewCopy(
        desktopFolder_, *name, false,
        [&](const fs::path&, int fd) {
            const int written =
                writeAll(fd, std::string_view(reinterpret_cast<const char*>(fileData.data()), fileData.size()));
            return written != 0 ? written : ::fsync(fd) != 0 ? errno : 0;
        },
        nullptr);
    if (e != 0) return fail(errnoError("Cannot save " + *name, e).description());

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
    return copyToFreeName(source, desktopFolder_, name, sha1, takenName);
}

int NUVLocalFileOperations::copyToFreeName(const fs::path& source, const fs::path& folder, const std::string& name,
                                           std::string* sha1, std::string* takenName) {
    return placeNewCopy(
        folder, name, false, [&](const fs::path&, int fd) { return copyFileInto(source, fd, sha1); }, takenName);
}

int NUVLocalFileOperations::moveToFreeName(const fs::path& source, const fs::path& folder, const std::string& name,
                                           std::string* takenName, const MoveFile& move) {
    // Looked at through a descriptor that opens nothing (a FIFO, a file it
    // may not read), so what is judged is what gets the mode.
    UniqueFd moving(::open(source.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (moving && ::fstat(moving.get(), &info) == 0 && S_ISREG(info.st_mode)) {
        // A file with other links is shared with another name, outside this
        // folder perhaps: moved, it would take that file to the desktop, and
        // its new mode would be that file's. It is copied instead.
        if (info.st_nlink > 1) return EXDEV;
        // It has the working folder's private mode; on the desktop it is a
        // file of the user's like any new one. Set before the move, so a
        // process killed right after it leaves no private file on the desktop.
        ::chmod(("/proc/self/fd/" + std::to_string(moving.get())).c_str(), newFileMode());
    }
    std::string taken;
    const int e = takeFreeName(folder, name, [&](const fs::path& to) { return move(source, to); }, &taken);
    if (e != 0) return e;
    syncFolder(folder);
    if (takenName) *takenName = taken;
    return 0;
}

std::optional<std::string> NUVLocalFileOperations::findCopyAtFreeName(const fs::path& folder, const std::string& name,
                                                                      const std::string& sha1, off_t size) const {
    const std::size_t limit = nameLimitOf(folder);
    std::string candidate = fitFileName(name, limit);
    for (int tries = 0; tries < kMaximumNameTries; ++tries) {
        struct stat info {};
        // A copy made by the free-name search took the first free name: past
        // one, there is none of it.
        if (::lstat((folder / candidate).c_str(), &info) != 0) return std::nullopt;
        if (S_ISREG(info.st_mode) && info.st_size == size) {
            const Encryption::FileDigest digest = Encryption::digestOfFile(folder / candidate);
            if (digest.read() && digest.sha1 == sha1) return candidate;
        }
        candidate = fitFileName(incrementFileName(candidate), limit);
    }
    return std::nullopt;
}

int NUVLocalFileOperations::makeFolderAtFreeName(const fs::path& folder, const std::string& name,
                                                 std::string* takenName) {
    return placeNewCopy(folder, name, true, [](const fs::path&, int) { return 0; }, takenName);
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

}  // namespace nuv
