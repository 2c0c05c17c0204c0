#pragma once

namespace nuv {

// Fills the Platform registry with the Linux adapters: those of
// installLinuxBasePorts() (folders, preferences, the running program's bundle
// and its deployment values, the system's version, the preferred languages,
// child processes), the Qt main run loop, the session bus (probed first with
// a bounded handshake: one that does not answer counts as none, see
// SessionBusProbe.h), the Secret Service keychain, lock folders, the DMI
// serial number, GIO's default applications, file-system event streams, the
// extension control, the legacy login items (none on Linux) and the crash
// reports' query. Domain code reaches these only through the registry: a
// port nobody installed ends the program. Call it from main() on the main
// thread once the QCoreApplication (or QApplication) exists, before other
// threads start.
void installLinuxPlatform();

}  // namespace nuv
