// The two repeating jobs: the metrics sender and the crash check. Each timer
// fire only starts a new thread that does the run.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "common/DistributedLockUtils.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsLibraryWrapper.h"
#include "logging/Log.h"
#include "platform/Error.h"
#include "platform/CrashReporter.h"
#include "platform/Platform.h"
#include "platform/RunLoop.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;

constexpr RunLoop::Duration kSenderFirstFire = 5s;
constexpr RunLoop::Duration kSenderInterval = 600s;
constexpr RunLoop::Duration kCrashCheckFirstFire = 500ms;
constexpr RunLoop::Duration kCrashCheckInterval = 28800s;
constexpr double kSendLockThreshold = 600;
constexpr auto kSendInterval = std::chrono::seconds(600);

// Runs started by the timers and not yet ended.
struct TimedRuns {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

TimedRuns& timedRuns() {
    static TimedRuns* runs = new TimedRuns;  // lives until the process ends
    return *runs;
}

void endRun() {
    auto& runs = timedRuns();
    std::lock_guard lock(runs.mutex);
    if (--runs.running == 0) runs.ended.notify_all();
}

// Starts `run` on a new detached thread. Nothing escapes the thread.
void startRun(void (*run)(), const char* what) {
    {
        auto& runs = timedRuns();
        std::lock_guard lock(runs.mutex);
        ++runs.running;
    }
    try {
        std::thread([run, what] {
            prepareThreadForCrashReports();
            try {
                run();
            } catch (const std::exception& e) {
                NV_LOG_ERROR("[NuvToolsMetricsImpl {}] - Exception: {}", what, e.what());
            } catch (...) {
                NV_LOG_ERROR("[NuvToolsMetricsImpl {}] - Unknown exception", what);
            }
            endRun();
        }).detach();
    } catch (const std::exception& e) {
        NV_LOG_ERROR("[NuvToolsMetricsImpl {}] - Couldn't start a thread: {}", what, e.what());
        endRun();
    }
}

}  // namespace

void NuvToolsMetricsImpl::initMetricsSender() {
    Platform::runLoop().addRepeatingTimer(kSenderFirstFire, kSenderInterval, [] { sendNuvToolsMetrics(); });
}

void NuvToolsMetricsImpl::initCrashCollector() {
    Platform::runLoop().addRepeatingTimer(kCrashCheckFirstFire, kCrashCheckInterval,
                                          [] { checkForNuvToolsCrashes(); });
}

void NuvToolsMetricsImpl::sendNuvToolsMetrics() {
    startRun(&NuvToolsMetricsImpl::sendNuvToolsMetricsInternal, "sendNuvToolsMetrics");
}

void NuvToolsMetricsImpl::checkForNuvToolsCrashes() {
    startRun(&NuvToolsMetricsImpl::checkForNuvToolsCrashesInternal, "checkForNuvToolsCrashes");
}

void NuvToolsMetricsImpl::waitForTimedRuns() {
    auto& runs = timedRuns();
    std::unique_lock lock(runs.mutex);
    runs.ended.wait(lock, [&] { return runs.running == 0; });
}

void NuvToolsMetricsImpl::sendNuvToolsMetricsInternal() {
    if (!metricsFolderExists()) return;
    const auto folder = metricsFolderPath();

    auto sendLock = distributedLockWithPath(folder / "SendLock");
    Error lockError;
    if (!getLockWithThreshold(*sendLock, kSendLockThreshold, &lockError)) {
        // Held by another run: skipped without a word; a lock that cannot be
        // taken at all is worth a line.
        if (!lockError.domain.empty())
            NV_LOG_ERROR("[NuvToolsMetricsImpl sendNuvToolsMetrics] - Send Metrics Lock not acquired: {}",
                         lockError.description());
        return;
    }
    NV_LOG_DEBUG("[NuvToolsMetricsImpl sendNuvToolsMetrics] - Send Metrics Lock acquired");

    Error readError;
    const auto metadata = readMetadataInMetricsFolder(folder, &readError);
    if (!readError.domain.empty()) {
        // The metadata lock could not be waited for: the send time is unknown,
        // so this run does not flush (the next fire tries again).
        NV_LOG_DEBUG("[NuvToolsMetricsImpl sendNuvToolsMetrics] - Skipped: the metadata cannot be read");
    } else {
        std::optional<plist::Date> sendTimestamp;
        if (metadata) {
            if (const auto* value = plist::find(*metadata, "sendTimestamp"); value && value->date())
                sendTimestamp = *value->date();
        }
        // A send time more than an interval ahead of the clock comes from a
        // clock that was moved back; it must not hold sending off until the
        // clock catches up.
        const auto now = std::chrono::system_clock::now();
        if (sendTimestamp && *sendTimestamp > now - kSendInterval && *sendTimestamp <= now + kSendInterval) {
            NV_LOG_DEBUG("[NuvToolsMetricsImpl sendNuvToolsMetrics] - Metrics have been recently sent");
        } else {
            if (auto wrapper = libraryWrapper()) wrapper->FlushMetrics();
            saveMetadataInMetricsFolder(folder, "sendTimestamp");
        }
    }
    sendLock->unlock();
    NV_LOG_DEBUG("[NuvToolsMetricsImpl sendNuvToolsMetrics] - Send Metrics Lock released");
}

}  // namespace nuv
