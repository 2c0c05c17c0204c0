/*
 * Answers HTTP requests in memory for tests. perform() turns a file-backed request body into an
 * inline one, logs the request and its transfer, and lets the current handler fill in the
 * response. It then imitates streamed delivery by passing a successful body to the transfer's sink
 * or download file. setHandler, answerWith and failWith swap the handler under the same lock that
 * guards the logs.
 */
#include "platform/testing/FakeHttpClient.h"

#include <fstream>
#include <iterator>

namespace nuv::testing {

HttpOutcome FakeHttpClient::perform(const HttpRequest& request, HttpResponse& response,
                                    const HttpTransfer& transfer, Error* error) {
    HttpRequest recorded = request;
    // The recorded body becomes prefix, then file contents, then suffix: prefix "A", file "bc" and
    // suffix "D" give "AbcD".
    if (!request.bodyFile.empty()) {
        std::ifstream in(request.bodyFile, std::ios::binary);
        if (!in) {
            Error::report(error, Error(kURLErrorDomain, URLErrorFileDoesNotExist,
                                       "cannot read " + request.bodyFile.string()));
            // Returns before logging, so a request whose body file cannot be opened is absent from
            // requests().
            return HttpOutcome::Failed;
        }
        recorded.body = request.bodyFilePrefix;
        recorded.body.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        recorded.body += request.bodyFileSuffix;
    }
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(recorded);
        transfers_.push_back(transfer);
        // The handler is copied here and run after the lock is released, so it may itself call
        // requests() or setHandler().
        handler = handler_;
    }
    // The response is reset before the handler runs, so nothing the caller left in it survives.
    response = HttpResponse();
    HttpOutcome outcome = HttpOutcome::Completed;
    if (handler) {
        outcome = handler(recorded, response, transfer, error);
    } else {
        response.status = 200;
    }
    // Only statuses 200 to 299 count as success: 204 does, while 304 or 404 keeps its body in the
    // response and touches no sink or file.
    const bool success = response.status >= 200 && response.status < 300;
    // A named downloadFile takes precedence; the sink is used only when no file is named.
    if (outcome == HttpOutcome::Completed && transfer.downloadFile.empty() && transfer.bodySink && success) {
        Error sinkError;
        // expectedLength is reset to the real body size, overriding any value the handler set,
        // before begin() receives the response.
        response.expectedLength = static_cast<std::int64_t>(response.body.size());
        if (!transfer.bodySink->begin(response, &sinkError)) {
            Error::report(error, Error(kURLErrorDomain, URLErrorCannotCreateFile, sinkError.message));
            return HttpOutcome::Failed;
        }
        if (!transfer.bodySink->write(response.body, &sinkError)) {
            Error::report(error, Error(kURLErrorDomain, URLErrorCannotWriteToFile, sinkError.message));
            return HttpOutcome::Failed;
        }
        response.downloadedLength = static_cast<std::int64_t>(response.body.size());
        // The handed-off body is cleared and its size kept in downloadedLength.
        response.body.clear();
    }
    if (outcome == HttpOutcome::Completed && !transfer.downloadFile.empty() && success) {
        // Truncation replaces any earlier download at the same path; a file that fails to open
        // also shows up as a failed flush.
        std::ofstream out(transfer.downloadFile, std::ios::binary | std::ios::trunc);
        out << response.body;
        if (!out.flush()) {
            Error::report(error, Error(kURLErrorDomain, URLErrorCannotWriteToFile,
                                       "cannot write " + transfer.downloadFile.string()));
            return HttpOutcome::Failed;
        }
        response.downloadedLength = static_cast<std::int64_t>(response.body.size());
        response.body.clear();
        response.savedToFile = true;
    }
    return outcome;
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
        // The size of the captured body; every call answers with the same copy.
        response.expectedLength = static_cast<std::int64_t>(body.size());
        return HttpOutcome::Completed;
    });
}

void FakeHttpClient::failWith(HttpOutcome outcome, std::int64_t code) {
    setHandler([outcome, code](const HttpRequest& request, HttpResponse&, const HttpTransfer&,
                               Error* error) {
        // The message names the request's URL, and the response stays as perform() reset it.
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
