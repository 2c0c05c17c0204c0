#include "Lirvane/OpenWriters.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileIO.h"

namespace nuv {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool isNumber(std::string_view name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// The open flags in an fdinfo text ("flags:\t0100002"); nothing when absent.
std::optional<unsigned> openFlags(std::string_view fdinfo) {
    for (std::size_t at = 0; at < fdinfo.size();) {
        std::size_t end = fdinfo.find('\n', at);
        if (end == std::string_view::npos) end = fdinfo.size();
        std::string_view line = fdinfo.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("flags:")) continue;
        line.remove_prefix(6);
        while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
        unsigned flags = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), flags, 8);
        if (ec != std::errc() || ptr == line.data()) return std::nullopt;
        return flags;
    }
    return std::nullopt;
}

// Which of `items` the descriptor `name` of the process whose /proc folder
// is open as `process` writes to; nothing also when the descriptor went
// meanwhile.
std::optional<ItemId> writtenItem(int process, int fds, const char* name, const std::set<ItemId>& items) {
    struct stat target {};
    // The descriptor's link leads to the open item itself, even one deleted
    // or renamed since it was opened.
    if (::fstatat(fds, name, &target, 0) != 0) return std::nullopt;
    const ItemId item{target.st_dev, target.st_ino};
    if (!items.contains(item)) return std::nullopt;
    UniqueFd info(::openat(process, (std::string("fdinfo/") + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!info) return std::nullopt;
    char buffer[4096];
    ssize_t n;
    do {
        n = ::read(info.get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    const std::optional<unsigned> flags = openFlags(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!flags) return std::nullopt;
    const unsigned mode = *flags & O_ACCMODE;
    if (mode != O_WRONLY && mode != O_RDWR) return std::nullopt;
    return item;
}

}  // namespace

OpenWriter findOpenWriter(dev_t device, ino_t inode) {
    const OpenForWriting found = findOpenWriters({{device, inode}});
    if (!found.written.empty()) return OpenWriter::Present;
    return found.complete ? OpenWriter::None : OpenWriter::Unknown;
}

OpenForWriting findOpenWriters(const std::set<ItemId>& items) {
    OpenForWriting found;
    if (items.empty()) return found;
    const DirHandle proc(::opendir("/proc"));
    if (!proc) {
        found.complete = false;
        return found;
    }
    const uid_t user = ::geteuid();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(proc.get());
        if (!entry) {
            if (errno != 0) found.complete = false;
            break;
        }
        if (!isNumber(entry->d_name)) continue;
        UniqueFd process(::openat(::dirfd(proc.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat owner {};
        // A process that ended meanwhile holds nothing.
        if (!process || ::fstat(process.get(), &owner) != 0 || owner.st_uid != user) continue;
        UniqueFd fdFolder(::openat(process.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fdFolder) {
            if (errno != ENOENT && errno != ESRCH) found.complete = false;
            continue;
        }
        const int fds = fdFolder.get();
        const DirHandle list(::fdopendir(fdFolder.release()));
        if (!list) {
            ::close(fds);
            found.complete = false;
            continue;
        }
        while (const dirent* fd = ::readdir(list.get())) {
            if (!isNumber(fd->d_name)) continue;
            if (const auto item = writtenItem(process.get(), ::dirfd(list.get()), fd->d_name, items)) {
                found.written.insert(*item);
                if (found.written.size() == items.size()) return found;
            }
        }
    }
    return found;
}

}  // namespace nuv
