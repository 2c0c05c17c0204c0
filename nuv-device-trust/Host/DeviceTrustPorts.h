#pragma once

namespace nuv {

// Puts the Linux adapters the posture checks take into the Platform registry
// (after installLinuxPlatform): the child-process runner, the process list,
// the code-signing verifier with the deployment's anchor, the certificate
// queries on p11-kit's configured modules, and the system-state sources.
void installDeviceTrustPorts();

}  // namespace nuv
