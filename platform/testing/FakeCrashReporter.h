#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CrashReporter.h"

namespace nuv {

// Crash reports held in memory for tests. Queries answer the stored reports of
// the named applications newer than the start date, as the real reporter does,
// and are kept for inspection.
class FakeCrashReporter final : public CrashReporter {
public:
    struct Query {
        std::vector<std::string> applicationNames;
        Date since;
    };

    bool install(std::string_view applicationName, Error* error = nullptr) override;
    CrashReports reports(const std::vector<std::string>& applicationNames, Date since) override;

    void addReport(std::string identifier, CrashReport report);
    // Runs at the start of each query (to observe what is held meanwhile).
    void setOnQuery(std::function<void()> hook);

    std::vector<Query> queries() const;
    std::vector<std::string> installedNames() const;

private:
    mutable std::mutex mutex_;
    CrashReports stored_;
    std::vector<Query> queries_;
    std::vector<std::string> installed_;
    std::function<void()> onQuery_;
};

}  // namespace nuv
