#pragma once

// Runs a piece of a test as another user of the machine (uid and gid 65534,
// "nobody"), in a forked child. Needs root; tests skip without it.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <thread>

namespace nuv::testing {

inline constexpr uid_t kOtherUser = 65534;

// A forked child that drops to kOtherUser and runs `body`, whose result is
// the child's exit status. The child talks to the test through descriptors
// made before the fork, and calls only what is safe after fork in a threaded
// process (sockets, pipes, poll).
class OtherUserProcess {
public:
    template <class Body>
    explicit OtherUserProcess(Body body) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
                ::_exit(120);
            ::_exit(body());
        }
    }
    ~OtherUserProcess() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    OtherUserProcess(const OtherUserProcess&) = delete;
    OtherUserProcess& operator=(const OtherUserProcess&) = delete;

    // The child's exit status (-1 when it was killed or did not end within `limit`).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (status_ < 0) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
                break;
            }
            if (done < 0 || std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_ == 255 ? -1 : status_;
    }

    static bool possible() { return ::geteuid() == 0; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// An idle process of the calling user that made itself not dumpable, as
// ssh-agent does: the kernel shows its /proc descriptors to root alone. It
// ends when this object goes. Made with fork and pipes only, so that an
// OtherUserProcess body may make one.
class NonDumpableProcess {
public:
    NonDumpableProcess() {
        int ready[2];
        int hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(hold, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            const char made = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 1 : 0;
            if (::write(ready[1], &made, 1) != 1) ::_exit(1);
            ::close(ready[1]);
            char end;
            while (::read(hold[0], &end, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char made = 0;
        ssize_t n;
        do {
            n = ::read(ready[0], &made, 1);
        } while (n < 0 && errno == EINTR);
        ::close(ready[0]);
        ready_ = pid_ > 0 && n == 1 && made == 1;
    }
    ~NonDumpableProcess() {
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    NonDumpableProcess(const NonDumpableProcess&) = delete;
    NonDumpableProcess& operator=(const NonDumpableProcess&) = delete;

    // It runs, not dumpable.
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool ready_ = false;
};

}  // namespace nuv::testing
