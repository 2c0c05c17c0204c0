#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

// Helpers shared by the lock tests.
namespace nuv::locktest {

// Gives the entry at `path` a modification date `age` in the past.
inline void backdate(const std::filesystem::path& path, std::chrono::seconds age) {
    using namespace std::chrono;
    const auto when = system_clock::now() - age;
    const auto since = when.time_since_epoch();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(duration_cast<seconds>(since).count());
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline std::chrono::system_clock::time_point mtimeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(info.st_mtim.tv_sec) + nanoseconds(info.st_mtim.tv_nsec)));
}

// Runs `body` in a forked child whose exit status is its result.
inline pid_t spawnChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

inline int waitChild(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace nuv::locktest
