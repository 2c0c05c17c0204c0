#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/PinPrompt.h"

namespace nuv::testing {

// A PIN prompt that gives scripted answers in order (a cancel once they run
// out) and keeps every request it was shown.
class ScriptedPinPrompt final : public PinPrompt {
public:
    struct Step {
        PinOutcome outcome = PinOutcome::Entered;
        std::string pin;
        std::function<void()> whileOpen;  // runs while the prompt is "open"
    };
    std::deque<Step> steps;
    std::vector<PinRequest> asked;
    std::vector<PinRequest> lockedShown;

    void enter(std::string pin) { steps.push_back({PinOutcome::Entered, std::move(pin), {}}); }
    void cancel() { steps.push_back({PinOutcome::Canceled, {}, {}}); }

    PinAnswer askForPin(const PinRequest& request) override {
        asked.push_back(request);
        if (steps.empty()) return {PinOutcome::Canceled, {}};
        Step step = std::move(steps.front());
        steps.pop_front();
        if (step.whileOpen) step.whileOpen();
        return {step.outcome, SecretBuffer(step.pin)};
    }
    void showPinLocked(const PinRequest& request) override { lockedShown.push_back(request); }
};

}  // namespace nuv::testing
