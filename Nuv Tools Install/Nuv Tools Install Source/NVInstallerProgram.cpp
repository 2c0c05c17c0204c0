/*
 * Decides from the environment whether the installer's dialogs could be seen, and builds the
 * preference steps once as function-local statics. The adapter wraps the preferences object that
 * is made just before it.
 */
#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallerProgram.h"

#include <cstdlib>

#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallerPreferenceStepsAdapter.h"
#include "Nuv Tools Install/Nuv Tools Install Source/NVInstallerPreferences.h"

namespace nuv {

bool platformIsWindowless(const std::string& platformName) {
    // QT_QPA_PLATFORM may list fallbacks ("xcb;offscreen"): the first decides.
    const std::string first = platformName.substr(0, platformName.find(';'));
    return first == "offscreen" || first == "minimal";
}

bool installerDisplayIsNamed() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // An empty QT_QPA_PLATFORM counts as unset. A windowless platform answers false even when
    // DISPLAY is set.
    if (platform && *platform && platformIsWindowless(platform)) return false;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

NVInstallerPreferenceSteps* installerPreferenceSteps() {
    // Statics are made in order and destroyed in reverse, so `preferences` outlives the adapter
    // that refers to it.
    static NVInstallerPreferences preferences;
    static NVInstallerPreferenceStepsAdapter adapter(preferences);
    return &adapter;
}

}  // namespace nuv
