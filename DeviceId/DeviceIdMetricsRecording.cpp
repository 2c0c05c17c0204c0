// The device identifier's call site into the metrics library's builders.
#include "DeviceId/DeviceIdMetricsImpl.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"

namespace nuv::deviceid_metrics {

void recordDeviceIdRecord(const MetricParams& fields) {
    NuvToolsMetricsImpl::metricForDeviceId(fields);
}

std::string installationId() { return NuvToolsMetricsImpl::getInstallationID(); }

std::shared_ptr<DeviceIdMetricsImpl> makeCollector(DeviceIdMetricsImpl::RecordSink sink) {
    return std::make_shared<DeviceIdMetricsImpl>(std::move(sink));
}

}  // namespace nuv::deviceid_metrics
