#pragma once

#include <filesystem>

#include "platform/SerialNumber.h"

namespace nuv {

// The serial number of the DMI product: /sys/class/dmi/id/product_serial when
// readable (usually to the administrator only), else none.
class DmiSerialNumber final : public SerialNumber {
public:
    explicit DmiSerialNumber(std::filesystem::path dmiFolder = "/sys/class/dmi/id")
        : dmiFolder_(std::move(dmiFolder)) {}

    Reading readSerialNumber() override;

private:
    std::filesystem::path dmiFolder_;
};

}  // namespace nuv
