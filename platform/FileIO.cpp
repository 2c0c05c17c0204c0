/*
 * Writes, replaces and removes files on Linux so that a target changes name in a single rename and
 * is removed only after a caller's rule agrees. AtomicFile stages new content in a hidden file
 * beside the target (named, or nameless through O_TMPFILE and named only at commit), flushes it
 * and renames it into place. commitOver also checks the file it replaces against an expected
 * identity and that rule, either swapping names with RENAME_EXCHANGE or moving the target aside,
 * and unlinks what it replaced through a RemovalBin, where the rule is asked once more. The hidden
 * names ".<stem>.tmp-<suffix>" and ".<stem>.old-<suffix>" are the ones stemOfHiddenItem
 * recognizes. Alongside sit descriptor ownership, UTF-8 checking and decoding, tree removal and
 * owner-only permission helpers, most of which return 0 or an errno value.
 */
#include "platform/FileIO.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

namespace nuv {

// Moving from itself is skipped; otherwise this object's descriptor is closed and the other's is
// taken over, leaving the other at -1.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Resetting to the descriptor already held leaves it open; any other held descriptor is closed
// first.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

// Gives 0 or the errno of the failed close; the object holds no descriptor afterwards either way,
// and EINTR counts as success.
int UniqueFd::close() {
    if (fd_ < 0) return 0;
    // Linux releases the descriptor even when close fails: never retry.
    const int result = ::close(release());
    return result == 0 || errno == EINTR ? 0 : errno;
}

// Returns 0 once every byte is written, else the errno of the first failed write; a write that
// reports 0 bytes gives EIO instead of looping forever.
int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Returns the whole content, an empty string for an empty file, or nothing when the file cannot be
// opened or read or holds more than `limit` bytes: with limit 10, a 10-byte file is returned and
// an 11-byte file is not.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string bytes;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return bytes;
        if (bytes.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

int syncFolder(const std::filesystem::path& folder) {
    // An empty path means the current folder.
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    // File systems that cannot flush a folder answer EINVAL or ENOTSUP, which count as success.
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return errno;
    return 0;
}

namespace {

// A bare name such as "report.txt" lies in ".".
std::filesystem::path folderOf(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

constexpr std::size_t kSuffixLength = 12;
constexpr std::string_view kSuffixDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kNewFileMark = ".tmp-";
constexpr std::string_view kAsideMark = ".old-";

// One generator per thread, seeded once from the random device; each suffix is 12 characters from
// the 36 of kSuffixDigits, the set stemOfHiddenItem checks for.
std::string randomSuffix() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string suffix;
    for (std::size_t i = 0; i < kSuffixLength; ++i) suffix += kSuffixDigits[generator() % kSuffixDigits.size()];
    return suffix;
}

// A hidden item beside `target`: ".<stem><mark><random>".
std::filesystem::path hiddenItemBeside(const std::filesystem::path& target, std::string_view mark) {
    // For "docs/report.txt" and kNewFileMark this gives "docs/.report.txt.tmp-" followed by 12
    // random characters.
    return folderOf(target) /
           ("." + temporaryStem(target.filename().string()) + std::string(mark) + randomSuffix());
}

}  // namespace

// Names longer than 200 bytes are cut to at most 200; the cut moves back over UTF-8 continuation
// bytes (10xxxxxx), so a multi-byte character is dropped whole instead of being split.
std::string temporaryStem(std::string name) {
    constexpr std::size_t kLongest = 200;
    if (name.size() <= kLongest) return name;
    std::size_t cut = kLongest;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
    return name;
}

// Reverses hiddenItemBeside: the tail is 5 + 12 = 17 bytes, so ".report.txt.tmp-" plus 12 suffix
// characters gives "report.txt". A leading dot and at least one stem byte are required, hence the
// 19-byte minimum; any other mark, or a suffix character outside kSuffixDigits, gives nothing.
std::optional<std::string> stemOfHiddenItem(std::string_view name) {
    const std::size_t tail = kNewFileMark.size() + kSuffixLength;
    if (name.size() < 2 + tail || name.front() != '.') return std::nullopt;
    const std::string_view mark = name.substr(name.size() - tail, kNewFileMark.size());
    if (mark != kNewFileMark && mark != kAsideMark) return std::nullopt;
    if (name.substr(name.size() - kSuffixLength).find_first_not_of(kSuffixDigits) != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(name.substr(1, name.size() - 1 - tail));
}

bool AtomicFile::open(const std::filesystem::path& target, mode_t mode, Error* error) {
    // Any earlier staged file is closed and removed before a new one is made.
    discard();
    target_ = target;
    mode_ = mode;
    const std::filesystem::path folder = folderOf(target);
    // O_EXCL makes a name collision fail with EEXIST, which alone leads to another random name;
    // any other error ends the attempts at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_ = hiddenItemBeside(target, kNewFileMark);
        fd_.reset(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd_ || errno != EEXIST) break;
    }
    if (!fd_) {
        const int e = errno;
        temporary_.clear();
        return Error::report(error, errnoError("Cannot create a file in " + folder.string(), e));
    }
    return true;
}

bool AtomicFile::openUnnamed(const std::filesystem::path& target, mode_t mode, Error* error) {
    discard();
    target_ = target;
    mode_ = mode;
    const std::filesystem::path folder = folderOf(target);
    // O_TMPFILE makes a file with no name in the folder, so nothing is left behind if the process
    // dies; temporary_ stays empty until nameTemporary names it at commit.
    fd_.reset(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd_) return true;
    // A file system without unnamed files (EOPNOTSUPP; EISDIR from kernels
    // that know no O_TMPFILE) gets a named temporary file.
    if (errno == EOPNOTSUPP || errno == EISDIR) return open(target, mode, error);
    const int e = errno;
    return Error::report(error, errnoError("Cannot create a file in " + folder.string(), e));
}

int AtomicFile::nameTemporary() {
    // The process's own link to the descriptor lets linkat give the nameless file a name;
    // AT_SYMLINK_FOLLOW makes it link the file itself, not the link.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_ = hiddenItemBeside(target_, kNewFileMark);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary_.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        if (errno != EEXIST) break;
    }
    // On failure the errno is returned and no name stays recorded.
    const int e = errno;
    temporary_.clear();
    return e;
}

bool AtomicFile::write(std::string_view bytes, Error* error) {
    // With no staged file (never opened, or already committed or discarded) the call reports
    // EBADF.
    if (!fd_) return Error::report(error, errnoError("Cannot write " + target_.string(), EBADF));
    if (const int e = writeAll(fd_.get(), bytes); e != 0) {
        return Error::report(error, errnoError("Cannot write " + temporary_.string(), e));
    }
    return true;
}

// Steps run in order: flush the content, name a nameless file, close, rename over the target,
// flush the folder. Every failure up to the rename discards the staged file; a failed folder flush
// after it returns false although the target already holds the new content.
bool AtomicFile::commit(Error* error) {
    if (!fd_) return Error::report(error, errnoError("Cannot write " + target_.string(), EBADF));
    const auto fail = [&](const std::string& what, int e) {
        discard();
        return Error::report(error, errnoError(what, e));
    };
    if (::fsync(fd_.get()) != 0) return fail("Cannot flush a file for " + target_.string(), errno);
    if (temporary_.empty()) {
        if (const int e = nameTemporary(); e != 0) return fail("Cannot name a file for " + target_.string(), e);
    }
    if (const int e = fd_.close(); e != 0) return fail("Cannot close " + temporary_.string(), e);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        return fail("Cannot replace " + target_.string() + " with " + temporary_.string(), errno);
    }
    // Cleared so that nothing later unlinks what is now the target's name.
    temporary_.clear();
    // The rename is durable once the folder is flushed too.
    if (const int e = syncFolder(folderOf(target_)); e != 0) {
        return Error::report(error, errnoError("Cannot flush " + folderOf(target_).string(), e));
    }
    return true;
}

bool AtomicFile::sync(Error* error) {
    if (!fd_) return Error::report(error, errnoError("Cannot write " + target_.string(), EBADF));
    if (::fsync(fd_.get()) != 0) {
        return Error::report(error, errnoError("Cannot flush a file for " + target_.string(), errno));
    }
    return true;
}

namespace {
// When set, commitOver skips the name exchange and always takes the move-aside path.
std::atomic<bool> exchangeUnavailable{false};
}  // namespace

void AtomicFile::setExchangeUnavailableForTesting(bool unavailable) { exchangeUnavailable = unavailable; }

GuardedReplace AtomicFile::failed(const std::string& what, int e, Error* error) {
    discard();
    Error::report(error, errnoError(what, e));
    return GuardedReplace::Failed;
}

// temporary_ is cleared first because its name now belongs to the target or is gone; a failed
// folder flush is reported in `error`, but the outcome stays Replaced.
GuardedReplace AtomicFile::replaced(Error* error) {
    temporary_.clear();
    fd_.reset();
    const std::filesystem::path folder = folderOf(target_);
    if (const int e = syncFolder(folder); e != 0) Error::report(error, errnoError("Cannot flush " + folder.string(), e));
    return GuardedReplace::Replaced;
}

namespace {

// Whether the caller's rule lets `item` go and it is still the regular file
// `expected`. The rule, which asks whether a program writes to it, comes
// first: a write closed just before that check shows in the look after it.
ItemVerdict judge(const std::filesystem::path& item, const FileIdentity& expected, const MayRemoveItem& mayRemove) {
    // Without a rule every item may go. The identity check overrides the rule: an item that is
    // gone, is not a regular file, or is another file than `expected` is Changed whatever the rule
    // answered.
    const ItemVerdict verdict = mayRemove ? mayRemove(item) : ItemVerdict::Removable;
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !(FileIdentity::of(info) == expected)) {
        return ItemVerdict::Changed;
    }
    return verdict;
}

// Held maps to TargetInUse; every other kept verdict means the target is not the file expected.
GuardedReplace keptFor(ItemVerdict verdict) {
    return verdict == ItemVerdict::Held ? GuardedReplace::TargetInUse : GuardedReplace::TargetChanged;
}

}  // namespace

namespace {

// Moves `from` in `fromFolder` to `to` in `toFolder` unless something is
// there (EEXIST); where the file system has no exclusive rename, by a link
// (exclusive too) and the unlink of the old name. 0 or an errno value.
int renameExclusively(int fromFolder, const char* from, int toFolder, const char* to) {
    if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    if (::linkat(fromFolder, from, toFolder, to, 0) != 0) return errno;
    ::unlinkat(fromFolder, from, 0);
    return 0;
}

// A name no one can guess: 36 decimal digits from the kernel's generator.
std::string unguessableDigits() {
    // Four parts of nine zero-padded digits, each drawn from the random device modulo 10^9: 4 × 9
    // = 36 digits.
    std::random_device device;
    std::string digits;
    for (int i = 0; i < 4; ++i) {
        char part[16];
        std::snprintf(part, sizeof part, "%09u", static_cast<unsigned>(device() % 1000000000u));
        digits += part;
    }
    return digits;
}

}  // namespace

// An open bin is reused. Up to 100 random folder names under place_.root are tried; only EEXIST
// moves on to the next name, and after 100 collisions EEXIST is returned. O_NOFOLLOW keeps a link
// at the new name from being opened.
int RemovalBin::make() {
    if (fd_) return 0;
    if (place_.root.empty()) return EINVAL;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path path = place_.root / (place_.prefix + unguessableDigits() + place_.suffix);
        if (::mkdir(path.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        UniqueFd at(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!at) {
            const int e = errno;
            ::rmdir(path.c_str());
            return e;
        }
        // Whatever the umask left, the owner alone may enter it.
        ::chmod(("/proc/self/fd/" + std::to_string(at.get())).c_str(), 0700);
        fd_ = std::move(at);
        path_ = path;
        return 0;
    }
    return EEXIST;
}

// Mirrors the item's folder inside the bin: with place_.from "/home/u" and `at` "/home/u/docs",
// items go to "docs/<name>" in the bin. A folder outside place_.from or equal to it, or an empty
// place_.from, puts items at the bin's top.
int RemovalBin::placeFor(const std::filesystem::path& at, std::filesystem::path& place) {
    place.clear();
    if (!place_.from.empty()) {
        const std::filesystem::path relative = at.lexically_relative(place_.from);
        if (!relative.empty() && *relative.begin() != ".." && relative != ".") place = relative;
    }
    std::filesystem::path made;
    for (const std::filesystem::path& part : place) {
        made /= part;
        // Folders made here are recorded so close() can remove them; an existing one must be a
        // real folder, not followed if a link, else EEXIST.
        if (::mkdirat(fd_.get(), made.c_str(), 0700) == 0) {
            folders_.push_back(made);
            continue;
        }
        if (errno != EEXIST) return errno;
        struct stat info {};
        if (::fstatat(fd_.get(), made.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        if (!S_ISDIR(info.st_mode)) return EEXIST;
    }
    return 0;
}

// Moves every name out of `folder` into the bin, asks `judge` once about all moved items together,
// unlinks those judged Removable and moves the rest back. Results line up with `names`: Gone when
// the item vanished (no error), Unlinked, Back, Failed (back after a failed unlink), or InBin when
// its name was taken before it could return.
std::vector<RemovalBin::Result> RemovalBin::unlinkEach(int folder, const std::filesystem::path& at,
                                                       const std::vector<std::string>& names, const Judge& judge) {
    std::vector<Result> results(names.size());
    if (names.empty()) return results;
    std::filesystem::path place;
    // When the bin or its subfolders cannot be made, every result carries that errno and nothing
    // is moved.
    if (int e = make(); e != 0 || (e = placeFor(at, place)) != 0) {
        for (Result& result : results) result.error = e;
        return results;
    }
    std::vector<std::string> inBin(names.size());
    std::vector<Moved> moved;
    for (std::size_t i = 0; i < names.size(); ++i) {
        inBin[i] = (place / names[i]).string();
        const int e = renameExclusively(folder, names[i].c_str(), fd_.get(), inBin[i].c_str());
        if (e != 0) {
            if (e == ENOENT) results[i].outcome = Outcome::Gone;
            results[i].error = e == ENOENT ? 0 : e;
            continue;
        }
        moved.push_back({i, path_ / inBin[i]});
    }
    std::vector<ItemVerdict> verdicts;
    if (!moved.empty()) verdicts = judge(moved);
    // A judge that answers fewer verdicts than items moved has the rest padded with Held, so those
    // items are kept and never unlinked.
    verdicts.resize(moved.size(), ItemVerdict::Held);
    for (std::size_t k = 0; k < moved.size(); ++k) {
        const std::size_t i = moved[k].index;
        Result& result = results[i];
        if (verdicts[k] == ItemVerdict::Removable) {
            if (::unlinkat(fd_.get(), inBin[i].c_str(), 0) == 0 || errno == ENOENT) {
                result.outcome = Outcome::Unlinked;
                continue;
            }
            // A failed unlink falls through to moving the item back.
            result.error = errno;
        }
        const int back = renameExclusively(fd_.get(), inBin[i].c_str(), folder, names[i].c_str());
        if (back == 0) {
            result.outcome = result.error != 0 ? Outcome::Failed : Outcome::Back;
        } else if (back == ENOENT) {
            result.outcome = Outcome::Gone;
            result.error = 0;
        } else {
            result.outcome = Outcome::InBin;
            // EEXIST means a new item took the name meanwhile; the moved item stays in the bin and
            // adds no error of its own.
            if (back != EEXIST && result.error == 0) result.error = back;
        }
    }
    return results;
}

// Subfolders are removed in the reverse of their creation order; one still holding items stays.
// The bin folder itself goes last; when it is not empty, its errno is returned and path_ is kept.
int RemovalBin::close() {
    if (!fd_) return 0;
    // Its folders go while empty, the deepest first.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) ::unlinkat(fd_.get(), it->c_str(), AT_REMOVEDIR);
    folders_.clear();
    fd_.reset();
    if (::rmdir(path_.c_str()) != 0 && errno != ENOENT) return errno;
    path_.clear();
    return 0;
}

namespace {

// Unlinks `item`, which `mayRemove` let go as `expected`, through a bin at
// `place`, where it is judged once more: kept, it stays at its name (or in
// the bin, where its name was taken meanwhile).
void unlinkThroughBin(const std::filesystem::path& item, const FileIdentity& expected, const MayRemoveItem& mayRemove,
                      const RemovalBinPlace& place) {
    // The item's folder is opened once and the item's name is resolved relative to it; if it
    // cannot be opened, the item is left untouched.
    UniqueFd folder(::open(folderOf(item).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return;
    RemovalBin bin(place);
    // The bin moves one item, so the judge answers for the front one only, judging it again at its
    // path inside the bin.
    const auto judgeInBin = [&](const std::vector<RemovalBin::Moved>& moved) {
        return std::vector<ItemVerdict>{judge(moved.front().path, expected, mayRemove)};
    };
    bin.unlinkEach(folder.get(), folderOf(item), {item.filename().string()}, judgeInBin);
}

}  // namespace

// With no `expected`, the new file goes in place only where no target exists; with one, the target
// must still be that file and the rule must let it go, checked again once it is out of place. The
// exchange path is tried first, and moving aside is used where the file system cannot exchange or
// testing forbids it.
GuardedReplace AtomicFile::commitOver(const std::optional<FileIdentity>& expected, const MayRemoveItem& mayRemove,
                                      const RemovalBinPlace& bin, Error* error) {
    if (!fd_) return failed("Cannot write " + target_.string(), EBADF, error);
    struct stat own {};
    // The staged file's device and inode are kept so exchangeOver can tell later whether the file
    // it moved back is still this one.
    if (::fstat(fd_.get(), &own) != 0) return failed("Cannot examine a file for " + target_.string(), errno, error);
    if (::fsync(fd_.get()) != 0) return failed("Cannot flush a file for " + target_.string(), errno, error);
    // Asked before anything is named or moved: a target the rule keeps is
    // never taken out of its place, not even for a moment.
    if (expected) {
        if (const ItemVerdict verdict = judge(target_, *expected, mayRemove); verdict != ItemVerdict::Removable) {
            return keptFor(verdict);
        }
    }
    // Named only now: a named file left by a process killed earlier would
    // look like a document of its own.
    if (temporary_.empty()) {
        if (const int e = nameTemporary(); e != 0) return failed("Cannot name a file for " + target_.string(), e, error);
    }
    if (!expected) {
        // An exclusive move fails with EEXIST when a target appeared meanwhile, which is reported
        // as TargetChanged, not as an error.
        const int e = moveExclusively(temporary_, target_);
        if (e == EEXIST) return GuardedReplace::TargetChanged;
        if (e != 0) return failed("Cannot put " + temporary_.string() + " in place of " + target_.string(), e, error);
        return replaced(error);
    }
    if (!exchangeUnavailable) {
        if (const std::optional<GuardedReplace> outcome = exchangeOver(*expected, mayRemove, bin, own, error)) {
            return *outcome;
        }
    }
    return moveAsideOver(*expected, mayRemove, bin, error);
}

// Swaps the staged file and the target in one rename, so the target's name is never absent; after
// the swap temporary_ names the old target. Answers nothing only when the file system cannot
// exchange, so that commitOver moves aside instead.
std::optional<GuardedReplace> AtomicFile::exchangeOver(const FileIdentity& expected,
                                                       const MayRemoveItem& mayRemove, const RemovalBinPlace& bin,
                                                       const struct stat& own, Error* error) {
    const std::filesystem::path folder = folderOf(target_);
    if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
        const int e = errno;
        if (e == ENOENT) return GuardedReplace::TargetChanged;  // moved away by a save under way
        if (e == EINVAL || e == ENOSYS || e == ENOTSUP) return std::nullopt;  // no exchange on this file system
        return failed("Cannot replace " + target_.string() + " with " + temporary_.string(), e, error);
    }
    // What came out is judged before anything is flushed: the window in
    // which a save can land on the new file stays as short as it can be.
    const ItemVerdict verdict = judge(temporary_, expected, mayRemove);
    if (verdict == ItemVerdict::Removable) {
        unlinkThroughBin(temporary_, expected, mayRemove, bin);
        return replaced(error);
    }
    // A save made meanwhile, or a file a program writes to: it goes back in
    // place and is never removed.
    if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
        // Forgetting temporary_ keeps failed() from unlinking what it now names; only the
        // descriptor is closed.
        const int e = errno;
        const std::filesystem::path kept = temporary_;
        temporary_.clear();  // it names the save now
        fd_.reset();
        return failed("Cannot put " + target_.string() + " back in place; the save is kept as " + kept.string(), e,
                      error);
    }
    syncFolder(folder);
    struct stat back {};
    // The swap back put what sat at the target into temporary_; if that is still the staged file
    // by device and inode, nothing intervened and the kept verdict is returned.
    if (::lstat(temporary_.c_str(), &back) == 0 && back.st_dev == own.st_dev && back.st_ino == own.st_ino) {
        return keptFor(verdict);
    }
    // Another save replaced the new file in the moment it was in place: it
    // is the newest, and takes the place of the one it followed, as its
    // writer meant. The new file's content, still open here, is staged again
    // for the next attempt.
    const std::filesystem::path newest = temporary_;
    temporary_.clear();
    // The rename puts the newer save over the older file now back at the target; the staged
    // content has lost its last name but stays reachable through fd_.
    if (::rename(newest.c_str(), target_.c_str()) != 0) {
        const int e = errno;
        fd_.reset();
        return failed("Cannot put a save back in place of " + target_.string() + "; it is kept as " +
                          newest.string(),
                      e, error);
    }
    syncFolder(folder);
    // restage copies that content into a fresh nameless file, so a later commit can try again.
    if (const int e = restage(); e != 0) {
        return failed("Cannot keep the new content for " + target_.string() + " after a save took its place", e,
                      error);
    }
    return GuardedReplace::TargetChanged;
}

GuardedReplace AtomicFile::moveAsideOver(const FileIdentity& expected, const MayRemoveItem& mayRemove,
                                         const RemovalBinPlace& bin, Error* error) {
    // The target goes aside, is judged there, and the new file takes its
    // place only where nothing is.
    const std::filesystem::path folder = folderOf(target_);
    std::filesystem::path aside;
    int e = EEXIST;
    // A new hidden ".old-" name is drawn only on EEXIST, up to 100 times; ENOENT means the target
    // vanished before it could be moved.
    for (int attempt = 0; e == EEXIST && attempt < 100; ++attempt) {
        aside = hiddenItemBeside(target_, kAsideMark);
        e = moveExclusively(target_, aside);
    }
    if (e == ENOENT) return GuardedReplace::TargetChanged;
    if (e != 0) return failed("Cannot move " + target_.string() + " aside", e, error);
    // Judged under its new name: a target that was replaced between commitOver's check and this
    // move fails the identity test and is kept.
    if (const ItemVerdict verdict = judge(aside, expected, mayRemove); verdict != ItemVerdict::Removable) {
        // It goes back; where a save took the place meanwhile, it stays
        // beside it under the name aside, never removed, until the working
        // folder's leftovers are looked at.
        if (const int back = moveExclusively(aside, target_); back != 0) {
            Error::report(error, errnoError("A save of " + target_.string() + " is kept as " + aside.string(), back));
        }
        return keptFor(verdict);
    }
    // The exclusive move fails with EEXIST when a save created the target name while it stood
    // empty.
    e = moveExclusively(temporary_, target_);
    if (e == 0) {
        unlinkThroughBin(aside, expected, mayRemove, bin);
        return replaced(error);
    }
    // The content set aside is what the check saw and may go: a save took
    // the place meanwhile and stays.
    if (e == EEXIST) {
        unlinkThroughBin(aside, expected, mayRemove, bin);
        return GuardedReplace::TargetChanged;
    }
    // Any other failure puts the old file back; when even that fails, the message names where it
    // stays.
    const int back = moveExclusively(aside, target_);
    return failed("Cannot put " + temporary_.string() + " in place of " + target_.string() +
                      (back == 0 ? std::string() : "; the earlier file is kept as " + aside.string()),
                  e, error);
}

// Returns 0 or an errno value; on success fd_ is a new nameless staged file with the same bytes,
// flushed.
int AtomicFile::restage() {
    // The old descriptor is write-only: its content is read through the
    // process's own link to it, which outlives the file's last name.
    UniqueFd source(::open(("/proc/self/fd/" + std::to_string(fd_.get())).c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) return errno;
    const std::filesystem::path target = target_;
    // fd_ is moved out first so that openUnnamed's discard() closes nothing this copy still needs.
    UniqueFd previous(std::move(fd_));
    // errnoError keeps the errno as the code; a zero code becomes EIO.
    if (Error error; !openUnnamed(target, mode_, &error)) return error.code != 0 ? static_cast<int>(error.code) : EIO;
    // Copies in 64 KiB chunks, retrying reads interrupted by a signal; a failed read or write
    // discards the new file.
    std::string buffer(1 << 16, '\0');
    for (;;) {
        const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            discard();
            return e;
        }
        if (n == 0) break;
        if (const int e = writeAll(fd_.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); e != 0) {
            discard();
            return e;
        }
    }
    return ::fsync(fd_.get()) == 0 ? 0 : errno;
}

// The descriptor is closed before the unlink; only a named staged file is unlinked, and temporary_
// is emptied so a second call does nothing.
void AtomicFile::discard() {
    fd_.reset();
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

// Each step runs only if the one before succeeded, so `error` holds the first failure.
bool replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                           Error* error) {
    AtomicFile file;
    return file.open(path, mode, error) && file.write(bytes, error) && file.commit(error);
}

// Returns the byte length of one well-formed UTF-8 sequence starting at `at`, or 0 for an invalid,
// truncated or out-of-range one. Only the second byte has a narrowed range; later bytes need only
// the 10xxxxxx form. Example: C3 A9 gives 2, while E0 80 80 gives 0 because after E0 the second
// byte must be at least A0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 1;
    std::size_t extra = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // A lead promising more bytes than remain counts as invalid, for example a lone E2 at the end.
    if (text.size() - at <= extra) return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if (k == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) return 0;
    }
    return extra + 1;
}

// Empty input counts as valid.
bool isValidUtf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8SequenceLength(bytes, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// stat follows links, so a link and its target count as the same file; an empty or missing path
// gives false.
bool sameFileIdentity(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (a.empty() || b.empty()) return false;
    struct stat first {}, second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Compares each ancestor of `item` with `folder` by device and inode, so any spelling or link of
// the folder matches; `item` itself is not compared, so a folder does not lie within itself. A
// relative item is walked only up to its first component.
bool liesWithinFolder(const std::filesystem::path& item, const std::filesystem::path& folder) {
    if (item.empty() || folder.empty()) return false;
    struct stat target {};
    if (::stat(folder.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return false;
    for (std::filesystem::path above = item.parent_path(); !above.empty(); above = above.parent_path()) {
        struct stat info {};
        if (::stat(above.c_str(), &info) == 0 && info.st_dev == target.st_dev && info.st_ino == target.st_ino)
            return true;
        // The parent of a root is the root itself, so the walk stops there.
        if (above == above.root_path()) break;
    }
    return false;
}

// Each byte that starts no valid sequence is replaced by the fixed three-byte sequence below, and
// scanning resumes at the next byte, so the output always passes isValidUtf8; "a\xFFb" gives "a",
// those three bytes, then "b".
std::string validUtf8Text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8SequenceLength(bytes, at);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            ++at;
        } else {
            text.append(bytes.substr(at, length));
            at += length;
        }
    }
    return text;
}

// Advances `at` past the decoded sequence; on an invalid byte it advances by one and gives
// nothing, so a loop still progresses. The lead keeps its low 7 − length bits: C3 A9 gives 0x03,
// then (0x03 << 6) | 0x29 = 0xE9.
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& at) {
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) {
        if (at < text.size()) ++at;
        return std::nullopt;
    }
    const auto lead = static_cast<unsigned char>(text[at]);
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    }
    at += length;
    return c;
}

// Returns 0 or an errno value. Without RENAME_NOREPLACE, a folder is moved by making an empty
// folder at `to` (failing with EEXIST if the name is taken) and renaming over it, which rename
// allows for an empty folder; a file is linked, which also fails on a taken name, then its old
// name is unlinked.
int moveExclusively(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) return errno;
    if (S_ISDIR(info.st_mode)) {
        if (::mkdir(to.c_str(), 0700) != 0) return errno;
        if (::rename(from.c_str(), to.c_str()) == 0) return 0;
        const int e = errno;
        ::rmdir(to.c_str());
        return e;
    }
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// Opens the subfolder without following a link, grants its owner rwx when missing while keeping
// the other mode bits, then opens it readable for listing; an empty UniqueFd means failure.
UniqueFd openFolderToEmpty(int parent, const char* name) {
    UniqueFd at(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!at) return at;
    struct stat info {};
    if (::fstat(at.get(), &info) != 0) return UniqueFd();
    if ((info.st_mode & S_IRWXU) != S_IRWXU) {
        const std::string self = "/proc/self/fd/" + std::to_string(at.get());
        ::chmod(self.c_str(), (info.st_mode & 07777) | S_IRWXU);
    }
    return UniqueFd(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Lists entry names except "." and "..", in directory order; `error` is 0 or the errno that ended
// the listing early, and the names read so far are still returned.
std::vector<std::string> namesIn(int folder, int& error) {
    std::vector<std::string> names;
    error = 0;
    // fdopendir takes the descriptor it is given and closedir closes it, so a duplicate is used
    // and the caller's stays open; the duplicate shares the file offset, hence the rewind.
    const int listed = ::dup(folder);
    if (listed < 0) {
        error = errno;
        return names;
    }
    DIR* dir = ::fdopendir(listed);
    if (!dir) {
        error = errno;
        ::close(listed);
        return names;
    }
    ::rewinddir(dir);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

namespace {

// Removes `name` in the open folder `parent` with everything in it,
// following no link; each folder gets rwx for its owner through its own
// descriptor before its items go. 0 when it is gone (or already was), else
// the errno value of the first failure; a failure stops none of the others.
int removeItemIn(int parent, const std::string& name) {
    // An item that has vanished counts as removed. A folder is emptied through openFolderToEmpty's
    // descriptor, its items first, before the folder itself is removed.
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(info.st_mode)) return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    int first = 0;
    {
        const UniqueFd folder = openFolderToEmpty(parent, name.c_str());
        if (!folder) {
            if (errno == ENOENT) return 0;
            // No folder any more: whatever took its name is removed as the item.
            if (errno == ENOTDIR || errno == ELOOP)
                return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
            return errno;
        }
        int listing = 0;
        for (const std::string& inner : namesIn(folder.get(), listing)) {
            const int e = removeItemIn(folder.get(), inner);
            // Only the first error is kept; removal goes on.
            if (first == 0) first = e;
        }
        if (first == 0) first = listing;
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) first = errno;
    return first;
}

}  // namespace

// A trailing slash is ignored, so "a/b/" removes "b" in "a". An empty name, "." or ".." gives
// EINVAL; a missing parent gives 0, since there is nothing to remove.
int removeTree(const std::filesystem::path& item) {
    const std::filesystem::path path = item.has_filename() ? item : item.parent_path();
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return EINVAL;
    const std::filesystem::path above = path.parent_path();
    const UniqueFd parent(::open(above.empty() ? "." : above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return errno == ENOENT ? 0 : errno;
    return removeItemIn(parent.get(), name);
}

// Creates each missing level with mode 0700, parents first; levels that exist keep their modes,
// and a non-folder on the way gives ENOTDIR. With only "x" present, "x/y/z" makes "x/y" and then
// "x/y/z".
int makePrivateFolders(const std::filesystem::path& folder) {
    if (folder.empty()) return ENOENT;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT) return errno;
    const std::filesystem::path parent = folder.parent_path();
    // The root's parent is the root itself, which ends the recursion.
    if (!parent.empty() && parent != folder) {
        if (const int e = makePrivateFolders(parent); e != 0) return e;
    }
    // "a/b/" names its last level twice: the folder may exist by now.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// Acts only on items the effective user owns and never follows a link: a folder becomes exactly
// 0700, a regular file keeps only its owner bits (0644 becomes 0600), and other kinds are left
// alone.
void restrictToOwner(const std::filesystem::path& item) {
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0 || info.st_uid != ::geteuid()) return;
    if (S_ISDIR(info.st_mode) && (info.st_mode & 0777) != 0700) {
        ::chmod(item.c_str(), 0700);
    } else if (S_ISREG(info.st_mode) && (info.st_mode & 0077) != 0) {
        ::chmod(item.c_str(), info.st_mode & 0700);
    }
}

// Applies restrictToOwner to `folder` and everything below it; unreadable folders are skipped,
// links to folders are not entered, and any other error ends the walk without a report.
void restrictTreeToOwner(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    restrictToOwner(folder);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        restrictToOwner(it->path());
    }
}

}  // namespace nuv
