// The device identifier in a program without metrics: no collector, nothing
// recorded; the installation identifier read from the application group.
#include "DeviceId/DeviceIdMetricsImpl.h"
#include "platform/Preferences.h"

namespace nuv::deviceid_metrics {

void recordDeviceIdRecord(const MetricParams&) {}

std::string installationId() {
    if (auto id = UserDefaults::suite("T4KQ9WZR2J.com.nuv.tools").string("installationID")) return *id;
    return "Couldn't retrieve";
}

std::shared_ptr<DeviceIdMetricsImpl> makeCollector(DeviceIdMetricsImpl::RecordSink) { return nullptr; }

}  // namespace nuv::deviceid_metrics
