/*
 * Keeps the extension-off marker as a plain file at extensionOffMarkerPath(). Writing it creates
 * its folder, flushes the file and then the folder. Checking it is a single lstat, and clearing it
 * unlinks the file and flushes the folder. Every call that can fail returns 0 or an errno value.
 */
#include "NVExtensionRegistration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/FileIO.h"

namespace nuv {
namespace fs = std::filesystem;

int markExtensionOff(const fs::path& installFolder) {
    const fs::path marker = extensionOffMarkerPath(installFolder);
    std::error_code ec;
    fs::create_directories(marker.parent_path(), ec);
    if (ec) return ec.value();
    // O_CREAT without O_EXCL reopens a marker that is already there, so marking twice succeeds.
    // O_NOFOLLOW makes a link at the marker's path fail instead of being written through.
    UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return errno;
    if (::fsync(fd.get()) != 0) return errno;
    if (const int e = fd.close(); e != 0) return e;
    return syncFolder(marker.parent_path());
}

bool isExtensionMarkedOff(const fs::path& installFolder) {
    struct stat info {};
    // lstat does not follow links, so any item at the path, a dangling link included, counts as
    // the marker.
    return ::lstat(extensionOffMarkerPath(installFolder).c_str(), &info) == 0;
}

int clearExtensionOffMarker(const fs::path& installFolder) {
    const fs::path marker = extensionOffMarkerPath(installFolder);
    // A marker that is already gone counts as cleared, and the folder is then not flushed.
    if (::unlink(marker.c_str()) != 0) return errno == ENOENT ? 0 : errno;
    return syncFolder(marker.parent_path());
}

bool registrationSettled(bool turnedOn, const Error& error) {
    return turnedOn || (error.domain == "NSPOSIXErrorDomain" && error.code == ENOENT);
}

}  // namespace nuv
