/*
 * Declares the interface through which the manager reports the check's outcome after the fact. It
 * covers a new identifier, a replaced identifier with its old value, each error code, or a check
 * skipped for newer stored data. Every call carries the reporting source file's path.
 */
#pragma once

#include <string>

namespace nuv {

// What the device-identifier check reports once the program's metrics run.
class DeviceIdMetrics {
public:
    virtual ~DeviceIdMetrics() = default;
    virtual void recordNewDeviceIdCreatedWithFilePath(const std::string& filePath) = 0;
    virtual void recordDeviceIdChangedWithOldDeviceId(const std::string& oldDeviceId,
                                                      const std::string& filePath) = 0;
    virtual void recordDeviceIdGeneratorErrorWithErrorInfo(const std::string& errorInfo,
                                                           const std::string& filePath) = 0;
    virtual void recordCheckSkippedNewerVersionFoundWithFilePath(const std::string& filePath) = 0;
};

}  // namespace nuv
