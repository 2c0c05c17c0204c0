/*
 * Reads one release entry out of a parsed manifest. The typed lookups make null or wrong-kind
 * members count as absent. initWithDictionary picks an entry by running version, then release
 * track, then "default", and initializeFieldsWithDictionary validates that entry before filling
 * the object. Free helpers check file names, derive the installer's file name from its URL and
 * convert the rollout value the way the platform's own number reading would.
 */
#include "Lirvane/Autoupdate/NUVUpgradeInfo.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "platform/Url.h"

namespace nuv {
namespace {

constexpr const char* kDefaultTrack = "default";

// The member `key` of `object` when both are what they should be; null
// otherwise (a value of the wrong kind counts as missing).
const nlohmann::json* member(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    // An explicit JSON null is treated like a missing key.
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const nlohmann::json* objectMember(const nlohmann::json& object, const std::string& key) {
    const auto* value = member(object, key);
    return value && value->is_object() ? value : nullptr;
}

const std::string* textMember(const nlohmann::json& object, const char* key) {
    const auto* value = member(object, key);
    // Points into the JSON, so the result is valid only while `object` lives.
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::int64_t saturate(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// A text's leading integer as the platform reads it, saturated to 64 bits.
std::int64_t leadingInteger(const std::string& text) {
    // Skips leading space, tab, newline, vertical tab, form feed and carriage return, then one
    // sign, then reads digits up to the first non-digit: " -42abc" gives -42 and "abc" gives 0.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::uint64_t magnitude = 0;
    constexpr std::uint64_t kCap = std::uint64_t{1} << 63;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // The magnitude sticks at 2^63 once reached; comparing against kCap/10 before multiplying
        // keeps the product within 64 bits.
        magnitude = magnitude > kCap / 10 ? kCap : std::min(kCap, magnitude * 10 + (text[i] - '0'));
    }
    // Only the negative side can hold 2^63 itself: it maps to the minimum, while a positive 2^63
    // clamps to the maximum.
    if (negative) return magnitude >= kCap ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
    return magnitude >= kCap ? std::numeric_limits<std::int64_t>::max()
                             : static_cast<std::int64_t>(magnitude);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> downloadFileName(const std::string& url) {
    if (!Url::parse(url)) return std::nullopt;
    // The path ends at the query or the fragment.
    std::string path = url.substr(0, url.find_first_of("?#"));
    const auto authority = path.find("://");
    path = authority == std::string::npos ? path : path.substr(authority + 3);
    const auto slash = path.find('/');
    if (slash == std::string::npos) return std::nullopt;
    // A URL ending in a slash leaves an empty name, which the safety check refuses.
    const std::string last = path.substr(path.rfind('/') + 1);
    std::string decoded;
    for (std::size_t i = 0; i < last.size(); ++i) {
        if (last[i] != '%') {
            decoded += last[i];
            continue;
        }
        // An escape needs two characters after the percent sign, so "a%2" stops here.
        if (i + 2 >= last.size()) return std::nullopt;
        const int high = hexValue(last[i + 1]);
        const int low = hexValue(last[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // Because the check runs after decoding, "%2F" and "%00" are refused as the slash and NUL
        // they decode to.
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!isSafePathComponent(decoded)) return std::nullopt;
    return decoded;
}

bool isSafePathComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes 0x80 and above pass, so UTF-8 names are kept.
        if (c == '/' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

std::optional<std::int32_t> rolloutValue(const nlohmann::json& value) {
    std::int64_t wide = 0;
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // Unsigned values above the signed maximum clamp to it before the 32-bit step.
        wide = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        wide = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        wide = saturate(value.get<double>());
    } else if (value.is_string()) {
        wide = leadingInteger(value.get_ref<const std::string&>());
    } else {
        return std::nullopt;
    }
    // Keeps the low 32 bits as a signed value: 4294967297 gives 1, 4294967295 gives -1, 50.7 gives
    // 50 and "75%" gives 75. Booleans, arrays and objects give nothing.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
}

std::optional<NUVUpgradeInfo> NUVUpgradeInfo::initWithDictionary(const nlohmann::json& manifest,
                                                                 const std::string& releaseTrack,
                                                                 const std::string& runningShortVersion) {
    // Without a "mac" object there is nothing to choose from, whatever the track.
    const auto* mac = objectMember(manifest, "mac");
    if (!mac) {
        NV_LOG_INFO("[NUVUpgradeInfo initWithDictionary:andReleaseTrack:] - No Mac download info in "
                    "json upgrade, aborting update check");
        return std::nullopt;
    }

    // The running short version is looked up as a key, so a manifest can name an entry for one
    // installed version ahead of any track.
    if (const auto* entry = objectMember(*mac, runningShortVersion)) {
        NV_LOG_INFO("[NUVUpgradeInfo initWithDictionary:andReleaseTrack:] - Trying to read release "
                    "track {} for current version found in json",
                    runningShortVersion);
        NUVUpgradeInfo info;
        if (info.initializeFieldsWithDictionary(*entry, nullptr)) return info;
    } else {
        NV_LOG_INFO("[NUVUpgradeInfo initWithDictionary:andReleaseTrack:] - No release track set for "
                    "current version ({})",
                    runningShortVersion);
    }

    if (releaseTrack.empty()) {
        NV_LOG_INFO("[NUVUpgradeInfo initWithDictionary:andReleaseTrack:] - No release track set in "
                    "user's defaults. Let's try with default release track ({}).",
                    kDefaultTrack);
        // An empty track and an unknown track both end in the default entry.
        return initializeFieldsWithDefaultTrack(*mac);
    }
    const auto* entry = objectMember(*mac, releaseTrack);
    if (!entry) {
        NV_LOG_INFO("[NUVUpgradeInfo initWithDictionary:andReleaseTrack:] - Release track {} set in "
                    "user's defaults not found in json. Let's try with default release track ({}).",
                    releaseTrack, kDefaultTrack);
        return initializeFieldsWithDefaultTrack(*mac);
    }
    NV_LOG_INFO("[NUVUpgradeInfo initWithDictionary:andReleaseTrack:] - Trying to read release track "
                "{} set in user's defaults and found in json.",
                releaseTrack);
    NUVUpgradeInfo info;
    if (info.initializeFieldsWithDictionary(*entry, nullptr)) return info;
    return std::nullopt;
}

std::optional<NUVUpgradeInfo> NUVUpgradeInfo::initializeFieldsWithDefaultTrack(const nlohmann::json& mac) {
    const auto* entry = objectMember(mac, kDefaultTrack);
    if (!entry) {
        NV_LOG_INFO("[NUVUpgradeInfo initWithDictionary:andReleaseTrack:] - Release track ({}) not "
                    "found in json, aborting update check.",
                    kDefaultTrack);
        return std::nullopt;
    }
    NUVUpgradeInfo info;
    if (info.initializeFieldsWithDictionary(*entry, nullptr)) return info;
    return std::nullopt;
}

// Callers in this file pass no error object, so failures show only in the log.
bool NUVUpgradeInfo::initializeFieldsWithDictionary(const nlohmann::json& entry, Error* error) {
    const auto* version = textMember(entry, "mac_version");
    const auto* url = textMember(entry, "mac_download_url");
    const auto* checksum = textMember(entry, "mac_checksum");
    const auto* executable = textMember(entry, "mac_install_executable");
    // The version names a folder and the installer a file in it: each must be
    // one component that stays inside, and the installer is not the folder's
    // attempt counter (an empty installer name is refused later).
    const bool complete = version && url && checksum && executable &&
                          (version->empty() || isSafePathComponent(*version)) &&
                          (executable->empty() ||
                           (isSafePathComponent(*executable) && *executable != "installCount"));
    // Nothing is assigned before this point, so a refused entry leaves every field as it was.
    if (!complete) {
        Error::report(error, Error(kReleaseTrackJSONErrorDomain, -1));
        NV_LOG_ERROR("[NUVUpgradeInfo initializeFieldsWithDictionary] - Error initializing fields with "
                     "json's dictionary");
        return false;
    }
    versionString_ = *version;
    versionNumber_ = NVVersionNumber(*version);
    downloadURL_ = *url;
    checkSum_ = *checksum;
    executableFileName_ = *executable;

    // The rollout is optional: a missing, null or unreadable value logs an error, yet the entry is
    // still accepted.
    const auto* rollout = member(entry, "rollout");
    const auto value = rollout ? rolloutValue(*rollout) : std::nullopt;
    if (!value) {
        NV_LOG_ERROR("[NUVUpgradeInfo initializeFieldsWithDictionary] - No rollout field in track. "
                     "Using default value 0.");
        rollout_ = 0;
    } else if (*value < 1) {
        NV_LOG_ERROR("[NUVUpgradeInfo initializeFieldsWithDictionary] - Rollout field is out of the "
                     "accepted range [1,100]. Using default value 0.");
        rollout_ = 0;
    } else {
        // Only values below 1 fall back to 0; 1 and above are stored as read, so 150 stays 150.
        rollout_ = *value;
    }
    return true;
}

}  // namespace nuv
