#pragma once

// The log gate every statement of the programs' own code goes through:
//
//   NV_LOG_INFO("[NUVProcessHandler launchAppAtPath] - path: {}", path);
//
// A statement whose flag is not in the level formats nothing (its arguments
// are not evaluated). Error lines are written before the statement returns;
// the others are queued and written in order.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "logging/LogFacility.h"
#include "logging/NVLog.h"

namespace nuv::log_detail {

std::uint64_t currentThreadId();
// This process's id without a system call each time; right in forked
// children too.
int currentProcessId();

template <typename... Args>
void emit(std::int32_t flag, std::int32_t level, std::int32_t context, const char* file,
          const char* function, int line, fmt::format_string<Args...> format, Args&&... args) noexcept {
    try {
        // Formatted on the stack (a line of up to 500 bytes allocates
        // nothing) and copied into the facility's queue.
        fmt::memory_buffer text;
        fmt::vformat_to(fmt::appender(text), format, fmt::make_format_args(args...));
        LogMessage message;
        message.timestamp = std::chrono::system_clock::now();
        message.flag = flag;
        message.level = level;
        message.context = context;
        message.file = file;
        message.function = function;
        message.line = line;
        message.threadId = currentThreadId();
        LogFacility::shared().deliver(message, std::string_view(text.data(), text.size()), flag == LogFlagError);
    } catch (...) {
        // Logging never takes a program down.
    }
}

}  // namespace nuv::log_detail

// A statement at a level of its own choosing (`level_expr`), under a log context.
#define NV_LOG_WITH_LEVEL(level_expr, context, flag, ...)                                      \
    do {                                                                                       \
        const ::std::int32_t nvLogLevel_ = (level_expr);                                       \
        if (nvLogLevel_ & (flag))                                                              \
            ::nuv::log_detail::emit((flag), nvLogLevel_, (context), __FILE__, __func__, __LINE__, \
                                    __VA_ARGS__);                                              \
    } while (0)

// A statement gated by the process-wide level.
#define NV_LOG(flag, ...) \
    NV_LOG_WITH_LEVEL(::nuv::NVLog::sharedLog().generalLogLevel(), 0, flag, __VA_ARGS__)

#define NV_LOG_ERROR(...) NV_LOG(::nuv::LogFlagError, __VA_ARGS__)
#define NV_LOG_WARNING(...) NV_LOG(::nuv::LogFlagWarning, __VA_ARGS__)
#define NV_LOG_INFO(...) NV_LOG(::nuv::LogFlagInfo, __VA_ARGS__)
#define NV_LOG_DEBUG(...) NV_LOG(::nuv::LogFlagDebug, __VA_ARGS__)
#define NV_LOG_VERBOSE(...) NV_LOG(::nuv::LogFlagVerbose, __VA_ARGS__)
