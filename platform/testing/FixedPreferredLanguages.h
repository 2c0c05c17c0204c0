/*
 * Holds a list of language strings that the test sets, empty by default, behind a mutex so it can
 * change while other threads read it.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/PreferredLanguages.h"

namespace nuv {

// Preferred languages the test chooses.
class FixedPreferredLanguages final : public PreferredLanguages {
public:
    explicit FixedPreferredLanguages(std::vector<std::string> languages = {})
        : languages_(std::move(languages)) {}

    void setPreferredLanguages(std::vector<std::string> languages) {
        std::lock_guard lock(mutex_);
        languages_ = std::move(languages);
    }
    // Returns a copy, so a caller's list does not change under a later setPreferredLanguages().
    std::vector<std::string> preferredLanguages() const override {
        std::lock_guard lock(mutex_);
        return languages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> languages_;
};

}  // namespace nuv
