/*
 * Notes the steady clock's tick count when built and, when destroyed, logs the elapsed ticks as
 * seconds at debug level.
 */
#include "Lirvane/Shell/CodeBlockTimer.h"

#include <chrono>

#include "logging/Log.h"

namespace nuv {

using Clock = std::chrono::steady_clock;

CodeBlockTimer::CodeBlockTimer(std::string description)
    : startTime_(now()), description_(std::move(description)) {}

CodeBlockTimer::~CodeBlockTimer() {
    // endTime_ is set only here.
    endTime_ = now();
    NV_LOG_DEBUG("{} finished in {:f} seconds", description_, clockTicksToSeconds(endTime_ - startTime_));
}

double CodeBlockTimer::clockTicksToSeconds(std::uint64_t ticks) {
    // The clock's period in nanoseconds, then seconds.
    const double nanosecondsPerTick =
        static_cast<double>(Clock::period::num) * 1e9 / static_cast<double>(Clock::period::den);
    return nanosecondsPerTick / 1e9 * static_cast<double>(ticks);
}

std::uint64_t CodeBlockTimer::now() {
    // Only the difference of two such counts means anything.
    return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
}

}  // namespace nuv
