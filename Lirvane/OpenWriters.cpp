#include "Lirvane/OpenWriters.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "logging/Log.h"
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

// The start of a small /proc file (`name` under the folder open as `folder`):
// what one read gives, empty when it cannot be read.
std::string readStart(int folder, const char* name) {
    UniqueFd file(::openat(folder, name, O_RDONLY | O_CLOEXEC));
    if (!file) return {};
    std::string text(4096, '\0');
    ssize_t n;
    do {
        n = ::read(file.get(), text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// The value of the line "<key>\t<value>" of a /proc text ("flags:\t0100002"),
// its leading blanks dropped; nothing when no line has that key.
std::optional<std::string_view> fieldOf(std::string_view text, std::string_view key) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
        return line;
    }
    return std::nullopt;
}

// The leading number of `text` in `base`; nothing when it starts with none.
template <class Number>
std::optional<Number> numberAt(std::string_view text, int base) {
    Number value{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || ptr == text.data()) return std::nullopt;
    return value;
}

// Which of `items` the descriptor `name` of the process whose /proc folder
// is open as `process` writes to; nothing also when the descriptor went
// meanwhile. The descriptor's fdinfo (its open flags, and on kernels that
// show it its inode number) is read first, without touching the open item:
// only a descriptor open for writing whose inode number is one of the items'
// is followed to its item, so an item on a network mount that hangs is never
// reached unless it may be one of `items`.
std::optional<ItemId> writtenItem(int process, int fds, const char* name, const std::set<ItemId>& items,
                                  const std::set<ino_t>& inodes) {
    const std::string info = readStart(process, (std::string("fdinfo/") + name).c_str());
    const std::optional<std::string_view> flagsText = fieldOf(info, "flags:");
    if (!flagsText) return std::nullopt;
    const std::optional<unsigned> flags = numberAt<unsigned>(*flagsText, 8);
    if (!flags) return std::nullopt;
    const unsigned mode = *flags & O_ACCMODE;
    if (mode != O_WRONLY && mode != O_RDWR) return std::nullopt;
    if (const std::optional<std::string_view> inoText = fieldOf(info, "ino:")) {
        const std::optional<unsigned long long> inode = numberAt<unsigned long long>(*inoText, 10);
        if (inode && !inodes.contains(static_cast<ino_t>(*inode))) return std::nullopt;
    }
    struct stat target {};
    // The descriptor's link leads to the open item itself, even one deleted
    // or renamed since it was opened.
    if (::fstatat(fds, name, &target, 0) != 0) return std::nullopt;
    const ItemId item{target.st_dev, target.st_ino};
    if (!items.contains(item)) return std::nullopt;
    return item;
}

// What the log says of a process whose descriptors are not looked at.
struct HiddenProcess {
    std::string name;
    unsigned long long started = 0;  // in clock ticks after boot: with the pid, names one process
    bool ours = false;               // its effective user is this user
    bool ended = false;              // a zombie: it holds no descriptors
};
HiddenProcess describeProcess(int process, uid_t user) {
    HiddenProcess hidden;
    const std::string status = readStart(process, "status");
    // "Uid:\t<real>\t<effective>\t<saved>\t<file system>"
    if (const std::optional<std::string_view> uids = fieldOf(status, "Uid:")) {
        std::string_view rest = *uids;
        rest.remove_prefix(std::min(rest.size(), rest.find_first_of("\t ")));
        while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
        hidden.ours = numberAt<unsigned long long>(rest, 10) == static_cast<unsigned long long>(user);
    }
    hidden.name = std::string(fieldOf(status, "Name:").value_or("?"));
    hidden.ended = fieldOf(status, "State:").value_or("").starts_with("Z");
    // "<pid> (<name>) <state> ...": the start time is the 22nd field, the
    // 20th after the name, which may hold blanks and parentheses.
    const std::string stat = readStart(process, "stat");
    std::string_view fields(stat);
    const std::size_t close = fields.rfind(')');
    if (close == std::string_view::npos) return hidden;
    fields.remove_prefix(close + 1);
    for (int field = 3; field < 22 && !fields.empty(); ++field) {
        fields.remove_prefix(std::min(fields.size(), fields.find_first_not_of(' ')));
        fields.remove_prefix(std::min(fields.size(), fields.find(' ')));
    }
    fields.remove_prefix(std::min(fields.size(), fields.find_first_not_of(' ')));
    hidden.started = numberAt<unsigned long long>(fields, 10).value_or(0);
    return hidden;
}

// Logs a process whose descriptors are not looked at, once per process for
// the run of the program.
void noteHiddenProcess(std::string_view pid, const HiddenProcess& hidden) {
    static std::mutex lock;
    static std::set<std::pair<std::string, unsigned long long>> noted;
    {
        const std::lock_guard<std::mutex> held(lock);
        if (!noted.emplace(std::string(pid), hidden.started).second) return;
    }
    NV_LOG_INFO("[OpenWriters] - process {} ({}) of this user does not let its descriptors be read "
                "(it is not dumpable); what it holds open is not looked at",
                pid, hidden.name);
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
    std::set<ino_t> inodes;
    for (const ItemId& item : items) inodes.insert(item.second);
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
            const int error = errno;
            if (error == ENOENT || error == ESRCH) continue;
            // A process of the user that is not dumpable (ssh-agent and
            // gpg-agent make themselves so, and so does a change of user)
            // is passed over as another user's is: the kernel gives its
            // descriptors to root. Such a process of the user would
            // otherwise leave no writer told and no folder removable.
            if (error == EACCES || error == EPERM) {
                struct stat folder {};
                if (::fstatat(process.get(), "fd", &folder, AT_SYMLINK_NOFOLLOW) != 0) continue;  // ended meanwhile
                if (folder.st_uid != user) {
                    const HiddenProcess hidden = describeProcess(process.get(), user);
                    if (hidden.ours && !hidden.ended) noteHiddenProcess(entry->d_name, hidden);
                    continue;
                }
            }
            found.complete = false;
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
            if (const auto item = writtenItem(process.get(), ::dirfd(list.get()), fd->d_name, items, inodes)) {
                found.written.insert(*item);
                if (found.written.size() == items.size()) return found;
            }
        }
    }
    return found;
}

}  // namespace nuv
