#include "platform/linux/ProcSpawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/FileIO.h"
#include "platform/linux/SessionBusProbe.h"

extern char** environ;

namespace nuv {
namespace {

using Clock = std::chrono::steady_clock;

// After SIGTERM a child has this long before SIGKILL.
constexpr std::chrono::seconds KillAfterTerm{2};
// How long the streams are still read once a child that ran out of time has
// ended: whatever still holds them is not the child.
constexpr std::chrono::milliseconds GiveUpStreamsAfter{500};

// The spawn attributes and file actions, released with the object.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        // A clean signal state in the child: nothing blocked, the usual
        // dispositions for the signals a program may have changed.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> argumentVector(const std::filesystem::path& program,
                                  const std::vector<std::string>& arguments, std::string& arg0) {
    arg0 = program.string();
    std::vector<char*> argv;
    argv.push_back(arg0.data());
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The environment a child gets: the one given, else this process's. In a
// process that probed its session bus, the bus entry is the user's own
// address (none when the user has none), whatever this process uses in its
// place: the probe's stand-in for a bus that did not answer would cut the
// child off from a bus that answers later, for the child's whole life.
class ChildEnvironment {
public:
    explicit ChildEnvironment(const std::optional<std::vector<std::string>>& given) {
        const SessionBusProbe* settled = settledSessionBus();
        if (!given && !settled) return;
        constexpr std::string_view kName = "DBUS_SESSION_BUS_ADDRESS=";
        auto keep = [&](std::string_view entry) {
            if (!settled || !entry.starts_with(kName)) entries_.emplace_back(entry);
        };
        if (given) {
            for (const auto& entry : *given) keep(entry);
        } else {
            for (char** entry = environ; *entry; ++entry) keep(*entry);
        }
        if (settled && !settled->address.empty()) entries_.push_back(std::string(kName) + settled->address);
        for (auto& entry : entries_) pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }
    char** get() { return pointers_.empty() ? environ : pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

int waitFor(pid_t pid, int* signal) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFSIGNALED(status)) *signal = WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ChildOutput runChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     std::chrono::milliseconds limit, std::size_t outputLimit,
                     const std::optional<std::vector<std::string>>& environment) {
    ChildOutput result;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        result.error = errnoError("pipe2", errno);
        return result;
    }
    UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        result.error = errnoError("pipe2", errno);
        return result;
    }
    UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string arg0;
    auto argv = argumentVector(program, arguments, arg0);
    ChildEnvironment envp(environment);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, arg0.c_str(), &setup.actions, &setup.attr, argv.data(), envp.get());
    if (rc != 0) {
        result.error = errnoError("posix_spawn " + arg0, rc);
        return result;
    }
    result.started = true;
    outWrite.reset();
    errWrite.reset();

    // Both streams are drained together, so that a child filling one pipe
    // never waits on a reader blocked on the other. The time limit covers the
    // child's whole life: one that closes its streams and lives on is ended
    // too. Streams still held open by a descendant once the child has been
    // killed and has ended are given up a little later, so that nothing the
    // child left behind keeps the caller waiting. Output past the limit ends
    // the child the same way.
    const auto deadline = Clock::now() + limit;
    bool ending = false;
    auto killAt = Clock::time_point::max();
    auto abandonAt = Clock::time_point::max();
    bool reaped = false;
    int status = 0;
    std::array<pollfd, 2> fds{pollfd{outRead.get(), POLLIN, 0}, pollfd{errRead.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.output, &result.errorOutput};
    char buffer[4096];
    for (;;) {
        if (!reaped) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno == ECHILD)) {
                reaped = true;
                if (done != pid) status = -1;
                if (ending) abandonAt = std::min(abandonAt, Clock::now() + GiveUpStreamsAfter);
            }
        }
        const bool streamsOpen = fds[0].fd >= 0 || fds[1].fd >= 0;
        if (reaped && !streamsOpen) break;
        const auto now = Clock::now();
        if (reaped && now >= abandonAt) break;
        if (!ending && (now >= deadline || result.outputTooLarge)) {
            ending = true;
            result.timedOut = !result.outputTooLarge;
            if (!reaped) ::kill(pid, SIGTERM);
            killAt = now + KillAfterTerm;
            if (reaped) abandonAt = now + GiveUpStreamsAfter;
        }
        if (ending && now >= killAt) {
            if (!reaped) ::kill(pid, SIGKILL);
            killAt = Clock::time_point::max();
        }
        auto next = ending ? std::min(killAt, abandonAt) : deadline;
        // Until the child is reaped, look at it now and then: it may end
        // before its streams do.
        if (!reaped) next = std::min(next, now + std::chrono::milliseconds(streamsOpen ? 50 : 5));
        const auto wait = next == Clock::time_point::max()
                              ? std::chrono::milliseconds(200)
                              : std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
                                    std::chrono::milliseconds(1);
        if (!streamsOpen) {
            std::this_thread::sleep_for(wait);
            continue;
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                const std::size_t room = outputLimit - std::min(outputLimit, sinks[i]->size());
                sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(n)));
                if (static_cast<std::size_t>(n) > room && !result.outputTooLarge) {
                    result.outputTooLarge = true;
                    result.error = errnoError("Output of " + arg0 + " passed " +
                                                  std::to_string(outputLimit) + " bytes",
                                              EFBIG);
                }
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // end of stream; its owner closes it
            }
        }
    }
    if (!reaped) {
        // Only when poll itself failed: end the child rather than wait on it
        // without a limit.
        ::kill(pid, SIGKILL);
        result.exitStatus = waitFor(pid, &result.signal);
        return result;
    }
    result.exitStatus = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

ChildOutput SpawnChildProcesses::run(const ChildRequest& request) {
    if (!request.program.is_absolute()) {
        ChildOutput refused;
        refused.error = errnoError("posix_spawn " + request.program.string() + " (not an absolute path)",
                                   ENOENT);
        return refused;
    }
    return runChild(request.program, request.arguments, request.timeLimit, request.outputLimit,
                    request.environment);
}

int spawnDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  Error* error) {
    SpawnSetup setup;
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    posix_spawnattr_setflags(&setup.attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string arg0;
    auto argv = argumentVector(program, arguments, arg0);
    ChildEnvironment envp(std::nullopt);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, arg0.c_str(), &setup.actions, &setup.attr, argv.data(), envp.get());
    if (rc != 0) {
        Error::report(error, errnoError("posix_spawn " + arg0, rc));
        return -1;
    }
    return pid;
}

}  // namespace nuv
