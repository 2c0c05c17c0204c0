#pragma once

#include <cstdint>
#include <string_view>

namespace nuv {

// Where the device-identifier code logs: the message, then the caller's source
// file, line and function name.
class DeviceIdLogger {
public:
    virtual ~DeviceIdLogger() = default;
    virtual void info(std::string_view message, std::string_view file, std::int32_t line,
                      std::string_view function) = 0;
    virtual void error(std::string_view message, std::string_view file, std::int32_t line,
                       std::string_view function) = 0;
    virtual void warn(std::string_view message, std::string_view file, std::int32_t line,
                      std::string_view function) = 0;
    virtual void debug(std::string_view message, std::string_view file, std::int32_t line,
                       std::string_view function) = 0;
};

}  // namespace nuv

// A line of the device-identifier code, naming the function as its logs show it.
#define NV_DEVICEID_LOG(logger, level, function, message) \
    (logger).level((message), __FILE__, __LINE__, (function))
