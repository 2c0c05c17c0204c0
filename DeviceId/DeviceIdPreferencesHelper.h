#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nuv {

class Preferences;

// Why a stored value could not be read.
enum class CFPreferencesValueReadError { valueNotFound, valueNotConvertible };

// A text read from the store, or why there is none.
using PreferenceRead = std::variant<std::string, CFPreferencesValueReadError>;

// The device identifier's preferences: domain "com.nuv.deviceId" of the
// current host, "global" for any user (read only), "local" for the current user.
class DeviceIdPreferencesHelper {
public:
    static constexpr std::string_view applicationId = "com.nuv.deviceId";
    static constexpr std::string_view deviceIdKey = "deviceId";
    static constexpr std::string_view deviceDataKey = "deviceData";

    // The process's preferences store (Platform registry) or the one given.
    DeviceIdPreferencesHelper();
    explicit DeviceIdPreferencesHelper(Preferences& store) : store_(&store) {}

    PreferenceRead getGlobalValue(std::string_view key) const;
    PreferenceRead getLocalValue(std::string_view key) const;
    // Stores `value` under `key` in the local domain; an absent value removes
    // the key. Failures are not reported.
    void setLocalValue(std::string_view key, const std::optional<std::string>& value) const;

    // The read-only entry point for code that only needs the stored identifier
    // (the metrics library): the local "deviceId", else the global one; a value
    // that is empty after removing blanks and tabs counts as none. Takes no lock.
    static std::optional<std::string> storedDeviceId();
    static std::optional<std::string> storedDeviceId(Preferences& store);
    // The global "deviceId" alone, by the same rule.
    static std::optional<std::string> storedGlobalDeviceId(Preferences& store);

private:
    Preferences* store_;
};

}  // namespace nuv
