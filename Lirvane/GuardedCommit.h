#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Lirvane/RemovalGate.h"
#include "Lirvane/SaveQuiet.h"
#include "logging/Encryption.h"
#include "platform/Error.h"

namespace nuv {

class DownloadStagingFile;

// What the caller did with a content found in the working copy's place that
// is neither the recorded content nor the download's own (a save made
// meanwhile, or a file the service's new name now falls on).
struct SaveFoundStep {
    enum class Kind {
        LookAgain,          // it was taken care of (sent, copied, moved away): look at the place again
        Checked,            // take the place of `checked`, which the caller's own look read
        KeptNewest,         // a save sent meanwhile is the newest version: the download is older
        KeptNotPlaced,      // a save could go neither to the service nor to the desktop
        KeptUnreadable,     // what is there cannot be read: never taken for a known content
        StillBeingWritten,  // still being written at the quiet rule's deadline
        PlaceHeld,          // it stays where it is (the user was told)
        Failed,             // `reason` says why; it stays where it is
    };
    Kind kind = Kind::LookAgain;
    std::optional<CheckedItem> checked;
    std::string reason;
};

// How one download takes the working copy's place. The routine holds the
// rule; the caller brings what differs between the callers.
struct GuardedCommitSteps {
    std::filesystem::path workingCopy;
    // The SHA-1 of the staged download.
    std::string downloadedSha1;
    SaveQuietRule quiet;
    // The SHA-1 the record holds now; read at every look, since sending a
    // save or copying it to the desktop records it.
    std::function<std::optional<std::string>()> recordedSha1;
    // A content in place that is neither recorded nor the download's: sent
    // as a save, copied to the desktop or moved there.
    std::function<SaveFoundStep(const Encryption::FileDigest& digest)> saveFound;
    // Something that is not a regular file (a folder, a link) in place: true
    // once it was moved away, and the place is looked at again; false (or
    // none given) when it stays, and the download does not take its place.
    std::function<bool()> notAFile;
    // Run before each attempt's check, under the file id's lock where the
    // caller holds one: leftovers of a commit cut short are recovered here.
    std::function<void()> beforeEachCheck;
    // Run just before the staged file is named and put in place.
    std::function<void()> beforeStagedFileNamed;
    // Run after the last look, just before the replace (tests: a save lands there).
    std::function<void(const std::filesystem::path&)> beforeReplace;
};

struct GuardedCommitResult {
    enum class Outcome {
        Replaced,           // the download is in the working copy's place
        KeptNewest,         // the working copy holds a save that became the newest version
        KeptNotPlaced,      // the working copy holds a save that could be placed nowhere
        KeptUnreadable,     // the working copy cannot be read
        StillBeingWritten,  // not quiet by the deadline, or saved again at every attempt
        InUse,              // a program holds the working copy open for writing
        WriterUnknown,      // whether a program writes to the working copy cannot be told
        PlaceHeld,          // something the download may not replace stays in place (the user was told)
        Failed,             // `reason` says why, and where a save is when one was set aside
    };
    Outcome outcome = Outcome::Failed;
    // StillBeingWritten: every attempt found the working copy saved again.
    bool attemptsUsedUp = false;
    std::string reason;
};

// Puts the staged download in the working copy's place only once nothing of
// what is there would be lost: the place is looked at again and again (at
// most a few times; an editor that saves at every look keeps its working
// copy), each content in place is hashed once it rests, and the download
// takes the place of exactly the item hashed (or of nothing, by the
// exclusive move), which no program holds open for writing.
GuardedCommitResult commitOverWorkingCopy(DownloadStagingFile& staged, const GuardedCommitSteps& steps);

}  // namespace nuv
