/*
 * Reads the running system's version through the platform's operatingSystem() and compares
 * versions part by part, major first.
 */
#include "Nuv Tools Install/Nuv Tools Install Source/NVOSXVersion.h"

#include <fmt/format.h>

#include "platform/OperatingSystem.h"

namespace nuv {

NVOSXVersionValue NVOSXVersion::currentOperatingSystemVersion() {
    const OperatingSystemVersion version = operatingSystem()->operatingSystemVersion();
    return {version.majorVersion, version.minorVersion, version.patchVersion};
}

bool NVOSXVersion::isVersion(const NVOSXVersionValue& current, const NVOSXVersionValue& required) {
    // The first part that differs decides: 12.1.0 against 11.5.0 is true on the major part alone,
    // and 10.15.7 against 11.0.0 is false.
    if (current.majorVersion != required.majorVersion) return current.majorVersion > required.majorVersion;
    if (current.minorVersion != required.minorVersion) return current.minorVersion > required.minorVersion;
    // Equal versions count as meeting the requirement.
    return current.patchVersion >= required.patchVersion;
}

bool NVOSXVersion::isSystemAtLeastVersion(const NVOSXVersionValue& required) {
    return isVersion(currentOperatingSystemVersion(), required);
}

std::string NVOSXVersion::stringFromVersion(const NVOSXVersionValue& version) {
    // For example, {13, 4, 1} gives "13.4.1".
    return fmt::format("{}.{}.{}", version.majorVersion, version.minorVersion, version.patchVersion);
}

}  // namespace nuv
