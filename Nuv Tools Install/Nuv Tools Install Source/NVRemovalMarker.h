#pragma once

// A removal of the suite under way, as nuv-open sees it. The installer holds
// its run lock through an update too, and starts the new programs through
// nuv-open then, so the lock alone does not tell a removal: a removal also
// leaves a marker beside the run lock for as long as it runs. nuv-open starts
// nothing while the marker is there and the run lock is held; a removal that
// was killed lets go of the lock (flock), so a marker it left holds nobody up,
// and the next installer run removes it.
//
// Self-contained (no logging facility, no Qt): nuv-open links it.

#include <chrono>
#include <filesystem>
#include <functional>

#include "NVInstallLocations.h"

namespace nuv {

// The marker lies at removalMarkerPath() (NVInstallLocations.h).

// Writes the marker. 0 or an errno value.
int markRemovalUnderWay(const std::filesystem::path& installFolder);

// Removes the marker (none there is no error). 0 or an errno value.
int clearRemovalMarker(const std::filesystem::path& installFolder);

// The marker is there and some process holds the run lock.
bool isRemovalUnderWay(const std::filesystem::path& installFolder);

enum class NVRemovalWait {
    NoneUnderWay,  // no removal ran: nothing was waited for
    Ended,         // a removal ran and has ended
    StillRunning,  // a removal still runs after `patience`
};

// Waits, polling, while a removal is under way, at most `patience`;
// `onWaiting` runs once, when the wait begins.
NVRemovalWait waitForRemoval(const std::filesystem::path& installFolder, std::chrono::milliseconds patience,
                             const std::function<void()>& onWaiting = {});

}  // namespace nuv
