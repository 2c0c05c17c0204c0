#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/HttpClient.h"

namespace nuv {

class NUVAppConfig;

// Error domain of the synchronous download.
inline constexpr const char* kNUVCommonDomain = "NUVCommonDomain";

// Blocking helpers under the cloud client, on the HTTP client port (the one
// installed as Platform::set<HttpClient>(), else libcurl).
//
// Every request they send follows redirects (at most 16) and keeps the
// request's authorisation ("Authorization", "NuvApi") only toward a target
// the configuration trusts (NUVAppConfig::isTrustedTarget); toward any other
// target, the first request included, those fields are dropped for the rest
// of the chain, a later hop back at a trusted target included (applyTrust).
// The user's proxy credential goes along only to trusted targets, and only
// to the proxy.
class Common {
public:
    // A GET of the configuration's connectivity-check URL with a 2-second
    // time limit: true when any answer came back, whatever its status.
    static bool networkConectivityAvailable();

    // Runs the request and blocks until it completes, fails or its time limit
    // passes; returns the body (nothing on a transport failure) and hands back
    // the final answer and the transport error. The status is not examined.
    static std::optional<std::string> sendSynchronousRequest(const HttpRequest& request,
                                                             HttpResponse* response = nullptr,
                                                             Error* error = nullptr);

    // Runs the request and puts whatever body the server sent at
    // `targetPath`, replacing a file there; the status is not examined. The
    // error (when asked for) is the transport error, the error of removing the
    // old file or of moving the new one in, or NUVCommonDomain -1 when no
    // download could be started.
    static void synchronousDownloadRequest(const HttpRequest& request,
                                           const std::filesystem::path& targetPath,
                                           Error* error = nullptr);

    // Runs a fixed command line through "/bin/sh -c" and returns its standard
    // output; nothing when it is not UTF-8 or the shell cannot start.
    static std::optional<std::string> executeCommand(const std::string& command);

    // Runs one request as every helper here does: following redirects under
    // the trust rule. The building block of callers with transfer settings of
    // their own (progress, cancellation, limits).
    static HttpOutcome performRequest(HttpClient& client, const NUVAppConfig& config,
                                      const HttpRequest& request, HttpResponse& response,
                                      const HttpTransfer& transfer = {}, Error* error = nullptr);

    // The same operations on a given client and configuration (tests, and
    // callers that hold their own).
    static std::optional<std::string> sendSynchronousRequest(HttpClient& client,
                                                             const NUVAppConfig& config,
                                                             const HttpRequest& request,
                                                             HttpResponse* response, Error* error,
                                                             const HttpTransfer& transfer = {});
    static bool networkConectivityAvailable(HttpClient& client, const NUVAppConfig& config);
    static void synchronousDownloadRequest(HttpClient& client, const NUVAppConfig& config,
                                           const HttpRequest& request,
                                           const std::filesystem::path& targetPath, Error* error);

    // The client the static operations use.
    static std::shared_ptr<HttpClient> httpClient();

    // One chain of redirects under the trust rule: a request and the hops
    // that follow it. Each loop that follows redirects keeps one per chain
    // (a rerun of the request starts a new one).
    struct RedirectChain {
        // Some hop of the chain went to a target the configuration does not trust.
        bool leftTrustedTargets = false;
    };

    // The trust rule for one hop of `chain`, the first included, applied in
    // the order the hops are sent; the one place that decides what a hop may
    // carry. The request keeps its authorisation ("Authorization", "NuvApi")
    // only when its URL is a target `config` trusts and no earlier hop of the
    // chain went anywhere else: once a hop has left the trusted targets, no
    // later hop carries either field, not even one back at the service (at a
    // path the other host chose). The proxy credential goes with every hop
    // toward a trusted target, to the proxy only. Returns whether the chain
    // may still be authorised.
    static bool applyTrust(HttpRequest& request, const NUVAppConfig& config, RedirectChain& chain);

    // The trust rule for following a redirect of `request` (as it was sent) to
    // `target`: a request with a body (a token grant, an upload, a preflight)
    // goes only to a target `config` trusts, whatever the redirect's status (a
    // 307 or 308 would send the body along). False when refused: logged, with
    // `error` filled (URLErrorBadServerResponse); nothing is to be sent there.
    static bool mayFollowRedirect(const HttpRequest& request, const std::string& target,
                                  const NUVAppConfig& config, Error* error);

    // Turns `request` into the next hop of the redirect `response` (a 3xx
    // answer with a target): the target's URL, and for a 303 (but for HEAD)
    // and a POST answered with 301 or 302, a GET without the body and
    // without every field that described it ("Content-Type", "Content-MD5"
    // and every other "Content-" field, "Digest", "Repr-Digest",
    // "Last-Modified", "Transfer-Encoding", "Trailer", "Expect").
    static void redirect(HttpRequest& request, const HttpResponse& response);
};

}  // namespace nuv
