/*
 * Reads the machine's identity parameters: the serial number comes from the platform SerialNumber
 * service, and the device identifier from the "deviceId" key of a preferences domain.
 */
#include "nuv-device-trust/Classes/Mac/NUVDeviceIDsInterface.h"

#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/SerialNumber.h"

namespace nuv {

namespace {
constexpr const char* kDeviceIdDomain = "com.nuv.deviceId";
constexpr const char* kDeviceIdKey = "deviceId";
}  // namespace

std::optional<std::string> NUVDeviceIDsInterface::getMacSerialNumber() {
    const SerialNumber::Reading reading = Platform::get<SerialNumber>().readSerialNumber();
    // Any status other than Found yields no serial number.
    if (reading.status != SerialNumber::Status::Found) return std::nullopt;
    return reading.value;
}

std::string NUVDeviceIDsInterface::getMacDeviceID() {
    Preferences& store = Platform::preferences();
    // Another program may have written it since the last document.
    store.synchronize(kDeviceIdDomain);
    // The first value stored as text wins; a value of another type is passed over.
    for (PreferenceUser user : {PreferenceUser::Any, PreferenceUser::Current}) {
        const auto value = store.copyValue(kDeviceIdKey, kDeviceIdDomain, user, PreferenceHost::Current);
        if (!value) continue;
        if (const std::string* text = value->string()) return *text;
    }
    return {};
}

}  // namespace nuv
