/*
 * Records and detects a removal of the suite that is under way, using a marker file beside the
 * installer's run lock. markRemovalUnderWay creates the marker, and clearRemovalMarker deletes it.
 * isRemovalUnderWay needs both the marker and a run lock that another process holds, so a marker
 * left by a killed removal blocks nothing. waitForRemoval polls that test every 100 ms until it
 * turns false or the patience runs out.
 */
#include "NVRemovalMarker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/FileIO.h"

namespace nuv {
namespace fs = std::filesystem;

namespace {

// Whether another process holds the run lock. Asked without creating the
// lock file; a shared lock taken here is let go of at once.
bool runLockHeld(const fs::path& installFolder) {
    // A missing lock file, or a link in its place (O_NOFOLLOW), counts as no lock held.
    UniqueFd fd(::open(installerRunLockPath(installFolder).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    int result;
    do {
        result = ::flock(fd.get(), LOCK_SH | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    // Only EWOULDBLOCK means another process holds an exclusive lock; any other failure reads as
    // not held.
    return result != 0 && errno == EWOULDBLOCK;
}

}  // namespace

int markRemovalUnderWay(const fs::path& installFolder) {
    const fs::path marker = removalMarkerPath(installFolder);
    // Without O_TRUNC an existing marker is opened as it is, so marking twice succeeds.
    UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return errno;
    return fd.close();
}

int clearRemovalMarker(const fs::path& installFolder) {
    if (::unlink(removalMarkerPath(installFolder).c_str()) != 0) return errno == ENOENT ? 0 : errno;
    return 0;
}

bool isRemovalUnderWay(const fs::path& installFolder) {
    struct stat info {};
    return ::lstat(removalMarkerPath(installFolder).c_str(), &info) == 0 && runLockHeld(installFolder);
}

NVRemovalWait waitForRemoval(const fs::path& installFolder, std::chrono::milliseconds patience,
                             const std::function<void()>& onWaiting) {
    // An empty folder returns NoneUnderWay without calling onWaiting or touching the file system.
    if (installFolder.empty() || !isRemovalUnderWay(installFolder)) return NVRemovalWait::NoneUnderWay;
    if (onWaiting) onWaiting();
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (isRemovalUnderWay(installFolder)) {
        // The deadline is checked before each sleep, so with 300 ms of patience StillRunning comes
        // after about four polls.
        if (std::chrono::steady_clock::now() >= deadline) return NVRemovalWait::StillRunning;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return NVRemovalWait::Ended;
}

}  // namespace nuv
