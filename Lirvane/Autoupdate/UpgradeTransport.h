#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/HttpClient.h"

namespace nuv {

class NUVAppConfig;

// The platform's refusal of a plain-http URL under its transport security.
inline constexpr std::int64_t kURLErrorAppTransportSecurityRequiresSecureConnection = -1022;

// What the update manager asks of the network: a blocking request whose body
// it reads, and a blocking download into a file. Every request and every
// redirect it follows is https; anything else fails before a byte is sent
// with the URL-loading error -1022.
class UpgradeTransport {
public:
    virtual ~UpgradeTransport() = default;

    // The body (nothing on a transport failure), the final answer and the
    // error. A body longer than `bodyLimit` bytes fails with
    // URLErrorDataLengthExceedsMaximum. The status is not examined.
    virtual std::optional<std::string> sendSynchronousRequest(const HttpRequest& request,
                                                              std::int64_t bodyLimit,
                                                              HttpResponse* response, Error* error) = 0;

    // Streams a 2xx answer's body into `targetPath` (written beside it and
    // renamed into place when complete); false with the transport error. The
    // status is not examined: a body that is not 2xx leaves no file.
    // `response->status` stays 0 when no answer arrived at all.
    virtual bool synchronousDownloadRequest(const HttpRequest& request,
                                            const std::filesystem::path& targetPath,
                                            HttpResponse* response, Error* error) = 0;
};

// The transport over the cloud client's blocking helpers (`Common`), with an
// https-only client in front of the HTTP client port.
class CommonUpgradeTransport final : public UpgradeTransport {
public:
    // Null arguments: the process's HTTP client and configuration.
    explicit CommonUpgradeTransport(std::shared_ptr<HttpClient> client = nullptr,
                                    std::shared_ptr<NUVAppConfig> config = nullptr);

    std::optional<std::string> sendSynchronousRequest(const HttpRequest& request, std::int64_t bodyLimit,
                                                      HttpResponse* response, Error* error) override;
    bool synchronousDownloadRequest(const HttpRequest& request, const std::filesystem::path& targetPath,
                                    HttpResponse* response, Error* error) override;

private:
    std::shared_ptr<HttpClient> client_;
    std::shared_ptr<NUVAppConfig> config_;
};

// An HTTP client that lets only https requests through to `inner`; any other
// fails at once with -1022, nothing sent.
class HttpsOnlyHttpClient final : public HttpClient {
public:
    explicit HttpsOnlyHttpClient(HttpClient& inner) : inner_(inner) {}
    HttpOutcome perform(const HttpRequest& request, HttpResponse& response, const HttpTransfer& transfer = {},
                        Error* error = nullptr) override;

private:
    HttpClient& inner_;
};

}  // namespace nuv
