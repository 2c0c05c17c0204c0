#pragma once

namespace nuv {

// Fills the Platform registry with the Linux adapters that need no Qt: XDG
// folders, file preferences over those folders, the operating system's
// version from os-release, the preferred languages from the environment and
// the child-process runner. A program without Qt (the browsers'
// native-messaging host) calls it from main() before other threads start, then
// sets its bundle; installLinuxPlatform() calls it first. Test binaries start
// from it too, in their sandbox, keeping the ports a test installed itself
// (`keepInstalled`).
void installLinuxBasePorts(bool keepInstalled = false);

}  // namespace nuv
