/*
 * Supplies the thread and process ids stamped on log lines. The thread id comes from one gettid
 * call per thread. The process id is cached in an atomic that a fork handler clears, so a child
 * reads its own pid.
 */
#include "logging/Log.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace nuv::log_detail {

std::uint64_t currentThreadId() {
    // thread_local makes the system call once per thread.
    thread_local const std::uint64_t id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    return id;
}

namespace {
// Zero means not yet known.
std::atomic<pid_t> knownProcess{0};
}  // namespace

int currentProcessId() {
    pid_t pid = knownProcess.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    // A forked child asks again.
    static const bool forgetsInChildren = [] {
        return ::pthread_atfork(nullptr, nullptr, [] { knownProcess.store(0, std::memory_order_relaxed); }) == 0;
    }();
    pid = ::getpid();
    // Without the fork handler the cache could go stale in a child, so nothing is stored and each
    // call asks getpid.
    if (forgetsInChildren) knownProcess.store(pid, std::memory_order_relaxed);
    return pid;
}

}  // namespace nuv::log_detail
