/*
 * Maps the library's integer levels onto the host's log flags and writes a line only when the
 * process-wide level includes that flag.
 */
#include "nuv-device-trust/Host/MardelHostLogger.h"

#include "logging/Log.h"

namespace nuv {

void MardelHostLogger::logMessage(const std::string& message, std::int64_t level, const char* file,
                                  const char* function, std::int32_t line) {
    // Below 0 counts as debug and above 3 as error: level 7 gives an error line.
    const std::int32_t flag = level <= 0   ? LogFlagDebug
                              : level == 1 ? LogFlagInfo
                              : level == 2 ? LogFlagWarning
                                           : LogFlagError;
    const std::int32_t processLevel = NVLog::sharedLog().generalLogLevel();
    if (!(processLevel & flag)) return;
    log_detail::emit(flag, processLevel, 0, file ? file : "", function ? function : "", line, "{}", message);
}

}  // namespace nuv
