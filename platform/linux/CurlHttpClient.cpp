/*
 * Runs one HTTP request per perform() call through libcurl, on the calling thread. perform()
 * checks the method, header fields and body settings, builds a fresh easy handle inside a multi
 * handle and sets the protocol, TLS, proxy and callback options. It then drives curl_multi_perform
 * in a loop that checks for cancellation, the overall limit and the idle limit between polls. The
 * three callbacks share one TransferState: onHeader parses each head and publishes the final one
 * into the response, onBody hands bytes to the AnswerBody, and each of the three records the time
 * of the last activity for the idle check. After the loop, curl's result, the body's own failure
 * and the body file's state become an HttpOutcome and an Error through curlError.
 */
#include "platform/linux/CurlHttpClient.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/linux/CurlBodies.h"

namespace nuv {
namespace {

using Clock = std::chrono::steady_clock;
// The longest wait in curl_multi_poll per round, so cancellation and both time limits are checked
// at least this often even when no bytes move.
constexpr int kPollMilliseconds = 50;
// 524288 bytes, asked of curl as its receive buffer only when the answer goes to a file or a sink.
constexpr long kStreamedAnswerBuffer = 512 * 1024;

// Deleters let unique_ptr own the curl handles and the header list, so every early return in
// perform() releases them.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Letters, digits and the listed punctuation are the characters allowed in a method or field name.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also matches the string's own terminator when asked for '\0', so without the second
    // test a NUL would pass as a token character.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// An empty text is no token, so an empty method or field name is refused.
bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

bool isSafeHeaderValue(std::string_view text) {
    // The explicit length 3 puts the NUL into the set; built from the literal alone, the view
    // would stop at it and only check CR and LF.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Strips blanks at the front, and also CR and LF at the back because curl hands header lines over
// with their line end: "  gzip\r\n" becomes "gzip".
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// What the curl callbacks fill while the transfer runs on the calling thread.
struct TransferState {
    // Not owned: both point at perform()'s locals, which outlive the transfer.
    HttpResponse* response = nullptr;
    AnswerBody* body = nullptr;
    // The head being received: fields in order, its status, and whether its
    // blank line is still to come (trailer fields after a chunked body arrive
    // outside any head and are not the answer's).
    std::vector<HttpHeaders::Field> pendingFields;
    // Zero until a status line is parsed; a head whose status stays below 200 is never published.
    long pendingStatus = 0;
    bool inHead = false;
    // Refreshed by all three callbacks; perform() compares it with request.timeout for the idle
    // limit.
    Clock::time_point lastActivity = Clock::now();
    // The last counts onProgress saw, so that a call with unchanged counts is not taken as
    // activity; lastUp also feeds the upload progress.
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
    auto* state = static_cast<TransferState*>(user);
    const size_t length = size * count;
    state->lastActivity = Clock::now();
    try {
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            // A new head: after an interim 1xx answer the final one follows.
            state->pendingFields.clear();
            state->pendingStatus = 0;
            state->inHead = true;
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                // The three characters after the first space: "HTTP/2 204 \r\n" gives 204. Text
                // that is not digits gives 0, so such a head is never published.
                state->pendingStatus = std::strtol(std::string(line.substr(space + 1, 3)).c_str(),
                                                   nullptr, 10);
            }
        } else if (!state->inHead) {
            // A trailer field after the body: not part of the answer's head.
        } else if (trim(line).empty()) {
            state->inHead = false;
            // Interim 1xx heads are dropped here; their fields go at the next status line.
            if (state->pendingStatus >= 200) {
                HttpHeaders headers;
                for (auto& [name, value] : state->pendingFields) {
                    headers.add(std::move(name), std::move(value));
                }
                state->pendingFields.clear();
                state->response->status = state->pendingStatus;
                state->response->headers = std::move(headers);
                // Marks the final head as come, before onBody receives its body bytes.
                state->body->startAnswer();
            }
        } else if (line.front() == ' ' || line.front() == '\t') {
            // An obsolete folded line continues the field before it.
            if (!state->pendingFields.empty()) {
                // Joined with one space: "X: a" followed by " b" gives the value "a b".
                std::string& value = state->pendingFields.back().second;
                if (!value.empty()) value += ' ';
                value += trim(line);
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            // Name and value are both trimmed; a line with no colon is skipped.
            state->pendingFields.emplace_back(std::string(trim(line.substr(0, colon))),
                                              std::string(trim(line.substr(colon + 1))));
        }
        return length;
    } catch (...) {
        return 0;  // ends the transfer with a write error
    }
}

// Returning anything but `length` makes curl end the transfer with a write error; both a refused
// append and a throw do so.
size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
    auto* state = static_cast<TransferState*>(user);
    const size_t length = size * count;
    state->lastActivity = Clock::now();
    try {
        return state->body->append(std::string_view(data, length)) ? length : 0;
    } catch (...) {
        return 0;
    }
}

// curl calls this at intervals even when nothing moves, so only a change in the counts refreshes
// lastActivity; returning 0 lets the transfer go on.
int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) noexcept {
    auto* state = static_cast<TransferState*>(user);
    if (down != state->lastDown || up != state->lastUp) {
        state->lastDown = down;
        state->lastUp = up;
        state->lastActivity = Clock::now();
    }
    return 0;
}

// libcurl's process-wide set-up, done once whichever thread comes first.
CURLcode globalInit() {
    // A function-local static is initialised once even under concurrent first calls, and its
    // result is kept, so a failed set-up is reported again by every perform().
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    return result;
}

// Only http and https, for the request and for any redirect target curl
// resolves. A libcurl older than the string form falls back to the bit mask.
CURLcode restrictProtocols(CURL* h) {
#if LIBCURL_VERSION_NUM >= 0x075500
    // Only an unknown option falls through to the bit mask; success or any other failure is
    // returned as it is.
    CURLcode result = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (result == CURLE_OK) result = curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (result != CURLE_UNKNOWN_OPTION) return result;
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const long allowed = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    CURLcode legacy = curl_easy_setopt(h, CURLOPT_PROTOCOLS, allowed);
    if (legacy == CURLE_OK) legacy = curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, allowed);
#pragma GCC diagnostic pop
    return legacy;
}

Error ownError(std::int64_t code, const std::string& message, const std::string& url) {
    return urlError(code, message, url);
}

// The hosts curl reaches without a proxy: those of the environment's
// "no_proxy" (or "NO_PROXY"), and always the loopback ones.
std::string noProxyHosts() {
    // The lowercase name wins unless it is unset or empty.
    const char* given = std::getenv("no_proxy");
    if (!given || !*given) given = std::getenv("NO_PROXY");
    std::string hosts = given ? given : "";
    if (hosts == "*") return hosts;  // no proxy for any host; curl honours "*" only alone
    if (!hosts.empty()) hosts += ",";
    hosts += "localhost,127.0.0.0/8,::1";
    return hosts;
}

}  // namespace

// Maps a curl code to a URLError code, with URLErrorUnknown for every code not listed. The message
// reads `what`, a colon, curl's text for the code, then `detail` in parentheses when it is not
// empty.
Error curlError(int curlCode, std::string_view what, std::string_view detail, long osErrno,
                const std::string& url) {
    const auto code = static_cast<CURLcode>(curlCode);
    std::int64_t mapped = URLErrorUnknown;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: mapped = URLErrorTimedOut; break;
        case CURLE_ABORTED_BY_CALLBACK: mapped = URLErrorCancelled; break;
        case CURLE_URL_MALFORMAT: mapped = URLErrorBadURL; break;
        case CURLE_UNSUPPORTED_PROTOCOL: mapped = URLErrorUnsupportedURL; break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: mapped = URLErrorCannotFindHost; break;
        case CURLE_COULDNT_CONNECT:
            // The same curl code splits on errno: an unreachable or down network means no
            // connection at all, while anything else, such as a refused connection, means the host
            // could not be reached.
            mapped = (osErrno == ENETUNREACH || osErrno == ENETDOWN)
                         ? URLErrorNotConnectedToInternet
                         : URLErrorCannotConnectToHost;
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: mapped = URLErrorNetworkConnectionLost; break;
        case CURLE_WEIRD_SERVER_REPLY: mapped = URLErrorBadServerResponse; break;
        case CURLE_BAD_CONTENT_ENCODING: mapped = URLErrorCannotDecodeContentData; break;
        case CURLE_PEER_FAILED_VERIFICATION: mapped = URLErrorServerCertificateUntrusted; break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_USE_SSL_FAILED: mapped = URLErrorSecureConnectionFailed; break;
        default: break;
    }
    std::string message(what);
    message += ": ";
    message += curl_easy_strerror(code);
    if (!detail.empty()) {
        message += " (";
        message += detail;
        message += ")";
    }
    Error error = ownError(mapped, message, url);
    // The raw curl code is kept so that callers can tell apart codes that map to the same
    // URLError.
    error.userInfo["NuvCurlCode"] = static_cast<long long>(curlCode);
    return error;
}

// Starts libcurl's global set-up early; perform() still checks its result on every call.
CurlHttpClient::CurlHttpClient(std::chrono::milliseconds defaultTimeLimit)
    : defaultTimeLimit_(defaultTimeLimit) {
    (void)globalInit();
}

CurlHttpClient::CurlHttpClient(std::chrono::milliseconds defaultTimeLimit, std::string trustedAuthoritiesPem)
    : CurlHttpClient(defaultTimeLimit) {
    // When not empty, these authorities replace the default trust store in perform().
    trustedAuthoritiesPem_ = std::move(trustedAuthoritiesPem);
}

HttpOutcome CurlHttpClient::perform(const HttpRequest& request, HttpResponse& response,
                                    const HttpTransfer& transfer, Error* error) {
    // Reset first so that nothing from an earlier use of `response` survives an early failure.
    response = HttpResponse();
    const std::string& url = request.url;
    if (const CURLcode init = globalInit(); init != CURLE_OK) {
        Error::report(error, curlError(init, "Initialising libcurl", {}, 0, url));
        return HttpOutcome::Failed;
    }

    // A request carries its body either in memory or in a file, never both.
    if (!request.bodyFile.empty() && !request.body.empty()) {
        Error::report(error, ownError(URLErrorUnknown, "A request has either a body or a body file", url));
        return HttpOutcome::Failed;
    }
    if (!isToken(request.method)) {
        Error::report(error, ownError(URLErrorBadURL, "Invalid HTTP method", url));
        return HttpOutcome::Failed;
    }
    std::unique_ptr<curl_slist, SlistDeleter> headerList;
    // curl_slist_append returns the list's head, or null with the list left as it was. Releasing
    // before the reset keeps unique_ptr from freeing the very list it is handed back.
    auto append = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
        if (grown) {
            (void)headerList.release();
            headerList.reset(grown);
        }
        return grown != nullptr;
    };
    // Set when the caller gives its own Expect field, which then replaces the one that disables
    // 100-continue.
    bool expectGiven = false;
    for (const auto& [name, value] : request.headers.fields()) {
        if (!isToken(name) || !isSafeHeaderValue(value)) {
            Error::report(error, ownError(URLErrorBadURL, "Invalid header field: " + name, url));
            return HttpOutcome::Failed;
        }
        // curl writes Content-Length from the body size set below.
        if (equalsIgnoringCase(name, "Content-Length")) continue;  // always the body's own
        if (equalsIgnoringCase(name, "Expect")) expectGiven = true;
        // "Name;" is curl's form of a field with an empty value; "Name:" or
        // "Name:  " would drop the field.
        if (!append(trim(value).empty() ? name + ";" : name + ": " + value)) {
            Error::report(error, curlError(CURLE_OUT_OF_MEMORY, "Setting headers", {}, 0, url));
            return HttpOutcome::Failed;
        }
    }
    // A bare "Expect:" removes the header curl would otherwise add for a body.
    if (!expectGiven) append("Expect:");  // no 100-continue round trip

    // Declared before the handles, which may still refer to them while they go.
    AnswerBody answerBody(response, transfer, url);
    // The prefix and suffix are sent around the file's contents, so they mean nothing without a
    // file.
    RequestBodyFile bodyFile;
    if (request.bodyFile.empty() && !(request.bodyFilePrefix.empty() && request.bodyFileSuffix.empty())) {
        Error::report(error, ownError(URLErrorUnknown, "A body prefix or suffix needs a body file", url));
        return HttpOutcome::Failed;
    }
    if (!request.bodyFile.empty() &&
        !bodyFile.open(request.bodyFile, url, error, request.bodyFilePrefix, request.bodyFileSuffix)) {
        return HttpOutcome::Failed;
    }
    // Declared before the handles for the same reason as answerBody: the callbacks refer to it
    // until the handles go.
    TransferState state;
    state.response = &response;
    state.body = &answerBody;
    // curl writes its own detail text here on failure; perform() passes it to curlError as
    // `detail`.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const std::string noProxy = noProxyHosts();

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        Error::report(error, curlError(CURLE_FAILED_INIT, "Creating the transfer", {}, 0, url));
        return HttpOutcome::Failed;
    }
    CURL* h = easy.get();

    // Every option below is part of what this client promises (protocols, TLS
    // verification, no redirects, no signals, the head and body it hands
    // back): a libcurl that refuses one gets no request sent.
    CURLcode setupResult = CURLE_OK;
    // Keeps only the first failure; later calls still run, but their codes are dropped. If
    // FOLLOWLOCATION fails, for example, setupResult keeps that code even when every later option
    // succeeds.
    auto require = [&](CURLcode code) {
        if (setupResult == CURLE_OK) setupResult = code;
    };
    require(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer));
    require(restrictProtocols(h));
    require(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    require(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    require(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    require(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!trustedAuthoritiesPem_.empty()) {
        // CURL_BLOB_COPY makes curl copy the PEM bytes, so the local blob may go at the end of
        // this block.
        curl_blob authorities{trustedAuthoritiesPem_.data(), trustedAuthoritiesPem_.size(), CURL_BLOB_COPY};
        // Clearing the file and directory leaves the blob as the only source of trusted
        // authorities.
        require(curl_easy_setopt(h, CURLOPT_CAINFO, nullptr));
        require(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
        require(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &authorities));
    }
    // A proxy's reply to CONNECT is not the answer, and the caller's fields
    // (credentials among them) go to the origin only.
    require(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    require(curl_easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE));
    require(curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str()));
    // An empty string offers every encoding curl can undo and has the body decoded, which is why
    // reportProgress drops the announced length when an encoding is present.
    require(curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""));
    require(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get()));
    require(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader));
    require(curl_easy_setopt(h, CURLOPT_HEADERDATA, &state));
    require(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody));
    require(curl_easy_setopt(h, CURLOPT_WRITEDATA, &state));
    require(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress));
    require(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state));
    // The transfer-info callback is only called with progress turned on.
    require(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    // A cancelled transfer still resolving a name leaves the resolver thread
    // to finish alone instead of waiting for it (a libcurl without the option
    // waits).
    (void)curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    if (!transfer.downloadFile.empty() || transfer.bodySink) {
        // A body streamed out of memory is taken in large pieces: fewer
        // receive calls, callbacks and file writes.
        (void)curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kStreamedAnswerBuffer);
    }
    if (setupResult != CURLE_OK) {
        Error::report(error, curlError(setupResult, "Configuring the transfer", {}, 0, url));
        return HttpOutcome::Failed;
    }
    // The URL is set after the fixed options so a bad URL gets its own message.
    if (const CURLcode code = curl_easy_setopt(h, CURLOPT_URL, url.c_str()); code != CURLE_OK) {
        Error::report(error, curlError(code, "Setting the URL", {}, 0, url));
        return HttpOutcome::Failed;
    }

    // setupResult is still CURLE_OK here, so any failure reported below comes from these three
    // options; CURLAUTH_ANY lets curl choose among the methods the proxy offers.
    if (request.proxyCredential) {
        const HttpCredential& credential = *request.proxyCredential;
        require(curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, credential.user.c_str()));
        require(curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, credential.password.c_str()));
        require(curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY)));
        if (setupResult != CURLE_OK) {
            Error::report(error, curlError(setupResult, "Setting the proxy credential", {}, 0, url));
            return HttpOutcome::Failed;
        }
    }

    const std::string& method = request.method;
    // The method and body options below take effect or are caught by the
    // server; their results carry nothing this client relies on.
    const bool streamsBody = !request.bodyFile.empty();
    // POST, PUT and PATCH send a body even when it is empty: a PUT with no body goes out with a
    // length of 0 and the method set through CUSTOMREQUEST.
    const bool sendsBody = !request.body.empty() || streamsBody || method == "POST" ||
                           method == "PUT" || method == "PATCH";
    const std::int64_t bodySize =
        streamsBody ? bodyFile.size() : static_cast<std::int64_t>(request.body.size());
    // NOBODY keeps curl from waiting for a body that a HEAD answer never has.
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (sendsBody) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
        if (streamsBody) {
            // The read callback streams the file; the seek callback lets curl rewind it when it
            // must send the body again.
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &RequestBodyFile::read);
            curl_easy_setopt(h, CURLOPT_READDATA, &bodyFile);
            curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &RequestBodyFile::seek);
            curl_easy_setopt(h, CURLOPT_SEEKDATA, &bodyFile);
        } else {
            // curl does not copy POSTFIELDS; request.body stays alive because perform() holds
            // `request` until the transfer ends.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }
        // CUSTOMREQUEST changes only the method word and keeps POST's body handling.
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        // Any other method without a body, such as DELETE, is sent as given.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
        Error::report(error, curlError(CURLE_FAILED_INIT, "Starting the transfer", {}, 0, url));
        return HttpOutcome::Failed;
    }
    // Declared after the handles, so it is destroyed first: the easy handle leaves the multi
    // handle before either is cleaned up.
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi.get(), h};

    // The overall limit: the caller's, else the default for a transfer whose
    // bodies are both in memory; a streamed one without a limit of its own
    // has none (the request's idle limit still applies).
    std::chrono::milliseconds timeLimit = transfer.timeLimit;
    // Zero means the caller set no limit. Example: no limit and a download to a file gives
    // kNoHttpTimeLimit; no limit with both bodies in memory gives defaultTimeLimit_.
    if (timeLimit.count() == 0) {
        const bool streamsAnswer = !transfer.downloadFile.empty() || transfer.bodySink;
        timeLimit = streamsBody || streamsAnswer ? kNoHttpTimeLimit : defaultTimeLimit_;
    }
    // Both kNoHttpTimeLimit and a limit that is not positive leave the transfer without an overall
    // limit.
    const bool hasTimeLimit = timeLimit.count() > 0 && timeLimit != kNoHttpTimeLimit;

    const auto start = Clock::now();
    state.lastActivity = start;
    // Starting at -1 makes the first round report even 0 of 0 bytes.
    std::int64_t reportedReceived = -1;
    std::int64_t reportedExpected = -1;
    curl_off_t reportedSent = 0;
    auto reportProgress = [&] {
        // The announced length counts the bytes on the wire; once a content
        // encoding is undone the count received is of other bytes, so no
        // length is expected then.
        curl_off_t length = -1;
        // expectedLength is 0 while no final head has come, when the length is unknown, or when
        // the body is encoded.
        if (response.hasAnswer() && !isEncoded(response.headers)) {
            curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        }
        response.expectedLength = length > 0 ? static_cast<std::int64_t>(length) : 0;
        const auto received = answerBody.received();
        if (transfer.progress &&
            (received != reportedReceived || response.expectedLength != reportedExpected)) {
            reportedReceived = received;
            reportedExpected = response.expectedLength;
            transfer.progress(received, response.expectedLength);
        }
        // Upload progress is reported only when the count of bytes sent has changed since the last
        // report.
        if (transfer.uploadProgress && sendsBody && state.lastUp != reportedSent) {
            reportedSent = state.lastUp;
            transfer.uploadProgress(static_cast<std::int64_t>(reportedSent),
                                    bodySize);
        }
    };

    for (;;) {
        int running = 0;
        // Does whatever work is ready without blocking; `running` drops to 0 once the transfer has
        // ended, successful or not.
        CURLMcode status = curl_multi_perform(multi.get(), &running);
        if (status != CURLM_OK) {
            Error::report(error, ownError(URLErrorUnknown,
                                          std::string("Running the transfer: ") +
                                              curl_multi_strerror(status),
                                          url));
            return HttpOutcome::Failed;
        }
        // Reported before the exit test, so the final counts are reported too.
        reportProgress();
        if (running == 0) break;

        const auto now = Clock::now();
        // Cancellation is checked before the limits, so a cancelled transfer reports Cancelled
        // even after a limit has passed.
        if (transfer.cancellation && transfer.cancellation->isCancelled()) {
            Error::report(error, ownError(URLErrorCancelled, "cancelled", url));
            return HttpOutcome::Cancelled;
        }
        if (hasTimeLimit && now - start >= timeLimit) {
            Error::report(error, ownError(URLErrorTimedOut, "The request timed out.", url));
            return HttpOutcome::TimedOut;
        }
        // The idle limit gives the same URLError as the overall one, but HttpOutcome::Failed
        // rather than TimedOut.
        if (request.timeout.count() > 0 && now - state.lastActivity >= request.timeout) {
            Error::report(error, ownError(URLErrorTimedOut, "The request timed out.", url));
            return HttpOutcome::Failed;
        }
        // Waits for socket activity or kPollMilliseconds, whichever comes first.
        curl_multi_poll(multi.get(), nullptr, 0, kPollMilliseconds, nullptr);
    }

    CURLcode result = CURLE_OK;
    int queued = 0;
    // Drains every queued message; only the result for this transfer's handle is kept.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == h) result = message->data.result;
    }
    // With following turned off, curl still resolves the Location of a 3xx answer, and it is
    // handed back here.
    if (response.hasAnswer() && response.status >= 300 && response.status < 400) {
        char* location = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
            response.redirectUrl = std::string(location);
        }
    }
    // An answer that cannot be finished turns a successful transfer into a write error; the flag
    // is true for a HEAD request.
    if (result == CURLE_OK && !answerBody.finish(method == "HEAD")) result = CURLE_WRITE_ERROR;
    // The body's own error is reported in place of curl's code, which for a refused write says
    // only that a write failed.
    if (result != CURLE_OK && answerBody.failure()) {
        Error::report(error, *answerBody.failure());
        return HttpOutcome::Failed;
    }
    // A body file that ran short explains the failure better than curl's code does.
    if (result != CURLE_OK && bodyFile.exhausted()) {
        Error::report(error, ownError(URLErrorRequestBodyStreamExhausted,
                                      "The body file " + request.bodyFile.string() +
                                          " ended before its announced length",
                                      url));
        return HttpOutcome::Failed;
    }
    if (result != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
        Error::report(error, curlError(result, "HTTP transfer", errorBuffer, osErrno, url));
        // A curl timeout counts as TimedOut only when this transfer has an overall limit.
        return result == CURLE_OPERATION_TIMEDOUT && hasTimeLimit
                   ? HttpOutcome::TimedOut
                   : HttpOutcome::Failed;
    }
    return HttpOutcome::Completed;
}

// Uses kDefaultHttpTimeLimit and the default trust store.
std::shared_ptr<HttpClient> makeDefaultHttpClient() { return std::make_shared<CurlHttpClient>(); }

}  // namespace nuv
