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

// How many redirects one post follows.
constexpr int kMaximumRedirects = 10;

// Fields that describe the body or the client and carry no credential: the
// only ones a redirect to another host receives.
bool isSafeForAnotherHost(std::string_view name) {
    for (const char* safe : {"Content-Type", "Content-Length", "Content-Encoding",
                             "Content-Language", "Accept", "Accept-Language", "User-Agent"}) {
        if (equalsIgnoringCase(name, safe)) return true;
    }
    return false;
}

// Whether the answer points elsewhere: the redirect statuses, and any other
// 3xx that names a new location.
bool isRedirect(const HttpResponse& response) {
    const long s = response.status;
    return s == 301 || s == 302 || s == 303 || s == 307 || s == 308 ||
           (s >= 300 && s < 400 && response.redirectUrl);
}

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

// Posts the batch and follows 307 and 308 redirects, which keep the method and
// the body; the final answer decides. A 301, 302 or 303 would turn the post
// into a GET that delivers nothing, so it ends the post undelivered, as does a
// redirect past the tenth, one from https to http, and one without a target.
// Headers other than the safe few go to the collector's own host only.
std::int32_t post(HttpRequest request) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(postTimeLimitMs.load());
    const std::optional<UrlParts> collector = splitUrl(request.url);
    auto client = session();
    for (int redirects = 0;; ++redirects) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return MetricsHttpService::kNoAnswer;
        HttpTransfer transfer;
        transfer.timeLimit = left;
        HttpResponse response;
        const HttpOutcome outcome = client->perform(request, response, transfer);

        // A head that arrived without the rest of the answer within the limit
        // is no answer: the records stay with the collector for a later post.
        if (outcome == HttpOutcome::TimedOut || outcome == HttpOutcome::Cancelled) {
            return MetricsHttpService::kNoAnswer;
        }
        if (!response.hasAnswer()) return MetricsHttpService::kNoAnswer;
        const auto status = static_cast<std::int32_t>(response.status);
        if (!isRedirect(response)) {
            return status >= 200 && status <= 399 ? MetricsHttpService::kAccepted : status;
        }
        if ((status != 307 && status != 308) || !response.redirectUrl ||
            redirects == kMaximumRedirects) {
            return status;
        }
        const std::optional<UrlParts> from = splitUrl(request.url);
        const std::optional<UrlParts> to = splitUrl(*response.redirectUrl);
        if (!from || !to || (from->scheme == "https" && to->scheme != "https")) return status;
        if (!collector || !equalsIgnoringCase(collector->host, to->host)) {
            HttpHeaders kept;
            for (const auto& [name, value] : request.headers.fields()) {
                if (isSafeForAnotherHost(name)) kept.add(name, value);
            }
            request.headers = std::move(kept);
        }
        request.url = *response.redirectUrl;
    }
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

    return post(std::move(request));
}

}  // namespace nuv
