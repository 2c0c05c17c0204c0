#include "platform/testing/FakeHttpClient.h"

namespace nuv::testing {

HttpOutcome FakeHttpClient::perform(const HttpRequest& request, HttpResponse& response,
                                    const HttpTransfer& transfer, Error* error) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        transfers_.push_back(transfer);
        handler = handler_;
    }
    response = HttpResponse();
    if (!handler) {
        response.status = 200;
        return HttpOutcome::Completed;
    }
    return handler(request, response, transfer, error);
}

void FakeHttpClient::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void FakeHttpClient::answerWith(long status, std::string body, HttpHeaders headers) {
    setHandler([status, body = std::move(body), headers = std::move(headers)](
                   const HttpRequest&, HttpResponse& response, const HttpTransfer&, Error*) {
        response.status = status;
        response.headers = headers;
        response.body = body;
        response.expectedLength = static_cast<std::int64_t>(body.size());
        return HttpOutcome::Completed;
    });
}

void FakeHttpClient::failWith(HttpOutcome outcome, std::int64_t code) {
    setHandler([outcome, code](const HttpRequest& request, HttpResponse&, const HttpTransfer&,
                               Error* error) {
        Error::report(error, Error(kURLErrorDomain, code, "fake failure for " + request.url));
        return outcome;
    });
}

std::vector<HttpRequest> FakeHttpClient::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<HttpTransfer> FakeHttpClient::transfers() const {
    std::lock_guard lock(mutex_);
    return transfers_;
}

}  // namespace nuv::testing
