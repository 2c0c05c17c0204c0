#pragma once

// The HTTP server's log context. Its connection and origin-check lines are
// written at a fixed level that holds every flag (31), whatever the
// process-wide level; the messenger's trace lines use a flag (64) that no
// level holds.

#include "logging/Log.h"

namespace nuv {

inline constexpr std::int32_t kHTTPServerLogContext = 80;
inline constexpr std::int32_t kHTTPServerLogLevel = LogLevelAll;
inline constexpr std::int32_t kMessengerTraceFlag = 64;

}  // namespace nuv

#define NUV_HTTP_LOG(flag, ...) \
    NV_LOG_WITH_LEVEL(::nuv::kHTTPServerLogLevel, ::nuv::kHTTPServerLogContext, flag, __VA_ARGS__)
#define HTTP_LOG_ERROR(...) NUV_HTTP_LOG(::nuv::LogFlagError, __VA_ARGS__)
#define HTTP_LOG_WARN(...) NUV_HTTP_LOG(::nuv::LogFlagWarning, __VA_ARGS__)
#define HTTP_LOG_INFO(...) NUV_HTTP_LOG(::nuv::LogFlagInfo, __VA_ARGS__)
#define HTTP_LOG_DEBUG(...) NUV_HTTP_LOG(::nuv::LogFlagDebug, __VA_ARGS__)
// Method trace: the method behind the file name, and the connection.
#define HTTP_LOG_TRACE(connection) \
    NUV_HTTP_LOG(::nuv::LogFlagVerbose, "{}: {}[{}]", __FILE_NAME__, __func__, (connection))
#define MESSENGER_LOG_TRACE() NV_LOG(::nuv::kMessengerTraceFlag, "{}: {}", __FILE_NAME__, __func__)
