#pragma once

// The low-level file work every part of the suite shares: descriptor owners,
// complete writes, files replaced atomically and durably, and UTF-8 decoding.
// (The crash reporter's writer, which must stay async-signal-safe, keeps its
// own.)
//
//   nuv::AtomicFile file;
//   if (!file.open(target, 0600, &error)) ...
//   if (!file.write(bytes, &error) || !file.commit(&error)) ...
//   // or, for bytes already in memory:
//   nuv::replaceFileAtomically(target, bytes, 0644, &error);

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace nuv {

// Owns a file descriptor and closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up without closing it.
    int release();
    // Closes the descriptor held (if any) and takes `fd`.
    void reset(int fd = -1);
    // Closes the descriptor now: 0, or the errno value of a failed close
    // (a late write error on some file systems).
    int close();

private:
    int fd_ = -1;
};

// Writes all of `bytes` to `fd`, continuing after short writes and EINTR.
// 0, or the errno value of the write that failed.
int writeAll(int fd, std::string_view bytes);

// The bytes of a small file, read to its end with plain reads; nothing when it
// cannot be opened or read (a /proc file of a process that ended between the
// open and the read fails with ESRCH) or holds more than `limit` bytes. Never
// throws, unlike reading through a stream buffer iterator.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit = 1 << 20);

// Makes the folder's entries (a rename or a new file in it) durable. File
// systems that cannot flush a folder count as done. 0 or an errno value.
int syncFolder(const std::filesystem::path& folder);

// What tells one version of a file from another without reading it: the
// item (device and inode), its size and its modification time. The change
// time is left out on purpose: a rename or an exchange changes it, not the
// content.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    static FileIdentity of(const struct stat& info) {
        return {info.st_dev, info.st_ino, info.st_size, info.st_mtim};
    }
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

// How a replace that is guarded by what a check saw ended.
enum class GuardedReplace {
    Replaced,       // the new file is in place; what the check saw is gone
    TargetChanged,  // the target was not what the check saw: it stays, the new file waits under its own name
    TargetInUse,    // the caller's rule keeps the target (a program writes to it): it stays, the new file waits
    Failed,         // the error says why; the target is as it was
};

// What the caller's rule says of an item that a replace would remove.
enum class ItemVerdict {
    Removable,  // it may go
    Changed,    // it is not what the caller's check saw
    Held,       // it must stay for now (a program holds it open for writing, or none can tell)
};
using MayRemoveItem = std::function<ItemVerdict(const std::filesystem::path& item)>;

// Where a removal makes its bin: a folder in `root` (outside whatever goes,
// and on its file system) named `prefix`, random digits, then `suffix`. An
// item keeps its name and its place under `from` in the bin: what was
// <from>/Drafts/notes.txt is <bin>/Drafts/notes.txt there, so whoever finds
// the bin finds each item as it was named (what lies outside `from` goes
// to the bin's top).
struct RemovalBinPlace {
    std::filesystem::path root;
    std::string prefix;
    std::string suffix;
    std::filesystem::path from;
};

// The one way an item that may hold a save is unlinked: never by a name
// another program can still reach. The item first moves (one rename, never
// across file systems) into a folder of the removal's own, made on first use
// with mode 0700 and a name no one can guess; there it is judged once more,
// and only then unlinked. What the judge keeps goes back to its name while
// that is free; where something took the name meanwhile, it stays in the bin,
// and the bin stays with it for a later run. In the bin each item keeps its
// name and the folder it came from (RemovalBinPlace).
class RemovalBin {
public:
    explicit RemovalBin(RemovalBinPlace place) : place_(std::move(place)) {}
    ~RemovalBin() { close(); }
    RemovalBin(const RemovalBin&) = delete;
    RemovalBin& operator=(const RemovalBin&) = delete;

    // An item moved into the bin: the index of its name in the call, and its
    // path there.
    struct Moved {
        std::size_t index = 0;
        std::filesystem::path path;
    };
    // Asked once for all the items one call moved: a verdict for each, in
    // order. The bin takes no look of its own: a program may write and close
    // an item after its move, so the judge asks for writers first and only
    // then looks at each item.
    using Judge = std::function<std::vector<ItemVerdict>(const std::vector<Moved>& moved)>;
    enum class Outcome {
        Unlinked,  // judged in the bin and unlinked
        Gone,      // nothing was at the name (or in the bin) any more
        Back,      // the judge kept it: back at its name
        InBin,     // the judge kept it and its name was taken: it stays in the bin
        Failed,    // it could not be moved or unlinked (`error`); it is at its name
    };
    struct Result {
        Outcome outcome = Outcome::Failed;
        int error = 0;
    };
    // Unlinks each of `names` (items that are no folders) of the open folder
    // `folder`, at `at`, this way; a result for each name, in order. An item
    // whose place in the bin is taken stays at its name (EEXIST).
    std::vector<Result> unlinkEach(int folder, const std::filesystem::path& at, const std::vector<std::string>& names,
                                   const Judge& judge);
    // Removes the bin when it is empty: 0 (also when none was made),
    // ENOTEMPTY while items stay in it, or an errno value.
    int close();
    // Empty until the bin is made.
    const std::filesystem::path& path() const { return path_; }

private:
    int make();
    // The place in the bin of the items of the folder at `at` (empty: the
    // bin itself), its folders made as needed. 0 or an errno value.
    int placeFor(const std::filesystem::path& at, std::filesystem::path& place);

    RemovalBinPlace place_;
    std::filesystem::path path_;
    UniqueFd fd_;
    // The folders made in the bin, each after the folder that holds it.
    std::vector<std::filesystem::path> folders_;
};

// A file that replaces `target` only once it is whole: its bytes go to a
// temporary file beside the target (".<name>.tmp-<random>", same folder, so
// the rename never crosses file systems), and `commit` flushes it, renames it
// onto the target and flushes the folder. Until then the target is untouched;
// a file that goes without a commit takes its temporary file with it.
class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile() { discard(); }
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file with `mode` (the umask applies). The
    // target's folder must exist.
    bool open(const std::filesystem::path& target, mode_t mode, Error* error = nullptr);
    // The same with a temporary file that has no name until `commit` gives
    // it one just before the rename (where the file system can make such a
    // file; elsewhere as `open`): a process that ends before then, however
    // abruptly, leaves nothing in the folder.
    bool openUnnamed(const std::filesystem::path& target, mode_t mode, Error* error = nullptr);
    bool write(std::string_view bytes, Error* error = nullptr);
    // Flushes and closes the temporary file, renames it onto the target and
    // flushes the folder. On failure the temporary file is removed and the
    // target is as it was (or already replaced, if only the folder's flush
    // failed).
    bool commit(Error* error = nullptr);
    // Removes the temporary file; the target stays as it was.
    void discard();

    // Flushes the temporary file to disk, so that a later replace takes no
    // time that grows with its size.
    bool sync(Error* error = nullptr);
    // Puts the temporary file (synced first) in place of the target only
    // when the target is still `expected`, a regular file of that identity,
    // and `mayRemove` lets it go (nothing: the target must be absent, and the
    // new file moves in with the exclusive move). The rule is asked before
    // anything moves and again of the item taken out of the target's place:
    // the two are exchanged in one step, then what came out is compared and
    // asked about; anything else (another version, a folder, a link, a file a
    // program writes to) goes back in place and is never removed. Where the
    // file system cannot exchange, the target is renamed aside and judged
    // there, and the new file moves in only where nothing is. When a save
    // replaced the new file in the moment it was in place, that save stays
    // and the new file's content is staged again. The temporary file stays
    // open (and named) after TargetChanged and TargetInUse, for another
    // attempt. What came out of the target's place and may go leaves through
    // a RemovalBin at `bin`, asked once more there: kept, it stays beside the
    // target under its hidden name, a leftover for the working folder's next
    // look, while the new file is in place.
    GuardedReplace commitOver(const std::optional<FileIdentity>& expected, const MayRemoveItem& mayRemove,
                              const RemovalBinPlace& bin, Error* error = nullptr);
    // Makes commitOver act as on a file system without the exchange (tests).
    static void setExchangeUnavailableForTesting(bool unavailable);

    int fd() const { return fd_.get(); }
    bool isOpen() const { return fd_.valid(); }
    // Empty while the temporary file has no name.
    const std::filesystem::path& temporaryPath() const { return temporary_; }
    const std::filesystem::path& target() const { return target_; }

private:
    // Links the unnamed temporary file into the target's folder.
    int nameTemporary();
    // The two ways commitOver swaps the files: one exchange, or the target
    // moved aside where the file system cannot exchange.
    // exchangeOver answers nothing where the file system cannot exchange.
    std::optional<GuardedReplace> exchangeOver(const FileIdentity& expected, const MayRemoveItem& mayRemove,
                                               const RemovalBinPlace& bin, const struct stat& own, Error* error);
    GuardedReplace moveAsideOver(const FileIdentity& expected, const MayRemoveItem& mayRemove,
                                 const RemovalBinPlace& bin, Error* error);
    // Copies the content of the temporary file, whose name a save took, into
    // a new unnamed temporary file: 0 or an errno value.
    int restage();
    GuardedReplace failed(const std::string& what, int e, Error* error);
    GuardedReplace replaced(Error* error);

    UniqueFd fd_;
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    mode_t mode_ = 0600;
};

// The names of the hidden items an AtomicFile puts beside its target:
// ".<stem>.tmp-<random>" for the new file, ".<stem>.old-<random>" for the
// target set aside where the file system cannot exchange. The stem is the
// target's name, cut on a character boundary so that the whole name stays
// within NAME_MAX.
std::string temporaryStem(std::string name);
// The stem such an item's name was made from; nothing for any other name.
std::optional<std::string> stemOfHiddenItem(std::string_view name);

// Whether `a` and `b` name one file or folder (device and inode, links
// followed): a home reached through a symbolic link and its resolved path are
// the same. False when either cannot be reached.
bool sameFileIdentity(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `item` lies in `folder` or below it, compared by identity: each
// folder above `item` that still exists (one may have been removed since
// `item` was named) is compared with `folder` by device and inode.
bool liesWithinFolder(const std::filesystem::path& item, const std::filesystem::path& folder);

// Moves `from` to `to` in one step unless something is at `to` (EEXIST):
// never replaces. Where the file system has no exclusive rename, a file is
// hard-linked (exclusive too) and its old name removed, and a folder claims
// its new name with an empty folder, the only thing the rename may then
// replace. 0 or an errno value.
int moveExclusively(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes `item` and, for a folder, everything in it, walking by descriptors
// and following no link (a link is removed as the link); each folder gets rwx
// for its owner through its own descriptor (openFolderToEmpty) before its
// items go, so folders kept read-only (a copied payload's rwx bits) go too.
// 0 (also when nothing was there) or the errno value of the first failure; a
// failure stops none of the other removals.
int removeTree(const std::filesystem::path& item);

// Opens the folder `name` in `parent` (a path when `parent` is AT_FDCWD) for
// listing, never through a link, after giving its owner rwx where it was kept
// read-only: through the descriptor of the folder that was opened, whatever
// took its name since. Nothing, with errno set, when it cannot be opened;
// ENOTDIR or ELOOP when it is no folder.
UniqueFd openFolderToEmpty(int parent, const char* name);

// The names in the open folder `folder`, from its start ("." and ".." left
// out); 0 or the errno value of the listing in `error`.
std::vector<std::string> namesIn(int folder, int& error);

// What is the user's own (documents, records, logs, the metrics store) is
// kept from other users: its folders are 0700 and its files have no group or
// other bits. makePrivateFolders creates `folder` and every missing folder
// above it with mode 0700 (folders already there keep theirs): 0 or an errno
// value.
int makePrivateFolders(const std::filesystem::path& folder);
// Tightens `item` when it is a folder (to 0700) or a regular file (group and
// other bits off) of this user that an earlier version left open; a symbolic
// link and anything of another user are left alone.
void restrictToOwner(const std::filesystem::path& item);
// The same for `folder` and everything below it, links never followed.
void restrictTreeToOwner(const std::filesystem::path& folder);

// Replaces `path` by `bytes` through an AtomicFile; a new file gets `mode`.
bool replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                           Error* error = nullptr);

// True when `bytes` is well-formed UTF-8: no overlong forms, surrogates,
// characters above U+10FFFF or cut sequences.
bool isValidUtf8(std::string_view bytes);

// `bytes` made well-formed UTF-8: each byte that starts no well-formed
// sequence becomes U+FFFD; valid text comes back unchanged.
std::string validUtf8Text(std::string_view bytes);

// The byte length of the well-formed UTF-8 sequence at `at` (1 to 4), or 0
// when the bytes there start none (or `at` is past the end).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

// Decodes the character at `at` and moves `at` past it. A byte that starts no
// well-formed sequence gives nothing and `at` moves by one byte.
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& at);

}  // namespace nuv
