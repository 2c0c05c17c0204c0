#pragma once

#include "platform/PinPrompt.h"

namespace nuv {

// The PIN prompt on Qt Widgets, shown modally on the main thread. With no
// display (no widgets application, Qt's offscreen or minimal platform, or
// neither DISPLAY nor WAYLAND_DISPLAY) nothing is shown and the answer is
// NoDisplay at once.
// While a window is open, the delivery of incoming requests is held.
class QtPinPrompt final : public PinPrompt {
public:
    explicit QtPinPrompt(int guardMilliseconds = 1000, bool requireDisplay = true)
        : guardMilliseconds_(guardMilliseconds), requireDisplay_(requireDisplay) {}

    PinAnswer askForPin(const PinRequest& request) override;
    void showPinLocked(const PinRequest& request) override;

    static bool hasDisplay();

private:
    int guardMilliseconds_;
    bool requireDisplay_;
};

}  // namespace nuv
