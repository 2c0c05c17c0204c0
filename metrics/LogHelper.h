#pragma once

#include <cstdint>
#include <string>

namespace nuv {

// Where the metrics library's and the collector's log lines go. Levels: 0
// debug, 1 info, 2 warning, 3 error.
class LogHelper {
public:
    virtual ~LogHelper() = default;
    virtual void logWithLevel(std::int32_t level, const std::string& message) = 0;
};

}  // namespace nuv
