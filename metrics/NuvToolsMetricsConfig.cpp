/*
 * Implements the configuration holder. The full constructor fills each property through its own
 * setter. Each getter and setter takes mutex_ only while it copies or assigns one field. A getter
 * hands back a copy, so later setter calls do not change a value the caller already holds. Two
 * getter calls in a row can still see values from different writes.
 */
#include "metrics/NuvToolsMetricsConfig.h"

#include <utility>

namespace nuv {

NuvToolsMetricsConfig::NuvToolsMetricsConfig(
    std::optional<std::string> deviceID,
    std::string applicationID,
    std::string applicationName,
    std::string applicationVersion,
    std::string metricCollectionURL,
    std::string metricDataPath,
    std::int32_t postIntervalInSeconds,
    std::int32_t initialPostDelaySeconds,
    std::int32_t postMaxRecords,
    std::int32_t dbMaxRecords,
    std::shared_ptr<LogHelper> logHelper,
    std::string metricsFolderPath) {
    // Each setter takes mutex_ on its own. The constructor needs no lock around the whole sequence
    // because no other thread can reach the object before construction ends.
    setDeviceID(std::move(deviceID));
    setApplicationID(std::move(applicationID));
    setApplicationName(std::move(applicationName));
    setApplicationVersion(std::move(applicationVersion));
    setMetricCollectionURL(std::move(metricCollectionURL));
    setMetricDataPath(std::move(metricDataPath));
    // std::move on an std::int32_t is a plain copy, as in the next three calls. It only keeps the
    // call pattern uniform.
    setPostIntervalInSeconds(std::move(postIntervalInSeconds));
    setInitialPostDelaySeconds(std::move(initialPostDelaySeconds));
    setPostMaxRecords(std::move(postMaxRecords));
    setDbMaxRecords(std::move(dbMaxRecords));
    setLogHelper(std::move(logHelper));
    setMetricsFolderPath(std::move(metricsFolderPath));
}

// The optional is copied while the lock is held, so a concurrent setDeviceID cannot change the
// text halfway through the copy.
std::optional<std::string> NuvToolsMetricsConfig::deviceID() const {
    std::lock_guard lock(mutex_);
    return deviceID_;
}

void NuvToolsMetricsConfig::setDeviceID(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    // Moving the by-value parameter in avoids a second string copy. The caller pays for at most
    // one copy, when it passes an lvalue.
    deviceID_ = std::move(value);
}

std::string NuvToolsMetricsConfig::applicationID() const {
    std::lock_guard lock(mutex_);
    return applicationID_;
}

void NuvToolsMetricsConfig::setApplicationID(std::string value) {
    std::lock_guard lock(mutex_);
    applicationID_ = std::move(value);
}

std::string NuvToolsMetricsConfig::applicationName() const {
    std::lock_guard lock(mutex_);
    return applicationName_;
}

void NuvToolsMetricsConfig::setApplicationName(std::string value) {
    std::lock_guard lock(mutex_);
    applicationName_ = std::move(value);
}

std::string NuvToolsMetricsConfig::applicationVersion() const {
    std::lock_guard lock(mutex_);
    return applicationVersion_;
}

void NuvToolsMetricsConfig::setApplicationVersion(std::string value) {
    std::lock_guard lock(mutex_);
    applicationVersion_ = std::move(value);
}

std::string NuvToolsMetricsConfig::metricCollectionURL() const {
    std::lock_guard lock(mutex_);
    return metricCollectionURL_;
}

void NuvToolsMetricsConfig::setMetricCollectionURL(std::string value) {
    std::lock_guard lock(mutex_);
    metricCollectionURL_ = std::move(value);
}

std::string NuvToolsMetricsConfig::metricDataPath() const {
    std::lock_guard lock(mutex_);
    return metricDataPath_;
}

void NuvToolsMetricsConfig::setMetricDataPath(std::string value) {
    std::lock_guard lock(mutex_);
    metricDataPath_ = std::move(value);
}

// Returns the stored number unchanged. The setter does no range check, so zero or negative values
// pass through to whoever reads them.
std::int32_t NuvToolsMetricsConfig::postIntervalInSeconds() const {
    std::lock_guard lock(mutex_);
    return postIntervalInSeconds_;
}

void NuvToolsMetricsConfig::setPostIntervalInSeconds(std::int32_t value) {
    std::lock_guard lock(mutex_);
    postIntervalInSeconds_ = std::move(value);
}

std::int32_t NuvToolsMetricsConfig::initialPostDelaySeconds() const {
    std::lock_guard lock(mutex_);
    return initialPostDelaySeconds_;
}

void NuvToolsMetricsConfig::setInitialPostDelaySeconds(std::int32_t value) {
    std::lock_guard lock(mutex_);
    initialPostDelaySeconds_ = std::move(value);
}

std::int32_t NuvToolsMetricsConfig::postMaxRecords() const {
    std::lock_guard lock(mutex_);
    return postMaxRecords_;
}

void NuvToolsMetricsConfig::setPostMaxRecords(std::int32_t value) {
    std::lock_guard lock(mutex_);
    postMaxRecords_ = std::move(value);
}

std::int32_t NuvToolsMetricsConfig::dbMaxRecords() const {
    std::lock_guard lock(mutex_);
    return dbMaxRecords_;
}

void NuvToolsMetricsConfig::setDbMaxRecords(std::int32_t value) {
    std::lock_guard lock(mutex_);
    dbMaxRecords_ = std::move(value);
}

// Returns a shared_ptr copy, so the helper stays alive for this caller even if setLogHelper
// replaces it right afterwards.
std::shared_ptr<LogHelper> NuvToolsMetricsConfig::logHelper() const {
    std::lock_guard lock(mutex_);
    return logHelper_;
}

void NuvToolsMetricsConfig::setLogHelper(std::shared_ptr<LogHelper> value) {
    std::lock_guard lock(mutex_);
    // The assignment drops this object's share of the previous helper while the lock is held. A
    // null value is stored as is.
    logHelper_ = std::move(value);
}

std::string NuvToolsMetricsConfig::metricsFolderPath() const {
    std::lock_guard lock(mutex_);
    return metricsFolderPath_;
}

void NuvToolsMetricsConfig::setMetricsFolderPath(std::string value) {
    std::lock_guard lock(mutex_);
    metricsFolderPath_ = std::move(value);
}

}  // namespace nuv
