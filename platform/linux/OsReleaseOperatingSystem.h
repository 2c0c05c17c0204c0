#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/OperatingSystem.h"

namespace nuv {

// The version is VERSION_ID of os-release: the first of the given files that
// exists (by default /etc/os-release, then /usr/lib/os-release). It is read
// once, on first use. The exact version is read at every call: VERSION_ID,
// or Debian's point release from debian_version when that begins with
// VERSION_ID and "." ("12" and "12.8" give "12.8").
class OsReleaseOperatingSystem final : public OperatingSystem {
public:
    OsReleaseOperatingSystem();
    explicit OsReleaseOperatingSystem(std::vector<std::filesystem::path> candidates,
                                      std::filesystem::path debianVersion = {});
    // The files of the system whose root folder is `root`.
    static std::shared_ptr<OsReleaseOperatingSystem> underRoot(const std::filesystem::path& root);

    std::string productVersion() const override;
    OperatingSystemVersion operatingSystemVersion() const override;
    std::string exactProductVersion() const override;

private:
    std::string readVersionId() const;

    std::vector<std::filesystem::path> candidates_;
    std::filesystem::path debianVersion_;
    mutable std::once_flag once_;
    mutable std::string versionId_;
};

// The exact version from VERSION_ID and the text of debian_version: its first
// line when that is VERSION_ID, ".", and further digits and dots; else
// VERSION_ID.
std::string exactVersionFromDebianVersion(const std::string& versionId, const std::string& debianVersion);

// VERSION_ID from os-release text (shell-style assignments, values possibly
// quoted); empty when absent.
std::string versionIdFromOsRelease(const std::string& text);

}  // namespace nuv
