#pragma once

#include <cstdint>
#include <string>

namespace nuv {

// The running operating system's version as three numbers, and the installer's
// minimum-version check.
struct NVOSXVersionValue {
    std::int64_t majorVersion = 0;
    std::int64_t minorVersion = 0;
    std::int64_t patchVersion = 0;
    friend bool operator==(const NVOSXVersionValue&, const NVOSXVersionValue&) = default;
};

// The oldest system the installer runs on: the distribution baseline.
inline constexpr NVOSXVersionValue minOperatingSystemVersion{12, 0, 0};

class NVOSXVersion {
public:
    // The system's version from the OperatingSystem port: "12" reads as
    // 12.0.0, "22.04" as 22.4.0; an unknown version is 0.0.0.
    static NVOSXVersionValue currentOperatingSystemVersion();
    // Lexicographic on (major, minor, patch): true when the current version is
    // `required` or later.
    static bool isSystemAtLeastVersion(const NVOSXVersionValue& required);
    static bool isVersion(const NVOSXVersionValue& current, const NVOSXVersionValue& required);
    // "%ld.%ld.%ld".
    static std::string stringFromVersion(const NVOSXVersionValue& version);
};

}  // namespace nuv
