#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/HttpClient.h"

namespace nuv {

// The HTTP client on libcurl. Each request gets a fresh handle: no connection,
// cookie or cache survives it. TLS peers and host names are verified, only
// http and https are spoken, and redirects are handed back, never followed.
// The transfer runs on the calling thread through curl's multi interface,
// polled every 50 ms for cancellation and the time limits.
class CurlHttpClient final : public HttpClient {
public:
    // `defaultTimeLimit`: the overall limit of a transfer that sets none and
    // streams no body.
    explicit CurlHttpClient(std::chrono::milliseconds defaultTimeLimit = kDefaultHttpTimeLimit);

    HttpOutcome perform(const HttpRequest& request, HttpResponse& response,
                        const HttpTransfer& transfer = {}, Error* error = nullptr) override;

private:
    std::chrono::milliseconds defaultTimeLimit_;
};

// The one translation point from a libcurl result to our error: `what` names
// the call site, `detail` is curl's error buffer (may be empty), `osErrno` the
// system error behind a failed connect (0 when none).
Error curlError(int curlCode, std::string_view what, std::string_view detail, long osErrno,
                const std::string& url);

}  // namespace nuv
