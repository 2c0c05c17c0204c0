/*
 * Blocking HTTP helpers built on one redirect loop. performFollowingRedirects sends a request
 * through the HTTP client and, on each followed 3xx answer, checks mayFollowRedirect, rewrites the
 * request with redirect and runs applyTrust again before the next hop. A RedirectChain that lives
 * only inside the loop records whether any hop has left the trusted targets, so authorisation,
 * once dropped, stays dropped for the rest of that chain. sendSynchronousRequest, the connectivity
 * probe and the download all run through that loop, either on a given client and configuration or
 * on the installed client (with a fallback built on first use) and the shared configuration.
 * executeCommand runs a command line through the shell under a time limit.
 */
#include "Lirvane/Nuv API/Common.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "Lirvane/Nuv API/NUVURLUtils.h"
#include "logging/Log.h"
#include "platform/ChildProcesses.h"
#include "platform/FileIO.h"
#include "platform/Platform.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;

// The most redirects one request follows, as the platform's HTTP client does.
constexpr int kMaximumRedirects = 16;
// The URL error code reported when a redirect answer arrives after kMaximumRedirects have already
// been followed.
constexpr std::int64_t kURLErrorHTTPTooManyRedirects = -1007;
// The probe's time limit.
constexpr auto kConnectivityTimeout = 2s;
// The fixed command lines run through the shell finish at once; a hung one
// is ended after this.
constexpr auto kCommandTimeLimit = 10s;

// Only 301, 302, 303, 307 and 308 with a target URL are followed; any other 3xx, such as 304, or a
// redirect without a target comes back to the caller as the final answer.
bool isFollowedRedirect(const HttpResponse& response) {
    const long s = response.status;
    return response.redirectUrl && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
}

// A request has a body when it carries inline bytes or names a file to upload; either one counts
// for the trust rule.
bool carriesBody(const HttpRequest& request) { return !request.body.empty() || !request.bodyFile.empty(); }

// Body-less requests may follow anywhere, and applyTrust strips their authorisation on the next
// hop. A request with a body is refused unless the target parses as a URL the configuration
// trusts, so an unparsable target is refused too; the error carries the raw target string.
bool mayFollowRedirect(const HttpRequest& request, const std::string& target, const NUVAppConfig& config,
                       Error* error) {
    if (!carriesBody(request)) return true;
    const std::optional<Url> url = Url::parse(target);
    if (url && config.isTrustedTarget(*url)) return true;
    NV_LOG_WARNING("[Common] - Not following a redirect of a request with a body to the untrusted target {}",
                   url ? url->origin() : std::string("(not a URL)"));
    plist::Dictionary info;
    info["NSErrorFailingURLStringKey"] = target;
    Error::report(error, Error(kURLErrorDomain, URLErrorBadServerResponse,
                               "a redirect to an untrusted target was refused", std::move(info)));
    return false;
}

// Keeps the request's authorisation only toward a trusted target while every
// earlier hop of the chain went to one, and the proxy credential toward any
// trusted target.
bool applyTrust(HttpRequest& request, const NUVAppConfig& config, Common::RedirectChain& chain) {
    // An unparsable URL counts as untrusted.
    const std::optional<Url> target = Url::parse(request.url);
    const bool trusted = target && config.isTrustedTarget(*target);
    if (trusted) {
        // The credential is set again from the configuration on each trusted hop, so it returns
        // after an untrusted hop has cleared it.
        request.proxyCredential = config.proxyCredential();
    } else {
        request.proxyCredential.reset();
        // Nothing here clears the flag again, so every later hop of the same chain is treated as
        // having left.
        chain.leftTrustedTargets = true;
    }
    // True while every hop so far went to a trusted target; the headers are left as they are.
    if (!chain.leftTrustedTargets) return true;
    const auto& fields = request.headers.fields();
    const bool carriesAuthorization = std::any_of(
        fields.begin(), fields.end(), [](const auto& field) { return isAuthorizationHeader(field.first); });
    // False with nothing to strip: the chain can no longer be authorised, but no warning is
    // logged.
    if (!carriesAuthorization) return false;
    const std::string origin = target ? target->origin() : std::string("(not a URL)");
    if (trusted) {
        NV_LOG_WARNING("[Common] - Not sending the authorization to {} after a redirect that left the trusted targets",
                       origin);
    } else {
        NV_LOG_WARNING("[Common] - Not sending the authorization to the untrusted target {}", origin);
    }
    // Both fields are removed from the request itself, and later hops reuse this request, so they
    // never get the fields back.
    request.headers.remove("Authorization");
    request.headers.remove("NuvApi");
    return false;
}

// A field that describes the request's body rather than the request: it
// goes with the body (an upload's "Content-MD5" is the document's SHA-1).
bool describesBody(std::string_view name) {
    // Matches any field that starts with "Content-" (ignoring case) and is longer than that
    // prefix: "content-type" matches, while "Content-" alone does not.
    constexpr std::string_view kContentFields = "Content-";
    if (name.size() > kContentFields.size() && equalsIgnoringCase(name.substr(0, kContentFields.size()), kContentFields)) {
        return true;
    }
    // Body-describing fields that lack the "Content-" prefix, compared without regard to case.
    for (std::string_view field : {"Digest", "Repr-Digest", "Last-Modified", "Transfer-Encoding", "Trailer", "Expect"}) {
        if (equalsIgnoringCase(name, field)) return true;
    }
    return false;
}

// The request of the next hop of a redirect: 303 (but for HEAD) and a POST
// answered with 301 or 302 become a GET without the body and the fields
// that described it.
void redirect(HttpRequest& request, const HttpResponse& response) {
    // The target always replaces the URL, whatever the method or status.
    request.url = *response.redirectUrl;
    // For example, a POST answered with 302 becomes a GET, a PUT answered with 302 keeps its
    // method and body, a HEAD answered with 303 stays a HEAD, and 307 or 308 never change the
    // method.
    const bool toGet = (response.status == 303 && request.method != "HEAD") ||
                       ((response.status == 301 || response.status == 302) && request.method == "POST");
    if (!toGet) return;
    request.method = "GET";
    request.body.clear();
    request.bodyFile.clear();
    request.bodyFilePrefix.clear();
    request.bodyFileSuffix.clear();
    // The names are collected first and removed after the loop, so nothing is removed while
    // fields() is being iterated.
    std::vector<std::string> bodyFields;
    for (const auto& field : request.headers.fields()) {
        if (describesBody(field.first)) bodyFields.push_back(field.first);
    }
    for (const std::string& name : bodyFields) request.headers.remove(name);
}

// Takes the request by value and changes that copy hop by hop; every hop writes into the same
// response, so on return it holds what the last hop's perform left there.
HttpOutcome performFollowingRedirects(HttpClient& client, const NUVAppConfig& config,
                                      HttpRequest request, HttpResponse& response,
                                      const HttpTransfer& transfer, Error* error) {
    // A transfer's own overall limit covers the whole chain of redirects.
    const bool limited = transfer.timeLimit.count() > 0 && transfer.timeLimit != kNoHttpTimeLimit;
    // The deadline is fixed once, before the first hop is sent.
    const auto deadline = std::chrono::steady_clock::now() + (limited ? transfer.timeLimit : 0ms);
    HttpTransfer hop = transfer;
    Common::RedirectChain chain;
    // redirects counts the redirects already followed; the first request runs with 0.
    for (int redirects = 0;; ++redirects) {
        // Runs before every hop, the first included, after redirect has rewritten the URL.
        applyTrust(request, config, chain);
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // For example, a 10 s limit with 10 s already spent on earlier hops leaves 0 and times
            // out before sending; otherwise the hop gets only the remaining milliseconds.
            if (left.count() <= 0) {
                plist::Dictionary info;
                info["NSErrorFailingURLStringKey"] = request.url;
                Error::report(error, Error(kURLErrorDomain, URLErrorTimedOut, "The request timed out.",
                                           std::move(info)));
                return HttpOutcome::TimedOut;
            }
            hop.timeLimit = left;
        }
        const HttpOutcome outcome = client.perform(request, response, hop, error);
        // A non-completed outcome, or a completed answer that is not a followed redirect (any
        // status, 4xx included), ends the loop with that outcome.
        if (outcome != HttpOutcome::Completed || !isFollowedRedirect(response)) return outcome;
        // Because redirects starts at 0, the request plus 16 redirect hops are sent, and a
        // redirect answer to the 17th send fails instead of being followed.
        if (redirects == kMaximumRedirects) {
            plist::Dictionary info;
            info["NSErrorFailingURLStringKey"] = request.url;
            Error::report(error, Error(kURLErrorDomain, kURLErrorHTTPTooManyRedirects,
                                       "too many HTTP redirects", std::move(info)));
            return HttpOutcome::Failed;
        }
        // A request with a body (every token grant: codes, refresh tokens, the
        // client secret, tokens to exchange) goes no further than the trust
        // rule allows, whatever the status.
        if (!mayFollowRedirect(request, *response.redirectUrl, config, error)) return HttpOutcome::Failed;
        // mayFollowRedirect is checked against the request as it was sent, before redirect strips
        // any body, so a POST that 301 or 302 turns into a GET is still held to the body rule.
        redirect(request, response);
    }
}

}  // namespace

// The public members forward to the namespace-local functions, so the redirect loop and outside
// callers share one implementation.
bool Common::applyTrust(HttpRequest& request, const NUVAppConfig& config, RedirectChain& chain) {
    return nuv::applyTrust(request, config, chain);
}

bool Common::mayFollowRedirect(const HttpRequest& request, const std::string& target, const NUVAppConfig& config,
                               Error* error) {
    return nuv::mayFollowRedirect(request, target, config, error);
}

void Common::redirect(HttpRequest& request, const HttpResponse& response) { nuv::redirect(request, response); }

// The request is copied into the loop, so the caller's request is not changed by redirects or by
// the trust rule.
HttpOutcome Common::performRequest(HttpClient& client, const NUVAppConfig& config,
                                   const HttpRequest& request, HttpResponse& response,
                                   const HttpTransfer& transfer, Error* error) {
    return performFollowingRedirects(client, config, request, response, transfer, error);
}

// An installed client wins on every call and is looked up without the lock. The fallback is built
// once, under the mutex, only when no client is installed, and it is kept afterwards.
std::shared_ptr<HttpClient> Common::httpClient() {
    static std::mutex mutex;
    static std::shared_ptr<HttpClient> fallback;
    if (auto installed = Platform::find<HttpClient>()) return installed;
    std::lock_guard lock(mutex);
    if (!fallback) fallback = makeDefaultHttpClient();
    return fallback;
}

std::optional<std::string> Common::sendSynchronousRequest(const HttpRequest& request,
                                                          HttpResponse* response, Error* error) {
    return sendSynchronousRequest(*httpClient(), *NUVAppConfig::sharedInstance(), request, response,
                                  error);
}

std::optional<std::string> Common::sendSynchronousRequest(HttpClient& client,
                                                          const NUVAppConfig& config,
                                                          const HttpRequest& request,
                                                          HttpResponse* response, Error* error,
                                                          const HttpTransfer& transfer) {
    // Both outputs are reset first, so nothing from an earlier call survives.
    if (response) *response = HttpResponse();
    if (error) *error = Error();
    HttpResponse answer;
    Error failure;
    const HttpOutcome outcome =
        performFollowingRedirects(client, config, request, answer, transfer, &failure);
    std::optional<std::string> body;
    // Only a completed transport yields a body, whatever the HTTP status. The body is moved out
    // and cleared, so the response handed back carries status and headers without a second copy.
    if (outcome == HttpOutcome::Completed) {
        body = std::move(answer.body);
        answer.body.clear();
    } else if (error) {
        *error = std::move(failure);
    }
    // The response is handed back even on failure, holding whatever the last hop left.
    if (response) *response = std::move(answer);
    return body;
}

bool Common::networkConectivityAvailable() {
    return networkConectivityAvailable(*httpClient(), *NUVAppConfig::sharedInstance());
}

bool Common::networkConectivityAvailable(HttpClient& client, const NUVAppConfig& config) {
    const std::optional<Url> url = config.connectivityCheckURL();
    NV_LOG_DEBUG("[Common networkConectivityAvailable] - checking for connectivity to url: {}",
                 url ? url->absoluteString() : std::string("(null)"));
    // With no URL configured, the probe reports no connectivity without sending anything.
    if (!url) {
        NV_LOG_DEBUG("[Common networkConectivityAvailable] - error on connectivity ping: {}",
                     "no connectivity-check URL is configured");
        return false;
    }
    HttpRequest request;
    request.url = url->absoluteString();
    request.timeout = kConnectivityTimeout;
    // Nothing cached on the way answers for the server.
    request.headers.set("Cache-Control", "no-cache");
    Error error;
    // Any completed exchange counts, a 500 as much as a 200, because sendSynchronousRequest
    // returns a body for every completed answer, after redirects.
    if (sendSynchronousRequest(client, config, request, nullptr, &error)) {
        NV_LOG_DEBUG("[Common networkConectivityAvailable] - received ping response");
        return true;
    }
    NV_LOG_DEBUG("[Common networkConectivityAvailable] - error on connectivity ping: {}",
                 error.description());
    return false;
}

void Common::synchronousDownloadRequest(const HttpRequest& request,
                                        const std::filesystem::path& targetPath, Error* error) {
    synchronousDownloadRequest(*httpClient(), *NUVAppConfig::sharedInstance(), request, targetPath,
                               error);
}

void Common::synchronousDownloadRequest(HttpClient& client, const NUVAppConfig& config,
                                        const HttpRequest& request,
                                        const std::filesystem::path& targetPath, Error* error) {
    if (error) *error = Error();
    std::error_code code;
    // A bare filename is checked against the current directory: "update.zip" checks ".", and
    // "/tmp/a.zip" checks "/tmp".
    const std::filesystem::path folder = targetPath.parent_path().empty() ? "." : targetPath.parent_path();
    // A path ending in a separator has an empty filename and is refused, as is a missing folder;
    // nothing is sent in either case.
    if (targetPath.filename().empty() || !std::filesystem::is_directory(folder, code)) {
        NV_LOG_ERROR("[NVUpgradeManager synchronouseDownloadRequest] - NSURLSessionDownloadTask object "
                     "could not be created, download failed");
        Error::report(error, Error(kNUVCommonDomain, -1));
        return;
    }
    // A 2xx body streams to the target. A streamed transfer has no overall
    // limit unless it sets one: the request's own time limit bounds the wait.
    HttpTransfer transfer;
    transfer.downloadFile = targetPath;
    HttpResponse answer;
    Error failure;
    // This transfer sets no overall limit, so the loop keeps no shared deadline across hops.
    if (performFollowingRedirects(client, config, request, answer, transfer, &failure) !=
        HttpOutcome::Completed) {
        Error::report(error, std::move(failure));
        return;
    }
    // When the client has already streamed the body to the target, nothing is left to do.
    if (answer.savedToFile) return;
    // Any other answer's body (held in memory) takes the target's place too.
    if (std::filesystem::exists(std::filesystem::symlink_status(targetPath, code))) {
        if (!std::filesystem::remove(targetPath, code)) {
            // The error is built from the error_code filled by remove.
            const Error removal = errnoError("Removing " + targetPath.string(), code.value());
            NV_LOG_ERROR("[NVUpgradeManager synchronouseDownloadRequest] - Failed to delete previous "
                         "file from target folder: {}", removal.description());
            Error::report(error, removal);
            return;
        }
    }
    Error move;
    // The in-memory body is written with owner-only permissions (0600).
    if (!replaceFileAtomically(targetPath, answer.body, 0600, &move)) {
        NV_LOG_ERROR("[NVUpgradeManager synchronouseDownloadRequest] - Failed to move file to target "
                     "folder: {}", move.description());
        Error::report(error, move);
    }
}

std::optional<std::string> Common::executeCommand(const std::string& command) {
    NV_LOG_INFO("running command: {}", command);
    ChildRequest request;
    // The command is handed unaltered to the shell as one argument, and the shell parses it.
    request.program = "/bin/sh";
    request.arguments = {"-c", command};
    request.timeLimit = kCommandTimeLimit;
    ChildOutput child = Platform::get<ChildProcesses>().run(request);
    // Only a failure to start is logged and returns nothing; the exit status is not examined, so a
    // failing command still returns its output.
    if (!child.started) {
        NV_LOG_ERROR("[Common executeCommand] - {}", child.error.description());
        return std::nullopt;
    }
    // Output that is not valid UTF-8 yields nothing, and no log is written.
    if (!isValidUtf8(child.output)) return std::nullopt;
    return std::move(child.output);
}

}  // namespace nuv
