#include "metrics/MetricsHttpService.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/Platform.h"

namespace nuv {
namespace {

struct ServiceState {
    std::mutex mutex;
    std::shared_ptr<LogHelper> logHelper;
    std::shared_ptr<HttpClient> session;
};

ServiceState& state() {
    static ServiceState* s = new ServiceState;  // used by the collector's thread until exit
    return *s;
}

std::atomic<std::int64_t> postTimeLimitMs{30'000};

void log(std::int32_t level, const std::string& message) {
    if (auto helper = MetricsHttpService::logHelper()) helper->logWithLevel(level, message);
}

std::shared_ptr<HttpClient> session() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.session) {
        s.session = Platform::find<HttpClient>();
        if (!s.session) s.session = makeDefaultHttpClient();
    }
    return s.session;
}

}  // namespace

std::shared_ptr<LogHelper> MetricsHttpService::logHelper() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.logHelper;
}

void MetricsHttpService::setLogHelper(std::shared_ptr<LogHelper> logHelper) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.logHelper = std::move(logHelper);
}

void MetricsHttpService::setSession(std::shared_ptr<HttpClient> session) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.session = std::move(session);
}

void MetricsHttpService::setPostTimeLimit(std::chrono::milliseconds limit) {
    postTimeLimitMs.store(limit.count());
}

std::int32_t MetricsHttpService::SendMetric(const KeyValuePair* headers, const char* payload,
                                            const char* url) {
    if (!payload || !url) throw std::invalid_argument("a post without payload or URL");

    nlohmann::ordered_json batch;
    try {
        batch = nlohmann::ordered_json::parse(payload);
    } catch (const nlohmann::json::exception& e) {
        log(3, std::string("[NuvToolsMetricsImplementation HttpPostCallback:] - Error reading payload: ") +
                   e.what());
        return kPayloadFailure;
    }
    if (!batch.is_array()) throw std::invalid_argument("the payload is not an array");
    for (auto& record : batch) {
        if (!record.is_object()) throw std::invalid_argument("a record is not an object");
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        record["created"] =
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    }

    HttpRequest request;
    request.method = "POST";
    request.url = url;
    try {
        request.body = batch.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        log(3, std::string("[NuvToolsMetricsImplementation HttpPostCallback:] - Error updating payload: ") +
                   e.what());
        return kPayloadFailure;
    }
    for (const KeyValuePair* pair = headers; pair && pair->key && pair->value; ++pair) {
        request.headers.set(pair->key, pair->value);
    }
    request.headers.set("Content-Length", std::to_string(request.body.size()));

    HttpTransfer transfer;
    transfer.timeLimit = std::chrono::milliseconds(postTimeLimitMs.load());
    HttpResponse response;
    const HttpOutcome outcome = session()->perform(request, response, transfer);

    // A head that arrived without the rest of the answer within the limit is
    // no answer: the records stay with the collector for a later post.
    if (outcome == HttpOutcome::TimedOut || outcome == HttpOutcome::Cancelled) return kNoAnswer;
    if (!response.hasAnswer()) return kNoAnswer;
    if (response.status >= 200 && response.status <= 399) return kAccepted;
    return static_cast<std::int32_t>(response.status);
}

}  // namespace nuv
