#include "Lirvane/SaveQuiet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>
#include <set>
#include <vector>
#include <thread>

#include "Lirvane/OpenWriters.h"
#include "logging/Log.h"
#include "platform/FileIO.h"

namespace nuv {
namespace {

using namespace std::chrono;

// How often a file that a writer holds open is looked at again: the writer
// closing it changes nothing a look at its times would see.
constexpr milliseconds kWriterPoll{250};

// What a look at a file sees change with every write.
struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileState& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// Nothing when the file is missing or not a regular file.
std::optional<FileState> lookAt(const std::filesystem::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return FileState{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

// How long ago the file last changed by the wall clock; zero for a change
// time in the future.
milliseconds sinceChange(const FileState& state) {
    const auto changed = system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(state.changed.tv_sec) + nanoseconds(state.changed.tv_nsec)));
    return std::max(milliseconds(0), duration_cast<milliseconds>(system_clock::now() - changed));
}

// How one wait for a file ended, and whether it had to wait at all.
struct WaitResult {
    QuietWait quiet = QuietWait::Quiet;
    bool waited = false;
};

// Waits until the file is quiet, or until the rule's deadline counted from
// `firstLook`.
WaitResult waitUntilQuiet(const std::filesystem::path& file, const SaveQuietRule& rule,
                          steady_clock::time_point firstLook) {
    std::optional<FileState> state = lookAt(file);
    if (!state) return {};
    // The change time says how long the file has rested when first seen; a
    // change seen later is bounded by the monotonic time since the last look,
    // so a wall clock that jumps cannot make a file look quiet early.
    milliseconds quiet = sinceChange(*state);
    auto lastLook = steady_clock::now();
    WaitResult result;
    for (;;) {
        const auto elapsed = duration_cast<milliseconds>(lastLook - firstLook);
        if (quiet >= rule.writerQuiet) return result;
        milliseconds pause = rule.gathering - quiet;
        if (quiet >= rule.gathering) {
            // A writer that keeps the file open while it writes more often
            // than the longer quiet time would hold the wait for good: once
            // the patience is spent, a pause of the gathering time serves.
            if (elapsed >= rule.patience) return result;
            const OpenWriter writer = probeOpenWriter(file);
            if (writer != OpenWriter::Present) return result;
            if (!result.waited) {
                NV_LOG_DEBUG("[SaveQuiet waitForQuietFile] - a writer holds {} open; waiting for it",
                             file.filename().string());
            }
            pause = std::min({kWriterPoll, rule.writerQuiet - quiet, rule.patience - elapsed});
        }
        if (elapsed >= rule.deadline) {
            NV_LOG_WARNING("[SaveQuiet waitForQuietFile] - {} is still being written after {} s; not waiting longer",
                           file.filename().string(), duration_cast<seconds>(elapsed).count());
            result.quiet = QuietWait::NotQuiet;
            return result;
        }
        pause = std::min(pause, rule.deadline - elapsed);
        result.waited = true;
        std::this_thread::sleep_for(std::max(pause, milliseconds(1)));
        const std::optional<FileState> now = lookAt(file);
        if (!now) return result;
        const auto look = steady_clock::now();
        const auto sinceLook = duration_cast<milliseconds>(look - lastLook);
        quiet = *now == *state ? quiet + sinceLook : std::min(sinceChange(*now), sinceLook);
        state = now;
        lastLook = look;
    }
}

}  // namespace

namespace {

std::atomic<bool> leasesUnavailable{false};

// The answer of a read lease taken and dropped at once.
OpenWriter probeLease(const std::filesystem::path& file) {
    if (leasesUnavailable) return OpenWriter::Unknown;
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return OpenWriter::Unknown;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return OpenWriter::Unknown;
    // A writer that opens the file while the lease is held breaks it, and the
    // kernel tells this process with a signal: one whose default is to be
    // ignored, not SIGIO's, which would end the program.
    if (::fcntl(fd.get(), F_SETSIG, SIGURG) != 0) return OpenWriter::Unknown;
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        return OpenWriter::None;
    }
    // EAGAIN: a writer holds it. EINVAL (no leases on this file system),
    // EACCES (another user's file), and the like: no answer.
    return errno == EAGAIN ? OpenWriter::Present : OpenWriter::Unknown;
}

}  // namespace

OpenWriter probeOpenWriter(const std::filesystem::path& file) { return probeOpenWriters({file}).front(); }

void setLeasesUnavailableForTesting(bool unavailable) { leasesUnavailable = unavailable; }

std::vector<OpenWriter> probeOpenWriters(const std::vector<std::filesystem::path>& files) {
    std::vector<OpenWriter> answers(files.size(), OpenWriter::Unknown);
    std::vector<struct stat> seen(files.size());
    std::set<ItemId> unanswered;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (::lstat(files[i].c_str(), &seen[i]) != 0 || !S_ISREG(seen[i].st_mode)) continue;
        answers[i] = probeLease(files[i]);
        if (answers[i] == OpenWriter::Unknown) unanswered.insert({seen[i].st_dev, seen[i].st_ino});
    }
    if (unanswered.empty()) return answers;
    // Without a lease's answer, the descriptors of the user's own processes
    // tell, in one look for all. Only the user's processes can open the
    // user's own file in the working folders, so none of them writing to it
    // is an answer; for another user's file, that user's processes are never
    // seen. The user's processes that are not dumpable are not seen either,
    // and do not take the answer away (findOpenWriters).
    const OpenForWriting found = findOpenWriters(unanswered);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (answers[i] != OpenWriter::Unknown || !S_ISREG(seen[i].st_mode)) continue;
        if (found.written.contains({seen[i].st_dev, seen[i].st_ino})) {
            answers[i] = OpenWriter::Present;
        } else if (found.complete && seen[i].st_uid == ::geteuid()) {
            answers[i] = OpenWriter::None;
        }
    }
    return answers;
}

QuietWait waitForQuietFile(const std::filesystem::path& file, const SaveQuietRule& rule) {
    return waitUntilQuiet(file, rule, steady_clock::now()).quiet;
}

QuietWait waitForQuietFolder(const std::filesystem::path& folder, const SaveQuietRule& rule) {
    // The folder itself is looked at without following it: a link in its
    // place leads out of the working folders.
    struct stat top {};
    if (::lstat(folder.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return QuietWait::Quiet;
    const auto firstLook = steady_clock::now();
    for (;;) {
        bool waited = false;
        std::error_code ec;
        auto it = std::filesystem::recursive_directory_iterator(
            folder, std::filesystem::directory_options::skip_permission_denied, ec);
        for (const auto end = std::filesystem::recursive_directory_iterator(); !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            const WaitResult result = waitUntilQuiet(it->path(), rule, firstLook);
            if (result.quiet == QuietWait::NotQuiet) return QuietWait::NotQuiet;
            waited = result.waited || waited;
        }
        if (!waited) return QuietWait::Quiet;
    }
}

}  // namespace nuv
