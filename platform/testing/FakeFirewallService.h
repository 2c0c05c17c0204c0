#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/FirewallService.h"

namespace nuv {

// A firewall service in the state the test sets; none by default.
class FakeFirewallService final : public FirewallService {
public:
    void set(std::optional<std::string> state) {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
    }
    std::optional<std::string> state() override {
        std::lock_guard lock(mutex_);
        ++questions_;
        return state_;
    }
    int questions() const {
        std::lock_guard lock(mutex_);
        return questions_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> state_;
    int questions_ = 0;
};

}  // namespace nuv
