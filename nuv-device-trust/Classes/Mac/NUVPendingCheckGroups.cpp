// Placeholders for the check groups that are not built yet: the certificate,
// process and domain checks and the identity parameters. Their own files
// replace this one.
#include "nuv-device-trust/Classes/Mac/NUVDeviceIDsInterface.h"
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckRunner.h"

namespace nuv {

void addCertificateCheckFactories(NUVPostureCheckFactories&) {}
void addProcessAndDomainCheckFactories(NUVPostureCheckFactories&) {}

std::optional<std::string> NUVDeviceIDsInterface::getMacSerialNumber() { return std::nullopt; }
std::string NUVDeviceIDsInterface::getMacDeviceID() { return {}; }

}  // namespace nuv
