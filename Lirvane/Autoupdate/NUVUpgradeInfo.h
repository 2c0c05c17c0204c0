#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "Lirvane/Autoupdate/NVVersionNumber.h"
#include "platform/Error.h"

namespace nuv {

inline constexpr const char* kReleaseTrackJSONErrorDomain = "ReleaseTrackJSONErrorDomain";

// One entry of the release manifest: the version offered, where its zipped
// installer lies, its SHA-1, the installer's name inside the archive and the
// share of installations that may take it. Made empty, it is the update
// manager's mark that an attempt is under way.
//
// The manifest: {"mac": {<running short version>: entry, <track>: entry,
// "default": entry}}, an entry holding the texts "mac_version",
// "mac_download_url", "mac_checksum", "mac_install_executable" and the number
// "rollout". Values of the wrong kind count as missing.
class NUVUpgradeInfo {
public:
    NUVUpgradeInfo() = default;

    // The entry that applies: the running short version's, then the release
    // track's (an empty track counts as none), then "default". An incomplete
    // version entry falls through to the track; an incomplete track entry ends
    // the choice. Nothing when no usable entry is found.
    static std::optional<NUVUpgradeInfo> initWithDictionary(const nlohmann::json& manifest,
                                                            const std::string& releaseTrack,
                                                            const std::string& runningShortVersion);

    // The "default" entry of the "mac" object, or nothing.
    static std::optional<NUVUpgradeInfo> initializeFieldsWithDefaultTrack(const nlohmann::json& mac);

    // Fills this object from one entry. False, with the error
    // "ReleaseTrackJSONErrorDomain" -1, and nothing changed, when a required
    // text is missing or when "mac_version" or a non-empty
    // "mac_install_executable" is not one safe path component.
    bool initializeFieldsWithDictionary(const nlohmann::json& entry, Error* error);

    const std::string& versionString() const { return versionString_; }
    const NVVersionNumber& versionNumber() const { return versionNumber_; }
    const std::string& downloadURL() const { return downloadURL_; }
    const std::string& checkSum() const { return checkSum_; }
    const std::string& executableFileName() const { return executableFileName_; }
    const std::string& localInstallPath() const { return localInstallPath_; }
    std::int64_t rollout() const { return rollout_; }

    void setVersionString(std::string value) { versionString_ = std::move(value); }
    void setVersionNumber(NVVersionNumber value) { versionNumber_ = std::move(value); }
    void setDownloadURL(std::string value) { downloadURL_ = std::move(value); }
    void setCheckSum(std::string value) { checkSum_ = std::move(value); }
    void setExecutableFileName(std::string value) { executableFileName_ = std::move(value); }
    void setLocalInstallPath(std::string value) { localInstallPath_ = std::move(value); }
    void setRollout(std::int64_t value) { rollout_ = value; }

private:
    std::string versionString_;
    NVVersionNumber versionNumber_;
    std::string downloadURL_;
    std::string checkSum_;
    std::string executableFileName_;
    std::string localInstallPath_;
    std::int64_t rollout_ = 0;
};

// True when `name` is one file name that stays inside its folder: not ".",
// "..", and free of "/", NUL and control characters. The empty text is not.
bool isSafePathComponent(std::string_view name);

// The file name a download URL gives: its last path component, percent-decoded;
// nothing when the text is not an absolute URL or that name is not one safe
// file name.
std::optional<std::string> downloadFileName(const std::string& url);

// The "rollout" value as the entry reads it: a number or a text's leading
// number, saturated to 64 bits, then its low 32 bits as a signed number.
// Nothing when the value is neither a number nor a text.
std::optional<std::int32_t> rolloutValue(const nlohmann::json& value);

}  // namespace nuv
