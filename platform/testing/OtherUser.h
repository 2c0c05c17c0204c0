#pragma once

// Runs a piece of a test as another user of the machine (uid and gid 65534,
// "nobody"), in a forked child. Needs root; tests skip without it.

#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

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

}  // namespace nuv::testing
