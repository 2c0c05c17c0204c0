#pragma once

// The port that asks the user for a token's PIN, or for approval to sign with
// a key that needs none. Called on the main thread; returns when the user has
// answered. Every outside text is shown as plain text.

#include <cstddef>
#include <optional>
#include <string>

#include "platform/SecretBuffer.h"

namespace nuv {

struct PinRequest {
    std::optional<std::string> site;  // the requesting page's origin; none: unknown
    std::string certificateSubject;
    std::string certificateIssuer;
    std::string tokenLabel;
    std::size_t minimumPinLength = 0;
    std::size_t maximumPinLength = 0;
    bool needsPin = true;          // false: approval only, no PIN field
    bool protectedPath = false;    // a PIN-pad reader: the user types on its keypad
    bool previousPinIncorrect = false;
    bool countLow = false;         // the token warns: few tries left
    bool finalTry = false;         // the token warns: one try left
};

enum class PinOutcome {
    Entered,       // a PIN (or, without a PIN field, the approval) was given
    Canceled,      // Cancel, Escape or the window closed
    NoDisplay,     // nothing could be shown
};

struct PinAnswer {
    PinOutcome outcome = PinOutcome::Canceled;
    SecretBuffer pin;  // empty unless a PIN was entered
};

class PinPrompt {
public:
    virtual ~PinPrompt() = default;
    virtual PinAnswer askForPin(const PinRequest& request) = 0;
    // Tells the user the token's PIN is locked; no PIN is asked.
    virtual void showPinLocked(const PinRequest& request) = 0;
};

}  // namespace nuv
