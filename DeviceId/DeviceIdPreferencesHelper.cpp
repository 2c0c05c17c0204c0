/*
 * Reads and writes string values in the device-identifier domain of a Preferences store. read
 * turns each lookup into a PreferenceRead: the string, valueNotFound when nothing is stored, or
 * valueNotConvertible when the stored value is not a string. Global reads ask for any user and
 * local reads for the current user, both on the current host. Writes go only to the current user.
 * The static readers wrap the store in a temporary helper and pass the result through usable.
 */
#include "DeviceId/DeviceIdPreferencesHelper.h"

#include "platform/Platform.h"
#include "platform/Preferences.h"

namespace nuv {

namespace {

PreferenceRead read(Preferences& store, std::string_view key, PreferenceUser user) {
    const auto value = store.copyValue(key, DeviceIdPreferencesHelper::applicationId, user,
                                       PreferenceHost::Current);
    if (!value) return CFPreferencesValueReadError::valueNotFound;
    // A stored value that is not a string, such as a number, gives null here and is reported as
    // not convertible.
    if (const std::string* text = value->string()) return *text;
    return CFPreferencesValueReadError::valueNotConvertible;
}

// The stored text when it is more than blanks and tabs.
std::optional<std::string> usable(const PreferenceRead& read) {
    const std::string* text = std::get_if<std::string>(&read);
    // Only spaces and tabs count as blank, and the text is returned untrimmed. Example: " \t"
    // gives none, while " x " gives " x ".
    if (!text || text->find_first_not_of(" \t") == std::string::npos) return std::nullopt;
    return *text;
}

}  // namespace

// The helper keeps only the store's address, so the store must outlive the helper and every copy
// of it, such as the one held by the manager.
DeviceIdPreferencesHelper::DeviceIdPreferencesHelper() : store_(&Platform::preferences()) {}

PreferenceRead DeviceIdPreferencesHelper::getGlobalValue(std::string_view key) const {
    return read(*store_, key, PreferenceUser::Any);
}

PreferenceRead DeviceIdPreferencesHelper::getLocalValue(std::string_view key) const {
    return read(*store_, key, PreferenceUser::Current);
}

void DeviceIdPreferencesHelper::setLocalValue(std::string_view key,
                                              const std::optional<std::string>& value) const {
    std::optional<plist::Value> stored;
    if (value) stored = plist::Value(*value);
    store_->setValue(key, stored, applicationId, PreferenceUser::Current, PreferenceHost::Current);
}

std::optional<std::string> DeviceIdPreferencesHelper::storedDeviceId() {
    return storedDeviceId(Platform::preferences());
}

std::optional<std::string> DeviceIdPreferencesHelper::storedDeviceId(Preferences& store) {
    // A usable local value wins; a missing or blank local value falls through to the global one.
    if (auto local = usable(DeviceIdPreferencesHelper(store).getLocalValue(deviceIdKey)))
        return local;
    return storedGlobalDeviceId(store);
}

std::optional<std::string> DeviceIdPreferencesHelper::storedGlobalDeviceId(Preferences& store) {
    return usable(DeviceIdPreferencesHelper(store).getGlobalValue(deviceIdKey));
}

}  // namespace nuv
