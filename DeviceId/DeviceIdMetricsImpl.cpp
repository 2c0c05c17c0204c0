/*
 * Builds a flat field map for each report and hands it to the sink. The DeviceIdChanged,
 * DeviceIdNew and DeviceIdMacSerialNumber records also carry the serial number as "fq_rm" when the
 * source yields one. The error and newer-version records carry no serial number.
 */
#include "DeviceId/DeviceIdMetricsImpl.h"

#include "DeviceId/NuvToolsDeviceIdManager.h"

namespace nuv {

// Empty std::function arguments test false, so passing {} selects recordDeviceIdRecord and
// NuvToolsDeviceIdManager::getMacSerialNumber.
DeviceIdMetricsImpl::DeviceIdMetricsImpl(RecordSink sink, SerialNumberSource serialNumber)
    : sink_(sink ? std::move(sink) : RecordSink(&deviceid_metrics::recordDeviceIdRecord)),
      serialNumber_(serialNumber ? std::move(serialNumber)
                                 : SerialNumberSource(&NuvToolsDeviceIdManager::getMacSerialNumber)) {}

// Without a serial number "fq_rm" is left out.
void DeviceIdMetricsImpl::addSerialNumber(MetricParams& fields) const {
    // The serial source is called again for each record; nothing is cached between records.
    if (auto serial = serialNumber_()) fields["fq_rm"] = *serial;
}

void DeviceIdMetricsImpl::recordDeviceIdChangedWithOldDeviceId(const std::string& oldDeviceId,
                                                               const std::string& filePath) {
    // Example: old identifier "a" and path p give event_type DeviceIdChanged, result "a",
    // result_details p, plus fq_rm when a serial number is found.
    MetricParams fields{{"event_type", "DeviceIdChanged"},
                        {"result", oldDeviceId},
                        {"result_details", filePath}};
    addSerialNumber(fields);
    sink_(fields);
}

void DeviceIdMetricsImpl::recordDeviceIdGeneratorErrorWithErrorInfo(const std::string& errorInfo,
                                                                    const std::string& filePath) {
    // "result" holds the manager's error code, such as "NoSemaphoreLock" or
    // "RestoringLocalSavedData".
    sink_({{"event_type", "DeviceIdError"}, {"result", errorInfo}, {"result_details", filePath}});
}

void DeviceIdMetricsImpl::recordNewDeviceIdCreatedWithFilePath(const std::string& filePath) {
    MetricParams fields{{"event_type", "DeviceIdNew"}, {"result_details", filePath}};
    addSerialNumber(fields);
    sink_(fields);
}

void DeviceIdMetricsImpl::recordCheckSkippedNewerVersionFoundWithFilePath(
    const std::string& filePath) {
    sink_({{"event_type", "DeviceIdNewerVersionFound"}, {"result_details", filePath}});
}

void DeviceIdMetricsImpl::recordMacSerialNumber() {
    MetricParams fields{{"event_type", "DeviceIdMacSerialNumber"}};
    addSerialNumber(fields);
    sink_(fields);
}

}  // namespace nuv
