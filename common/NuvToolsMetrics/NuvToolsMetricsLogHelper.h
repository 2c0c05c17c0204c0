#pragma once

#include <cstdint>
#include <string>

#include "metrics/LogHelper.h"

namespace nuv {

// Carries the metrics library's log lines into the program's log: level 0 as
// a debug line, 1 info, 2 warning, anything else error.
class NuvToolsMetricsLogHelper final : public LogHelper {
public:
    void logWithLevel(std::int32_t level, const std::string& message) override;
};

}  // namespace nuv
