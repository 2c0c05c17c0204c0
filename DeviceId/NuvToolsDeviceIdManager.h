#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "DeviceId/DeviceIdMetricsImpl.h"
#include "DeviceId/SemaphoreWrapper.h"

namespace nuv {

class DeviceIdManager;

// The programs' way to the device identifier: one manager and one metrics
// object per process. Class operations only; safe from any thread.
class NuvToolsDeviceIdManager {
public:
    // What init() uses; tests choose their own semaphore and record sink.
    struct Settings {
        std::string semaphoreName = SemaphoreWrapper::defaultName;
        std::chrono::milliseconds semaphoreWaitLimit = SemaphoreWrapper::defaultWaitLimit;
        DeviceIdMetricsImpl::RecordSink recordSink;  // empty: the record builder
    };

    NuvToolsDeviceIdManager() = delete;

    // Creates the manager and the metrics object (replacing earlier ones) and
    // runs the check.
    static void init();
    static void init(const Settings& settings);
    // The stored identifier (current user first, then any user), else the
    // application group's installation identifier.
    static std::string getDeviceId();
    static void recordMetrics();
    static void shutdown();
    static void recordMetricWithMacSerialNumber();
    // The platform serial number exactly as the platform gives it.
    static std::optional<std::string> getMacSerialNumber();

    // Forgets the manager and metrics object (tests).
    static void reset();
};

}  // namespace nuv
