/*
 * Implements the update manager's transport over Common::sendSynchronousRequest, wrapping the
 * injected HTTP client in HttpsOnlyHttpClient for each call. A URL that does not parse or is not
 * https fails with -1022 before the inner client sees it; the manager tests show a redirect to
 * http failing the same way. Body requests are held to a byte limit. Downloads ask the client to
 * stream into the target file, and a 2xx body returned in memory instead is written to that file
 * atomically.
 */
#include "Lirvane/Autoupdate/UpgradeTransport.h"

#include "Lirvane/Nuv API/Common.h"
#include "Lirvane/Nuv API/NUVAppConfig.h"
#include "platform/FileIO.h"
#include "platform/Url.h"

namespace nuv {
HttpOutcome HttpsOnlyHttpClient::perform(const HttpRequest& request, HttpResponse& response,
                                         const HttpTransfer& transfer, Error* error) {
    // A URL that does not parse fails exactly like a plain-http one.
    const auto url = Url::parse(request.url);
    if (!url || url->scheme() != "https") {
        // Cleared so the caller sees no status or body from an earlier attempt.
        response = HttpResponse();
        plist::Dictionary info;
        // The failing URL is placed in the error's info under the key URL-loading errors use.
        info["NSErrorFailingURLStringKey"] = request.url;
        Error::report(error, Error(kURLErrorDomain, kURLErrorAppTransportSecurityRequiresSecureConnection,
                                   "an https connection is required: " + request.url, std::move(info)));
        return HttpOutcome::Failed;
    }
    return inner_.perform(request, response, transfer, error);
}

// A null client or configuration falls back to the process-wide one, so the constructor can be
// called without arguments.
CommonUpgradeTransport::CommonUpgradeTransport(std::shared_ptr<HttpClient> client,
                                               std::shared_ptr<NUVAppConfig> config)
    : client_(client ? std::move(client) : Common::httpClient()),
      config_(config ? std::move(config) : NUVAppConfig::sharedInstance()) {}

std::optional<std::string> CommonUpgradeTransport::sendSynchronousRequest(const HttpRequest& request,
                                                                          std::int64_t bodyLimit,
                                                                          HttpResponse* response, Error* error) {
    // The wrapper holds only a reference to the shared client, so it lives just for this call.
    HttpsOnlyHttpClient client(*client_);
    HttpTransfer transfer;
    // The limit goes to the transfer and is checked again on the returned body, covering a client
    // that hands back more.
    transfer.memoryLimit = bodyLimit;
    auto body = Common::sendSynchronousRequest(client, *config_, request, response, error, transfer);
    // A body of exactly bodyLimit bytes passes; one byte more discards the body and reports
    // URLErrorDataLengthExceedsMaximum.
    if (body && static_cast<std::int64_t>(body->size()) > bodyLimit) {
        Error::report(error, Error(kURLErrorDomain, URLErrorDataLengthExceedsMaximum,
                                   "the answer is longer than " + std::to_string(bodyLimit) + " bytes"));
        return std::nullopt;
    }
    return body;
}

bool CommonUpgradeTransport::synchronousDownloadRequest(const HttpRequest& request,
                                                        const std::filesystem::path& targetPath,
                                                        HttpResponse* response, Error* error) {
    HttpsOnlyHttpClient client(*client_);
    HttpTransfer transfer;
    // The client is asked to stream into this path; answer.savedToFile tells whether it did.
    transfer.downloadFile = targetPath;
    transfer.timeLimit = kNoHttpTimeLimit;  // the request's own idle limit applies
    HttpResponse answer;
    // Local answer and failure are filled even when the caller passes null, so the fallback write
    // and the final report have something to work with.
    Error failure;
    const auto body = Common::sendSynchronousRequest(client, *config_, request, &answer, &failure, transfer);
    bool ok = body.has_value();
    // A client that hands a 2xx body back in memory instead of streaming it.
    if (ok && !answer.savedToFile && answer.status >= 200 && answer.status < 300 && !body->empty())
        ok = replaceFileAtomically(targetPath, *body, 0600, &failure);
    // The answer is handed back whether or not the download succeeded, so callers can read its
    // status either way.
    if (response) *response = std::move(answer);
    // Transport failures and file-write failures reach the caller through the same error.
    if (!ok) return Error::report(error, std::move(failure));
    return true;
}

}  // namespace nuv
