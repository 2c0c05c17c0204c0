#pragma once

#include <filesystem>

namespace nuv {

// Installs the session-bus adapters in the Platform registry: the
// DistributedNotificationCenter on the shared session-bus connection and the
// RunningApplications of /proc (launching through `launcher`, by default
// "nuv-open" beside the main bundle). Call it on the main thread once the
// QCoreApplication and the main run loop exist.
void installBusPlatform(const std::filesystem::path& launcher = {});

}  // namespace nuv
