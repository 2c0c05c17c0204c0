#pragma once

#include <filesystem>
#include <optional>
#include <string>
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
// goes by: the item is still what `checked` saw (device, inode, size and
// modification time; "nothing there" allows only nothing) and no program
// holds it open for writing.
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

}  // namespace nuv
