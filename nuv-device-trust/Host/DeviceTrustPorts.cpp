#include "nuv-device-trust/Host/DeviceTrustPorts.h"

#include <memory>

#include "platform/CertificateKeychain.h"
#include "platform/ChildProcesses.h"
#include "platform/CodeSigning.h"
#include "platform/FirewallService.h"
#include "platform/OperatingSystem.h"
#include "platform/Platform.h"
#include "platform/ProcessList.h"
#include "platform/SerialNumber.h"
#include "platform/linux/DmiSerialNumber.h"
#include "platform/linux/FirewalldService.h"
#include "platform/linux/OsReleaseOperatingSystem.h"
#include "platform/linux/Pkcs11CertificateKeychain.h"
#include "platform/linux/ProcProcessList.h"
#include "platform/linux/ProcSpawn.h"

namespace nuv {

void installDeviceTrustPorts() {
    Platform::set<ChildProcesses>(std::make_shared<SpawnChildProcesses>());
    Platform::set<ProcessList>(std::make_shared<ProcProcessList>());
    // The verifier of the deployment's anchor from this program's resources
    // (none: no code validates, so no process has a unit).
    Platform::set<CodeSigning>(std::shared_ptr<CodeSigning>(&codeSigning(), [](CodeSigning*) {}));
    // p11-kit's modules and the trust store stay loaded between documents;
    // they load again when their files change.
    Platform::set<security::CertificateKeychain>(std::make_shared<Pkcs11CertificateKeychain>(
        [kept = pkcs11::KeptModuleList::configured()](Error* error) { return kept->get(error); }));
    if (!Platform::find<SerialNumber>()) Platform::set<SerialNumber>(std::make_shared<DmiSerialNumber>());
    Platform::set<FirewallService>(std::make_shared<FirewalldService>());
    if (!Platform::find<OperatingSystem>())
        Platform::set<OperatingSystem>(std::make_shared<OsReleaseOperatingSystem>());
}

}  // namespace nuv
