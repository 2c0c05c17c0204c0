/*
 * Writes smart-card log lines. Each SmartCardLogger level forwards to the SmartCardLoggerImpl
 * function of the same level. That function drops the file and line and passes the message and
 * function name to write, with the matching log flag.
 */
#include "Lirvane/SmartCard/SmartCardLogger.h"

#include "logging/Log.h"

namespace nuv {
namespace {

// A null function name yields "[SmartCard ] - message" instead of handing a null pointer to the
// formatter.
void write(std::int32_t flag, const std::string& message, const char* function) {
    NV_LOG(flag, "[SmartCard {}] - {}", function ? function : "", message);
}

}  // namespace

// No level check happens here; the SC_LOG_ macros test SmartCardLogger::enabled before formatting
// and calling.
void SmartCardLogger::debug(const std::string& m, const char* f, std::int32_t l, const char* fn) {
    SmartCardLoggerImpl::debug(m, f, l, fn);
}
void SmartCardLogger::info(const std::string& m, const char* f, std::int32_t l, const char* fn) {
    SmartCardLoggerImpl::info(m, f, l, fn);
}
void SmartCardLogger::error(const std::string& m, const char* f, std::int32_t l, const char* fn) {
    SmartCardLoggerImpl::error(m, f, l, fn);
}
void SmartCardLogger::warn(const std::string& m, const char* f, std::int32_t l, const char* fn) {
    SmartCardLoggerImpl::warn(m, f, l, fn);
}

void SmartCardLoggerImpl::debug(const std::string& m, const char*, std::int32_t, const char* fn) {
    write(LogFlagDebug, m, fn);
}
void SmartCardLoggerImpl::error(const std::string& m, const char*, std::int32_t, const char* fn) {
    write(LogFlagError, m, fn);
}
void SmartCardLoggerImpl::info(const std::string& m, const char*, std::int32_t, const char* fn) {
    write(LogFlagInfo, m, fn);
}
void SmartCardLoggerImpl::warn(const std::string& m, const char*, std::int32_t, const char* fn) {
    write(LogFlagWarning, m, fn);
}

}  // namespace nuv
