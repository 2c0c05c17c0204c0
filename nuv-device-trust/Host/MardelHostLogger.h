#pragma once

#include "nuv-device-trust/Classes/Shared/NUVDTLogger.h"

namespace nuv {

// The library's log lines in the host's log: levels 0 to 3 become debug,
// info, warning and error lines, gated by the process-wide level.
class MardelHostLogger final : public NUVDTHostLogger {
public:
    void logMessage(const std::string& message, std::int64_t level, const char* file, const char* function,
                    std::int32_t line) override;
};

}  // namespace nuv
