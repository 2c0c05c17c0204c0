/*
 * Runs one HTTP request synchronously by moving the transfer onto a worker thread. connect starts
 * perform on the current Run, then waits on the Run's condition variable until it finishes, fails
 * or the deadline passes, passing on outside cancellation and progress between waits. perform
 * follows redirects itself, applying trust and authorisation again on each hop, and publishes the
 * last answer into the Run under its mutex. executeRequest wraps connect with at most one token
 * refresh and rerun. initializeValues must come before every connect, since each run needs its own
 * Run and an empty response.
 */
#include "Lirvane/Nuv API/NUVV2APIRequest.h"

#include <thread>
#include <utility>

#include "Lirvane/Nuv API/Common.h"
#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Nuv API/NUVAuthenticationManager.h"
#include "Lirvane/Nuv API/NUVURLUtils.h"
#include "Lirvane/Shell/NUVDataTransfers.h"
#include "logging/Log.h"
#include "platform/Url.h"

namespace nuv {
namespace {

// As many redirects as the platform's client follows for one request.
constexpr int kMaximumRedirects = 16;

// Only these five statuses, and only with a redirect target, count as a redirect. A 304, or a 3xx
// answer without a target, ends the loop as a completed answer.
bool isRedirect(const HttpResponse& response) {
    const long s = response.status;
    return response.redirectUrl && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
}

}  // namespace

// One run: written by its worker thread, read by the polling thread.
struct NUVV2APIRequest::Run {
    std::mutex mutex;
    std::condition_variable changed;
    // Written only under mutex by the worker, once, at the end of perform; exactly one of the two
    // flags becomes true.
    bool finished = false;
    bool hadError = false;
    // Atomic so the progress callback can write the counts without the mutex while the polling
    // thread reads them.
    std::atomic<std::int64_t> processedTransferBytes{0};
    std::atomic<std::int64_t> totalTransferBytes{0};
    HttpResponse response;
    // Each run has its own token, so cancelling a timed-out run touches neither the caller's
    // cancellation_ nor a later run.
    std::shared_ptr<HttpCancellation> cancellation = std::make_shared<HttpCancellation>();
    // Joined by connect before it returns, or else by the destructor.
    std::thread worker;
};

NUVV2APIRequest::NUVV2APIRequest(HttpRequest request, std::chrono::milliseconds timeout, std::string fileID,
                                 NUVCloudServices services, NUVAuthenticationManager* authentication)
    : request_(std::move(request)),
      timeout_(timeout),
      fileID_(std::move(fileID)),
      services_(services.resolved()),
      authentication_(authentication ? authentication : &NUVAuthenticationManager::sharedInstance()) {}

// Cancels and joins a worker that is still running, so perform never outlives the object whose
// members it reads.
NUVV2APIRequest::~NUVV2APIRequest() {
    if (run_ && run_->worker.joinable()) {
        run_->cancellation->cancel();
        run_->worker.join();
    }
}

// Each run gets a fresh Run and an empty response; the previous Run is freed once no thread holds
// it.
void NUVV2APIRequest::initializeValues() {
    run_ = std::make_shared<Run>();
    nuvResponse_ = NUVV2APIResponse();
}

NUVV2APIResponse NUVV2APIRequest::executeRequest() {
    NV_LOG_DEBUG("[NUVV2APIRequest executeRequest:] - start");
    initializeValues();
    // A URL that does not parse fails with NoTask, and nothing is sent.
    if (!Url::parse(request_.url)) {
        NV_LOG_ERROR("[NUVV2APIRequest executeRequest:] - method called without proper initialization, returning error");
        nuvResponse_.error = Error(kNUVV2APIRequestErrorDomain, NUVV2APIRequestErrorNoTask);
        // std::exchange hands the response out and leaves nuvResponse_ empty, so nothing of this
        // run stays in the object.
        return std::exchange(nuvResponse_, {});
    }
    services_.config->configProxy();
    connect();
    // Only a 401 whose Www-Authenticate field is absent or contains error="invalid_token" takes
    // the refresh path; a 401 with any other challenge is returned as it is. The rerun happens
    // once, so a second 401 also goes back to the caller.
    if (nuvResponse_.response && nuvResponse_.response->status == 401) {
        const std::optional<std::string> challenge = nuvResponse_.response->headers.value("Www-Authenticate");
        NV_LOG_DEBUG("[NUVV2APIRequest executeRequest:] - Www-Authenticate: {}", challenge.value_or("(null)"));
        if (!challenge || challenge->find("error=\"invalid_token\"") != std::string::npos) {
            NV_LOG_INFO("[NUVV2APIRequest executeRequest:] - auth token invalid, trying to refresh token and retry request");
            Error refreshError;
            if (!authentication_->refreshAuthTokenForFileId(fileID_, &refreshError)) {
                NV_LOG_ERROR("[NUVV2APIRequest executeRequest:] - error refreshing token, aborting request: {}",
                             refreshError.description());
                nuvResponse_.error = std::move(refreshError);
                return std::exchange(nuvResponse_, {});
            }
            // The refreshed tokens are written into request_ itself before the rerun, because the
            // worker sends request_.
            if (!authentication_->addAuthorizationHeaderToRequest(request_, fileID_)) {
                NV_LOG_ERROR("[NUVV2APIRRequest executeRequest:] - error in authorization header, aborting request");
                nuvResponse_.error = Error(kNUVV2APIRequestErrorDomain, NUVV2APIRequestErrorAuthorization,
                                           "Error in authorization header");
                return std::exchange(nuvResponse_, {});
            }
            // The rerun needs a fresh Run, because the first run's worker has already been joined.
            initializeValues();
            connect();
        }
    }
    NV_LOG_DEBUG("[NUVV2APIRequest executeRequest:] - request completed, returning NUVV2APIResponse");
    return std::exchange(nuvResponse_, {});
}

void NUVV2APIRequest::connect() {
    NV_LOG_DEBUG("[NUVV2APIRequest connect:] - start");
    // One deadline covers the whole run, redirects included, since perform sets no time limit on
    // the transfer.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    NV_LOG_DEBUG("[NUVV2APIRequest connect:] - sending request: {}", detailedDescription(request_));
    // The worker's lambda holds the Run through a shared_ptr, so the Run stays alive while the
    // worker uses it.
    const std::shared_ptr<Run> run = run_;
    // The worker sends request_ itself; this thread leaves it alone until the run ends.
    run->worker = std::thread([this, run] { perform(run); });

    bool done = false;
    {
        std::unique_lock lock(run->mutex);
        for (;;) {
            // done keeps how the loop ended, and is read after the lock is released to tell
            // finished, failed and timed out apart.
            done = run->finished || run->hadError;
            const auto now = std::chrono::steady_clock::now();
            if (done || now >= deadline) break;
            // Waits no longer than the poll interval or the time left; for example, a 200 ms
            // interval with 50 ms left waits 50 ms.
            const auto wait = std::min<std::chrono::steady_clock::duration>(pollInterval_, deadline - now);
            // A true predicate means the run ended, and continue returns to the top, where done is
            // set and the loop breaks. A wait that times out falls through to the cancellation and
            // progress steps.
            if (run->changed.wait_for(lock, wait, [&run] { return run->finished || run->hadError; })) continue;
            // Outside cancellation is checked only after a wait times out, so it takes effect
            // within one poll interval. The run then ends with hadError and is reported as a
            // transfer error.
            if (cancellation_ && cancellation_->isCancelled()) run->cancellation->cancel();
            if (reportsProgress_) {
                // The lock is released around updateTransfer so the worker can publish its result
                // in the meantime.
                lock.unlock();
                services_.transfers->updateTransfer(fileID_, run->processedTransferBytes.load(),
                                                    run->totalTransferBytes.load());
                lock.lock();
            }
        }
    }
    // The run's outcome is settled here; what its task does afterwards (the
    // completion of a cancelled transfer) changes nothing.
    if (!done) run->cancellation->cancel();
    // On a timeout the worker was cancelled just before, so the join waits only until the transfer
    // stops.
    run->worker.join();
    std::lock_guard lock(run->mutex);
    // The body is moved into responseData and cleared, so the head kept in response carries no
    // copy of it.
    if (run->response.hasAnswer()) {
        nuvResponse_.responseData = std::move(run->response.body);
        run->response.body.clear();
        nuvResponse_.response = std::move(run->response);
    }
    // done was fixed before the join, so a run that completes after the loop saw the deadline
    // still counts as timed out.
    if (done && run->finished) {
        nuvResponse_.task = true;
    } else if (done) {
        NV_LOG_DEBUG("[NUVV2APIRequest connect:] - request had some errors during transfer, setting error");
        nuvResponse_.error = Error(kNUVV2APIRequestErrorDomain, NUVV2APIRequestErrorTransfer, "Errors during transfer");
    } else {
        NV_LOG_DEBUG("[NUVV2APIRequest connect:] - request timed out, setting error");
        nuvResponse_.error = Error(kNUVV2APIRequestErrorDomain, NUVV2APIRequestErrorTimedOut, "Download timed out");
    }
    NV_LOG_DEBUG("[NUVV2APIRequest connect:] - request completed");
}

void NUVV2APIRequest::perform(const std::shared_ptr<Run>& run) {
    HttpTransfer transfer;
    transfer.timeLimit = kNoHttpTimeLimit;  // the run's own deadline governs
    transfer.memoryLimit = memoryLimit_;
    transfer.bodySink = bodySink_;
    transfer.cancellation = run->cancellation;
    transfer.progress = [&run](std::int64_t received, std::int64_t expected) {
        run->processedTransferBytes = received;
        run->totalTransferBytes = expected;
    };
    HttpResponse response;
    Error error;
    HttpOutcome outcome = HttpOutcome::Failed;
    HttpRequest redirected;
    // The first hop uses request_ itself, so trust and authorisation applied to it change the
    // stored request; later hops use the local copy in redirected.
    HttpRequest* current = &request_;
    Common::RedirectChain chain;
    // redirects counts the hops already followed. After the 16th redirect the next answer is
    // published even if it is a redirect, which makes at most 17 requests.
    for (int redirects = 0;; ++redirects) {
        HttpRequest& request = *current;
        // applyTrust sees the chain so far, and its result decides whether the next hop gets an
        // authorisation header.
        const bool authorised = Common::applyTrust(request, *services_.config, chain);
        outcome = services_.httpClient->perform(request, response, transfer, &error);
        if (outcome != HttpOutcome::Completed || !isRedirect(response) || redirects == kMaximumRedirects) break;
        NV_LOG_DEBUG("[NUVV2APIRequest <NSURLSessionDataDelegate> URLSession:willPerformHTTPRedirection:] - {} to {}",
                     response.status, *response.redirectUrl);
        // An upload or a preflight goes no further than the trust rule allows.
        if (!Common::mayFollowRedirect(request, *response.redirectUrl, *services_.config, &error)) {
            // A refused redirect ends the run as a failure, while response still holds the
            // redirect answer.
            outcome = HttpOutcome::Failed;
            break;
        }
        HttpRequest next = request;
        // The copy keeps the current request's fields, and Common::redirect points it at the
        // target the answer gave.
        Common::redirect(next, response);
        // The next hop is authorised again with the file's current tokens,
        // unless the chain has left the trusted targets: then no hop of it is.
        if (authorised && !authentication_->addAuthorizationHeaderToRequest(next, fileID_)) {
            // outcome is still Completed here, so the redirect answer is published as a finished
            // run.
            NV_LOG_ERROR("[NUVV2APIRequest <NSURLSessionDataDelegate> URLSession:willPerformHTTPRedirection:newRequest:"
                         "completionHandler] - error while creating authorization header, aborting process");
            break;
        }
        NV_LOG_DEBUG("[NUVV2APIRequest <NSURLSessionDataDelegate>] - redirected request: {}", detailedDescription(next));
        redirected = std::move(next);
        current = &redirected;
    }
    if (outcome != HttpOutcome::Completed) {
        NV_LOG_DEBUG("[NUVV2APIRequest <NSURLSessionTaskDelegate> URLSession:task:didCompleteWithError:] - {}",
                     error.description());
    }
    // The result is set under the mutex and then notified, which wakes the predicate of connect's
    // wait_for.
    std::lock_guard lock(run->mutex);
    run->response = std::move(response);
    (outcome == HttpOutcome::Completed ? run->finished : run->hadError) = true;
    run->changed.notify_all();
}

}  // namespace nuv
