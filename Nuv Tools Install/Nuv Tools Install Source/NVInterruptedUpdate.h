#pragma once

// Finishing an update or rollback that was cut short (the installer killed,
// the machine off), from the install folder alone. nuv-open, which the login
// entries run, does it before it starts anything, so the next login starts a
// complete suite even when no installer runs again.
//
// What tells it which: an update moves the installed applications into
// "rollback" before it copies the new ones in, each copy renamed into place
// whole; a rollback takes the new ones out of place and renames the kept ones
// back; the installer holds its run lock throughout and removes "rollback"
// last. So, with the lock free:
// - no rollback folder, or none of its applications kept: nothing was cut
//   short (only the folder, and temporaries, are left to remove);
// - every kept application has one in place: the update had copied the whole
//   new suite; the kept copies go;
// - otherwise the update or rollback stopped half-way: the applications in
//   place that have a kept copy go, and the kept copies are renamed back, so
//   the previous suite is whole again.
// Either way the extension the update turned off is registered again before
// the rollback folder goes.
// A run lock that is held means an installer (or another nuv-open) is at
// work: nothing is touched. While it is held and the rollback folder is
// there, the update is being finished or carried out: the call waits, up to
// `patience`, until the holder lets go or the folder is gone, so that what
// the caller starts next comes from the whole suite.
// Links themselves (never what they point to) are moved and removed.
//
// Self-contained (no logging facility, no Qt): nuv-open links it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "NVInstallLocations.h"

namespace nuv {

struct NVInterruptedUpdateOutcome {
    enum class Kind {
        NothingToDo,      // no rollback folder
        InstallerRuns,    // the run lock is held: left as it is
        FinishedUpdate,   // the new suite was whole: the kept copies removed
        RolledBack,       // the previous suite put back
        Failed,           // a step failed; `notes` say which
    };
    Kind kind = Kind::NothingToDo;
    // One line per change made or step failed, for the caller's log.
    std::vector<std::string> notes;
};

// The run lock lies at installerRunLockPath() (NVInstallLocations.h).

// `registerExtension`, when given, registers the file-manager extension, with
// the run lock held, and answers whether that is settled (its registration
// files were written, or the suite has none to write; registrationSettled):
// after an update was finished or rolled back, before its rollback folder
// goes (a kill in between leaves the folder, and the next call registers);
// and whenever the marker of NVExtensionRegistration.h says a run cut short
// left the extension off (with no rollback folder, only when the run lock is
// free at once: a holder registers it itself). A settled registration
// removes the marker.
NVInterruptedUpdateOutcome finishInterruptedUpdate(
    const std::filesystem::path& installFolder,
    const std::function<bool(NVInterruptedUpdateOutcome&)>& registerExtension = {},
    std::chrono::milliseconds patience = std::chrono::minutes(2));

}  // namespace nuv
