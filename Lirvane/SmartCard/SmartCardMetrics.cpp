/*
 * Holds the process-wide metrics wrapper and turns each smart-card record into a parameter map for
 * NuvToolsMetricsImpl::metricForSmartCard. The slot starts with a default SmartCardMetricsWrapper.
 * shared and setShared read and replace it with atomic shared_ptr operations, so a replacement on
 * one thread and reads on others do not race. Each wrapper method passes its arguments unchanged
 * to the SenderImpl function of the same name.
 */
#include "Lirvane/SmartCard/SmartCardMetrics.h"

#include <atomic>

#include "common/NuvToolsMetrics/NuvToolsMetricsImpl.h"

namespace nuv {
namespace {

std::shared_ptr<SmartCardMetricsWrapperProtocol>& sharedSlot() {
    // A function-local static is made on the first call, once even when several threads make that
    // first call together.
    static std::shared_ptr<SmartCardMetricsWrapperProtocol> slot = std::make_shared<SmartCardMetricsWrapper>();
    return slot;
}

}  // namespace

std::shared_ptr<SmartCardMetricsWrapperProtocol> SmartCardMetricsWrapper::shared() {
    // Returns its own copy of the pointer, so the caller keeps the object alive even if setShared
    // later replaces it. After setShared(nullptr), this returns null.
    return std::atomic_load(&sharedSlot());
}

void SmartCardMetricsWrapper::setShared(std::shared_ptr<SmartCardMetricsWrapperProtocol> wrapper) {
    std::atomic_store(&sharedSlot(), std::move(wrapper));
}

void SmartCardMetricsWrapper::recordCommandMetric(const std::string& commandType, const std::string& result,
                                                  const std::string& resultDetails, const std::string& totalTime) {
    SmartCardMetricsSenderImpl::recordCommandMetric(commandType, result, resultDetails, totalTime);
}
void SmartCardMetricsWrapper::recordAvailableReadersMetric(const std::string& result,
                                                           const std::string& resultDetails) {
    SmartCardMetricsSenderImpl::recordAvailableReadersMetric(result, resultDetails);
}
void SmartCardMetricsWrapper::recordUnexpectedExceptionMetric(const std::string& location,
                                                              const std::string& resultDetails) {
    SmartCardMetricsSenderImpl::recordUnexpectedExceptionMetric(location, resultDetails);
}

void SmartCardMetricsSenderImpl::recordCommandMetric(const std::string& commandType, const std::string& result,
                                                     const std::string& resultDetails,
                                                     const std::string& totalTime) {
    // Four keys: the command type goes under event_type, and the total time is passed through as
    // text.
    NuvToolsMetricsImpl::metricForSmartCard({{"event_type", commandType},
                                             {"result", result},
                                             {"result_details", resultDetails},
                                             {"total_time", totalTime}});
}
void SmartCardMetricsSenderImpl::recordAvailableReadersMetric(const std::string& result,
                                                              const std::string& resultDetails) {
    // No total_time key is built here; the readers record carries only the result and its details.
    NuvToolsMetricsImpl::metricForSmartCard(
        {{"event_type", "AvailableReaders"}, {"result", result}, {"result_details", resultDetails}});
}
void SmartCardMetricsSenderImpl::recordUnexpectedExceptionMetric(const std::string& location,
                                                                 const std::string& resultDetails) {
    // The location is stored under the result key, not under a key of its own.
    NuvToolsMetricsImpl::metricForSmartCard(
        {{"event_type", "UnexpectedException"}, {"result", location}, {"result_details", resultDetails}});
}

}  // namespace nuv
