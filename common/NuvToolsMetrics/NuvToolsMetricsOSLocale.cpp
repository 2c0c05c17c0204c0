// The OS-locale record, the one record built and recorded off its caller's
// thread.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"
#include "platform/CrashReporter.h"
#include "platform/PreferredLanguages.h"

namespace nuv {
namespace {

// Records handed to background threads and not yet recorded.
struct Background {
    std::mutex mutex;
    std::condition_variable idle;
    int pending = 0;
};

Background& background() {
    static Background* b = new Background;  // outlives every detached thread
    return *b;
}

void buildOSLocale(const std::optional<std::string>& userId) noexcept {
    try {
        NuvToolsMetricsImpl::metricForOSLocaleInternal(userId);
    } catch (...) {
        // A record is never worth ending the program for.
    }
}

}  // namespace

void NuvToolsMetricsImpl::metricForOSLocale(std::optional<std::string> userId) {
    auto& b = background();
    {
        std::lock_guard lock(b.mutex);
        ++b.pending;
    }
    const auto done = [] {
        auto& b = background();
        std::lock_guard lock(b.mutex);
        if (--b.pending == 0) b.idle.notify_all();
    };
    try {
        std::thread([userId, done] {
            prepareThreadForCrashReports();
            buildOSLocale(userId);
            done();
        }).detach();
    } catch (...) {
        // No thread to be had: build it here rather than lose it.
        buildOSLocale(userId);
        done();
    }
}

void NuvToolsMetricsImpl::waitForBackgroundMetrics() {
    auto& b = background();
    std::unique_lock lock(b.mutex);
    b.idle.wait(lock, [&] { return b.pending == 0; });
}

void NuvToolsMetricsImpl::metricForOSLocaleInternal(const std::optional<std::string>& userId) {
    MetricParams fields = commonFields(false);
    fields["category"] = "plugins_metrics_os_locale";
    fields["event_type"] = "OSLocale";
    fields["component"] = "Nuv Edit Mac";
    fields["result"] = "Success";
    if (userId) {
        fields["user_id"] = *userId;
    } else {
        fields["result"] = "Error";
        fields["result_description"] = "Failed to get UserID";
    }
    // A later failure's description replaces an earlier one; "result" stays "Error".
    const auto fail = [&fields](const char* description) {
        fields["result"] = "Error";
        fields["result_description"] = description;
    };

    const std::vector<std::string> languages = preferredLanguages()->preferredLanguages();
    if (languages.empty()) {
        fail("Failed to get OS Locale");
        recordMetric("OS_Locale", fields);
        return;
    }
    const auto components = componentsFromLocaleIdentifier(languages.front());
    if (!components) {
        fail("Failed to parse OS Locale");
        recordMetric("OS_Locale", fields);
        return;
    }
    if (components->languageCode.empty()) {
        fail("Failed to get OS Language");
        recordMetric("OS_Locale", fields);
        return;
    }
    fields["os_language"] = components->languageCode;
    if (!components->countryCode.empty()) {
        fields["os_region"] = components->countryCode;
    } else {
        fail("Failed to get OS Region");
    }
    recordMetric("OS_Locale", fields);
}

}  // namespace nuv
