/*
 * Registers in the Platform registry a BusNotificationCenter on the shared session-bus connection,
 * bound to the main run loop, and a ProcRunningApplications that launches through `launcher`.
 */
#include "platform/linux/BusPlatform.h"

#include <memory>

#include "platform/DistributedNotificationCenter.h"
#include "platform/Platform.h"
#include "platform/RunningApplications.h"
#include "platform/linux/BusNotificationCenter.h"
#include "platform/linux/ProcRunningApplications.h"

namespace nuv {

void installBusPlatform(const std::filesystem::path& launcher) {
    Platform::set<DistributedNotificationCenter>(
        std::make_shared<BusNotificationCenter>(Platform::runLoop()));
    Platform::set<RunningApplications>(std::make_shared<ProcRunningApplications>(launcher));
}

}  // namespace nuv
