#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/OperatingSystem.h"

namespace nuv {

// The version is VERSION_ID of os-release: the first of the given files that
// exists (by default /etc/os-release, then /usr/lib/os-release). It is read
// once, on first use.
class OsReleaseOperatingSystem final : public OperatingSystem {
public:
    OsReleaseOperatingSystem();
    explicit OsReleaseOperatingSystem(std::vector<std::filesystem::path> candidates);

    std::string productVersion() const override;
    OperatingSystemVersion operatingSystemVersion() const override;

private:
    std::vector<std::filesystem::path> candidates_;
    mutable std::once_flag once_;
    mutable std::string versionId_;
};

// VERSION_ID from os-release text (shell-style assignments, values possibly
// quoted); empty when absent.
std::string versionIdFromOsRelease(const std::string& text);

}  // namespace nuv
