/*
 * Declares the concrete DeviceIdLogger that the manager can be given. Each of its four overrides
 * keeps only the message and function name, and each ignores the file and line that
 * NV_DEVICEID_LOG passes in.
 */
#pragma once

#include "DeviceId/DeviceIdLogger.h"

namespace nuv {

// Writes the device-identifier lines into the program's log as
// "[DeviceId <function>] - <message>".
class DeviceIdLoggerImpl final : public DeviceIdLogger {
public:
    void info(std::string_view message, std::string_view file, std::int32_t line,
              std::string_view function) override;
    void error(std::string_view message, std::string_view file, std::int32_t line,
               std::string_view function) override;
    void warn(std::string_view message, std::string_view file, std::int32_t line,
              std::string_view function) override;
    void debug(std::string_view message, std::string_view file, std::int32_t line,
               std::string_view function) override;
};

}  // namespace nuv
