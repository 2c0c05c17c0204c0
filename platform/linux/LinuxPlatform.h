#pragma once

namespace nuv {

// Fills the Platform registry with the Linux adapters: XDG folders, file
// preferences over those folders, the Qt main run loop, the running
// program's bundle (an empty bundle when it lies in none), whose deployment
// values come with it, the session bus, the Secret Service keychain, lock
// folders, the DMI serial number, GIO's default applications and the crash
// reports' query. Domain code
// reaches these only through the registry: a port nobody installed ends the
// program. Call it from main() on the main thread once the
// QCoreApplication (or QApplication) exists, before other threads start.
void installLinuxPlatform();

}  // namespace nuv
