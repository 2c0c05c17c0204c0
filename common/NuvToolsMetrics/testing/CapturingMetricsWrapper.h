#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/NuvToolsMetrics/NuvToolsMetricsWrapper.h"

namespace nuv::testing {

// A wrapper that keeps every record it is given, from any thread.
class CapturingMetricsWrapper final : public NuvToolsMetricsWrapper {
public:
    struct Record {
        std::string name;
        MetricParams params;
        std::thread::id thread;  // the thread that recorded it
    };

    void RecordMetric(const std::string& name, const MetricParams& params) override {
        std::lock_guard lock(mutex_);
        records_.push_back({name, params, std::this_thread::get_id()});
    }

    std::vector<Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

}  // namespace nuv::testing
