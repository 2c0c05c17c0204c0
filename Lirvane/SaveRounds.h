#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Lirvane/RemovalGate.h"

namespace nuv {

class NUVRemoteFileOperations;

// How the saves of a working copy were sent, one round after the other, until
// it rested.
struct SaveRounds {
    enum class End {
        AtRest,         // the working copy holds what the record says is on the service or the desktop
        Stopped,        // the caller's stop rule took what the working copy holds
        NotQuiet,       // still being written at the quiet rule's deadline: left as it is
        Missing,        // no working copy (or something that is not a regular file)
        Unreadable,     // the working copy cannot be read: never taken for sent content
        NotPlaced,      // a save could go neither to the service nor to the desktop
        TooManyRounds,  // still saved again and again after the last round
    };
    End end = End::AtRest;
    // AtRest and Stopped, when the working copy was hashed: the file that
    // was read whole, unchanged from before the read to after it, and its SHA-1.
    std::optional<CheckedItem> checked;
    // Saves sent; whether the last became a version, and the newest version
    // of the file itself (not a copy's, nor a desktop copy).
    int sent = 0;
    bool lastStoredAsVersion = false;
    bool lastIsNewestVersion = false;
    std::string localFileName;
};

// Asked with the working copy's SHA-1 before a round sends it: true to stop
// there (the content is taken care of by the caller).
using StopBeforeSending = std::function<bool(const std::string& sha1, const SaveRounds& soFar)>;

// Sends the saves of the file id's working copy until it rests, with the file
// id's lock held by the caller. Each round waits for the working copy by the
// save quiet rule, hashes it, and sends what the record does not hold (a new
// version, or on a conflict a new copy or a desktop copy, with their
// alerts); a save made while one was sent is found by the next round.
// `hashFirst` false lets the first round go straight to the snapshot (an
// event said there is a save). A working copy that changed while it was
// hashed is looked at again.
SaveRounds sendSavesUntilAtRest(NUVRemoteFileOperations& operations, const std::string& fileID, int mostRounds,
                                bool hashFirst, const StopBeforeSending& stop = {});

}  // namespace nuv
