#pragma once

// The file-manager extension's registration across runs that may be cut
// short. Whatever turns the registration off (an update, a removal, the
// install's enable-with-retry) first leaves a marker file beside the
// installer's run lock, and removes it once the registration files (the bus
// activation file, the file-manager scripts and menu) are written again,
// whether or not the extension then starts. A marker found later means a run
// was cut short with the extension off: nuv-open and every installer run
// register it, with the run lock held.
//
// Self-contained (no logging facility, no Qt): nuv-open links it.

#include <filesystem>

#include "NVInstallLocations.h"
#include "platform/Error.h"

namespace nuv {

// The marker lies at extensionOffMarkerPath() (NVInstallLocations.h).

// Writes the marker, flushed with its folder so that it outlasts a power
// cut. 0 or an errno value.
int markExtensionOff(const std::filesystem::path& installFolder);

bool isExtensionMarkedOff(const std::filesystem::path& installFolder);

// Removes the marker (none there is no error). 0 or an errno value.
int clearExtensionOffMarker(const std::filesystem::path& installFolder);

// Whether turning the extension on settles the marker: its registration was
// written (`turnedOn`), or the installation carries no such extension
// (`error` is the extension control's "no such file"), so there is nothing to
// register.
bool registrationSettled(bool turnedOn, const Error& error);

}  // namespace nuv
