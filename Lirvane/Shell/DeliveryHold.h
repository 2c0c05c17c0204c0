#pragma once

#include <memory>

#include "platform/DistributedNotificationCenter.h"
#include "platform/Platform.h"

namespace nuv {

// Holds the delivery of incoming requests while a modal window is open, and
// releases it however the window ends: requests that arrive meanwhile are
// delivered, in order, once it has closed.
class DeliveryHold {
public:
    DeliveryHold() : center_(Platform::find<DistributedNotificationCenter>()) {
        if (center_) center_->hold();
    }
    ~DeliveryHold() {
        if (center_) center_->release();
    }
    DeliveryHold(const DeliveryHold&) = delete;
    DeliveryHold& operator=(const DeliveryHold&) = delete;

private:
    std::shared_ptr<DistributedNotificationCenter> center_;
};

}  // namespace nuv
