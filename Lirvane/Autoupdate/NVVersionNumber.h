#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nuv {

// A version text split into integer components and ordered component by
// component. Nuv Edit's updater and the installer share this one class, so
// both compare versions identically.
//
// The text is split at every Unicode punctuation character (general category
// P); symbols such as "+" and "~" and white space do not split. Each part
// reads as a signed 32-bit integer the way the platform reads a text's integer
// value (leading blanks, an optional sign, digits up to the first other
// character; no digits gives 0; out of range gives the nearest limit).
class NVVersionNumber {
public:
    NVVersionNumber() = default;
    explicit NVVersionNumber(std::string versionString);

    // The text it was made from.
    const std::string& stringValue() const { return versionString_; }

    // -1 when this is the lower version, 0 when equal, 1 when higher; when all
    // shared components are equal, more components is higher.
    int compare(const NVVersionNumber& other) const;

    // The first component, or 0 when there is none.
    std::int32_t mostSignificantVersionNumber() const;

    const std::string& versionString() const { return versionString_; }
    void setVersionString(std::string value) { versionString_ = std::move(value); }
    const std::vector<std::int32_t>& versionNumbers() const { return versionNumbers_; }
    void setVersionNumbers(std::vector<std::int32_t> value) { versionNumbers_ = std::move(value); }

private:
    std::string versionString_;
    std::vector<std::int32_t> versionNumbers_;
};

}  // namespace nuv
