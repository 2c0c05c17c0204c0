/*
 * Test doubles for the shell's ports. Each fake appends what it is asked to show to a vector under
 * its own mutex, tagged with the calling thread where that matters, and hands back a copy on
 * request, so a test can assert on order and threads afterwards. The alert fake also answers
 * consent prompts with a preset choice, and the watcher fake only counts stops.
 */
#pragma once

// Recording fakes of the shell's presenter ports and of a save watcher, for
// tests of the code that shows alerts, notifications and transfers.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Lirvane/Shell/AlertPresenter.h"
#include "Lirvane/Shell/SaveWatcher.h"
#include "Lirvane/Shell/TransfersPresenter.h"
#include "Lirvane/Shell/UserNotificationPresenter.h"

namespace nuv::testing {

// Each error, warning or consent run is stored as one Shown entry in call order. Consent prompts
// answer with whatever answerConsentWith last set, which is Closed until then.
class RecordingAlertPresenter final : public AlertPresenter {
public:
    struct Shown {
        enum Kind { Error, Warning, Consent } kind;
        AlertContent content;
        // The thread that made the call, so a test can check which thread showed the alert.
        std::thread::id thread;
    };

    // How the next consent prompts end.
    void answerConsentWith(ConsentChoice choice) {
        std::lock_guard lock(mutex_);
        choice_ = choice;
    }

    void runAlert(AlertStyle style, const AlertContent& content) override {
        // Every style other than Error is recorded as a Warning.
        record(style == AlertStyle::Error ? Shown::Error : Shown::Warning, content);
    }
    ConsentChoice runConsent(const AlertContent& content) override {
        // The prompt is recorded even though its answer is canned, so consent prompts appear in
        // shown() next to the alerts.
        record(Shown::Consent, content);
        std::lock_guard lock(mutex_);
        return choice_;
    }

    // Returns a copy taken under the lock, so the caller can read it while other threads keep
    // recording.
    std::vector<Shown> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    void record(Shown::Kind kind, const AlertContent& content) {
        std::lock_guard lock(mutex_);
        shown_.push_back({kind, content, std::this_thread::get_id()});
    }

    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
    ConsentChoice choice_ = ConsentChoice::Closed;
};

class RecordingUserNotificationPresenter final : public UserNotificationPresenter {
public:
    struct Posted {
        std::string identifier, title, body;
        std::thread::id thread;
    };

    void addNotification(const std::string& identifier, const std::string& title,
                         const std::string& body) override {
        std::lock_guard lock(mutex_);
        // A repeated identifier is appended again rather than replacing the earlier entry, so
        // tests see every post in order.
        posted_.push_back({identifier, title, body, std::this_thread::get_id()});
    }
    std::vector<Posted> posted() const {
        std::lock_guard lock(mutex_);
        return posted_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Posted> posted_;
};

// Records each change as a line: "start <id> <name>", "update <id> <done>/<total>",
// "stop <id>".
class RecordingTransfersPresenter final : public TransfersPresenter {
public:
    void startTransfer(const std::string& fileId, const std::string& fileName) override {
        add("start " + fileId + " " + fileName);
    }
    void updateTransfer(const std::string& fileId, std::int64_t transferredBytes,
                        std::int64_t totalBytes) override {
        // Totals are printed as given, so an unknown size shows as, for example, update f1 512/0.
        add("update " + fileId + " " + std::to_string(transferredBytes) + "/" +
            std::to_string(totalBytes));
    }
    void stopTransfer(const std::string& fileId) override { add("stop " + fileId); }

    std::vector<std::string> changes() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }

private:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        changes_.push_back(std::move(line));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> changes_;
};

class RecordingSaveWatcher final : public SaveWatcher {
public:
    void stopEventStream() override { ++stops_; }
    int stops() const { return stops_; }

private:
    // Atomic because watchers are stopped from whichever thread removes them, and every stop must
    // be counted.
    std::atomic<int> stops_{0};
};

}  // namespace nuv::testing
