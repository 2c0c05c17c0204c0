// The class-wide wrapper of NuvToolsMetricsImpl, the common fields of every
// record, and the values read from the application group's suite.
#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "platform/OperatingSystem.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/Uuid.h"

namespace nuv {
namespace {

// One mutex guards both pointers.
struct WrapperSlot {
    std::mutex mutex;
    std::shared_ptr<NuvToolsMetricsWrapper> wrapper;
    std::shared_ptr<NuvToolsMetricsLibraryWrapper> library;
};

WrapperSlot& wrapperSlot() {
    // Never deleted, so a call made while statics are being destroyed still finds a valid mutex.
    static WrapperSlot* slot = new WrapperSlot;  // lives until the process ends
    return *slot;
}

long secondsSince1970() {
    using namespace std::chrono;
    return static_cast<long>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::shared_ptr<NuvToolsMetricsWrapper> NuvToolsMetricsImpl::metricsWrapper() {
    auto& slot = wrapperSlot();
    std::lock_guard lock(slot.mutex);
    // Hands back a copy of the shared pointer, so the caller can keep using the wrapper after the
    // lock is released, even if it is replaced meanwhile.
    return slot.wrapper;
}

void NuvToolsMetricsImpl::setMetricsWrapper(std::shared_ptr<NuvToolsMetricsWrapper> wrapper) {
    auto& slot = wrapperSlot();
    std::lock_guard lock(slot.mutex);
    // Setting null makes recordMetric drop every later record.
    slot.wrapper = std::move(wrapper);
}

std::shared_ptr<NuvToolsMetricsLibraryWrapper> NuvToolsMetricsImpl::libraryWrapper() {
    auto& slot = wrapperSlot();
    std::lock_guard lock(slot.mutex);
    return slot.library;
}

void NuvToolsMetricsImpl::setLibraryWrapper(std::shared_ptr<NuvToolsMetricsLibraryWrapper> wrapper) {
    auto& slot = wrapperSlot();
    std::lock_guard lock(slot.mutex);
    slot.library = std::move(wrapper);
}

void NuvToolsMetricsImpl::recordMetric(const std::string& name, const MetricParams& params) {
    // Recording may wait long for the library's cross-process lock: the
    // wrapper is called outside our own lock.
    if (auto wrapper = metricsWrapper()) wrapper->RecordMetric(name, params);
}

std::string NuvToolsMetricsImpl::getInstallationID() {
    if (auto id = UserDefaults::suite(kNuvToolsGroupSuite).string("installationID")) return *id;
    return "Couldn't retrieve";
}

std::string NuvToolsMetricsImpl::getAppVersion() {
    return Platform::mainBundle().version();
}

std::string NuvToolsMetricsImpl::getOSVersion() {
    const OperatingSystemVersion v = operatingSystem()->operatingSystemVersion();
    // A system at 14.2.1 gives "OSX 14.2.1".
    return fmt::format("OSX {}.{}.{}", v.majorVersion, v.minorVersion, v.patchVersion);
}

std::string NuvToolsMetricsImpl::getCreationStr() {
    return std::to_string(secondsSince1970());
}

std::string NuvToolsMetricsImpl::getEnvironment() {
    if (auto environment = UserDefaults::suite(kNuvToolsGroupSuite).string("Environment"))
        return *environment;
    return "Prod";
}

std::string NuvToolsMetricsImpl::newEventGuid() { return newUuidString(); }

// Each call draws a new "event_guid" and reads the clock and the preferences again.
MetricParams NuvToolsMetricsImpl::commonFields(bool withEventTime) {
    MetricParams fields;
    fields["application_version"] = getAppVersion();
    fields["event_guid"] = newEventGuid();
    fields["created"] = getCreationStr();
    fields["os_version"] = getOSVersion();
    fields["environment"] = getEnvironment();
    // Read separately, after "created".
    if (withEventTime) fields["event_time"] = getCreationStr();
    return fields;
}

}  // namespace nuv
