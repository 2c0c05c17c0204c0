#pragma once

#include <memory>
#include <string>

namespace nuv {

// The running system's version as numbers; parts the system does not give are 0.
struct OperatingSystemVersion {
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;
    friend bool operator==(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

// The running operating system's version: the distribution's release, never
// the kernel's.
class OperatingSystem {
public:
    virtual ~OperatingSystem() = default;

    // The version as the system writes it ("12", "22.04"); empty when unknown.
    virtual std::string productVersion() const = 0;
    // The same version as major.minor.patch (12 gives 12.0.0).
    virtual OperatingSystemVersion operatingSystemVersion() const = 0;
    // The version as exactly as the system knows it: the point release where
    // the distribution gives one ("12.8" where productVersion() says "12").
    // Read afresh at every call. By default productVersion().
    virtual std::string exactProductVersion() const { return productVersion(); }
};

// Reads a version text such as "12", "22.04" or "3.18.4" as numbers: each
// dot-separated part's leading number, missing parts 0.
OperatingSystemVersion parseOperatingSystemVersion(const std::string& text);

// The port the program installed (Platform::set<OperatingSystem>); the program ends,
// naming the port, when it installed none.
std::shared_ptr<OperatingSystem> operatingSystem();

}  // namespace nuv
