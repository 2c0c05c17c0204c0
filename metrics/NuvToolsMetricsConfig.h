/*
 * Declares the configuration object, with one guarded getter and setter per property. The
 * std::mutex member makes the class neither copyable nor movable, so it is passed by reference, as
 * NuvToolsMetricsImplementation does.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "metrics/LogHelper.h"

namespace nuv {

// What a program hands the metrics library when it starts it. Every property
// is read and written under the object's lock.
class NuvToolsMetricsConfig {
public:
    // Leaves the deviceID absent, the strings empty, the four counts at zero and the log helper
    // null until setters fill them.
    NuvToolsMetricsConfig() = default;
    NuvToolsMetricsConfig(std::optional<std::string> deviceID, std::string applicationID,
                          std::string applicationName, std::string applicationVersion,
                          std::string metricCollectionURL, std::string metricDataPath,
                          std::int32_t postIntervalInSeconds, std::int32_t initialPostDelaySeconds,
                          std::int32_t postMaxRecords, std::int32_t dbMaxRecords,
                          std::shared_ptr<LogHelper> logHelper, std::string metricsFolderPath);

    // Absent: the library reads the stored device identifier.
    std::optional<std::string> deviceID() const;
    // Passing std::nullopt clears any identifier set earlier.
    void setDeviceID(std::optional<std::string> value);
    std::string applicationID() const;
    void setApplicationID(std::string value);
    std::string applicationName() const;
    void setApplicationName(std::string value);
    std::string applicationVersion() const;
    void setApplicationVersion(std::string value);
    std::string metricCollectionURL() const;
    void setMetricCollectionURL(std::string value);
    // The collector's database file.
    std::string metricDataPath() const;
    void setMetricDataPath(std::string value);
    // Only stored here. The setter checks neither sign nor range.
    std::int32_t postIntervalInSeconds() const;
    void setPostIntervalInSeconds(std::int32_t value);
    std::int32_t initialPostDelaySeconds() const;
    void setInitialPostDelaySeconds(std::int32_t value);
    std::int32_t postMaxRecords() const;
    void setPostMaxRecords(std::int32_t value);
    std::int32_t dbMaxRecords() const;
    void setDbMaxRecords(std::int32_t value);
    std::shared_ptr<LogHelper> logHelper() const;
    void setLogHelper(std::shared_ptr<LogHelper> value);
    // The folder that must exist and that holds the lock file.
    std::string metricsFolderPath() const;
    void setMetricsFolderPath(std::string value);

private:
    // It is mutable so the const getters can lock it. One mutex guards every field, so at most one
    // property read or write runs at a time.
    mutable std::mutex mutex_;
    std::optional<std::string> deviceID_;
    std::string applicationID_;
    std::string applicationName_;
    std::string applicationVersion_;
    std::string metricCollectionURL_;
    std::string metricDataPath_;
    // The in-class zeros apply only to the default constructor. The full constructor overwrites
    // them with whatever it is given.
    std::int32_t postIntervalInSeconds_ = 0;
    std::int32_t initialPostDelaySeconds_ = 0;
    std::int32_t postMaxRecords_ = 0;
    std::int32_t dbMaxRecords_ = 0;
    // Null unless set. NuvToolsMetricsImplementation copies it into its process-wide state at
    // start.
    std::shared_ptr<LogHelper> logHelper_;
    std::string metricsFolderPath_;
};

}  // namespace nuv
