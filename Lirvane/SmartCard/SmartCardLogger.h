#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "logging/NVLog.h"

namespace nuv {

// The smart-card code's log bridge: one line "[SmartCard <function>] - <message>"
// through the process-wide level gate. The file and line are accepted and not used.
struct SmartCardLogger {
    static void debug(const std::string& message, const char* file, std::int32_t line, const char* function);
    static void info(const std::string& message, const char* file, std::int32_t line, const char* function);
    static void error(const std::string& message, const char* file, std::int32_t line, const char* function);
    static void warn(const std::string& message, const char* file, std::int32_t line, const char* function);
    static bool enabled(std::int32_t flag) { return (NVLog::sharedLog().generalLogLevel() & flag) != 0; }
};

// The side that writes the line, through the program's log gate.
struct SmartCardLoggerImpl {
    static void debug(const std::string& message, const char* file, std::int32_t line, const char* function);
    static void error(const std::string& message, const char* file, std::int32_t line, const char* function);
    static void info(const std::string& message, const char* file, std::int32_t line, const char* function);
    static void warn(const std::string& message, const char* file, std::int32_t line, const char* function);
};

}  // namespace nuv

// The smart-card code logs through these: the message is formatted only when
// its level is let through.
#define SC_LOG_(flag, method, ...)                                                          \
    do {                                                                                    \
        if (::nuv::SmartCardLogger::enabled(flag))                                          \
            ::nuv::SmartCardLogger::method(::fmt::format(__VA_ARGS__), __FILE__, __LINE__, __func__); \
    } while (0)
#define SC_LOG_DEBUG(...) SC_LOG_(::nuv::LogFlagDebug, debug, __VA_ARGS__)
#define SC_LOG_INFO(...) SC_LOG_(::nuv::LogFlagInfo, info, __VA_ARGS__)
#define SC_LOG_ERROR(...) SC_LOG_(::nuv::LogFlagError, error, __VA_ARGS__)
