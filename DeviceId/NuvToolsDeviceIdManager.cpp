/*
 * Keeps one process-wide DeviceIdManager and metrics collector in a shared State and forwards the
 * facade's static calls to them. init builds both outside the lock, swaps them in under the mutex,
 * then runs the device check with no lock held. recordMetrics and shutdown copy the shared
 * pointers under the mutex and call through the copies, so a concurrent init or reset cannot free
 * an object mid-call. Before init, or after reset, those two calls do nothing. getDeviceId and
 * getMacSerialNumber read stored preferences or the platform directly and need no init.
 */
#include "DeviceId/NuvToolsDeviceIdManager.h"

#include <mutex>

#include "DeviceId/DeviceIdLoggerImpl.h"
#include "DeviceId/DeviceIdManager.h"
#include "platform/Platform.h"
#include "platform/SerialNumber.h"

namespace nuv {

namespace {

struct State {
    std::mutex mutex;
    std::shared_ptr<DeviceIdManager> deviceIdManager;
    std::shared_ptr<DeviceIdMetricsImpl> telvoro;
};

State& state() {
    // Never destroyed, so facade calls made while other statics are torn down still find a valid
    // mutex.
    static State* s = new State;  // lives until the process ends
    return *s;
}

}  // namespace

void NuvToolsDeviceIdManager::init() { init(Settings{}); }

void NuvToolsDeviceIdManager::init(const Settings& settings) {
    auto logger = std::make_shared<DeviceIdLoggerImpl>();
    auto manager = std::make_shared<DeviceIdManager>(
        logger, false, DeviceIdPreferencesHelper(),
        std::make_unique<SemaphoreWrapper>(logger, settings.semaphoreName,
                                           settings.semaphoreWaitLimit));
    auto telvoro = deviceid_metrics::makeCollector(settings.recordSink);
    {
        std::lock_guard lock(state().mutex);
        state().deviceIdManager = manager;
        state().telvoro = telvoro;
    }
    // Runs outside the lock because the check may wait up to the semaphore's wait limit, and
    // holding the lock would block every other facade call that long.
    manager->checkDevice();
}

std::string NuvToolsDeviceIdManager::getDeviceId() {
    if (auto deviceId = DeviceIdManager::getDeviceIdFromLocalThenGlobalProperties())
        return *deviceId;
    return deviceid_metrics::installationId();
}

void NuvToolsDeviceIdManager::recordMetrics() {
    std::shared_ptr<DeviceIdManager> manager;
    std::shared_ptr<DeviceIdMetricsImpl> telvoro;
    {
        std::lock_guard lock(state().mutex);
        manager = state().deviceIdManager;
        telvoro = state().telvoro;
    }
    if (manager && telvoro) manager->recordDelayedMetricsWithTelvoro(*telvoro);
}

void NuvToolsDeviceIdManager::shutdown() {
    std::shared_ptr<DeviceIdManager> manager;
    {
        std::lock_guard lock(state().mutex);
        manager = state().deviceIdManager;
    }
    if (manager) manager->shutdown();
}

void NuvToolsDeviceIdManager::recordMetricWithMacSerialNumber() {
    std::shared_ptr<DeviceIdMetricsImpl> telvoro;
    {
        std::lock_guard lock(state().mutex);
        telvoro = state().telvoro;
    }
    // Without init, a collector built with an empty sink (which the header says means the record
    // builder) still lets this record go out.
    if (!telvoro) telvoro = deviceid_metrics::makeCollector({});
    if (telvoro) telvoro->recordMacSerialNumber();
}

std::optional<std::string> NuvToolsDeviceIdManager::getMacSerialNumber() {
    std::shared_ptr<SerialNumber> port = Platform::require<SerialNumber>();
    SerialNumber::Reading reading = port->readSerialNumber();
    // Any status other than Found gives nullopt, not only a missing number.
    if (reading.status != SerialNumber::Status::Found) return std::nullopt;
    return std::move(reading.value);
}

void NuvToolsDeviceIdManager::reset() {
    std::lock_guard lock(state().mutex);
    state().deviceIdManager.reset();
    state().telvoro.reset();
}

}  // namespace nuv
