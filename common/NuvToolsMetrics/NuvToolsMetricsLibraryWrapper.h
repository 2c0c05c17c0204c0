#pragma once

#include "common/NuvToolsMetrics/NuvToolsMetricsWrapper.h"

namespace nuv {

class NuvToolsMetricsConfig;

// The wrapper as the start-up code drives it: besides records, it starts,
// flushes and shuts down the metrics library. None of these throws.
class NuvToolsMetricsLibraryWrapper : public NuvToolsMetricsWrapper {
public:
    virtual void InitializeMetricsWithConfig(const NuvToolsMetricsConfig& config) = 0;
    virtual void FlushMetrics() = 0;
    virtual void Shutdown() = 0;
};

// The program's real wrapper. It keeps no state: each operation forwards to the
// class operation of the same name of NuvToolsMetricsImplementation.
class NuvToolsMetricsWrapperImpl final : public NuvToolsMetricsLibraryWrapper {
public:
    void InitializeMetricsWithConfig(const NuvToolsMetricsConfig& config) override;
    void FlushMetrics() override;
    void Shutdown() override;
    // Records with this source file as the record's source and no extra fields.
    void RecordMetric(const std::string& name, const MetricParams& params) override;
};

}  // namespace nuv
