/*
 * Gives the metrics library its lock and the device identifier. takeMetricsLibraryLock builds the
 * lock path inside the folder and returns the lock only once it is held; readStoredDeviceId hands
 * the read to DeviceIdManager.
 */
#include "metrics/MetricsDependencies.h"

#include "DeviceId/DeviceIdManager.h"
#include "common/DistributedLockUtils.h"
#include "platform/Error.h"

namespace nuv {

std::unique_ptr<DistributedLock> takeMetricsLibraryLock(const std::filesystem::path& folder,
                                                        Error* error) {
    auto lock = distributedLockWithPath(folder / kMetricsLibraryLockName);
    // On failure the lock object is dropped here, so the caller gets null and the filled error.
    if (!getBlockingLockWithThreshold(*lock, kMetricsLibraryLockThreshold,
                                      kMetricsLibraryLockPolling, error)) {
        return nullptr;
    }
    return lock;
}

std::optional<std::string> readStoredDeviceId() {
    return DeviceIdManager::getDeviceIdFromLocalThenGlobalProperties();
}

}  // namespace nuv
