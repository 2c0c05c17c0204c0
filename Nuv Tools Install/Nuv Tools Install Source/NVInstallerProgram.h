#pragma once

// What the installer's main() decides before Qt starts, and the parts it
// wires together.

#include <string>

namespace nuv {

class NVInstallerPreferenceSteps;

// Printed when the dialogs are asked for and nobody could see them.
inline constexpr const char* kNoDisplayMessage =
    "Nuv Tools Installer: the installer's dialogs need a display (DISPLAY or WAYLAND_DISPLAY); "
    "run it with \"-silent\" to install without one, or \"-silent -uninstall\" to remove.\n";

// Qt platforms that show nothing.
bool platformIsWindowless(const std::string& platformName);

// A display exists when DISPLAY or WAYLAND_DISPLAY is set and Qt is not told
// to use a platform nobody can see (offscreen, minimal).
bool installerDisplayIsNamed();

// The preference and file-manager extension steps of the program, made on the
// first call (after the Platform registry is filled) and kept.
NVInstallerPreferenceSteps* installerPreferenceSteps();

}  // namespace nuv
