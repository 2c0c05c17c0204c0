#pragma once

#include <optional>
#include <string>

#include "nuv-device-trust/Classes/Shared/NUVDeviceTrustExport.h"

namespace nuv {

// The machine's identity parameters, read afresh at every call.
class NUV_DT_EXPORT NUVDeviceIDsInterface {
public:
    NUVDeviceIDsInterface() = delete;

    // The platform serial number; none when it cannot be read.
    static std::optional<std::string> getMacSerialNumber();
    // The stored device identifier (any-user domain first, then current
    // user); empty when neither holds one as text.
    static std::string getMacDeviceID();
};

}  // namespace nuv
