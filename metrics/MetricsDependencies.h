#pragma once

// What the metrics library takes from the shared sources it carries: the
// cross-process lock and the stored device identifier.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/DistributedLock.h"

namespace nuv {

struct Error;

inline constexpr const char* kMetricsLibraryLockName = "MetricsLibraryLock";
inline constexpr double kMetricsLibraryLockThreshold = 120.0;
inline constexpr double kMetricsLibraryLockPolling = 2.0;

// Waits for "MetricsLibraryLock" in `folder` (a lock older than 120 seconds is
// broken; polled every 2 seconds). Returns the held lock, or null with `error`
// filled when the wait ended in a failure.
std::unique_ptr<DistributedLock> takeMetricsLibraryLock(const std::filesystem::path& folder,
                                                        Error* error);

// The stored device identifier: the current user's, else the any-user one.
std::optional<std::string> readStoredDeviceId();

}  // namespace nuv
