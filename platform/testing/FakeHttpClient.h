#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/HttpClient.h"

namespace nuv::testing {

// An HTTP client for tests: records every request and answers through a
// handler (by default: status 200, no body). Safe to use from several threads.
// Streamed bodies behave as the real client's: a request's `bodyFile` is read
// into the recorded request's `body`, and a Completed 2xx answer to a transfer
// with a `downloadFile` has its body written to that file (savedToFile set,
// `body` emptied), one with a `bodySink` handed to the sink in one piece
// (`body` emptied).
class FakeHttpClient final : public HttpClient {
public:
    using Handler = std::function<HttpOutcome(const HttpRequest&, HttpResponse&,
                                              const HttpTransfer&, Error*)>;

    HttpOutcome perform(const HttpRequest& request, HttpResponse& response,
                        const HttpTransfer& transfer = {}, Error* error = nullptr) override;

    void setHandler(Handler handler);
    // Every request answered with `status`, `body` and `headers`.
    void answerWith(long status, std::string body = {}, HttpHeaders headers = {});
    // Every request fails with `outcome` and an error of the URL-loading domain.
    void failWith(HttpOutcome outcome, std::int64_t code);

    std::vector<HttpRequest> requests() const;
    std::vector<HttpTransfer> transfers() const;

private:
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<HttpRequest> requests_;
    std::vector<HttpTransfer> transfers_;
};

}  // namespace nuv::testing
