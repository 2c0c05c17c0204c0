#pragma once

#include <map>
#include <string>

namespace nuv {

// The text fields of one metric record, by field name.
using MetricParams = std::map<std::string, std::string>;

// The program's one way into the metrics library: every metric record the
// program builds goes through the process's wrapper (NuvToolsMetricsImpl::
// metricsWrapper()). Implementations must accept records from any thread.
class NuvToolsMetricsWrapper {
public:
    virtual ~NuvToolsMetricsWrapper() = default;

    // Hands one record to the library. May wait for the library's
    // cross-process lock; never throws.
    virtual void RecordMetric(const std::string& name, const MetricParams& params) = 0;
};

}  // namespace nuv
