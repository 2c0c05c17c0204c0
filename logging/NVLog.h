#pragma once

#include <atomic>
#include <cstdint>

namespace nuv {

// Level flags; a log statement carries exactly one.
enum LogFlag : std::int32_t {
    LogFlagError = 1,
    LogFlagWarning = 2,
    LogFlagInfo = 4,
    LogFlagDebug = 8,
    LogFlagVerbose = 16,
};

// Process-wide masks.
inline constexpr std::int32_t LogLevelDefault = LogFlagError | LogFlagWarning | LogFlagInfo;  // 7
inline constexpr std::int32_t LogLevelDebugEnabled = LogLevelDefault | LogFlagDebug;          // 15
inline constexpr std::int32_t LogLevelAll =
    LogLevelDebugEnabled | LogFlagVerbose;  // 31, a fixed level some components log at

// The process-wide log level. Made once, on the first call of sharedLog(): 7,
// or 15 when the program's standard default "DebugLogsEnabled" is true at that
// moment. Later changes of the default take effect at the next start.
class NVLog {
public:
    static NVLog& sharedLog();

    std::int32_t generalLogLevel() const { return generalLogLevel_.load(std::memory_order_relaxed); }
    void setGeneralLogLevel(std::int32_t level) {
        generalLogLevel_.store(level, std::memory_order_relaxed);
    }

    NVLog(const NVLog&) = delete;
    NVLog& operator=(const NVLog&) = delete;

private:
    NVLog();
    std::atomic<std::int32_t> generalLogLevel_{LogLevelDefault};
};

}  // namespace nuv
