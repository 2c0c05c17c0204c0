// The device identifier's call site into the metrics library's builders.
#include "DeviceId/DeviceIdMetricsImpl.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"

namespace nuv::deviceid_metrics {

void recordDeviceIdRecord(const MetricParams& fields) {
    NuvToolsMetricsImpl::metricForDeviceId(fields);
}

std::string installationId() { return NuvToolsMetricsImpl::getInstallationID(); }

}  // namespace nuv::deviceid_metrics
