#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/Encryption.h"
#include "platform/FileIO.h"

namespace nuv {

// What a check saw of an item that may hold a save (a working copy, a file in
// a working folder or in a folder set aside, a hidden leftover beside them):
// made only from a digest that read the item through one descriptor and saw
// it the same before and after reading, or "nothing there". An identity from
// a look that read nothing is no ground to remove anything.
class CheckedItem {
public:
    static CheckedItem nothingThere() { return CheckedItem(); }
    // Nothing unless the digest read the item whole and saw no change.
    static std::optional<CheckedItem> fromDigest(const Encryption::FileDigest& digest);

    bool isNothing() const { return !identity_; }
    const std::optional<FileIdentity>& identity() const { return identity_; }
    const std::string& sha1() const { return sha1_; }

private:
    CheckedItem() = default;
    std::optional<FileIdentity> identity_;
    std::string sha1_;
};

// What the one rule says of an item about to be unlinked or replaced.
enum class RemovalVerdict {
    Allowed,        // it is what the check saw, and no program holds it open for writing
    Changed,        // something else is there now (other content, a folder, a link; anything where nothing was)
    InUse,          // a program holds it open for writing: its next write would go nowhere
    WriterUnknown,  // whether a program writes to it cannot be told: it stays as though one did
};

// The rule every step that unlinks or replaces an item that may hold a save
// goes by: no program holds it open for writing, and, looked at only once
// that is asked, it is still what `checked` saw (device, inode, size and
// modification time; "nothing there" allows only nothing). In that order a
// program that wrote and closed the item just before the writer check is
// seen by the look.
RemovalVerdict mayRemove(const std::filesystem::path& item, const CheckedItem& checked);

// The same for many items, with one look at the processes for all those no
// lease answers for.
std::vector<RemovalVerdict> mayRemoveEach(const std::vector<std::pair<std::filesystem::path, CheckedItem>>& items);

// The rule as AtomicFile::commitOver asks it, for the item `checked` saw;
// `last`, when given, receives the verdict on the last item asked about, so a
// caller can tell a writer from a writer no one can see.
MayRemoveItem removalGateFor(const CheckedItem& checked, RemovalVerdict* last = nullptr);

// The verdict as commitOver takes it.
ItemVerdict asItemVerdict(RemovalVerdict verdict);

// An item under a folder about to go, as the removal's look saw it, with what
// the gate said of it. Only these items are ever deleted.
struct JudgedItem {
    std::filesystem::path path;
    mode_t type = 0;  // the S_IFMT bits the look saw
    FileIdentity identity;
    RemovalVerdict verdict = RemovalVerdict::Changed;

    // A regular file as its digest read it, with the gate's verdict.
    static JudgedItem file(const std::filesystem::path& path, const CheckedItem& checked, RemovalVerdict verdict);
    // A symbolic link or a special file (a FIFO, a socket, a device) as a look
    // saw it: it holds no one's save, and goes while it is unchanged. A
    // regular file or a folder is never allowed this way.
    static JudgedItem unchangedSince(const std::filesystem::path& path, mode_t mode, const FileIdentity& seen);
};

// What removeJudged did.
struct JudgedRemoval {
    // `top` is gone (or nothing was there).
    bool gone = false;
    // When not gone: the errno value of a removal that failed, and the item;
    // 0 when only what the gate did not allow, or what changed or appeared
    // since the look, stays.
    int error = 0;
    std::filesystem::path failed;
    // Where an item stays that changed after its last look and whose place
    // something else took meanwhile: the removal's bin, kept for a later run.
    std::filesystem::path keptIn;
};

// A folder a removal set aside is named this, then a number and the file id.
inline constexpr std::string_view kRemovalAsidePrefix = ".removing-";

// The bin (RemovalBin) of a removal of items of `folder`, file id `fileId`'s
// working folder or a folder of it set aside: in the documents folder that
// holds it, beside every working folder and on their file system, named as a
// folder set aside for the file id, with a number no one can guess. Each item
// keeps its name and its place under `folder` in it. A bin a killed removal
// left is finished as such a folder: every file in it read and judged, none
// deleted unread, and what is rescued reaches the desktop under its own name.
RemovalBinPlace removalBinFor(const std::filesystem::path& folder, std::string_view fileId);

// The one way a removal deletes: `top` and what lies under it go exactly as
// `judged` allows, then each folder emptied, from the bottom up, `top` last.
// The walk starts from a descriptor of `top` and never follows a link (a link
// is removed as the link). Nothing is unlinked by a name another program can
// still reach: what the gate allowed moves into the removal's bin at `bin`
// first, is asked there once more (for a file, whether a program holds it
// open for writing; then, looked at again, whether it is still of the kind
// and identity its look saw), and only then unlinked; anything else goes
// back to its name, where the next look finds it, or, where its name was
// taken meanwhile, stays in the bin. A save renamed over a name after its
// item moved lands at the name, as new.
// Folders kept read-only are opened (u+rwx) so their entries can go. A
// folder that is not empty (something appeared, or stays by the gate's word)
// stays with what is in it. `top` that is no folder is one item judged like
// any other. Items are named as `top` joined with their names below it.
// `steps` are for tests.
struct RemovalSteps {
    // Runs for each item after its last look, just before it leaves its place.
    std::function<void(const std::filesystem::path& item)> beforeUnlink;
    // Runs once the items of one folder are in the bin, just before the
    // writer check there; it gets their paths in the bin.
    std::function<void(const std::vector<std::filesystem::path>& inBin)> beforeWriterCheck;
};
JudgedRemoval removeJudged(const std::filesystem::path& top, const std::vector<JudgedItem>& judged,
                           const RemovalBinPlace& bin, const RemovalSteps& steps = {});

}  // namespace nuv
