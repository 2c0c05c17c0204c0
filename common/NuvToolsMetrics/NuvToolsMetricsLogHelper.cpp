/*
 * Routes each log line of the metrics library into the program's log at the level chosen by its
 * number, with one fixed prefix on every line.
 */
#include "common/NuvToolsMetrics/NuvToolsMetricsLogHelper.h"

#include "logging/Log.h"

namespace nuv {

void NuvToolsMetricsLogHelper::logWithLevel(std::int32_t level, const std::string& message) {
    switch (level) {
        case 0:
            NV_LOG_DEBUG("[NUVLogLevelHelper logWithLevel] - {}", message);
            break;
        case 1:
            NV_LOG_INFO("[NUVLogLevelHelper logWithLevel] - {}", message);
            break;
        case 2:
            NV_LOG_WARNING("[NUVLogLevelHelper logWithLevel] - {}", message);
            break;
        // Negative levels and any level above 2 land here, as errors.
        default:
            NV_LOG_ERROR("[NUVLogLevelHelper logWithLevel] - {}", message);
            break;
    }
}

}  // namespace nuv
