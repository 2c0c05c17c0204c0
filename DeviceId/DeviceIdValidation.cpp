// The validation half of DeviceIdManager: reading the stored values back and
// deciding which steps the check takes.
#include "DeviceId/DeviceIdLogger.h"
#include "DeviceId/DeviceIdManager.h"

namespace nuv {

// Returns the stored text as it is, blank or not, unlike usable in the preferences helper. A
// missing or non-string value is logged at info level and gives none, without recording an error
// code. The function name passed to the log matches the public wrapper that was called.
std::optional<std::string> DeviceIdManager::restoreDeviceId(bool global) {
    const char* function =
        global ? "restoreDeviceIdFromGlobalProperties()" : "restoreDeviceIdFromLocalProperties()";
    const std::string scope = global ? "global" : "local";
    const PreferenceRead read = global
                                    ? preferencesHelper_.getGlobalValue(DeviceIdPreferencesHelper::deviceIdKey)
                                    : preferencesHelper_.getLocalValue(DeviceIdPreferencesHelper::deviceIdKey);
    if (const std::string* text = std::get_if<std::string>(&read)) return *text;
    if (std::get<CFPreferencesValueReadError>(read) == CFPreferencesValueReadError::valueNotFound)
        NV_DEVICEID_LOG(*logger_, info, function, "No saved " + scope + " properties of DeviceId");
    else
        NV_DEVICEID_LOG(*logger_, info, function,
                        "Cannot convert " + scope + " property value of DeviceId to String");
    return std::nullopt;
}

// Reads the same way, then decodes the JSON. A decode failure is logged as an error and recorded
// as RestoringGlobalSavedData or RestoringLocalSavedData, so corrupt data reaches the metrics
// while missing data does not.
std::optional<DeviceIdManager::DeviceData> DeviceIdManager::restoreDeviceData(bool global) {
    const char* function = global ? "restoreDeviceDataFromGlobalProperites()"
                                  : "restoreDeviceDataFromLocalProperites()";
    const std::string scope = global ? "global" : "local";
    const PreferenceRead read =
        global ? preferencesHelper_.getGlobalValue(DeviceIdPreferencesHelper::deviceDataKey)
               : preferencesHelper_.getLocalValue(DeviceIdPreferencesHelper::deviceDataKey);
    const std::string* text = std::get_if<std::string>(&read);
    if (!text) {
        if (std::get<CFPreferencesValueReadError>(read) == CFPreferencesValueReadError::valueNotFound)
            NV_DEVICEID_LOG(*logger_, info, function, "No saved " + scope + " properties of DeviceData");
        else
            NV_DEVICEID_LOG(*logger_, info, function,
                            "Cannot convert " + scope + " property value of DeviceData to String");
        return std::nullopt;
    }
    try {
        return DeviceData::fromJSON(*text);
    } catch (const DeviceDataError& error) {
        NV_DEVICEID_LOG(*logger_, error, function,
                        std::string(global ? "Decoding globally saved json failed: "
                                           : "Decoding locally saved json failed: ") +
                            error.what());
        errors_.push_back(global ? "RestoringGlobalSavedData" : "RestoringLocalSavedData");
        return std::nullopt;
    }
}

std::optional<std::string> DeviceIdManager::restoreDeviceIdFromGlobalProperties() {
    return restoreDeviceId(true);
}
std::optional<std::string> DeviceIdManager::restoreDeviceIdFromLocalProperties() {
    return restoreDeviceId(false);
}
std::optional<DeviceIdManager::DeviceData> DeviceIdManager::restoreDeviceDataFromGlobalProperites() {
    return restoreDeviceData(true);
}
std::optional<DeviceIdManager::DeviceData> DeviceIdManager::restoreDeviceDataFromLocalProperites() {
    return restoreDeviceData(false);
}

// Both values are read before anything is checked, so a decode error is recorded even when no
// identifier is stored. The cases are as follows. No identifier or no data gives none, and the
// local check follows. The same version with an equal serial clears the local data. A newer stored
// version clears the local data without comparing serials. An older stored version with an equal
// serial clears the local data and rewrites it. Example: current version 1 and stored version 0,
// both with serial "X", give CLEAR_LOCAL_DATA then REGENERATE_DEVICEDATA.
std::optional<std::vector<DeviceIdManager::Steps>>
DeviceIdManager::restoreAndValidateGlobalProperites(const DeviceData& current) {
    constexpr const char* function = "restoreAndValidateGlobalProperites(_:)";
    const auto deviceId = restoreDeviceIdFromGlobalProperties();
    const auto stored = restoreDeviceDataFromGlobalProperites();
    if (!deviceId) return std::nullopt;
    // This is set before the data is checked, so a rejected global identifier stays here unless
    // the local check finds one. DeviceIdChanged later reports this value as the old identifier.
    restoredDeviceId_ = deviceId;
    NV_DEVICEID_LOG(*logger_, info, function, "Restored global DeviceId");
    if (!stored) return std::nullopt;
    if (stored->version == current.version) {
        if (!(*stored == current)) return std::nullopt;
        NV_DEVICEID_LOG(*logger_, info, function, "Restored global DeviceData");
        return std::vector<Steps>{Steps::CLEAR_LOCAL_DATA};
    }
    if (stored->version > current.version) {
        NV_DEVICEID_LOG(*logger_, info, function, "Restored data is in newer version");
        newerVersionFound_ = true;
        return std::vector<Steps>{Steps::CLEAR_LOCAL_DATA};
    }
    if (!(*stored == current)) return std::nullopt;
    NV_DEVICEID_LOG(*logger_, info, function, "Restored data match but is in older version");
    return std::vector<Steps>{Steps::CLEAR_LOCAL_DATA, Steps::REGENERATE_DEVICEDATA};
}

// Accepts only stored local data whose serial and version both match the current ones; anything
// else gives none.
std::optional<std::vector<DeviceIdManager::Steps>>
DeviceIdManager::restoreAndValidateLocalProperites(const DeviceData& current) {
    constexpr const char* function = "restoreAndValidateLocalProperites(_:)";
    const auto deviceId = restoreDeviceIdFromLocalProperties();
    const auto stored = restoreDeviceDataFromLocalProperites();
    if (!deviceId) return std::nullopt;
    restoredDeviceId_ = deviceId;
    NV_DEVICEID_LOG(*logger_, info, function, "Restored local DeviceId");
    if (!stored) return std::nullopt;
    if (*stored == current && stored->version == current.version) {
        NV_DEVICEID_LOG(*logger_, info, function, "Restored local DeviceData");
        // An empty list rather than none, so restoreAndValidate stops here and no steps run.
        return std::vector<Steps>{};
    }
    return std::nullopt;
}

// The global result takes precedence, the local one is tried only when the global one gives none,
// and a new identifier and data are generated when both fail. Example: a global identifier with a
// different serial plus a matching local pair gives no steps, and restoredDeviceId_ ends as the
// local identifier.
std::vector<DeviceIdManager::Steps> DeviceIdManager::restoreAndValidate(
    const DeviceData& currentDeviceData) {
    if (auto steps = restoreAndValidateGlobalProperites(currentDeviceData)) return *steps;
    if (auto steps = restoreAndValidateLocalProperites(currentDeviceData)) return *steps;
    NV_DEVICEID_LOG(*logger_, info, "restoreAndValidate(currentDeviceData:)",
                    "Restored data do not match");
    return {Steps::GENERATE_DEVICEID_AND_DEVICEDATA};
}

}  // namespace nuv
