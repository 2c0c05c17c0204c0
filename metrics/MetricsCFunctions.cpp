/*
 * Implements the C entry points the collector calls. DictToArray flattens a property-list
 * dictionary into a pair array ending with two null pointers. HttpPostCallback hands a post to
 * MetricsHttpService::SendMetric, and LogCallback hands a line to the library's LogHelper. Both
 * callbacks first prepare the calling thread for crash reports, then catch every exception, since
 * they are noexcept.
 */
#include "metrics/MetricsCFunctions.h"

#include <exception>
#include <string>

#include "metrics/MetricsHttpService.h"
#include "platform/CrashReporter.h"
#include "metrics/NuvToolsMetricsImplementation.h"

extern "C" {

int DictToArray(const nuv::plist::Dictionary* dictionary, KeyValuePair* output) noexcept {
    int count = 0;
    if (dictionary) {
        for (const auto& [key, value] : *dictionary) {
            const std::string* text = value.string();
            // On the first non-text value the terminator goes at index 0, so the caller sees an
            // empty list rather than a partial one.
            if (!text) {
                output[0] = {nullptr, nullptr};
                return -1;
            }
            output[count++] = {key.c_str(), text->c_str()};
        }
    }
    output[count] = {nullptr, nullptr};
    return count;
}

std::int32_t HttpPostCallback(void*, const char* url, const char* payload,
                              const KeyValuePair* headers) noexcept {
    // The collector calls on a thread it started itself: from its first call
    // on, a crash there is reported too.
    nuv::prepareThreadForCrashReports();
    try {
        return nuv::MetricsHttpService::SendMetric(headers, payload, url);
    } catch (const std::exception& e) {
        // A throwing log helper is caught here too, so reporting the failure cannot itself escape.
        try {
            if (auto helper = nuv::NuvToolsMetricsImplementation::logHelper()) {
                helper->logWithLevel(
                    3, std::string("[NuvToolsMetricsImplementation HttpPostCallback:] - threw "
                                   "exception posting: ") +
                           e.what());
            }
        } catch (...) {
        }
    } catch (...) {
    }
    // Reached only after an exception; SendMetric's own results return from inside the try.
    return nuv::MetricsHttpService::kPayloadFailure;
}

void LogCallback(void*, std::int32_t level, const char* message) noexcept {
    nuv::prepareThreadForCrashReports();
    try {
        // Casting to unsigned turns negative levels into large values, so -1 maps to 3, like 5
        // does.
        const std::int32_t mapped = static_cast<std::uint32_t>(level) > 2 ? 3 : level;
        if (auto helper = nuv::NuvToolsMetricsImplementation::logHelper()) {
            helper->logWithLevel(mapped, message ? message : "");
        }
    } catch (...) {
        // A log line is never worth taking the collector's thread down.
    }
}
}
