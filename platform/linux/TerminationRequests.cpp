/*
 * Turns SIGTERM, SIGINT, SIGHUP and the loss of a session bus that was connected into calls of one
 * terminate function. A detached thread takes the signals with sigwait(), which needs them blocked
 * in every thread, so blockTerminationSignals() must run before other threads start.
 */
#include "platform/linux/TerminationRequests.h"

#include <QDBusConnection>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/CrashReporter.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"

namespace nuv {
namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void blockTerminationSignals() {
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchTerminationRequests(std::function<void(const char* reason)> terminate) {
    auto shared = std::make_shared<std::function<void(const char*)>>(std::move(terminate));
    std::thread([shared] {
        prepareThreadForCrashReports();
        const sigset_t set = terminationSignals();
        for (;;) {
            int signal = 0;
            // If sigwait() fails, the thread ends and signals are no longer watched; each signal
            // received calls terminate again.
            if (sigwait(&set, &signal) != 0) return;
            (*shared)(strsignal(signal));
        }
    }).detach();

    if (QDBusConnection::sessionBus().isConnected()) {
        // The timer is never cancelled, so terminate is called once a second for as long as the
        // bus stays gone.
        Platform::runLoop().addRepeatingTimer(std::chrono::seconds(1), std::chrono::seconds(1), [shared] {
            if (!QDBusConnection::sessionBus().isConnected()) (*shared)("the session bus is gone");
        });
    }
}

}  // namespace nuv
