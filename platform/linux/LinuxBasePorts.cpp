/*
 * Fills the Platform registry with the Linux ports that need no Qt. The folders object is built
 * once and shared with the preferences. With keepInstalled set, a port that is already registered
 * stays in place; otherwise each one is replaced.
 */
#include "platform/linux/LinuxBasePorts.h"

#include <memory>

#include "platform/ChildProcesses.h"
#include "platform/OperatingSystem.h"
#include "platform/Platform.h"
#include "platform/PreferredLanguages.h"
#include "platform/linux/EnvironmentPreferredLanguages.h"
#include "platform/linux/FilePreferences.h"
#include "platform/linux/OsReleaseOperatingSystem.h"
#include "platform/linux/ProcSpawn.h"
#include "platform/linux/XdgFolders.h"

namespace nuv {

namespace {

// With keepInstalled false this always installs a new Adapter; with it true, only when no Port is
// registered.
template <class Port, class Adapter>
void installPort(bool keepInstalled) {
    if (!keepInstalled || !Platform::find<Port>()) Platform::set<Port>(std::make_shared<Adapter>());
}

}  // namespace

void installLinuxBasePorts(bool keepInstalled) {
    // Built even when it is not installed, so the preferences get these folders and not the ones
    // already registered.
    auto folders = std::make_shared<XdgFolders>();
    if (!keepInstalled || !Platform::hasFolders()) Platform::setFolders(folders);
    if (!keepInstalled || !Platform::hasPreferences())
        Platform::setPreferences(std::make_shared<FilePreferences>(folders));
    installPort<OperatingSystem, OsReleaseOperatingSystem>(keepInstalled);
    installPort<PreferredLanguages, EnvironmentPreferredLanguages>(keepInstalled);
    installPort<ChildProcesses, SpawnChildProcesses>(keepInstalled);
}

}  // namespace nuv
