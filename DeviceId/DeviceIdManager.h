#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeviceId/DeviceData.h"
#include "DeviceId/DeviceIdPreferencesHelper.h"

namespace nuv {

class DeviceIdLogger;
class DeviceIdMetrics;
class SemaphoreWrapper;
class SerialNumber;

// Decides once per run whether the stored device identifier belongs to this
// machine and repairs the stored values when it does not, under the named
// semaphore; remembers what happened and reports it later.
class DeviceIdManager {
public:
    using DeviceData = nuv::DeviceData;

    enum class Steps { REGENERATE_DEVICEDATA, GENERATE_DEVICEID_AND_DEVICEDATA, CLEAR_LOCAL_DATA };

    // A new preferences helper and semaphore; the serial number from the
    // Platform registry, else the platform's own.
    DeviceIdManager(std::shared_ptr<DeviceIdLogger> logger, bool runAsRoot);
    // The full initialiser. A null semaphore means a new one with `logger`; a
    // null serial number as above.
    DeviceIdManager(std::shared_ptr<DeviceIdLogger> logger, bool runAsRoot,
                    DeviceIdPreferencesHelper preferencesHelper,
                    std::unique_ptr<SemaphoreWrapper> semaphore,
                    std::shared_ptr<SerialNumber> serialNumber = nullptr);
    ~DeviceIdManager();
    DeviceIdManager(const DeviceIdManager&) = delete;
    DeviceIdManager& operator=(const DeviceIdManager&) = delete;

    void checkDevice();
    void shutdown();
    void recordDelayedMetricsWithTelvoro(DeviceIdMetrics& telvoro) const;

    // Readers of the stored identifier: no semaphore, no logging.
    static std::optional<std::string> getDeviceIdFromGlobalProperties();
    static std::optional<std::string> getDeviceIdFromLocalThenGlobalProperties();

    // What the check remembered.
    const std::optional<std::string>& restoredDeviceId() const { return restoredDeviceId_; }
    const std::optional<std::string>& createdDeviceId() const { return createdDeviceId_; }
    bool newerVersionFound() const { return newerVersionFound_; }
    const std::vector<std::string>& errors() const { return errors_; }
    bool runAsRoot() const { return runAsRoot_; }

private:
    std::optional<std::string> getMacSerialNumber();
    void generateNewDeviceId();
    void storeDeviceDataInProperties(const DeviceData& deviceData);
    std::optional<std::string> restoreDeviceIdFromGlobalProperties();
    std::optional<std::string> restoreDeviceIdFromLocalProperties();
    std::optional<DeviceData> restoreDeviceDataFromGlobalProperites();
    std::optional<DeviceData> restoreDeviceDataFromLocalProperites();
    std::optional<std::vector<Steps>> restoreAndValidateGlobalProperites(const DeviceData& current);
    std::optional<std::vector<Steps>> restoreAndValidateLocalProperites(const DeviceData& current);
    std::vector<Steps> restoreAndValidate(const DeviceData& currentDeviceData);
    void clearLocalProperties();

    std::optional<std::string> restoreDeviceId(bool global);
    std::optional<DeviceData> restoreDeviceData(bool global);

    std::shared_ptr<DeviceIdLogger> logger_;
    bool runAsRoot_;
    DeviceIdPreferencesHelper preferencesHelper_;
    std::unique_ptr<SemaphoreWrapper> semaphore_;
    std::shared_ptr<SerialNumber> serialNumber_;

    std::optional<std::string> restoredDeviceId_;
    std::optional<std::string> createdDeviceId_;
    bool newerVersionFound_ = false;
    std::vector<std::string> errors_;
};

}  // namespace nuv
