#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Lirvane/Nuv API/NUVCloudServices.h"
#include "platform/Error.h"
#include "platform/HttpClient.h"

namespace nuv {

class NUVAuthenticationManager;

inline constexpr const char* kNUVV2APIRequestErrorDomain = "NUVV2APIRequestErrorDomain";
enum NUVV2APIRequestErrorCode : std::int64_t {
    NUVV2APIRequestErrorNoTask = 0,
    NUVV2APIRequestErrorTimedOut = 1,        // "Download timed out"
    NUVV2APIRequestErrorTransfer = 2,        // "Errors during transfer"
    NUVV2APIRequestErrorAuthorization = 3,   // "Error in authorization header"
};

// What one run of a request gave: the last answer's head, the body bytes
// received (all, or as many as arrived before a failure) and, when the run
// failed, the error.
struct NUVV2APIResponse {
    // The head of the last answer (status, fields, redirect target); its
    // body is in responseData. Nothing when no answer arrived.
    std::optional<HttpResponse> response;
    std::string responseData;
    std::optional<Error> error;
    // The run finished without a transport error.
    bool task = false;
};

// Runs one prepared request against the cloud service synchronously: the
// calling thread waits, waking at least every 0.2 seconds to hand the body's
// byte counts to the transfers window for the request's file id, until the
// transfer finishes, fails or its deadline passes (the transfer is then
// cancelled). Every redirect is authorised again with the file's current
// tokens (and keeps them only toward a trusted target, and only while no hop
// of the chain has gone to any other target); a request with a body
// (an upload, a preflight) follows a redirect only to a trusted target and
// otherwise fails as a transfer error with the redirect's answer. An answer
// 401 that says the access token is invalid refreshes the file's tokens once
// and runs the request again. HTTP statuses are not judged otherwise.
class NUVV2APIRequest {
public:
    NUVV2APIRequest(HttpRequest request, std::chrono::milliseconds timeout, std::string fileID,
                    NUVCloudServices services = {}, NUVAuthenticationManager* authentication = nullptr);
    ~NUVV2APIRequest();
    NUVV2APIRequest(const NUVV2APIRequest&) = delete;
    NUVV2APIRequest& operator=(const NUVV2APIRequest&) = delete;

    // One run, or two when a token refresh reruns it.
    NUVV2APIResponse executeRequest();

    const HttpRequest& request() const { return request_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    const std::string& fileID() const { return fileID_; }

    // Cancelling ends the current run as a failed transfer (code 2).
    void setCancellation(std::shared_ptr<HttpCancellation> cancellation) { cancellation_ = std::move(cancellation); }
    // The most body bytes a run holds in memory (the HTTP client's default when 0).
    void setMemoryLimit(std::int64_t bytes) { memoryLimit_ = bytes; }
    // A 2xx answer's body goes to this sink as it arrives instead of memory
    // (each run begins it afresh); other answers' bodies stay in responseData.
    void setBodySink(HttpBodySink* sink) { bodySink_ = sink; }
    // Whether runs hand their progress to the transfers window (not in the
    // file-manager extension's build).
    void setReportsProgress(bool reports) { reportsProgress_ = reports; }
    // The poll interval; 0.2 seconds unless a test changes it.
    void setPollInterval(std::chrono::milliseconds interval) { pollInterval_ = interval; }

private:
    struct Run;
    void initializeValues();
    void connect();
    // The transfer itself, on the run's worker thread.
    void perform(const std::shared_ptr<Run>& run);

    HttpRequest request_;
    std::chrono::milliseconds timeout_;
    std::string fileID_;
    NUVCloudServices services_;
    NUVAuthenticationManager* authentication_;
    std::shared_ptr<HttpCancellation> cancellation_;
    std::int64_t memoryLimit_ = 0;
    HttpBodySink* bodySink_ = nullptr;
    bool reportsProgress_ = true;
    std::chrono::milliseconds pollInterval_{200};
    std::shared_ptr<Run> run_;
    NUVV2APIResponse nuvResponse_;
};

}  // namespace nuv
