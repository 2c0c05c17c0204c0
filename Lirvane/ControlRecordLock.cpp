#include "Lirvane/ControlRecordLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string>

#include "logging/Log.h"

namespace nuv {
namespace {

// File ids share a fixed set of mutexes by hash; ids that share one only wait
// for each other, and the set never grows.
std::mutex& mutexFor(std::string_view fileId) {
    static std::array<std::mutex, 64> mutexes;
    return mutexes[std::hash<std::string_view>{}(fileId) % mutexes.size()];
}

}  // namespace

ControlRecordLock::ControlRecordLock(std::string_view fileId, const std::filesystem::path& controlFolder)
    : inProcess_(mutexFor(fileId)) {
    const std::filesystem::path lockPath = controlFolder / "fileinfo.plist.lock";
    fd_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return;  // no control folder: nothing to share with other processes
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        NV_LOG_WARNING("[NUVLocalFileOperations] - could not lock the control record of {}: errno {}",
                       std::string(fileId), errno);
        fd_.reset();
        return;
    }
}

// Closing the descriptor (fd_ goes first) releases the flock.
ControlRecordLock::~ControlRecordLock() = default;

}  // namespace nuv
