#pragma once

#include <string>

namespace nuv {

// The machine's platform serial number.
class SerialNumber {
public:
    enum class Status {
        Found,             // `value` holds the serial number as the platform gives it
        NoPlatformDevice,  // the platform describes no such device
        NotReadable,       // the device is there but its serial number cannot be read
    };
    struct Reading {
        Status status = Status::NoPlatformDevice;
        std::string value;
    };

    virtual ~SerialNumber() = default;
    virtual Reading readSerialNumber() = 0;
};

}  // namespace nuv
