/*
 * Lists the processes under `<root>/proc` in pid order. Numeric directory names become pids. Each
 * process is named from its exe link, and it gets an executable only when the running file still
 * matches the file at that path by device and inode. Processes with no readable exe link are named
 * from comm, completed from cmdline when truncated. A process that vanishes before its comm is
 * read is skipped.
 */
#include "platform/linux/ProcProcessList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace nuv {
namespace fs = std::filesystem;

namespace {

// Only a whole positive decimal string counts: "42" gives 42, while "self", "12a" or "0" give
// nothing, so non-process entries are dropped.
std::optional<int> processIdOf(std::string_view name) {
    int pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

// At most `limit` bytes of a small file under /proc (sizes there read as 0).
std::optional<std::string> readSmall(const fs::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (text.size() < limit) {
        // Each read asks for at most what remains of the limit, so the text never exceeds it; an
        // interrupted read is retried, while an error or end of file keeps what was read.
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

std::string fileNameOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::optional<std::vector<ListedProcess>> ProcProcessList::processes(Error* error) {
    const fs::path proc = root_ / "proc";
    DIR* dir = ::opendir(proc.c_str());
    if (!dir) {
        Error::report(error, errnoError(proc.string(), errno));
        return std::nullopt;
    }
    std::vector<int> pids;
    while (dirent* item = ::readdir(dir))
        if (auto pid = processIdOf(item->d_name)) pids.push_back(*pid);
    ::closedir(dir);
    // readdir returns entries in no set order; sorting yields pid order.
    std::sort(pids.begin(), pids.end());

    std::vector<ListedProcess> listed;
    listed.reserve(pids.size());
    for (int pid : pids) {
        const fs::path folder = proc / std::to_string(pid);
        ListedProcess process;
        process.pid = pid;
        std::error_code ec;
        const fs::path exeLink = folder / "exe";
        fs::path exe = fs::read_symlink(exeLink, ec);
        if (!ec && !exe.empty()) {
            std::string text = exe.string();
            const std::string deleted = " (deleted)";
            // The kernel appends " (deleted)" once the file is removed; such a process keeps its
            // name but gets no executable.
            const bool gone = text.ends_with(deleted);
            if (gone) text.resize(text.size() - deleted.size());
            process.name = fileNameOf(text);
            // Only the very file the process runs counts as its executable:
            // a file put in its place since then is another one.
            struct stat running {}, onDisk {};
            if (!gone && ::stat(exeLink.c_str(), &running) == 0 && ::stat(text.c_str(), &onDisk) == 0 &&
                running.st_dev == onDisk.st_dev && running.st_ino == onDisk.st_ino) {
                process.executable = fs::path(text);
                process.executableDevice = running.st_dev;
                process.executableInode = running.st_ino;
            }
        } else {
            auto comm = readSmall(folder / "comm", 64);
            if (!comm) continue;  // ended meanwhile
            if (!comm->empty() && comm->back() == '\n') comm->pop_back();
            process.name = *comm;
            // Example: comm "very-long-progr" (15 bytes) with cmdline
            // "/usr/bin/very-long-program\0-x" gives "very-long-program", which is longer and
            // starts with comm, so it becomes the name.
            if (comm->size() == kCommandNameLength) {
                // The kernel cut the name: the command line's first word
                // completes it when it begins the same way.
                if (auto cmdline = readSmall(folder / "cmdline", 4096)) {
                    std::string_view first(*cmdline);
                    first = first.substr(0, first.find('\0'));
                    first = first.substr(0, first.find(' '));
                    const std::string full = fileNameOf(first);
                    if (full.size() > comm->size() && full.starts_with(*comm)) process.name = full;
                }
            }
        }
        listed.push_back(std::move(process));
    }
    return listed;
}

}  // namespace nuv
