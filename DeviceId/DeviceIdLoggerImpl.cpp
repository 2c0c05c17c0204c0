/*
 * Sends each of the four device-identifier log levels to the program log macro of the same level,
 * prefixed with the caller's function name. The file and line arguments are accepted and dropped.
 */
#include "DeviceId/DeviceIdLoggerImpl.h"

#include "logging/Log.h"

namespace nuv {

// The caller's file and line are not written: the log shows this file's.
void DeviceIdLoggerImpl::info(std::string_view message, std::string_view, std::int32_t,
                              std::string_view function) {
    // Example: function "shutdown()" with message "Shutdown" is logged as "[DeviceId shutdown()] -
    // Shutdown".
    NV_LOG_INFO("[DeviceId {}] - {}", function, message);
}

void DeviceIdLoggerImpl::error(std::string_view message, std::string_view, std::int32_t,
                               std::string_view function) {
    NV_LOG_ERROR("[DeviceId {}] - {}", function, message);
}

void DeviceIdLoggerImpl::warn(std::string_view message, std::string_view, std::int32_t,
                              std::string_view function) {
    NV_LOG_WARNING("[DeviceId {}] - {}", function, message);
}

void DeviceIdLoggerImpl::debug(std::string_view message, std::string_view, std::int32_t,
                               std::string_view function) {
    NV_LOG_DEBUG("[DeviceId {}] - {}", function, message);
}

}  // namespace nuv
