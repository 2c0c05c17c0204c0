/*
 * Each override writes to the log macro of its own level as "[function] - message". The file and
 * line parameters are unnamed and dropped.
 */
#include "Lirvane/Shell/ComponentLoggerImpl.h"

#include "logging/Log.h"

namespace nuv {

void ComponentLoggerImpl::info(const std::string& message, const std::string&, std::int32_t,
                               const std::string& function) {
    // Example: info("started") from NotificationManager::addNotification logs
    // "[NotificationManager::addNotification] - started".
    NV_LOG_INFO("[{}] - {}", function, message);
}

void ComponentLoggerImpl::error(const std::string& message, const std::string&, std::int32_t,
                                const std::string& function) {
    NV_LOG_ERROR("[{}] - {}", function, message);
}

void ComponentLoggerImpl::warn(const std::string& message, const std::string&, std::int32_t,
                               const std::string& function) {
    NV_LOG_WARNING("[{}] - {}", function, message);
}

void ComponentLoggerImpl::debug(const std::string& message, const std::string&, std::int32_t,
                                const std::string& function) {
    NV_LOG_DEBUG("[{}] - {}", function, message);
}

}  // namespace nuv
