// The system-state checks of the "mac" table, made with the ports the host
// installed in the Platform registry.
#include "nuv-device-trust/Classes/Mac/NUVDiskEncryptionCheck.h"
#include "nuv-device-trust/Classes/Mac/NUVFirewallCheck.h"
#include "nuv-device-trust/Classes/Mac/NUVOSVersionCheck.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckRunner.h"
#include "platform/Folders.h"
#include "platform/Platform.h"

namespace nuv {

void addSystemStateCheckFactories(NUVPostureCheckFactories& factories) {
    factories["localFirewall"] = [] {
        return std::make_shared<NUVFirewallCheck>(Platform::require<FirewallService>(),
                                                  Platform::require<ChildProcesses>());
    };
    factories["fullDiskEncryption"] = [] {
        Folders& folders = Platform::folders();
        return std::make_shared<NUVDiskEncryptionCheck>(folders.home(), checkpointStatusFile(folders.systemLibrary()));
    };
    factories["minimumOSVersion"] = [] {
        return std::make_shared<NUVOSVersionCheck>(Platform::require<OperatingSystem>());
    };
}

}  // namespace nuv
