// The table's entries of the process and domain checks, with their ports from
// the Platform registry.
#include "nuv-device-trust/Classes/Mac/NUVDomainCheck.h"
#include "nuv-device-trust/Classes/Mac/NUVProcessRunningCheck.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckRunner.h"
#include "platform/Platform.h"

namespace nuv {

void addProcessAndDomainCheckFactories(NUVPostureCheckFactories& factories) {
    factories["anyProcessRunning"] = [] {
        return std::make_shared<NUVProcessRunningCheck>(Platform::require<ProcessList>(),
                                                        Platform::require<CodeSigning>());
    };
    factories["joinedToDomain"] = [] {
        return std::make_shared<NUVDomainCheck>(Platform::require<ChildProcesses>());
    };
}

}  // namespace nuv
