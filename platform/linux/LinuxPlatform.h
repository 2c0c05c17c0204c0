#pragma once

namespace nuv {

// Fills the Platform registry with the Linux adapters: XDG folders, file
// preferences over those folders, the Qt main run loop and the running
// program's bundle (an empty bundle when it lies in none), whose deployment
// values come with it. Call it from main() on the main thread once the
// QCoreApplication (or QApplication) exists, before other threads start.
void installLinuxPlatform();

}  // namespace nuv
