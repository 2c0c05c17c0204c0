#include "common/NuvToolsMetrics/NuvToolsMetricsLibraryWrapper.h"

#include <exception>

#include "logging/Log.h"
#include "metrics/NuvToolsMetricsImplementation.h"

namespace nuv {
namespace {

// The wrapper's callers (timers' threads, builders on any thread) must never
// see an exception: one that escapes the library is logged here.
template <typename Call>
void guarded(const char* operation, Call&& call) noexcept {
    try {
        call();
    } catch (const std::exception& e) {
        NV_LOG_ERROR("[NuvToolsMetricsWrapper {}] - Exception: {}", operation, e.what());
    } catch (...) {
        NV_LOG_ERROR("[NuvToolsMetricsWrapper {}] - Unknown exception", operation);
    }
}

}  // namespace

void NuvToolsMetricsWrapperImpl::InitializeMetricsWithConfig(const NuvToolsMetricsConfig& config) {
    guarded("InitializeMetricsWithConfig",
            [&] { NuvToolsMetricsImplementation::InitializeMetricsWithConfig(config); });
}

void NuvToolsMetricsWrapperImpl::FlushMetrics() {
    guarded("FlushMetrics", [] { NuvToolsMetricsImplementation::FlushMetrics(); });
}

void NuvToolsMetricsWrapperImpl::Shutdown() {
    guarded("Shutdown", [] { NuvToolsMetricsImplementation::Shutdown(); });
}

void NuvToolsMetricsWrapperImpl::RecordMetric(const std::string& name, const MetricParams& params) {
    guarded("RecordMetric", [&] {
        MetricFields fields;
        for (const auto& [key, value] : params) fields.emplace(key, plist::Value(value));
        // The library keeps only the file name of this source path.
        NuvToolsMetricsImplementation::RecordMetric(name, __FILE__, fields, std::nullopt);
    });
}

}  // namespace nuv
