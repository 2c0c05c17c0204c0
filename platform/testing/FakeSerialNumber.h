#pragma once

#include <mutex>
#include <string>

#include "platform/SerialNumber.h"

namespace nuv {

// A serial number chosen by the test; no platform device until one is set.
class FakeSerialNumber final : public SerialNumber {
public:
    FakeSerialNumber() = default;
    explicit FakeSerialNumber(std::string value) { set(std::move(value)); }

    void set(std::string value) { setReading({Status::Found, std::move(value)}); }
    void setReading(Reading reading) {
        std::lock_guard lock(mutex_);
        reading_ = std::move(reading);
    }
    Reading readSerialNumber() override {
        std::lock_guard lock(mutex_);
        return reading_;
    }

private:
    std::mutex mutex_;
    Reading reading_;
};

}  // namespace nuv
