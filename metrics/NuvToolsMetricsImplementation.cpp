/*
 * Passes the program's metric calls to the collector. A process-wide LibraryState keeps the device
 * identifier, log helper, metrics folder and HTTP client, and each start rewrites the helper,
 * folder and client. Every call first checks that the metrics folder exists. Start, record and
 * flush then reach the collector inside withLibraryLock, which holds the cross-process lock in
 * that folder. Shutdown skips the lock and checks only the folder. Until the first start sets the
 * folder, every call logs an invalid folder and returns without touching the collector.
 */
#include "metrics/NuvToolsMetricsImplementation.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "metrics/MetricsCFunctions.h"
#include "metrics/MetricsDependencies.h"
#include "metrics/MetricsHttpService.h"
#include "platform/Error.h"
#include "telvoro/Telvoro.h"

namespace nuv {
namespace {

// The process-wide values, replaced by each start.
struct LibraryState {
    std::mutex mutex;
    std::optional<std::string> deviceId;
    std::shared_ptr<LogHelper> logHelper;
    std::optional<std::string> metricsFolder;  // absent until the first start
    std::shared_ptr<HttpClient> localSession;
};

// Creating a function-local static is thread-safe, so the first callers on several threads share
// one LibraryState.
LibraryState& state() {
    static LibraryState* s = new LibraryState;  // the collector's thread may log until exit
    return *s;
}

void log(std::int32_t level, const std::string& message) {
    // The helper is copied out under the state mutex and called after that lock is released. With
    // no helper set, the message is dropped.
    if (auto helper = NuvToolsMetricsImplementation::logHelper()) helper->logWithLevel(level, message);
}

std::optional<std::string> metricsFolder() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.metricsFolder;
}

// The metrics folder when it is set and names an existing entry.
std::optional<std::filesystem::path> existingMetricsFolder() {
    auto folder = metricsFolder();
    std::error_code error;
    // The error_code overload of exists never throws. A filesystem error, an empty path or a
    // folder never set all count as missing.
    if (!folder || folder->empty() || !std::filesystem::exists(*folder, error)) return std::nullopt;
    return std::filesystem::path(*folder);
}

void logInvalidFolder(const std::string& caller) {
    auto folder = metricsFolder();
    // Prints "(null)" when no start has set a folder yet.
    log(2, caller + " - Invalid metrics folder path: " + (folder ? *folder : "(null)"));
}

// Runs `work` while holding "MetricsLibraryLock"; the lock goes back however
// `work` ends. When the wait for the lock fails, the work is skipped.
template <class Work>
void withLibraryLock(const std::filesystem::path& folder, const std::string& caller, Work&& work) {
    Error error;
    // A failed wait leaves lock empty, and error then holds the reason that is logged.
    auto lock = takeMetricsLibraryLock(folder, &error);
    if (!lock) {
        log(3, caller + " - Couldn't acquire Metric Library lock: " + error.description());
        return;
    }
    // The destructor unlocks when work returns and also when it throws. An exception therefore
    // reaches the caller with the lock already released. The "Releasing" line below is then not
    // logged.
    struct Release {
        DistributedLock& lock;
        ~Release() { lock.unlock(); }
    } release{*lock};
    log(0, caller + " - Metric Library lock acquired");
    work();
    log(0, caller + " - Releasing Metric Library lock");
}

// Strips trailing slashes, then keeps the text after the last one. For example, "/a/b.cpp/"
// becomes "b.cpp", "/" and "//" both give "/", "file" stays "file", and "" stays "".
std::string lastPathComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    if (slash == std::string::npos || trimmed == "/") return trimmed;
    return trimmed.substr(slash + 1);
}

const char* textOrNull(const std::optional<std::string>& text) {
    // The pointer stays valid only while the optional it points into is alive and unchanged.
    return text ? text->c_str() : nullptr;
}

}  // namespace

void NuvToolsMetricsImplementation::InitializeMetricsWithConfig(const NuvToolsMetricsConfig& config) {
    InitializeMetricsWithConfig(config, nullptr, nullptr);
}

void NuvToolsMetricsImplementation::InitializeMetricsWithConfig(const NuvToolsMetricsConfig& config,
                                                                MetricsLogCallback logCallBack,
                                                                std::shared_ptr<HttpClient> session) {
    const std::string caller = "[NuvToolsMetricsImplementation InitializeMetricsWithConfig]";
    auto logHelper = config.logHelper();
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        s.logHelper = logHelper;
        s.metricsFolder = config.metricsFolderPath();
        s.localSession = session;
    }
    MetricsHttpService::setLogHelper(logHelper);
    // A null session here leaves MetricsHttpService to choose its own client at the first post.
    MetricsHttpService::setSession(session);
    try {
        std::optional<std::string> id = config.deviceID();
        if (!id) id = readStoredDeviceId();
        {
            auto& s = state();
            std::lock_guard lock(s.mutex);
            s.deviceId = id;
        }
        // These locals outlive the lambda below, so the c_str pointers placed in the record stay
        // valid throughout InitializeTelvoro.
        const std::string applicationID = config.applicationID();
        const std::string applicationName = config.applicationName();
        const std::string applicationVersion = config.applicationVersion();
        const std::string url = config.metricCollectionURL();
        const std::string dataPath = config.metricDataPath();

        auto folder = existingMetricsFolder();
        if (!folder) {
            logInvalidFolder(caller);
            return;
        }
        withLibraryLock(*folder, caller, [&] {
            // Value-initialising the record zeroes any field not assigned below.
            TelvoroConfiguration record{};
            record.deviceId = textOrNull(id);
            record.applicationId = applicationID.c_str();
            record.applicationName = applicationName.c_str();
            record.applicationVersion = applicationVersion.c_str();
            record.metricCollectionUrl = url.c_str();
            record.databasePath = dataPath.c_str();
            record.httpPost = HttpPostCallback;
            // A callback supplied by the caller takes the place of LogCallback.
            record.log = logCallBack ? logCallBack : LogCallback;
            record.context = nullptr;
            record.postIntervalSeconds = config.postIntervalInSeconds();
            record.initialPostDelaySeconds = config.initialPostDelaySeconds();
            record.postMaxRecords = config.postMaxRecords();
            record.dbMaxRecords = config.dbMaxRecords();
            record.structVersion = 1;
            InitializeTelvoro(&record);
        });
    } catch (const std::exception& e) {
        log(3, caller + " - Exception: " + e.what());
    }
}

void NuvToolsMetricsImplementation::RecordMetric(const std::string& metricName,
                                                 const std::string& sourceFilePath,
                                                 const std::optional<MetricFields>& fields,
                                                 const std::optional<MetricFields>& extraFields) {
    const std::string caller = "[NuvToolsMetricsImplementation RecordMetric]";
    // Works on a copy, so the caller's map is never changed.
    MetricFields recordFields = fields.value_or(MetricFields{});
    // An installation_id the caller already supplied is kept as is, even if it differs from the
    // stored identifier.
    if (!recordFields.contains("installation_id")) {
        if (auto id = deviceId()) recordFields["installation_id"] = *id;
    }
    const MetricFields recordExtraFields = extraFields.value_or(MetricFields{});
    const std::string sourceFileName = lastPathComponent(sourceFilePath);

    // Each list gets one extra slot for the closing null pair that DictToArray writes. The
    // pointers written into these lists refer to strings in recordFields and recordExtraFields,
    // which live until this function returns.
    std::vector<KeyValuePair> fieldList(recordFields.size() + 1);
    std::vector<KeyValuePair> extraList(recordExtraFields.size() + 1);
    // The || short-circuits: if the fields fail, the extra fields are not converted at all. Either
    // failure drops the record before any lock is taken.
    if (DictToArray(&recordFields, fieldList.data()) < 0 ||
        DictToArray(&recordExtraFields, extraList.data()) < 0) {
        log(3, caller + " - Exception: a field of " + metricName + " is not text; not recorded");
        return;
    }
    auto folder = existingMetricsFolder();
    if (!folder) {
        logInvalidFolder(caller);
        return;
    }
    withLibraryLock(*folder, caller, [&] {
        ::RecordMetric(sourceFileName.c_str(), metricName.c_str(), 0, 1, fieldList.data(),
                       extraList.data());
    });
}

void NuvToolsMetricsImplementation::RecordMetric(const std::string& metricName,
                                                 const std::string& sourceFilePath) {
    // Even with no fields given, the record still gets installation_id when a device identifier is
    // known.
    RecordMetric(metricName, sourceFilePath, std::nullopt, std::nullopt);
}

void NuvToolsMetricsImplementation::FlushMetrics() {
    const std::string caller = "[NuvToolsMetricsImplementation FlushMetrics]";
    auto folder = existingMetricsFolder();
    if (!folder) {
        logInvalidFolder(caller);
        return;
    }
    withLibraryLock(*folder, caller, [] { ::FlushMetrics(); });
}

void NuvToolsMetricsImplementation::Shutdown() {
    const std::string caller = "[NuvToolsMetricsImplementation Shutdown]";
    try {
        // Shutdown checks only that the folder exists. It takes no library lock, unlike the other
        // calls.
        if (!existingMetricsFolder()) {
            logInvalidFolder(caller);
            return;
        }
        ShutdownTelvoro();
    } catch (const std::exception& e) {
        log(2, caller + " - Couldn't properly shutdown: " + e.what());
    }
}

std::shared_ptr<LogHelper> NuvToolsMetricsImplementation::logHelper() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.logHelper;
}

void NuvToolsMetricsImplementation::setLogHelper(std::shared_ptr<LogHelper> logHelper) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.logHelper = std::move(logHelper);
}

// Absent until a start has stored an identifier, or when neither the config nor the stored value
// gave one.
std::optional<std::string> NuvToolsMetricsImplementation::deviceId() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.deviceId;
}

}  // namespace nuv
