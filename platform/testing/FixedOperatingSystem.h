/*
 * Reports a product version string that the test sets, "12" by default, behind a mutex so a test
 * may change it while other threads read it.
 */
#pragma once

#include <mutex>
#include <string>

#include "platform/OperatingSystem.h"

namespace nuv {

// An operating system of a version the test chooses.
class FixedOperatingSystem final : public OperatingSystem {
public:
    explicit FixedOperatingSystem(std::string productVersion = "12")
        : productVersion_(std::move(productVersion)) {}

    void setProductVersion(std::string version) {
        std::lock_guard lock(mutex_);
        productVersion_ = std::move(version);
    }
    std::string productVersion() const override {
        std::lock_guard lock(mutex_);
        return productVersion_;
    }
    // Goes through productVersion(), so it takes the lock and reflects the latest
    // setProductVersion().
    OperatingSystemVersion operatingSystemVersion() const override {
        return parseOperatingSystemVersion(productVersion());
    }

private:
    mutable std::mutex mutex_;
    std::string productVersion_;
};

}  // namespace nuv
