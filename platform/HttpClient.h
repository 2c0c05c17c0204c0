#pragma once

// The outgoing HTTP client of the suite: one request at a time, synchronous on
// the calling thread.
//
//   nuv::HttpRequest request;
//   request.method = "POST";
//   request.url = url;
//   request.headers.set("Content-Type", "application/json");
//   request.body = json;
//   nuv::HttpResponse response;
//   nuv::Error error;
//   nuv::HttpTransfer transfer;
//   transfer.timeLimit = std::chrono::seconds(30);
//   if (client.perform(request, response, transfer, &error) != nuv::HttpOutcome::Completed) ...
//
// What every adapter guarantees: TLS peers are verified (no switch turns that
// off), nothing is cached and no cookies are kept between requests, and
// redirects are never followed: a 3xx answer comes back as the response, with
// the resolved target in `redirectUrl`, for the caller to decide. A proxy the
// environment names is used, except for loopback hosts (127.0.0.0/8, ::1,
// localhost), which are always reached directly.
//
// Bodies held in memory are capped (`HttpTransfer::memoryLimit`). Large files
// travel streamed instead: `HttpRequest::bodyFile` sends a file's bytes as the
// request body, `HttpTransfer::downloadFile` writes a 2xx answer's body to a
// file, `HttpTransfer::bodySink` hands it piece by piece to the caller's sink.
// A streamed transfer sets its own overall limit; every other one gets the
// default limit when it sets none.
//
//   nuv::HttpRequest upload;
//   upload.method = "PUT";
//   upload.url = url;
//   upload.bodyFile = "/path/to/large.bin";   // `body` stays empty
//   nuv::HttpTransfer streamed;
//   streamed.timeLimit = nuv::kNoHttpTimeLimit;  // or a limit of its own
//   streamed.downloadFile = "/path/to/target";   // for a download

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Error.h"

namespace nuv {

// True when the two texts are equal without regard to ASCII case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The parts of an absolute http or https URL that say where it goes: the
// scheme and host in lower case (an IPv6 host without its brackets) and the
// port (the scheme's own when none is written). Nothing for any other text.
struct UrlParts {
    std::string scheme;
    std::string host;
    int port = 0;
};
std::optional<UrlParts> splitUrl(std::string_view url);

// Header fields in their order. Names compare without regard to case.
class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Field> fields);

    // Sets `name` to `value`: the first field of that name takes the value and
    // every later one goes; a new name is appended.
    void set(std::string_view name, std::string value);
    // Appends a field, keeping any of the same name.
    void add(std::string name, std::string value);
    void remove(std::string_view name);

    // The value of `name`; several fields of that name are joined by ", ".
    std::optional<std::string> value(std::string_view name) const;
    bool contains(std::string_view name) const;

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }
    std::size_t size() const { return fields_.size(); }
    void clear() { fields_.clear(); }

private:
    std::vector<Field> fields_;
};

// A user name and password, held in memory only.
struct HttpCredential {
    std::string user;
    std::string password;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // "Content-Length" is the client's own: a given one is replaced by the
    // body's length. Names and values must not hold CR, LF or NUL.
    HttpHeaders headers;
    std::string body;
    // When not empty: the request body is streamed from this file (a regular
    // file, read from its start while it is sent) in place of `body`, which
    // must then be empty; its length is taken when the transfer starts. A
    // file that cannot be opened fails the call before anything is sent
    // (URLErrorFileDoesNotExist, URLErrorNoPermissionsToReadFile); one that
    // shrinks while it is sent fails it (URLErrorRequestBodyStreamExhausted).
    std::filesystem::path bodyFile;
    // Sent before and after the bytes of `bodyFile` (a multipart envelope,
    // say); the announced length counts them. Only with `bodyFile`.
    std::string bodyFilePrefix;
    std::string bodyFileSuffix;
    // The request's own time limit: the longest stretch, connecting included,
    // in which no byte moves. Zero: none.
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    // Answers the challenge of the HTTP proxy the transfer goes through, if
    // any; never sent to the target itself.
    std::optional<HttpCredential> proxyCredential;
};

struct HttpResponse {
    // 0 until the head of an answer has arrived.
    long status = 0;
    // The fields of the final answer's head.
    HttpHeaders headers;
    // The body bytes received, in order (all of them, or as many as arrived
    // before a failure). Empty when the body went to `HttpTransfer::downloadFile`
    // or `HttpTransfer::bodySink`.
    std::string body;
    // The body's length the answer announced; 0 when it announced none or
    // applied a content encoding (its announced length then counts encoded
    // bytes, not those of the body handed over).
    std::int64_t expectedLength = 0;
    // For a download to a file or a sink: the body bytes written so far; for
    // a file, whether it was put in place (the whole answer arrived, status 2xx).
    std::int64_t downloadedLength = 0;
    bool savedToFile = false;
    // For a 3xx answer with a "Location": the absolute URL it points to.
    std::optional<std::string> redirectUrl;

    bool hasAnswer() const { return status != 0; }
};

// Takes a 2xx answer's body as it arrives (see `HttpTransfer::bodySink`), on
// the thread that runs the transfer.
class HttpBodySink {
public:
    virtual ~HttpBodySink() = default;
    // The head of a 2xx answer arrived: a body begins, and whatever an earlier
    // answer handed over is dropped. `head` holds the answer's status and
    // fields, and in `expectedLength` the body's length it announced (0 when
    // it announced none or applied a content encoding: the bytes handed to
    // write are decoded ones, which the announced length does not count).
    // False, with `error` filled, when the sink cannot take this body: the
    // transfer fails with URLErrorCannotCreateFile.
    virtual bool begin(const HttpResponse& head, Error* error) = 0;
    // The next bytes of the body. False, with `error` filled, ends the
    // transfer: it fails with URLErrorCannotWriteToFile.
    virtual bool write(std::string_view bytes, Error* error) = 0;
};

// Cancels a running transfer from any thread. One token may serve several
// transfers one after another; once cancelled it stays cancelled.
class HttpCancellation {
public:
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

private:
    std::atomic<bool> cancelled_{false};
};

// The overall limit a transfer gets when it sets none and streams no body.
inline constexpr std::chrono::milliseconds kDefaultHttpTimeLimit = std::chrono::minutes(10);
// `HttpTransfer::timeLimit` for a transfer with no overall limit at all.
inline constexpr std::chrono::milliseconds kNoHttpTimeLimit = std::chrono::milliseconds::max();
// The most bytes of an answer's body held in memory unless a transfer sets
// its own cap.
inline constexpr std::int64_t kDefaultHttpMemoryLimit = std::int64_t{64} * 1024 * 1024;

// Per-transfer settings beyond the request itself.
struct HttpTransfer {
    // The overall limit from start to end of the transfer. Zero: the client's
    // default (kDefaultHttpTimeLimit) when both bodies are in memory, none
    // when the transfer streams one (`bodyFile`, `downloadFile` or
    // `bodySink`): such a caller sets its own. kNoHttpTimeLimit: none.
    std::chrono::milliseconds timeLimit{0};
    // When not empty: a 2xx answer's body is streamed to this file instead of
    // memory. It is written to a temporary file beside the target (same
    // folder, mode 0600), which is flushed and renamed onto the target only
    // when the whole answer has arrived; on any other end the temporary file
    // goes and an existing target is left as it was. The folder must exist.
    // The body of an answer that is not 2xx (an error description) is held in
    // memory under `memoryLimit`. File errors fail the transfer with
    // URLErrorCannotCreateFile, URLErrorCannotWriteToFile or
    // URLErrorCannotMoveFile.
    std::filesystem::path downloadFile;
    // When set (and `downloadFile` is empty): a 2xx answer's body goes to this
    // sink instead of memory, and what becomes of it is the caller's affair
    // (a transfer that did not complete may have handed over part of it).
    // Other answers' bodies are held in memory under `memoryLimit`. Not owned;
    // it must outlive the call.
    HttpBodySink* bodySink = nullptr;
    // The most body bytes held in memory. Zero: kDefaultHttpMemoryLimit. An
    // answer whose body passes it ends the transfer: Failed, with
    // URLErrorDataLengthExceedsMaximum and the bytes up to the cap kept.
    std::int64_t memoryLimit = 0;
    // Called on the calling thread whenever the count of received body bytes
    // or the expected length changes: (received, expected), expected being 0
    // when the answer announces no length or applies a content encoding, so
    // that received never counts other bytes than expected does.
    std::function<void(std::int64_t received, std::int64_t expected)> progress;
    // Called on the calling thread whenever the count of request body bytes
    // sent changes: (sent, total). Only for requests that send a body
    // (`body` or `bodyFile`).
    std::function<void(std::int64_t sent, std::int64_t total)> uploadProgress;
    // Checked throughout the transfer; cancelling ends it within about 50 ms.
    std::shared_ptr<HttpCancellation> cancellation;
};

// How a transfer ended. Anything but Completed comes with an error of the
// URL-loading domain ("NSURLErrorDomain"): -999 cancelled, -1001 timed out
// (the overall limit and the request's own), -1003 host not found, -1004
// cannot connect, -1005 connection lost, -1009 no network, -1200 TLS failure,
// -1202 untrusted certificate, -1000 bad URL, -1002 unsupported URL, ...
enum class HttpOutcome {
    Completed,  // a whole answer arrived (any status)
    Failed,     // a transport failure, the request's own time limit included
    TimedOut,   // the overall limit passed
    Cancelled,  // the cancellation token was cancelled
};

class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Runs `request` on the calling thread until it completes, fails, times
    // out or is cancelled. `response` is reset first and then holds whatever
    // arrived, also when the outcome is not Completed. Safe to call from
    // several threads at once.
    virtual HttpOutcome perform(const HttpRequest& request, HttpResponse& response,
                                const HttpTransfer& transfer = {}, Error* error = nullptr) = 0;
};

// The platform's URL-loading error domain and the codes this port uses.
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
enum URLErrorCode : std::int64_t {
    URLErrorUnknown = -1,
    URLErrorCancelled = -999,
    URLErrorBadURL = -1000,
    URLErrorTimedOut = -1001,
    URLErrorUnsupportedURL = -1002,
    URLErrorCannotFindHost = -1003,
    URLErrorCannotConnectToHost = -1004,
    URLErrorNetworkConnectionLost = -1005,
    URLErrorBadServerResponse = -1011,
    URLErrorCannotDecodeContentData = -1015,
    URLErrorRequestBodyStreamExhausted = -1021,
    URLErrorFileDoesNotExist = -1100,
    URLErrorNoPermissionsToReadFile = -1102,
    URLErrorDataLengthExceedsMaximum = -1103,
    URLErrorNotConnectedToInternet = -1009,
    URLErrorSecureConnectionFailed = -1200,
    URLErrorServerCertificateUntrusted = -1202,
    URLErrorCannotCreateFile = -3000,
    URLErrorCannotWriteToFile = -3003,
    URLErrorCannotMoveFile = -3005,
};

// The client every program uses unless its registry holds another one
// (Platform::set<HttpClient>): the libcurl adapter.
std::shared_ptr<HttpClient> makeDefaultHttpClient();

}  // namespace nuv
