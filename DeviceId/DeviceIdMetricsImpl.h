#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DeviceId/DeviceIdMetrics.h"
#include "common/NuvToolsMetrics/NuvToolsMetricsWrapper.h"

namespace nuv {

// Turns the check's reports into "DeviceId" metric records.
class DeviceIdMetricsImpl final : public DeviceIdMetrics {
public:
    // Hands the record's fields to the record builder.
    using RecordSink = std::function<void(const MetricParams&)>;
    // The serial number for "fq_rm", as the platform gives it.
    using SerialNumberSource = std::function<std::optional<std::string>()>;

    // Defaults: NuvToolsMetricsImpl::metricForDeviceId and
    // NuvToolsDeviceIdManager::getMacSerialNumber.
    DeviceIdMetricsImpl(RecordSink sink = {}, SerialNumberSource serialNumber = {});

    void recordNewDeviceIdCreatedWithFilePath(const std::string& filePath) override;
    void recordDeviceIdChangedWithOldDeviceId(const std::string& oldDeviceId,
                                              const std::string& filePath) override;
    void recordDeviceIdGeneratorErrorWithErrorInfo(const std::string& errorInfo,
                                                   const std::string& filePath) override;
    void recordCheckSkippedNewerVersionFoundWithFilePath(const std::string& filePath) override;

    // The serial-number report ("DeviceIdMacSerialNumber").
    void recordMacSerialNumber();

private:
    void addSerialNumber(MetricParams& fields) const;

    RecordSink sink_;
    SerialNumberSource serialNumber_;
};

// The one call into the metrics library's record builders (and its
// installation identifier); kept apart so the rest builds without it. A build
// without metrics (the installer's) has no collector: makeCollector() gives
// none and nothing is recorded.
namespace deviceid_metrics {
void recordDeviceIdRecord(const MetricParams& fields);
std::string installationId();
std::shared_ptr<DeviceIdMetricsImpl> makeCollector(DeviceIdMetricsImpl::RecordSink sink);
}  // namespace deviceid_metrics

}  // namespace nuv
