/*
 * Declares the metrics seam of the smart-card code. Callers depend on the
 * SmartCardMetricsWrapperProtocol interface, which any substitute can implement.
 * SmartCardMetricsWrapper is the default implementation: it forwards to SmartCardMetricsSenderImpl
 * and owns the replaceable process-wide instance.
 */
#pragma once

#include <memory>
#include <string>

namespace nuv {

// The metrics bridge of the smart-card code: three kinds of "SmartCard" record.
class SmartCardMetricsWrapperProtocol {
public:
    virtual ~SmartCardMetricsWrapperProtocol() = default;
    // commandType becomes the record's event type; all four values are strings, the time included.
    virtual void recordCommandMetric(const std::string& commandType, const std::string& result,
                                     const std::string& resultDetails, const std::string& totalTime) = 0;
    virtual void recordAvailableReadersMetric(const std::string& result, const std::string& resultDetails) = 0;
    // location ends up under the record's result field.
    virtual void recordUnexpectedExceptionMetric(const std::string& location, const std::string& resultDetails) = 0;
};

// Passes every record to SmartCardMetricsSenderImpl.
class SmartCardMetricsWrapper final : public SmartCardMetricsWrapperProtocol {
public:
    // Made once, on first use.
    static std::shared_ptr<SmartCardMetricsWrapperProtocol> shared();
    // Later shared() calls return the new wrapper; pointers already handed out keep their old
    // object alive.
    static void setShared(std::shared_ptr<SmartCardMetricsWrapperProtocol> wrapper);

    void recordCommandMetric(const std::string& commandType, const std::string& result,
                             const std::string& resultDetails, const std::string& totalTime) override;
    void recordAvailableReadersMetric(const std::string& result, const std::string& resultDetails) override;
    void recordUnexpectedExceptionMetric(const std::string& location, const std::string& resultDetails) override;
};

// Builds each record's map and hands it to NuvToolsMetricsImpl::metricForSmartCard.
struct SmartCardMetricsSenderImpl {
    static void recordCommandMetric(const std::string& commandType, const std::string& result,
                                    const std::string& resultDetails, const std::string& totalTime);
    static void recordAvailableReadersMetric(const std::string& result, const std::string& resultDetails);
    static void recordUnexpectedExceptionMetric(const std::string& location, const std::string& resultDetails);
};

}  // namespace nuv
